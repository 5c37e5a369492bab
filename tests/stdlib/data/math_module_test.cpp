// The Math and Random modules through their table records: the member tables
// are complete, PCG32 sequences, special functions against reference values,
// and the exact integer paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/class.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "stdlib/data/math.h"
#include "stdlib/data/math_functions.h"
#include "../../core/test_support.h"
#include "module_table_support.h"

namespace pelkor {
namespace {

using MathModuleTest = test::CoreFixture;

// An unknown name records a failure and gives null, so the caller must test the result. EXPECT is
// used because gtest's ASSERT macros work only in functions returning void.
const BuiltinMember* Member(int module, const char* name) {
    int index = FindBuiltinMember(module, name);
    EXPECT_GE(index, 0) << name;
    return index < 0 ? nullptr : &g_builtinModules[module]->members[index];
}

// Calls the handler directly, so the counts and masks in the table are not enforced here. At most
// eight arguments fit. An unknown member gives VALUE_NONE after Member has recorded the failure.
Value Call(int module, const char* name, std::initializer_list<Value> args) {
    Value argv[8] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    const BuiltinMember* m = Member(module, name);
    return m ? m->handler.fn(argv, n) : VALUE_NONE;
}

// For members that must return a Float, even when the arguments are Ints. The number is read out
// before the release, because the value may not be used afterwards.
double CallF(const char* name, std::initializer_list<Value> args) {
    Value v = Call(MOD_MATH, name, args);
    EXPECT_TRUE(IsFloat(v)) << name;
    double d = ValueToFloat(v);
    ReleaseValue(v);
    return d;
}

// F passes a Float and N an Int, so a test picks which of the two number types a member receives:
// N(5) is the Int 5, F(0.5) a Float.
Value F(double d) { return MakeFloat(d); }
Value N(int64_t n) { return MakeInt(n); }

// The module's functions in table order: argument counts, masks and flags.
struct Row {
    const char* name;
    int required, optional;
    // One args mask stands for all of a function's arguments, so mixed argument types cannot be
    // described by a row.
    uint32_t result, args, flags;
};
// No row below has both flags. Random, RandomInt, RandBool and RandFloat have J, since their
// results differ between calls and they cannot be pure; RandChoice has neither, and the rest have
// P.
constexpr uint32_t P = MEMBER_PURE, J = MEMBER_JIT_CALLABLE;
constexpr uint32_t FL = TYPE_FLOAT, IN = TYPE_INT, BO = TYPE_BOOL, NU = TYPE_NUMBER,
                   AR = TYPE_ARRAY;
// Rows are compared with the module by index, so their order must match the module's. For
// functions without arguments, such as Random, the args mask is not compared.
const Row kFunctions[] = {
    {"Abs", 1, 0, IN, NU, P},           {"AbsF", 1, 0, FL, NU, P},
    {"Max", 2, 0, IN, NU, P},           {"Min", 2, 0, IN, NU, P},
    {"MaxF", 2, 0, FL, NU, P},          {"MinF", 2, 0, FL, NU, P},
    {"Sqrt", 1, 0, FL, NU, P},          {"Floor", 1, 0, IN, NU, P},
    {"Ceil", 1, 0, IN, NU, P},          {"Round", 1, 0, FL, NU, P},
    {"Clamp", 3, 0, FL, NU, P},         {"Sign", 1, 0, IN, NU, P},
    {"Sin", 1, 0, FL, NU, P},           {"Cos", 1, 0, FL, NU, P},
    {"Tan", 1, 0, FL, NU, P},           {"Log", 1, 0, FL, NU, P},
    {"Log10", 1, 0, FL, NU, P},         {"Log2", 1, 0, FL, NU, P},
    {"IEEERemainder", 2, 0, FL, NU, P}, {"Log1p", 1, 0, FL, NU, P},
    {"Expm1", 1, 0, FL, NU, P},         {"Exp", 1, 0, FL, NU, P},
    {"Deg", 1, 0, FL, NU, P},           {"Rad", 1, 0, FL, NU, P},
    {"Random", 0, 0, FL, NU, J},        {"RandomInt", 2, 0, IN, NU, J},
    {"Csc", 1, 0, FL, NU, P},           {"Sec", 1, 0, FL, NU, P},
    {"Atan", 1, 0, FL, NU, P},          {"Sinh", 1, 0, FL, NU, P},
    {"Cosh", 1, 0, FL, NU, P},          {"Tanh", 1, 0, FL, NU, P},
    {"Sech", 1, 0, FL, NU, P},          {"Csch", 1, 0, FL, NU, P},
    {"Asin", 1, 0, FL, NU, P},          {"Acos", 1, 0, FL, NU, P},
    {"Asinh", 1, 0, FL, NU, P},         {"Acosh", 1, 0, FL, NU, P},
    {"Atanh", 1, 0, FL, NU, P},         {"Atan2", 2, 0, FL, NU, P},
    {"Pow", 2, 0, FL, NU, P},           {"LogBase", 2, 0, FL, NU, P},
    {"Cbrt", 1, 0, FL, NU, P},          {"Trunc", 1, 0, FL, NU, P},
    {"CopySign", 2, 0, FL, NU, P},      {"IsNaN", 1, 0, BO, NU, P},
    {"Cot", 1, 0, FL, NU, P},           {"Acot", 1, 0, FL, NU, P},
    {"Acoth", 1, 0, FL, NU, P},         {"IsFinite", 1, 0, BO, NU, P},
    {"IsInteger", 1, 0, BO, NU, P},     {"IsEven", 1, 0, BO, NU, P},
    {"IsOdd", 1, 0, BO, NU, P},         {"IsPositive", 1, 0, BO, NU, P},
    {"IsNegative", 1, 0, BO, NU, P},    {"RandBool", 0, 0, BO, NU, J},
    {"RandFloat", 2, 0, FL, NU, J},     {"RandChoice", 1, 0, TYPE_UNUSED, AR, 0},
    {"Hypot", 2, 0, FL, NU, P},         {"Distance", 4, 0, FL, NU, P},
    {"Lerp", 3, 0, FL, NU, P},          {"Clamp01", 1, 0, FL, NU, P},
    {"Factorial", 1, 0, IN, NU, P},     {"Permutation", 2, 0, IN, NU, P},
    {"IsClose", 2, 2, BO, NU, P},       {"Combination", 2, 0, IN, NU, P},
    {"Fract", 1, 0, FL, NU, P},         {"Wrap", 3, 0, FL, NU, P},
    {"BitCount", 1, 0, IN, NU, P},      {"LeadingZeros", 1, 0, IN, NU, P},
    {"TrailingZeros", 1, 0, IN, NU, P}, {"BitLength", 1, 0, IN, NU, P},
    {"Gcd", 2, 0, IN, NU, P},           {"Lcm", 2, 0, IN, NU, P},
    {"RoundTo", 2, 0, FL, NU, P},       {"Mod", 2, 0, NU, NU, P},
    {"Sum", 1, 0, NU, AR, P},           {"Product", 1, 0, NU, AR, P},
    {"MinOf", 1, 0, NU, AR, P},         {"MaxOf", 1, 0, NU, AR, P},
    {"Gamma", 1, 0, FL, NU, P},         {"LnGamma", 1, 0, FL, NU, P},
    {"Erf", 1, 0, FL, NU, P},           {"Erfc", 1, 0, FL, NU, P},
    {"Beta", 2, 0, FL, NU, P},          {"LnBeta", 2, 0, FL, NU, P},
    {"Digamma", 1, 0, FL, NU, P},       {"GammaP", 2, 0, FL, NU, P},
    {"GammaQ", 2, 0, FL, NU, P},        {"BetaInc", 3, 0, FL, NU, P},
};

// isFloat selects the field that counts: f for a Float constant, i for an Int. The other one is
// left 0.
struct Constant {
    const char* name;
    bool isFloat;
    int64_t i;
    double f;
};
// These follow the functions in the module's table, in this order. UInt64Max is INT64_MAX because
// an Int is a signed 64-bit number and cannot hold 2^64 - 1. The Min entries for floats are the
// smallest normal values, such as 2^-126, while the Lowest entries are the most negative ones.
// ldexp gives the powers of two exactly.
const Constant kConstants[] = {
    {"PI", true, 0, 3.141592653589793},
    {"TAU", true, 0, 6.283185307179586},
    {"E", true, 0, 2.718281828459045},
    {"Infinity", true, 0, INFINITY},
    {"NaN", true, 0, NAN},
    {"Int8Min", false, -128, 0},
    {"Int8Max", false, 127, 0},
    {"Int16Min", false, -32768, 0},
    {"Int16Max", false, 32767, 0},
    {"Int32Min", false, -2147483648LL, 0},
    {"Int32Max", false, 2147483647, 0},
    {"Int64Min", false, INT64_MIN, 0},
    {"Int64Max", false, INT64_MAX, 0},
    {"IntMin", false, INT64_MIN, 0},
    {"IntMax", false, INT64_MAX, 0},
    {"UInt8Min", false, 0, 0},
    {"UInt8Max", false, 255, 0},
    {"UInt16Min", false, 0, 0},
    {"UInt16Max", false, 65535, 0},
    {"UInt32Min", false, 0, 0},
    {"UInt32Max", false, 4294967295LL, 0},
    {"UInt64Min", false, 0, 0},
    {"UInt64Max", false, INT64_MAX, 0},
    {"Float32Min", true, 0, std::ldexp(1.0, -126)},
    {"Float32Max", true, 0, 3.4028234663852886e38},
    {"Float32Epsilon", true, 0, std::ldexp(1.0, -23)},
    {"Float64Min", true, 0, std::ldexp(1.0, -1022)},
    {"Float64Max", true, 0, 1.7976931348623157e308},
    {"Float64Epsilon", true, 0, std::ldexp(1.0, -52)},
    {"FloatMin", true, 0, std::ldexp(1.0, -1022)},
    {"FloatMax", true, 0, 1.7976931348623157e308},
    {"FloatEpsilon", true, 0, std::ldexp(1.0, -52)},
    {"Float32Lowest", true, 0, -3.4028234663852886e38},
    {"Float64Lowest", true, 0, -1.7976931348623157e308},
    {"FloatLowest", true, 0, -1.7976931348623157e308},
};

TEST_F(MathModuleTest, MathTableIsComplete) {
    const BuiltinModule* m = g_builtinModules[MOD_MATH];
    ASSERT_EQ(m, &kMathModule);
    const size_t functions = sizeof kFunctions / sizeof kFunctions[0];
    const size_t constants = sizeof kConstants / sizeof kConstants[0];
    // The fixed counts catch a row dropped from the lists above. Together with the member count,
    // 90 + 35 = 125, they must hold before the loops index the module's arrays.
    ASSERT_EQ(functions, 90u);
    ASSERT_EQ(constants, 35u);
    ASSERT_EQ(m->memberCount, functions + constants);
    for (size_t i = 0; i < functions; i++) {
        const Row& r = kFunctions[i];
        const BuiltinMember& b = m->members[i];
        EXPECT_STREQ(m->memberNames[i], r.name);
        EXPECT_EQ(b.type, uint32_t(TYPE_BUILTIN)) << r.name;
        EXPECT_EQ(b.required, r.required) << r.name;
        EXPECT_EQ(b.optional, r.optional) << r.name;
        // The whole flag word is compared, so an extra flag fails as well as a missing one.
        EXPECT_EQ(b.flags, CELL_STATIC | r.flags) << r.name;
        EXPECT_EQ(b.signature->result, r.result) << r.name;
        for (int a = 0; a < r.required + r.optional; a++)
            EXPECT_EQ(b.signature->args[a], r.args) << r.name;
    }
    for (size_t i = 0; i < constants; i++) {
        const Constant& c = kConstants[i];
        // Constants come after the functions, so constant 0 is member 90.
        const BuiltinMember& b = m->members[functions + i];
        EXPECT_STREQ(m->memberNames[functions + i], c.name);
        EXPECT_EQ(b.flags, uint32_t(CELL_STATIC)) << c.name;
        // A constant's table record doubles as a cell: its address is wrapped as a Value and read
        // like an ordinary Float or Int. This relies on the record being laid out like a Cell. The
        // record is static, so the value is not released.
        Value v = FromCell(reinterpret_cast<const Cell*>(&b));
        if (c.isFloat) {
            ASSERT_TRUE(IsFloat(v)) << c.name;
            // NaN is unequal to itself, so EXPECT_EQ would fail on the right value.
            if (std::isnan(c.f))
                EXPECT_TRUE(std::isnan(ValueToFloat(v)));
            else
                EXPECT_EQ(ValueToFloat(v), c.f) << c.name;
        } else {
            ASSERT_TRUE(IsInt(v)) << c.name;
            EXPECT_EQ(ValueToInt(v), c.i) << c.name;
        }
    }
    // Lookup by hash and lookup by name must give the same index; BetaInc is the last of the
    // functions.
    EXPECT_EQ(LookupBuiltinMemberByHash(MOD_MATH, HashName("BetaInc")),
              FindBuiltinMember(MOD_MATH, "BetaInc"));
}

TEST_F(MathModuleTest, RandomTableIsComplete) {
    const BuiltinModule* m = g_builtinModules[MOD_RANDOM];
    ASSERT_EQ(m, &kRandomModule);
    ASSERT_EQ(m->memberCount, 1u);
    EXPECT_STREQ(m->memberNames[0], "New");
    EXPECT_EQ(m->members[0].required, 0);
    EXPECT_EQ(m->members[0].optional, 1);
    // New carries neither the pure nor the JIT flag, as it makes a new generator on a call.
    EXPECT_EQ(m->members[0].flags, uint32_t(CELL_STATIC));
}

Value Method(Value generator, const char* name, std::initializer_list<Value> args) {
    return test::CallMethod(generator, name, args);
}

TEST_F(MathModuleTest, SeededGeneratorsRepeatTheReferenceSequence) {
    // The second round starts from a fresh allocator, and the same seed must give the same three
    // numbers again.
    for (int round = 0; round < 2; round++) {
        Value g = Call(MOD_RANDOM, "New", {N(42)});
        ASSERT_TRUE(IsInstance(g));
        for (int64_t want : {1898997482LL, 1014631766LL, 4096008554LL})
            EXPECT_EQ(ValueToInt(Method(g, "Next", {})), want);
        // The generator is released before Reset replaces the allocator that it came from.
        ReleaseValue(g);
        Reset(1024);  // a new allocator: the class must be registered again
    }
}

TEST_F(MathModuleTest, GeneratorRangesAndFloats) {
    Value g = Call(MOD_RANDOM, "New", {N(7)});
    // Both bounds of NextInt belong to its range, so 1 and 6 may occur, while NextFloat may give 0
    // but not 1. The ASSERTs stop at the first bad draw instead of reporting thousands.
    for (int i = 0; i < 2000; i++) {
        Value d = Method(g, "NextInt", {N(1), N(6)});
        ASSERT_GE(ValueToInt(d), 1);
        ASSERT_LE(ValueToInt(d), 6);
        Value f = Method(g, "NextFloat", {});
        ASSERT_GE(ValueToFloat(f), 0.0);
        ASSERT_LT(ValueToFloat(f), 1.0);
        ReleaseValue(f);
    }
    // Reversed bounds give nil; they are not swapped.
    EXPECT_TRUE(IsNil(Method(g, "NextInt", {N(6), N(1)})));
    // This range holds 2^64 values, a count that wraps to 0 in 64 bits, so a plain "max - min + 1"
    // used as a divisor would fail. The result may be too large for an unboxed Int, hence the
    // release.
    Value wide = Method(g, "NextInt", {N(INT64_MIN), N(INT64_MAX)});
    EXPECT_TRUE(IsInt(wide));
    ReleaseValue(wide);
    // A NaN spread keeps the default 1.0; the mean still moves the result.
    double sum = 0;
    for (int i = 0; i < 1000; i++) {
        Value v = Method(g, "NextNormal", {N(10), F(NAN)});
        sum += ValueToFloat(v);
        ReleaseValue(v);
    }
    // With a spread of 1 the mean of 1000 draws has a standard error of about 0.032, so 0.2 leaves
    // roughly six of them. The seed is fixed, which keeps the outcome the same from run to run.
    EXPECT_NEAR(sum / 1000, 10.0, 0.2);
    // A replaced state is refused.
    SetMemberByHash(g, HashName("_state"), N(5));
    // An Int in place of the generator's state makes Next raise and return nil rather than use 5
    // as a state.
    EXPECT_TRUE(IsNil(Method(g, "Next", {})));
    EXPECT_EQ(LastRaised(), int(ERR_RUNTIME));
    ReleaseValue(g);
}

TEST_F(MathModuleTest, SpecialFunctionsMatchReferenceValues) {
    struct Case {
        // Calls are made while the table is being built; the loop below only compares. Some values
        // can be checked by hand: Gamma(5) = 4! = 24, Beta(2, 3) = 1! * 2! / 4! = 1/12, and the
        // incomplete beta of (2, 3) at 0.4 is 0.3456 + 0.1536 + 0.0256 = 0.5248.
        double got, want, tolerance;
    } cases[] = {
        {RegularizedGammaP(1, 1), 0.6321205588285577, 1e-14},
        {RegularizedGammaP(3, 1), 0.08030139707139416, 1e-14},   // series branch
        {RegularizedGammaP(2, 3), 0.8008517265285442, 1e-14},    // continued fraction
        {RegularizedGammaP(0.5, 2), 0.9544997361036416, 1e-13},  // erf(sqrt(2))
        {RegularizedGammaQ(1, 0), 1.0, 0},
        {RegularizedGammaQ(2, 3), 1 - 0.8008517265285442, 1e-14},
        {RegularizedBetaInc(1, 1, 0.3), 0.3, 1e-14},
        {RegularizedBetaInc(2, 3, 0.4), 0.5248, 1e-14},
        {RegularizedBetaInc(2, 3, 0.8), 0.9728, 1e-14},
        {Digamma(1), -0.5772156672657285, 1e-15},
        {Digamma(0.5), -1.9635100260214235, 1e-8},
        {Digamma(10), 2.251752589066721, 1e-8},
        {CallF("Gamma", {N(5)}), 24.0, 1e-12},
        {CallF("Beta", {N(2), N(3)}), 1.0 / 12, 1e-14},
        {CallF("Erf", {F(0.5)}), 0.5204998778130465, 1e-15},
    };
    // Tolerances are absolute, so a tolerance of 0 asks for the exact value.
    for (const Case& c : cases) EXPECT_NEAR(c.got, c.want, c.tolerance);
    // Arguments outside the domain give NaN: a shape of 0 here, and below an x beyond 1.
    EXPECT_TRUE(std::isnan(RegularizedGammaP(0, 1)));
    EXPECT_TRUE(std::isnan(RegularizedBetaInc(2, 3, 1.5)));
}

// Stepping upwards by 1 from -1e300 would make no progress, because adding 1 to so large a double
// rounds back to the same number. Such arguments need a way that does not walk.
TEST_F(MathModuleTest, DigammaOfLargeNegativeArgumentsEnds) {
    EXPECT_TRUE(std::isnan(Digamma(-INFINITY)));
    EXPECT_EQ(Digamma(-1e300), -INFINITY);  // every such double is a pole
    // The reflection below the walk's limit agrees with the walk above it:
    // psi(x + 1) - psi(x) = 1 / x.  A quarter step makes the reflection's
    // cotangent term -pi, so a wrong sign or term would show; the walk's own
    // rounding over a million steps is what the tolerance allows for.
    const double walked = Digamma(-999999.25), reflected = Digamma(-1000000.25);
    // walked is psi(x + 1) and reflected is psi(x) for x = -1000000.25. The expected difference is
    // about -1e-6, so a tolerance of 1e-8 checks it to about one percent.
    EXPECT_NEAR(walked - reflected, 1 / -1000000.25, 1e-8);
}

TEST_F(MathModuleTest, IntegerPathsStayExactBeyondDoublePrecision) {
    // As a double this would round to 2^61, which is even, so the parity checks below fail if the
    // member converts its argument first.
    const int64_t big = (int64_t(1) << 61) + 1;  // a boxed Int, odd
    // 2^53 + 1 has no exact double and rounds to 2^53, whose remainder by 2 is 0. The expected 1
    // needs integer arithmetic.
    Value mod = Call(MOD_MATH, "Mod", {N((int64_t(1) << 53) + 1), N(2)});
    EXPECT_TRUE(IsInt(mod));
    EXPECT_EQ(ValueToInt(mod), 1);
    // The quotient 2^63 does not fit in 64 bits, so the C++ expression INT64_MIN % -1 is undefined
    // and this divisor needs its own case.
    EXPECT_EQ(ValueToInt(Call(MOD_MATH, "Mod", {N(INT64_MIN), N(-1)})), 0);
    // The result takes the sign of the divisor: C++ gives a remainder of 1 here, and 1 + (-2) =
    // -1.
    EXPECT_EQ(ValueToInt(Call(MOD_MATH, "Mod", {N(INT64_MAX), N(-2)})), -1);
    EXPECT_EQ(Call(MOD_MATH, "IsOdd", {N(big)}), VALUE_TRUE);
    EXPECT_EQ(Call(MOD_MATH, "IsEven", {N(big)}), VALUE_FALSE);
    EXPECT_EQ(Call(MOD_MATH, "IsEven", {N(big + 1)}), VALUE_TRUE);
}

TEST_F(MathModuleTest, RandomUnitNeverReachesOne) {
    // The largest word converted whole to a double rounds up to 2^64, and divided by 2^64 it would
    // give exactly 1.0. The conversion has to keep the result below that.
    EXPECT_LT(RandomUnitFromWord(UINT64_MAX), 1.0);
    EXPECT_EQ(RandomUnitFromWord(0), 0.0);
    for (int i = 0; i < 1000; i++) {
        double d = CallF("Random", {});
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
}

}  // namespace
}  // namespace pelkor
