// The native-to-script bridge beyond CallWithStackArgs: the direct native-entry
// path and its signature match, the callback helpers of the Process* builtins,
// and the escape out of a plug-in call.
#include <csetjmp>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "vm/bridge.h"
#include "vm/hooks.h"
#include "vm_test_support.h"

namespace pelkor {
namespace {

using test::MakeChunk;

std::vector<int64_t> g_nativeArgs;

// Stands in for a function's machine code: the sum of its integer arguments.
Value FakeNativeSum(Value* args, int count) {
    int64_t sum = 0;
    for (int i = 0; i < count; i++) {
        g_nativeArgs.push_back(ValueToInt(args[i]));
        sum += ValueToInt(args[i]);
    }
    // The extra 1000 tells the two paths apart: for the argument 5 this gives 1005, where the
    // interpreted body of inc gives 6.
    return MakeInt(sum + 1000);
}

// Makes one bare fiber current with its operand stack installed, so a test can call the bridge
// functions straight from C++ without an outer script run.
struct BridgeFixture : test::VmFixture {
    Value host = VALUE_NONE;
    Fiber* f = nullptr;
    void SetUp() override {
        test::VmFixture::SetUp();
        host = NewBareFiber(16, 64);
        f = FiberOf(host);
        InstallOperandStack(f);
        g_rt.currentFiber = f;
        g_nativeArgs.clear();
    }
    void TearDown() override {
        // Frames are unwound while the fiber is still current. The current fiber and the stack are
        // then cleared before host is released, so neither global points into a released fiber.
        UnwindTo(0, 0, -1);
        g_rt.currentFiber = nullptr;
        g_rt.stack = {nullptr, 0, 0};
        ReleaseValue(host);
        InstallServiceHooks({});
        test::VmFixture::TearDown();
    }
    // The exception value and its flag belong together, so both are reset. Storing VALUE_NONE
    // after the release keeps a second ClearError from releasing the same reference again.
    void ClearError() {
        ReleaseValue(f->exception);
        f->exception = VALUE_NONE;
        f->flags &= uint8_t(~FIBER_EXCEPTION);
    }
};

// second(a, b): b + 1, run by the interpreter.
Value MakeSecondPlusOne() {
    // Slot 0 is ignored, so a test may pass any subject; slot 1 is incremented in place and
    // returned, for example 41 gives 42.
    return NewFunction("second", 2, MakeChunk({OP_INC_LOCAL, 1, OP_RETURN_L, 1}));
}

TEST_F(BridgeFixture, NativeEntryIsTakenOnlyForAnExactSignatureMatch) {
    Value fn = NewFunction("inc", 1, MakeChunk({OP_INC_LOCAL, 0, OP_RETURN_L, 0}));
    FunctionRecord* record = GetFunctionRecord(fn);
    record->paramTypes[0] = TYPE_INT;
    record->nativeEntry = reinterpret_cast<void*>(&FakeNativeSum);
    // The counter keeps running across tests, so the checks compare with its value at this point
    // and not with zero.
    const uint64_t entries = JitNativeEntryCount;
    Value small[] = {MakeInt(5)};
    EXPECT_EQ(CallFunctionFromNative(fn, small, 1), MakeInt(1005));
    EXPECT_EQ(JitNativeEntryCount, entries + 1);
    // A boxed integer does not match an int parameter: the interpreter runs.
    Value big = MakeInt(int64_t(1) << 61);
    ASSERT_FALSE(IsSmallInt(big));
    Value boxed[] = {big};
    Value r = CallFunctionFromNative(fn, boxed, 1);
    EXPECT_EQ(ValueToInt(r), (int64_t(1) << 61) + 1);
    EXPECT_EQ(JitNativeEntryCount, entries + 1);
    ReleaseValue(r);
    ReleaseValue(big);
    // Other mismatches: the count, and a kind other than the mask.
    Value two[] = {MakeInt(1), MakeInt(2)};
    // The first argument alone would match the int parameter; the second makes the count wrong for
    // a one-parameter record.
    EXPECT_FALSE(MatchNativeSignature(record, two, 2));
    Value text = NewString("text");
    EXPECT_FALSE(MatchNativeSignature(record, &text, 1));
    ReleaseValue(text);
    // A forwarded function never runs its own machine code: the call goes to
    // the forwarding target (here not callable at all).
    record->forward = MakeInt(0);
    // The integer 0 cannot be called, so the call gives nil and leaves an exception. The unchanged
    // counter shows that the native entry, which is still set, was not used instead.
    EXPECT_EQ(CallFunctionFromNative(fn, small, 1), NilValue());
    EXPECT_TRUE(f->flags & FIBER_EXCEPTION);
    EXPECT_EQ(JitNativeEntryCount, entries + 1);
    record->forward = VALUE_NONE;
    ClearError();
    // The entry is the address of a test function, so it is taken out of the record before the
    // function is released.
    record->nativeEntry = nullptr;
    ReleaseValue(fn);
}

TEST_F(BridgeFixture, CallbackWithIntsPassesTheSubjectThenTheIntegers) {
    Value fn = MakeSecondPlusOne();
    Value subject = NewString("subject");
    const int64_t ints[] = {41};
    // The subject goes to slot 0 and the 41 to slot 1, which the callback increments to 42.
    Value r = InvokeCallbackWithInts(fn, subject, ints, 1);
    EXPECT_EQ(r, MakeInt(42));
    EXPECT_EQ(g_rt.stack.top, 0u);
    // A count of one means the helper gave back whatever reference it took for the call.
    EXPECT_EQ(AsCell(subject)->refCount, 1);
    EXPECT_EQ(InvokeCallbackWithInts(fn, subject, ints, 6), VALUE_NONE);  // above five
    ClearError();
    ReleaseValue(subject);
    ReleaseValue(fn);
}

std::vector<std::pair<int, Value>> g_signals;
std::vector<std::pair<Value, Value>> g_continued;

TEST_F(BridgeFixture, EventHelperSignalsEvenWhenTheCallbackRaises) {
    g_signals.clear();
    g_ioHooks.signalEvent = [](int index, Value v) { g_signals.push_back({index, v}); };
    Value good = MakeSecondPlusOne();
    // Running the byte 0xFF raises, which gives the failing callback this test needs.
    Value bad = NewFunction("bad", 2, MakeChunk({0xFF}));
    const int64_t ints[] = {1};
    // The callback's result is signalled under the given index: 1 + 1 = 2 goes to index 3. The
    // failing callback signals nil to index 4, so a waiter on that index is still woken.
    InvokeCallbackToEvent(good, NilValue(), ints, 1, 3);
    InvokeCallbackToEvent(bad, NilValue(), ints, 1, 4);
    ASSERT_EQ(g_signals.size(), 2u);
    EXPECT_EQ(g_signals[0], std::make_pair(3, MakeInt(2)));
    EXPECT_EQ(g_signals[1], std::make_pair(4, NilValue()));
    EXPECT_TRUE(f->flags & FIBER_EXCEPTION);  // left pending for the builtin's caller
    // A callback that raised can leave frames behind, so they are unwound before the exception is
    // dropped.
    UnwindTo(0, 0, -1);
    ClearError();
    ReleaseValue(good);
    ReleaseValue(bad);
}

TEST_F(BridgeFixture, ContinuationReceivesTheGivenValueAndTheResult) {
    g_continued.clear();
    auto record = [](Value* args, int n) -> Value {
        // The count check guards args[1]. A call with another count records nothing and shows up
        // as a wrong size of g_continued.
        if (n == 2) g_continued.push_back({args[0], args[1]});
        return MakeInt(0);
    };
    // The unary plus turns the lambda, which captures nothing, into a plain function pointer that
    // can be cast to an address.
    Value continuation = NewBuiltinFunction(reinterpret_cast<void*>(+record), 2, 0);
    Value fn = MakeSecondPlusOne();
    const int64_t ints[] = {9};
    InvokeCallbackThen(fn, NilValue(), ints, 1, MakeInt(77), continuation);
    const uint64_t words[] = {4};
    // This form takes raw words: 4 reaches the callback as an integer and gives 5, and 500 reaches
    // the continuation as the integer 500.
    InvokeNativeCallbackThen(fn, 500, words, 1, continuation);
    ASSERT_EQ(g_continued.size(), 2u);
    EXPECT_EQ(g_continued[0], std::make_pair(MakeInt(77), MakeInt(10)));
    EXPECT_EQ(g_continued[1], std::make_pair(MakeInt(500), MakeInt(5)));
    EXPECT_EQ(g_rt.stack.top, 0u);
    ReleaseValue(fn);
    ReleaseValue(continuation);
}

TEST_F(BridgeFixture, FfiGuardTakesControlBackOutOfAPluginCall) {
    JumpToFfiGuard();  // no guard: returns
    std::jmp_buf buffer;
    volatile int escaped = 0;
    std::jmp_buf* previous = nullptr;
    // setjmp returns 0 the first time and a nonzero value when JumpToFfiGuard jumps back, so the
    // else branch runs only after an escape.
    if (setjmp(buffer) == 0) {
        previous = SetFfiGuard(&buffer);
        EXPECT_EQ(previous, nullptr);
        JumpToFfiGuard();
        ADD_FAILURE() << "the jump did not happen";
    } else {
        escaped = 1;
    }
    // The guard points at a buffer in this function's frame, so it must be taken out again before
    // the function returns.
    RestoreFfiGuard(previous);
    EXPECT_EQ(escaped, 1);
    EXPECT_EQ(vm->scheduler->ffiGuard, nullptr);
}

TEST_F(BridgeFixture, MemberNameHashOfEachKind) {
    Value name = NewString("Length");
    EXPECT_EQ(MemberNameHash(name), HashName("Length"));
    Value lazy = NewStringLazyHash("Count", 5);
    EXPECT_EQ(MemberNameHash(lazy), HashName("Count"));
    // A key that is not a string takes the general key hash.
    EXPECT_EQ(MemberNameHash(MakeInt(12)), ComputeKeyHash(MakeInt(12)));
    ReleaseValue(name);
    ReleaseValue(lazy);
}

}  // namespace
}  // namespace pelkor
