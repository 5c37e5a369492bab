// Helpers of the argument-check, closure, scheduler and program tests: a
// running fiber for code that raises, fibers whose first frame is built by
// hand, the pending exception's code and text, and the option word.
#pragma once

#include <string>
#include <vector>

#include "core/exception.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "vm/program.h"
#include "vm/scheduler.h"
#include "vm_test_support.h"

namespace pelkor::test {

inline int64_t CodeOf(Value exception) {
    return exception ? ValueToInt(GetMember(exception, HashName("Code"))) : -1;
}
inline std::string ErrorTextOf(Value exception) {
    Value e = exception ? GetMember(exception, HashName("Error")) : VALUE_NONE;
    return IsString(e) ? StringBytes(AsCell(e)) : "";
}
inline int64_t PendingCode(const Fiber* f) {
    return f && (f->flags & FIBER_EXCEPTION) ? CodeOf(f->exception) : -1;
}

// A started VM with a bare fiber installed as the running one, so that code
// called directly can raise and push.
struct RunningFiberFixture : VmFixture {
    Value runner = VALUE_NONE;
    Fiber* rf = nullptr;
    void SetUp() override {
        VmFixture::SetUp();
        runner = NewBareFiber(16, 256);
        rf = FiberOf(runner);
        InstallOperandStack(rf);
        g_rt.currentFiber = rf;
        vm->runningFiberValue = runner;
    }
    void TearDown() override {
        if (rf) {
            g_rt.currentFiber = rf;
            InstallOperandStack(rf);
            g_rt.stack.top = rf->stackTop = 0;
            for (uint32_t i = 0; i < rf->stackCapacity; i++) {
                Value v = rf->stack[i];
                rf->stack[i] = VALUE_NONE;
                ReleaseValue(v);
            }
            UnwindTo(0, 0, -1);
            Value e = rf->exception;
            rf->exception = VALUE_NONE;
            rf->flags = 0;
            ReleaseValue(e);
            g_rt.currentFiber = nullptr;
            vm->runningFiberValue = VALUE_NONE;
            g_rt.stack = {nullptr, 0, 0};
            ReleaseValue(runner);
        }
        SetVmOptions(DEFAULT_OPTIONS);
        VmFixture::TearDown();
    }
    void ClearPending() {
        Value e = rf->exception;
        rf->exception = VALUE_NONE;
        rf->flags &= uint8_t(~FIBER_EXCEPTION);
        ReleaseValue(e);
    }
};

// A function (owned) running the bytes.
inline Value Function(const char* name, int arity, const std::vector<uint8_t>& code,
                      uint16_t maxStack = 8) {
    Value fn = NewFunction(name, arity, MakeChunk(code, maxStack));
    UpdateParamSummary(GetFunctionRecord(fn));
    return fn;
}

// A fiber (owned) for fn whose bottom frame is built, with the given slot
// values (taken over) and operands pushed (taken over).
inline Value FiberWithFrame(Value fn, std::vector<Value> slotValues = {},
                            std::vector<Value> operands = {}) {
    Value fiber = NewFiber(fn);
    Fiber* f = FiberOf(fiber);
    EXPECT_TRUE(PrepareFiberToRun(f));  // the stack is written below
    const FunctionRecord* record = GetFunctionRecord(fn);
    f->depth = 1;
    f->frames[0].chunk = record->chunk;
    f->frames[0].globals = record->scope ? record->scope : g_rootScope;
    for (size_t i = 0; i < slotValues.size(); i++) f->frames[0].slots[i] = slotValues[i];
    f->frames[0].slotsInUse = uint8_t(slotValues.size());
    for (size_t i = 0; i < operands.size(); i++) f->stack[i] = operands[i];
    f->stackTop = uint32_t(operands.size());
    return fiber;
}

inline Value Retained(Value v) {
    RetainValue(v);
    return v;
}

inline int64_t SlotInt(Value fiber, int slot) {
    return ValueToInt(FiberOf(fiber)->frames[0].slots[slot]);
}

}  // namespace pelkor::test
