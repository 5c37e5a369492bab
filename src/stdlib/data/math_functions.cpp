// Array aggregates and the gamma family of the Math module.
#include "stdlib/data/math_functions.h"

#include <cmath>
#include <cstdint>

#include "core/slab.h"

namespace pelkor {

namespace {

// Floor for the denominators in the Lentz loops below, where a zero would turn the running product
// into an infinity or NaN.
constexpr double FPMIN = 1e-300;
constexpr double FPMIN_RECIPROCAL = 9.999999999999999e299;
// Smaller than the gap between 1 and its nearest double (about 1.1e-16), so the tests of a factor
// against 1 pass only when it is exactly 1.
constexpr double EPS = 1e-16;
// Bounds each loop; on reaching it the value so far is used, with no error.
constexpr int MAX_ITERATIONS = 300;

// IsInt comes first because only a Float's cell is read for its payload.
bool IsFiniteNumber(Value v) {
    return IsInt(v) || (IsFloat(v) && std::isfinite(AsCell(v)->payloadA.f));
}

enum class Fold { Sum, Product };

// The argument must already be an array, as its cell is read unchecked. An empty one gives the Int
// 0 or 1, even if its storage is for floats.
Value FoldArray(Value array, Fold op) {
    const Cell* a = AsCell(array);
    const uint32_t n = a->aux;
    const bool sum = op == Fold::Sum;
    if (n == 0) return MakeInt(sum ? 0 : 1);
    // Packed doubles are folded unscreened, so a NaN or infinity carries into the result; in the
    // mixed layout below it gives nil.
    if (a->flags & CELL_FLOAT_ARRAY) {
        const double* d = static_cast<const double*>(a->payloadB.p);
        double total = sum ? 0.0 : 1.0;
        for (uint32_t i = 0; i < n; i++) total = sum ? total + d[i] : total * d[i];
        return MakeFloat(total);
    }
    if (a->flags & CELL_INT_ARRAY) {
        const int64_t* d = static_cast<const int64_t*>(a->payloadB.p);
        // Unsigned, so overflow wraps modulo 2^64 where signed arithmetic would be undefined:
        // INT64_MAX + 1 comes out as INT64_MIN.
        uint64_t total = sum ? 0 : 1;
        for (uint32_t i = 0; i < n; i++)
            total = sum ? total + uint64_t(d[i]) : total * uint64_t(d[i]);
        return MakeInt(int64_t(total));
    }
    const Value* items = static_cast<const Value*>(a->payloadB.p);
    // Exact while every element is an Int; doubles from the first Float on.
    uint64_t exact = sum ? 0 : 1;
    double inexact = 0;
    bool allInts = true;
    for (uint32_t i = 0; i < n; i++) {
        const Value v = items[i];
        if (!IsFiniteNumber(v)) return NilValue();
        if (allInts && IsInt(v)) {
            const uint64_t x = uint64_t(ValueToInt(v));
            exact = sum ? exact + x : exact * x;
            continue;
        }
        // The first Float moves the exact total over once. Summing [2, 3, 0.5] reaches exact 5,
        // then 5.0 + 0.5 = 5.5, and later Ints are added as doubles.
        if (allInts) {
            allInts = false;
            inexact = double(int64_t(exact));
        }
        const double x = ValueToFloat(v);
        inexact = sum ? inexact + x : inexact * x;
    }
    return allInts ? MakeInt(int64_t(exact)) : MakeFloat(inexact);
}

Value Extreme(Value array, bool wantMax) {
    const Cell* a = AsCell(array);
    const uint32_t n = a->aux;
    if (n == 0) return NilValue();
    auto better = [wantMax](double x, double best) { return wantMax ? x > best : x < best; };
    if (a->flags & CELL_FLOAT_ARRAY) {
        const double* d = static_cast<const double*>(a->payloadB.p);
        double best = d[0];
        for (uint32_t i = 1; i < n; i++)
            if (better(d[i], best)) best = d[i];
        return MakeFloat(best);
    }
    // Compared as integers, because better takes doubles and would see neighbours above 2^53 as
    // equal.
    if (a->flags & CELL_INT_ARRAY) {
        const int64_t* d = static_cast<const int64_t*>(a->payloadB.p);
        int64_t best = d[0];
        for (uint32_t i = 1; i < n; i++)
            if (wantMax ? d[i] > best : d[i] < best) best = d[i];
        return MakeInt(best);
    }
    const Value* items = static_cast<const Value*>(a->payloadB.p);
    uint32_t bestIndex = 0;
    // Starts at 0 so that the first element is also checked for being finite.
    for (uint32_t i = 0; i < n; i++) {
        if (!IsFiniteNumber(items[i])) return NilValue();
        if (i > 0 && better(ValueToFloat(items[i]), ValueToFloat(items[bestIndex]))) bestIndex = i;
    }
    // The element itself is returned, keeping its Int or Float type, so the caller needs a
    // reference of its own besides the array's.
    RetainValue(items[bestIndex]);
    return items[bestIndex];
}

// The sum of the asymptotic series for x >= 6, after the walk up to 6.
double DigammaSeries(double x, double s) {
    // Holding the minus sign in c makes the terms alternate: -1/(12x^2) + 1/(120x^4) - 1/(252x^6).
    const double c = -1 / (x * x);
    return std::log(x) - 0.5 / x +
           ((0.003968253968253968 * c + 0.008333333333333333) * c + 0.08333333333333333) * c + s;
}

// Below this the walk up to 6 would take too long; the reflection formula
// takes over there.
constexpr double DIGAMMA_WALK_LIMIT = -1e6;

// 1 / d with the FPMIN guard of the modified Lentz method.
double GuardedReciprocal(double d) { return std::fabs(d) < FPMIN ? FPMIN_RECIPROCAL : 1 / d; }
double GuardedValue(double c) { return std::fabs(c) < FPMIN ? FPMIN : c; }

// P and Q of the regularized incomplete gamma function.
void IncompleteGamma(double a, double x, double* p, double* q) {
    // Written as negations so that NaN arguments fail too.
    if (!(a > 0) || !(x >= 0)) {
        *p = *q = NAN;
        return;
    }
    if (x == 0) {
        *p = 0;
        *q = 1;
        return;
    }
    // x^a e^-x / Gamma(a), formed from logarithms because Gamma(a) alone overflows a double above
    // about 171.
    const double f = std::exp(a * std::log(x) - x - std::lgamma(a));
    // The power series converges quickly on this side and the continued fraction on the other.
    // Each branch computes one of P and Q and takes the other as its complement.
    if (x < a + 1) {
        double ap = a, del = 1 / a, sum = del;
        for (int i = 0; i < MAX_ITERATIONS; i++) {
            // Each term is the last times x / (a + i). For a = 1, x = 1 the terms 1, 1/2, 1/6 and
            // so on sum to e - 1, and times f = 1/e that gives P = 0.632.
            ap += 1;
            del = del * x / ap;
            sum += del;
            if (std::fabs(sum) * EPS > std::fabs(del)) break;
        }
        *p = sum * f;
        *q = 1 - *p;
        return;
    }
    // Here x >= a + 1, so b is at least 2 and 1 / b needs no guard. For a = 1, x = 2, h starts at
    // 0.5, the first factor is 1, and Q = 2e^-2 * 0.5 = 0.135.
    double b = x + 1 - a, c = FPMIN_RECIPROCAL, d = 1 / b, h = d;
    for (int i = 1; i <= MAX_ITERATIONS; i++) {
        const double an = -i * (i - a);
        b += 2;
        d = GuardedReciprocal(an * d + b);
        c = GuardedValue(b + an / c);
        h *= d * c;
        if (std::fabs(d * c - 1) < EPS) break;
    }
    *q = f * h;
    *p = 1 - *q;
}

// Modified Lentz evaluation, taking two coefficients per round. The caller supplies the power
// factor and picks the side where this converges quickly.
double BetaContinuedFraction(double a, double b, double x) {
    const double qab = a + b, qap = a + 1, qam = a - 1;
    double c = 1, d = GuardedReciprocal(1 - qab * x / qap), h = d;
    for (int m = 1; m <= MAX_ITERATIONS; m++) {
        const int m2 = 2 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = GuardedReciprocal(1 + aa * d);
        c = GuardedValue(1 + aa / c);
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = GuardedReciprocal(1 + aa * d);
        c = GuardedValue(1 + aa / c);
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1) < EPS) break;
    }
    return h;
}

