// Argument checks: the names of type masks, the count, empty-argument and
// type messages of script, builtin and plug-in calls, the release of the
// arguments on failure, and the six-mask cap of builtin signatures.
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/modules.h"
#include "vm/argcheck.h"
#include "vm/ffi_call.h"
#include "run_test_support.h"

namespace pelkor {
namespace {

using test::CaptureStderr;

// Checks the argument checker from two sides: the names it gives to type masks, and which calls it
// accepts. Most call tests go through the fixture's Check, which runs CheckArgs on a running
// fiber, reads the outcome from the fiber's exception flag and returns what was logged. Ownership
// is part of what is tested: a refused call has its arguments released and emptied, while an
// accepted one leaves them to the caller. Two table tests also hold the inline checks,
// BuiltinArgsPass and FunctionArgsPass, to the same answers as CheckArgs.
TEST(TypeMaskNameTest, NamesFixedKindsTypedArraysAndUnions) {
    // Int with float has a name of its own, "number", but only as the exact pair: with a nameless
    // bit such as TYPE_MODULE added, the name is composed as "int | float". Nameless bits are
    // dropped from a union, and a mask made up of nothing else is "unknown".
    const struct {
        uint32_t mask;
        const char* name;
    } cases[] = {
        {0xFFFFFFFF, "any"},
        {TYPE_FLOAT, "float"},
        {TYPE_INT, "int"},
        {TYPE_INT | TYPE_FLOAT, "number"},
        {TYPE_STRING, "string"},
        {TYPE_ARRAY, "array"},
        {TYPE_CALLABLE, "fn"},
        {TYPE_ARRAY | TYPE_INT, "[int]"},
        {TYPE_ARRAY | TYPE_FLOAT, "[float]"},
        {TYPE_ARRAY | TYPE_INT | TYPE_STRING, "[int | string]"},
        {TYPE_NIL, "nil"},
        {TYPE_CHAR, "char"},
        {TYPE_OBJECT, "object"},
        {TYPE_BOOL, "bool"},
        {TYPE_BLOCK, "block"},
        {TYPE_FUNCTION, "function"},
        {TYPE_BUILTIN, "builtin_function"},
        {TYPE_FIBER, "fiber"},
        {TYPE_FFI_FUNCTION, "ffi_function"},
        {TYPE_CLASS, "class"},
        {TYPE_INSTANCE, "instance"},
        {TYPE_STREAM, "stream"},
        {TYPE_INT | TYPE_STRING, "int | string"},
        // The union's own order, not the bit order.
        {TYPE_NIL | TYPE_BOOL | TYPE_INT, "int | bool | nil"},
        {TYPE_STREAM | TYPE_CHAR | TYPE_CLASS, "class | char | stream"},
        {TYPE_ARRAY | TYPE_FUNCTION, "array | function"},
        // Bits without a name.
        {TYPE_MODULE, "unknown"},
        {TYPE_EXCEPTION | TYPE_BOUND_METHOD | TYPE_POINTER | PARAM_OPTIONAL, "unknown"},
        {TYPE_MODULE | TYPE_INT | TYPE_FLOAT, "int | float"},
    };
    for (const auto& c : cases) EXPECT_STREQ(TypeMaskName(int32_t(c.mask)), c.name) << c.mask;
}

// Composed names come back as plain pointers. The four are requested before the first comparison,
// so a buffer reused too early would show a later name's text. A message that prints several names
// at once depends on this.
TEST(TypeMaskNameTest, FourComposedNamesStayValidTogether) {
    const char* a = TypeMaskName(int32_t(TYPE_INT | TYPE_STRING));
    const char* b = TypeMaskName(int32_t(TYPE_BOOL | TYPE_NIL));
    const char* c = TypeMaskName(int32_t(TYPE_OBJECT | TYPE_CHAR));
    const char* d = TypeMaskName(int32_t(TYPE_FIBER | TYPE_BLOCK));
    EXPECT_STREQ(a, "int | string");
    EXPECT_STREQ(b, "bool | nil");
    EXPECT_STREQ(c, "object | char");
    EXPECT_STREQ(d, "block | fiber");
}

// Makes script functions with chosen parameter masks and runs CheckArgs on them. Callables put in
// fns live until TearDown, so a test can call Check on one many times.
struct ArgCheckTest : test::RunningFiberFixture {
    // A script function with the given parameter masks.
    Value TypedFunction(std::initializer_list<uint32_t> masks) {
        // The body only returns nil and is not run by these tests; just the record's counts and
        // masks matter.
        Value fn = test::Function("typed", int(masks.size()), {OP_RETURN_NIL});
        FunctionRecord* r = GetFunctionRecord(fn);
        int i = 0;
        for (uint32_t m : masks) r->paramTypes[i++] = m;
        // Has to follow any change of the masks, since the checks rely on what is derived from
        // them. CountLines, for instance, expects a required count of 1 from one plain and two
        // optional masks.
        UpdateParamSummary(r);
        fns.push_back(fn);
        return fn;
    }
    // Runs CheckArgs on copies of the values (owned by the test) and
    // reports what was logged; failed says whether InvalidArguments was raised.
    std::string Check(Value callable, std::vector<Value> args, bool* failed) {
        // args is this function's own vector, but its values are the caller's handles. They are
        // used up here on both paths, so a caller must not touch or release them afterwards.
        std::string out =
            CaptureStderr([&] { CheckArgs(callable, args.data(), int32_t(args.size())); });
        *failed = (rf->flags & FIBER_EXCEPTION) != 0;
        if (*failed) {
            EXPECT_EQ(test::PendingCode(rf), ERR_INVALID_ARGUMENTS);
            for (Value v : args) EXPECT_EQ(v, VALUE_NONE) << "arguments released and emptied";
            // Without this the flag would stay set and the next Check in the same test would look
            // like a failure.
            ClearPending();
        } else {
            // An accepted call keeps its arguments alive for the callee. There is no callee here,
            // so they are released by hand.
            ReleaseValues(args.data(), int(args.size()));
        }
        return out;
    }
    void TearDown() override {
        // The functions go first, while the base fixture is still set up.
        for (Value fn : fns) ReleaseValue(fn);
        test::RunningFiberFixture::TearDown();
    }
    std::vector<Value> fns;
};

TEST_F(ArgCheckTest, IntParameterTakesNilAndIntAndRefusesString) {
    // The type lines are logged only with the verbose option, and the last expectation reads one.
    SetVmOptions(DEFAULT_OPTIONS | OPT_VERBOSE);
    Value fn = TypedFunction({TYPE_INT});
    // Starting from true means the first EXPECT_FALSE passes only if Check really stored a result.
    bool failed = true;
    Check(fn, {NilValue()}, &failed);
    EXPECT_FALSE(failed);
    Check(fn, {MakeInt(5)}, &failed);
    EXPECT_FALSE(failed);
    Check(fn, {MakeInt(int64_t(1) << 61)}, &failed);  // boxed or not
    EXPECT_FALSE(failed);
    std::string out = Check(fn, {NewString("five")}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Argument 1: expected int, got string"), std::string::npos) << out;
}

TEST_F(ArgCheckTest, TypeLinesOnlyWhenVerbose) {
    // Relies on the verbose option being off at the start of a test. The call is still refused;
    // just its explanation is missing.
    Value fn = TypedFunction({TYPE_INT});
    bool failed = false;
    std::string out = Check(fn, {NewString("five")}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(out.find("Argument 1"), std::string::npos) << out;
}

TEST_F(ArgCheckTest, CountLines) {
    Value fn = TypedFunction({TYPE_INT, TYPE_INT | PARAM_OPTIONAL, TYPE_STRING | PARAM_OPTIONAL});
    // An assertion and not an expectation, because the counts in the messages below follow from
    // it: at least 1, at most 3.
    ASSERT_EQ(GetFunctionRecord(fn)->required, 1);
    bool failed = false;
    // Too few is an error line, written without the verbose option.
    std::string out = Check(fn, {}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Function expects at least 1 arguments, got 0"), std::string::npos) << out;
    // Too many is an information line: silent unless verbose.
    out = Check(fn, {MakeInt(1), MakeInt(2), NewString("s"), MakeInt(4)}, &failed);
    EXPECT_TRUE(failed);
    // The exception is raised either way; the option decides only whether the line is written.
    EXPECT_EQ(out.find("at most"), std::string::npos) << out;
    SetVmOptions(DEFAULT_OPTIONS | OPT_VERBOSE);
    out = Check(fn, {MakeInt(1), MakeInt(2), NewString("s"), MakeInt(4)}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Function expects at most 3 arguments, got 4"), std::string::npos) << out;
    // Optional parameters are checked by their masks too.
    out = Check(fn, {MakeInt(1), MakeInt(2), MakeInt(3)}, &failed);
    EXPECT_TRUE(failed);
    // The optional bit is not part of the name: the mask is string plus PARAM_OPTIONAL, and the
    // message says "string".
    EXPECT_NE(out.find("Argument 3: expected string, got int"), std::string::npos) << out;
    // Nil is accepted for the optional int in the middle, so a caller can skip it and still pass
    // the third argument.
    Check(fn, {MakeInt(1), NilValue(), NewString("s")}, &failed);
    EXPECT_FALSE(failed);
}

TEST_F(ArgCheckTest, EmptyArgumentIsAnErrorLine) {
    // A zero mask turns off the type check, so the failure can come only from the empty second
    // argument. The verbose option is not set, which shows that the line is logged as an error.
    Value fn = TypedFunction({0, 0});
    bool failed = false;
    std::string out = Check(fn, {MakeInt(1), VALUE_NONE}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Argument 2 is NULL (malformed bytecode / stack imbalance)"),
              std::string::npos)
        << out;
}

TEST_F(ArgCheckTest, TypedArrayNeedsItsElementKind) {
    SetVmOptions(DEFAULT_OPTIONS | OPT_VERBOSE);
    // With the array bit set, the float bit names the element kind. The mask means an array of
    // floats, not an array or a float.
    Value fn = TypedFunction({TYPE_ARRAY | TYPE_FLOAT});
    bool failed = false;
    std::string out = Check(fn, {NewIntArray(2)}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Argument 1: expected [float], got [int]"), std::string::npos) << out;
    Check(fn, {NewFloatArray(2)}, &failed);
    EXPECT_FALSE(failed);
    // An array of plain values carries no element kind of its own.
    Check(fn, {NewArray(2)}, &failed);
    EXPECT_FALSE(failed);
    // A plain array parameter takes typed arrays.
    Value plain = TypedFunction({TYPE_ARRAY});
    Check(plain, {NewIntArray(1)}, &failed);
    EXPECT_FALSE(failed);
    out = Check(plain, {MakeInt(1)}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Argument 1: expected array, got int"), std::string::npos) << out;
}

TEST_F(ArgCheckTest, UncheckedCallablesAndMasks) {
    bool failed = true;
    // TYPE_ANY and 0 both accept any kind, but the count of two still applies.
    Value any = TypedFunction({TYPE_ANY, 0});
    Check(any, {NewString("x"), NewArray(1)}, &failed);
    EXPECT_FALSE(failed);
    // Values that are not functions of a checked kind are not looked at.
    Value bound = NewBoundMethod(NilValue(), any);
    // The wrapped function needs two arguments and gets none, yet the call passes: CheckArgs does
    // not look through the bound method.
    Check(bound, {}, &failed);
    EXPECT_FALSE(failed);
    // This value was not added to fns, so the test has to release it itself.
    ReleaseValue(bound);
    // Neither an int nor the empty value can be called, but refusing them is not this check's job,
    // and no exception is raised.
    Check(MakeInt(3), {}, &failed);
    EXPECT_FALSE(failed);
    Check(VALUE_NONE, {}, &failed);
    EXPECT_FALSE(failed);
}

// Gives the builtins below a function pointer to hold. The tests only check arguments and never
// call it.
Value ReturnNothing(Value*, int) { return VALUE_NONE; }

// All six mask places are filled with int, so a string is refused in any of the first six
// positions and accepted from the seventh on.
const BuiltinSignature kIntSignature = {
    TYPE_ANY, {TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT}, 0};

TEST_F(ArgCheckTest, BuiltinChecksCountsAndOnlySixMasks) {
    SetVmOptions(DEFAULT_OPTIONS | OPT_VERBOSE);
    // One required and seven optional arguments: from 1 to 8 are accepted, which is two more than
    // there are masks.
    Value b = NewBuiltinFunction(reinterpret_cast<void*>(&ReturnNothing), 1, 7);
    // The checks find a builtin's signature through this field; the table test below stores null
    // here to leave just the count checks.
    AsCell(b)->payloadB.p = const_cast<BuiltinSignature*>(&kIntSignature);
    fns.push_back(b);
    bool failed = false;
    std::vector<Value> seven = {MakeInt(1), MakeInt(2), MakeInt(3),          MakeInt(4),
                                MakeInt(5), MakeInt(6), NewString("seventh")};
    // The string is in seventh place, past the last mask, so it passes. The next call moves a
    // string to sixth place and is refused.
    Check(b, seven, &failed);
    EXPECT_FALSE(failed);
    std::string out = Check(b,
                            {MakeInt(1), MakeInt(2), MakeInt(3), MakeInt(4), MakeInt(5),
                             NewString("sixth"), MakeInt(7)},
                            &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Argument 6: expected int, got string"), std::string::npos) << out;
    out = Check(b, {}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Function expects at least 1 arguments, got 0"), std::string::npos);
    out = Check(b, std::vector<Value>(9, MakeInt(0)), &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Function expects at most 8 arguments, got 9"), std::string::npos);
}

TEST_F(ArgCheckTest, BuiltinMemberTypesCapAtSixAndSkipVariadic) {
    SetVmOptions(DEFAULT_OPTIONS | OPT_VERBOSE);
    std::vector<Value> args = {MakeInt(1), MakeInt(2), MakeInt(3),           MakeInt(4),
                               MakeInt(5), MakeInt(6), NewString("seventh"), NewString("eighth")};
    std::string out = CaptureStderr([&] {
        // The counts are packed into one number, required in the low byte and optional in the
        // next: 1 | (7 << 8) is 1793. Both strings lie beyond the sixth mask and pass.
        CheckBuiltinArgTypes(1 | (7 << 8), &kIntSignature, args.data(), int32_t(args.size()));
    });
    EXPECT_FALSE(rf->flags & FIBER_EXCEPTION) << out;
    // The receiver is argument 1.
    std::vector<Value> withReceiver = {NewString("receiver"), MakeInt(2)};
    out = CaptureStderr([&] { CheckBuiltinArgTypes(2, &kIntSignature, withReceiver.data(), 2); });
    EXPECT_EQ(test::PendingCode(rf), ERR_INVALID_ARGUMENTS);
    EXPECT_NE(out.find("Argument 1: expected int, got string"), std::string::npos) << out;
    EXPECT_EQ(withReceiver[0], VALUE_NONE);
    // One wrong argument releases them all: the second was a valid int and is emptied as well.
    EXPECT_EQ(withReceiver[1], VALUE_NONE);
    // The flag has to be cleared, as the next expectations read it directly without going through
    // Check.
    ClearPending();
    // Variadic members and empty or nil arguments are not checked.
    std::vector<Value> loose = {NewString("a"), VALUE_NONE, NilValue()};
    // The string would break the int mask, but the variadic marker in the second byte skips the
    // type checks.
    CheckBuiltinArgTypes(1 | (ARGS_VARIADIC << 8), &kIntSignature, loose.data(), 3);
    EXPECT_FALSE(rf->flags & FIBER_EXCEPTION);
    // Starts at the empty value, followed by nil. Zero arguments are declared and two are given,
    // so this function judges neither counts nor empty arguments; CheckArgs does both.
    CheckBuiltinArgTypes(0, &kIntSignature, loose.data() + 1, 2);
    EXPECT_FALSE(rf->flags & FIBER_EXCEPTION);
    // Accepted arguments still belong to the test. withReceiver needs no release, because the
    // refused call already emptied it.
    ReleaseValues(args.data(), int(args.size()));
    ReleaseValues(loose.data(), 3);
}

// The builtin call instructions test the success case inline and call
// CheckArgs only when it fails: the two must agree on every call.
TEST_F(ArgCheckTest, InlineBuiltinTestAgreesWithCheckArgs) {
    // Each position tests another kind of mask: int, float array, any, optional string, unchecked
    // and bool. It is static because the builtins that point to it stay in fns until TearDown,
    // after this function has returned.
    static const BuiltinSignature kMixed = {
        TYPE_ANY,
        {TYPE_INT, TYPE_ARRAY | TYPE_FLOAT, TYPE_ANY, TYPE_STRING | PARAM_OPTIONAL, 0, TYPE_BOOL},
        0};
    // args is a function, not a ready list, so a row's values are made only when that row runs,
    // and Check can use them up.
    struct Case {
        const BuiltinSignature* sig;  // null: no signature, counts only
        int required, optional;
        std::vector<Value> (*args)();
        bool passes;
    };
    const Case cases[] = {
        // Counts: fixed, optional, variadic.
        {&kMixed, 2, 0, [] { return std::vector<Value>{MakeInt(1)}; }, false},
        {&kMixed, 2, 0,
         [] {
             // Exactly the two required arguments, and each fits its mask.
             return std::vector<Value>{MakeInt(1), NewFloatArray(1)};
         },
         true},
        {&kMixed, 2, 0,
         [] {
             return std::vector<Value>{MakeInt(1), NewFloatArray(1), MakeInt(3)};
         },
         false},
        {&kMixed, 1, 3,
         [] {
             // Four arguments are the most allowed by 1 + 3. Nil passes in the float array's
             // place, and the bool falls on the mask that takes any kind.
             return std::vector<Value>{MakeInt(1), NilValue(), MakeBool(true), NewString("s")};
         },
         true},
        {nullptr, 1, ARGS_VARIADIC,
         [] {
             // Five arguments with one required: the variadic marker removes the upper limit, and
             // without a signature the kinds do not matter.
             return std::vector<Value>{NewString("a"), MakeInt(2), NilValue(), NewArray(1),
                                       MakeChar('c')};
         },
         true},
        {nullptr, 1, ARGS_VARIADIC, [] { return std::vector<Value>{}; }, false},
        // An empty argument fails whatever its mask.
        {nullptr, 0, 2,
         [] {
             // Two arguments are within the 0 to 2 allowed, so the empty one is the sole reason
             // for the failure.
             return std::vector<Value>{MakeInt(1), VALUE_NONE};
         },
         false},
        {&kMixed, 1, 4, [] { return std::vector<Value>{VALUE_NONE}; }, false},
        // Int: nil, tagged and boxed ints pass, any other kind fails.
        {&kMixed, 1, 0, [] { return std::vector<Value>{NilValue()}; }, true},
        {&kMixed, 1, 0, [] { return std::vector<Value>{MakeInt(int64_t(1) << 61)}; }, true},
        {&kMixed, 1, 0, [] { return std::vector<Value>{MakeChar('1')}; }, false},
        {&kMixed, 1, 0, [] { return std::vector<Value>{NewString("1")}; }, false},
        // A float-array parameter: not an int array; plain arrays carry no kind.
        {&kMixed, 2, 0,
         [] {
             return std::vector<Value>{MakeInt(1), NewIntArray(1)};
         },
         false},
        {&kMixed, 2, 0,
         [] {
             return std::vector<Value>{MakeInt(1), NewArray(1)};
         },
         true},
        // Any takes every kind; the optional bit does not widen a mask.
        {&kMixed, 3, 2,
         [] {
             // Three arguments satisfy the required count of 3, and the int array meets the third
             // mask, which takes any kind.
             return std::vector<Value>{MakeInt(1), NilValue(), NewIntArray(2)};
         },
         true},
        {&kMixed, 4, 1,
         [] {
             return std::vector<Value>{MakeInt(1), NilValue(), MakeBool(false), NewString("s")};
         },
         true},
        {&kMixed, 4, 1,
         [] {
             return std::vector<Value>{MakeInt(1), NilValue(), MakeBool(false), MakeInt(4)};
         },
         false},
        // An unchecked mask takes every kind.
        {&kMixed, 5, 0,
         [] {
             // The fifth mask is 0, so the string passes there, while nil satisfies the three
             // checked masks before it.
             return std::vector<Value>{MakeInt(1), NilValue(), NilValue(), NilValue(),
                                       NewString("x")};
         },
         true},
        // Without a signature only the counts and empty arguments count.
        {nullptr, 2, 0,
         [] {
             return std::vector<Value>{NewString("a"), MakeFloat(2.5)};
         },
         true},
    };
    // The rows have no names, so a failure prints this index, counted from 0.
    int row = 0;
    for (const Case& c : cases) {
        Value b =
            NewBuiltinFunction(reinterpret_cast<void*>(&ReturnNothing), c.required, c.optional);
        AsCell(b)->payloadB.p = const_cast<BuiltinSignature*>(c.sig);
        fns.push_back(b);
        std::vector<Value> args = c.args();
        // Must run before Check, which releases the values: the copy passed to it holds the same
        // handles as args.
        const bool quick = BuiltinArgsPass(AsCell(b), args.data(), uint32_t(args.size()));
        bool failed = false;
        Check(b, args, &failed);
        // Each result is compared with the expected one, not with the other, so two checks that
        // are wrong in the same way are still caught.
        EXPECT_EQ(quick, c.passes) << "row " << row;
        EXPECT_EQ(!failed, c.passes) << "row " << row;
        row++;
    }
}

// The frame pushes' inline test of a script function's arguments must pass
// exactly the calls CheckArgs passes.
TEST_F(ArgCheckTest, InlineFunctionTestAgreesWithCheckArgs) {
    // The masks are kept per row, since a script function carries them in its own record instead
    // of pointing to a shared signature.
    struct Case {
        std::vector<uint32_t> masks;
        std::vector<Value> (*args)();
        bool passes;
    };
    const Case cases[] = {
        // Counts, with an optional last parameter.
        {{TYPE_FLOAT, TYPE_INT | PARAM_OPTIONAL}, [] { return std::vector<Value>{}; }, false},
        {{TYPE_FLOAT, TYPE_INT | PARAM_OPTIONAL},
         [] { return std::vector<Value>{MakeFloat(0.5)}; },
         true},
        {{TYPE_FLOAT, TYPE_INT | PARAM_OPTIONAL},
         [] {
             return std::vector<Value>{MakeFloat(0.5), MakeInt(2)};
         },
         true},
        {{TYPE_FLOAT, TYPE_INT | PARAM_OPTIONAL},
         [] {
             return std::vector<Value>{MakeFloat(0.5), MakeInt(2), MakeInt(3)};
         },
         false},
        // Kinds: a float parameter refuses an int, nil passes, an empty
        // argument fails even where nothing is checked.
        {{TYPE_FLOAT, TYPE_FLOAT},
         [] {
             // The int is not converted to suit the float parameter, so the second argument is
             // refused.
             return std::vector<Value>{MakeFloat(1.5), MakeInt(1)};
         },
         false},
        {{TYPE_FLOAT, TYPE_FLOAT},
         [] {
             return std::vector<Value>{NilValue(), MakeFloat(2.5)};
         },
         true},
        {{0, 0},
         [] {
             // Both masks are 0 and the count is right, which leaves the empty value as the
             // reason.
             return std::vector<Value>{MakeInt(1), VALUE_NONE};
         },
         false},
        {{0, TYPE_ANY},
         [] {
             return std::vector<Value>{NewString("s"), NewArray(0)};
         },
         true},
        // Typed arrays by element kind; a union of kinds.
        {{TYPE_ARRAY | TYPE_FLOAT}, [] { return std::vector<Value>{NewFloatArray(1)}; }, true},
        {{TYPE_ARRAY | TYPE_FLOAT}, [] { return std::vector<Value>{NewIntArray(1)}; }, false},
        {{TYPE_INT | TYPE_STRING}, [] { return std::vector<Value>{NewString("s")}; }, true},
        {{TYPE_INT | TYPE_STRING}, [] { return std::vector<Value>{MakeBool(true)}; }, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        // TypedFunction takes an initializer list, which cannot be made from a row's vector. The
        // function therefore starts without parameters, and its record is filled in below.
        Value fn = TypedFunction({});
        FunctionRecord* r = GetFunctionRecord(fn);
        r->arity = uint8_t(c.masks.size());
        for (size_t i = 0; i < c.masks.size(); i++) r->paramTypes[i] = c.masks[i];
        // Comes after both the arity and the masks are set, so that the two checks below judge the
        // row's parameters and not the empty list the function was made with.
        UpdateParamSummary(r);
        std::vector<Value> args = c.args();
        // As in the builtin test, the inline check goes first, while the values are still alive.
        const bool quick = FunctionArgsPass(r, args.data(), uint32_t(args.size()));
        bool failed = false;
        Check(fn, args, &failed);
        EXPECT_EQ(quick, c.passes) << "row " << row;
        EXPECT_EQ(!failed, c.passes) << "row " << row;
        row++;
    }
}

TEST_F(ArgCheckTest, PluginFunctionsByDeclaredCount) {
    SetVmOptions(DEFAULT_OPTIONS | OPT_VERBOSE);
    // A plug-in function record as the plug-in layer would make it.
    FfiFunctionRecord record = {};
    // With this count the masks set below are ignored: the first call passes a string where an int
    // is declared, and four arguments instead of two.
    record.argCount = FFI_VARIADIC;
    record.argMasks[0] = TYPE_INT;
    record.argMasks[1] = TYPE_STRING;
    Cell* c = AllocCell();
    c->type = TYPE_FFI_FUNCTION;
    c->payloadA.p = nullptr;
    // The cell points at the local record, so the later change of argCount takes effect without
    // making a new function.
    c->payloadB.p = &record;
    Value ffi = FromCell(c);
    bool failed = true;
    // variadic: anything goes
    Check(ffi, {NewString("a"), NewArray(0), MakeInt(1), NilValue()}, &failed);
    EXPECT_FALSE(failed);
    // From here the count is fixed, and both masks apply.
    record.argCount = 2;
    Check(ffi, {MakeInt(1), NewString("b")}, &failed);
    EXPECT_FALSE(failed);
    std::string out = Check(ffi, {NewString("a"), NewString("b")}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Argument 1: expected int, got string"), std::string::npos) << out;
    out = Check(ffi, {MakeInt(1)}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("Function expects at least 2 arguments, got 1"), std::string::npos);
    // Released here and not through fns, because the record it points to ends with this function.
    ReleaseValue(ffi);
}

}  // namespace
}  // namespace pelkor
