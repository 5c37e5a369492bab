// Math members that fold an array (Sum, Product, MinOf, MaxOf) and the gamma
// family (gamma, beta, error, digamma and the incomplete forms).  Their rows
// stand in the Math module's table.
#pragma once

#include "core/value.h"

namespace pelkor {

Value MathSum(Value* args, int count);
Value MathProduct(Value* args, int count);
Value MathMinOf(Value* args, int count);
Value MathMaxOf(Value* args, int count);

Value MathGamma(Value* args, int count);
Value MathLnGamma(Value* args, int count);
Value MathErf(Value* args, int count);
Value MathErfc(Value* args, int count);
Value MathBeta(Value* args, int count);
Value MathLnBeta(Value* args, int count);
Value MathDigamma(Value* args, int count);
Value MathGammaP(Value* args, int count);
Value MathGammaQ(Value* args, int count);
Value MathBetaInc(Value* args, int count);

// The double computations behind the members, for callers that hold doubles.
double Digamma(double x);
double RegularizedGammaP(double a, double x);
double RegularizedGammaQ(double a, double x);
double RegularizedBetaInc(double a, double b, double x);

}  // namespace pelkor
