// Shared pieces of the indexing, block and iteration tests: one running fiber
// whose bottom frame runs a hand-built chunk with chosen slots and operands,
// stopped by a trailing NIL, YIELD so that its slots can be read afterwards,
// and readers for the raised exception.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "vm/index.h"
#include "vm_test_support.h"

namespace pelkor::test {

// u16 operand bytes.
inline std::vector<uint8_t> U16(uint16_t v) { return {Lo(v), Hi(v)}; }

struct ElementVm : VmFixture {
    Value host = VALUE_NONE;
    Fiber* f = nullptr;
    Chunk* chunk = nullptr;

    void SetUp() override {
        VmFixture::SetUp();
        host = NewBareFiber(16, 64);
        f = FiberOf(host);
        InstallOperandStack(f);
        g_rt.currentFiber = f;
    }
    void TearDown() override {
        Reset();
        g_rt.currentFiber = nullptr;
        g_rt.stack = {nullptr, 0, 0};
        ReleaseValue(host);
        VmFixture::TearDown();
    }

    // Drops the frame, the operands and any pending exception of the last run.
    void Reset() {
        UnwindTo(0, 0, -1);
        while (g_rt.stack.top > 0) DropOperand();
        if (f->flags & FIBER_EXCEPTION) {
            f->flags &= uint8_t(~FIBER_EXCEPTION);
            Value e = f->exception;
            f->exception = VALUE_NONE;
            ReleaseValue(e);
        }
        f->flags &= uint8_t(~FIBER_YIELD);
        if (chunk) FreeChunk(chunk);
        chunk = nullptr;
    }

    // Makes the chunk of the next run (constants may be added before Run).
    Chunk* Code(const std::vector<uint8_t>& bytes) {
        Reset();
        std::vector<uint8_t> all = bytes;
        all.insert(all.end(), {OP_NIL, OP_YIELD});
        chunk = MakeChunk(all, 16);
        return chunk;
    }

    // Runs the chunk with slots[i] = slotValues[i] (references taken over)
    // and the operands pushed in order (references taken over).
    void Run(const std::vector<Value>& slotValues, const std::vector<Value>& operands = {}) {
        f->depth = 1;
        CallFrame* frame = &f->frames[0];
        *frame = CallFrame{};
        frame->chunk = chunk;
        frame->globals = g_rootScope;
        for (size_t i = 0; i < slotValues.size(); i++) frame->slots[i] = slotValues[i];
        frame->slotsInUse = uint8_t(slotValues.size());
        for (Value v : operands) PushOperandOwned(v);
        f->status = FIBER_STATUS_RUNNING;
        f->flags &= uint8_t(~FIBER_YIELD);
        Execute(RUN_UNTIL_STOP);
    }

    // Runs the frame of the last run again from the start, slots as they are.
    void Resume() {
        f->frames[0].ip = 0;
        f->flags &= uint8_t(~FIBER_YIELD);
        f->status = FIBER_STATUS_RUNNING;
        Execute(RUN_UNTIL_STOP);
    }
    // Where the last run stopped.
    uint32_t StopOffset() const { return f->frames[0].ip; }

    // Whether the run reached its end (the trailing YIELD) without an exception.
    bool Finished() const {
        return !(f->flags & FIBER_EXCEPTION) && f->status == FIBER_STATUS_YIELD;
    }
    Value Slot(int i) const { return f->frames[0].slots[i]; }
    uint32_t Height() const { return g_rt.stack.top; }
    Value Operand(uint32_t i) const { return g_rt.stack.items[i]; }

    int64_t ErrorCode() const {
        if (!(f->flags & FIBER_EXCEPTION)) return -1;
        return ValueToInt(GetMember(f->exception, HashName("Code")));
    }
    std::string ErrorText() const {
        if (!(f->flags & FIBER_EXCEPTION)) return "";
        Value e = GetMember(f->exception, HashName("Error"));
        return IsString(e) ? StringBytes(AsCell(e)) : "";
    }
};

inline Value Str(const char* text) { return NewString(text); }
inline std::string Text(Value v) {
    return IsString(v) ? std::string(StringBytes(AsCell(v)), StringLength(AsCell(v)))
                       : "<not a string>";
}

// A generic array of the given values (references taken over).
inline Value ArrayOf(const std::vector<Value>& values) {
    Value a = NewArray(uint32_t(values.size()));
    for (Value v : values) AppendToArray(a, v, 0);
    return a;
}
inline Value IntArrayOf(const std::vector<int64_t>& values) {
    Value a = NewIntArray(uint32_t(values.size()));
    for (size_t i = 0; i < values.size(); i++)
        static_cast<int64_t*>(AsCell(a)->payloadB.p)[i] = values[i];
    return a;
}
inline Value FloatArrayOf(const std::vector<double>& values) {
    Value a = NewFloatArray(uint32_t(values.size()));
    for (size_t i = 0; i < values.size(); i++)
        static_cast<double*>(AsCell(a)->payloadB.p)[i] = values[i];
    return a;
}
// Element i of any array as an owned value.
inline Value Element(Value a, uint32_t i) { return GetArrayItem(a, i); }

}  // namespace pelkor::test