double Arg(Value* args, int i) { return ValueToFloat(args[i]); }

}  // namespace

double Digamma(double x) {
    // Negative infinity must stop here, since the floor test below would take it for a pole.
    if (std::isnan(x) || x == -INFINITY) return NAN;
    if (x < DIGAMMA_WALK_LIMIT) {
        // Every non-positive integer is a pole; the walk gives -inf there too.
        if (std::floor(x) == x) return -INFINITY;
        // psi(x) = psi(1 - x) - pi / tan(pi x), with 1 - x far above 6.
        return DigammaSeries(1 - x, 0) - M_PI / std::tan(M_PI * x);
    }
    double s = 0;
    // Uses psi(x) = psi(x + 1) - 1/x. From x = 4, s becomes -1/4 - 1/5 = -0.45 and the series at 6
    // gives 1.706, so the result is 1.256.
    while (x < 6) {
        s -= 1 / x;
        x += 1;
    }
    return DigammaSeries(x, s);
}

double RegularizedGammaP(double a, double x) {
    double p, q;
    IncompleteGamma(a, x, &p, &q);
    return p;
}

// For x >= a + 1 this comes straight from the continued fraction, so a tiny upper tail keeps
// digits that 1 - P would lose.
double RegularizedGammaQ(double a, double x) {
    double p, q;
    IncompleteGamma(a, x, &p, &q);
    return q;
}

double RegularizedBetaInc(double a, double b, double x) {
    if (!(x >= 0 && x <= 1)) return NAN;
    // The ends are answered first, as the logarithms below would be infinite there.
    if (x == 0) return 0;
    if (x == 1) return 1;
    const double bt = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                               a * std::log(x) + b * std::log(1 - x));
    // For a = b = 1, x = 0.25 the limit is 0.5, bt = 0.1875 and the fraction 4/3, giving 0.25.
    // Past the limit, the symmetry I_x(a, b) = 1 - I_(1-x)(b, a) brings the fraction back to its
    // fast side.
    if (x < (a + 1) / (a + b + 2)) return bt * BetaContinuedFraction(a, b, x) / a;
    return 1 - bt * BetaContinuedFraction(b, a, 1 - x) / b;
}

Value MathSum(Value* args, int count) { return FoldArray(args[0], Fold::Sum); }
Value MathProduct(Value* args, int count) { return FoldArray(args[0], Fold::Product); }
Value MathMinOf(Value* args, int count) { return Extreme(args[0], false); }
Value MathMaxOf(Value* args, int count) { return Extreme(args[0], true); }

Value MathGamma(Value* args, int count) { return MakeFloat(std::tgamma(Arg(args, 0))); }
// The logarithm of the absolute value: at -0.5, where gamma is about -3.545, this gives 1.266.
Value MathLnGamma(Value* args, int count) { return MakeFloat(std::lgamma(Arg(args, 0))); }
Value MathErf(Value* args, int count) { return MakeFloat(std::erf(Arg(args, 0))); }
// Not 1 - erf, which rounds to 0 for large arguments: at 6 this still gives about 2.15e-17.
Value MathErfc(Value* args, int count) { return MakeFloat(std::erfc(Arg(args, 0))); }

Value MathLnBeta(Value* args, int count) {
    const double a = Arg(args, 0), b = Arg(args, 1);
    return MakeFloat(std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b));
}

// Works through logarithms, so large arguments such as 200 and 200 do not overflow in the separate
// gammas.
Value MathBeta(Value* args, int count) {
    const double a = Arg(args, 0), b = Arg(args, 1);
    return MakeFloat(std::exp(std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b)));
}

Value MathDigamma(Value* args, int count) { return MakeFloat(Digamma(Arg(args, 0))); }
Value MathGammaP(Value* args, int count) {
    return MakeFloat(RegularizedGammaP(Arg(args, 0), Arg(args, 1)));
}
Value MathGammaQ(Value* args, int count) {
    return MakeFloat(RegularizedGammaQ(Arg(args, 0), Arg(args, 1)));
}
Value MathBetaInc(Value* args, int count) {
    return MakeFloat(RegularizedBetaInc(Arg(args, 0), Arg(args, 1), Arg(args, 2)));
}

}  // namespace pelkor
