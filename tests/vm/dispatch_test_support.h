// Helpers of the arithmetic, jump and call tests: a small assembler for
// hand-built chunks (labels, forward and backward jumps, absolute targets),
// operands written as short texts ("i:5", "f:1.5", "s:abc" ...), a running
// fiber to call functions on, and a call driver that runs the interpreter
// given to it (threaded or switched) until the call returns.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/exception.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/string.h"
#include "vm/call.h"
#include "vm_test_support.h"

namespace pelkor::test {

using ExecuteFn = void (*)(int32_t);

// Appends instructions; jumps name labels that may come later.
struct Asm {
    std::vector<uint8_t> code;
    std::map<std::string, uint32_t> labels;
    struct Fixup {
        uint32_t at;    // where the u16 goes
        uint32_t from;  // the offset a relative jump counts from (0: absolute)
        bool backward;  // LOOP: from - target
        std::string label;
    };
    std::vector<Fixup> fixups;

    Asm& op(uint8_t o) {
        code.push_back(o);
        return *this;
    }
    Asm& u8(uint32_t v) {
        code.push_back(uint8_t(v));
        return *this;
    }
    Asm& i8(int v) { return u8(uint8_t(int8_t(v))); }
    Asm& u16(uint32_t v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    Asm& i32(int32_t v) {
        const uint32_t u = uint32_t(v);
        return u8(u).u8(u >> 8).u8(u >> 16).u8(u >> 24);
    }
    Asm& u64(uint64_t v) {
        for (int i = 0; i < 8; i++) u8(uint32_t(v >> (8 * i)));
        return *this;
    }
    Asm& label(const std::string& name) {
        labels[name] = uint32_t(code.size());
        return *this;
    }
    // A u16 forward offset counted from `end`, the first byte after the
    // instruction, which lies `tail` bytes after this operand.
    Asm& fwd(const std::string& name, uint32_t tail = 0) {
        fixups.push_back({uint32_t(code.size()), uint32_t(code.size()) + 2 + tail, false, name});
        return u16(0);
    }
    Asm& back(const std::string& name) {
        fixups.push_back({uint32_t(code.size()), uint32_t(code.size()) + 2, true, name});
        return u16(0);
    }
    Asm& abs(const std::string& name) {
        fixups.push_back({uint32_t(code.size()), 0, false, name});
        return u16(0);
    }
    std::vector<uint8_t> bytes() {
        for (const Fixup& fx : fixups) {
            const uint32_t target = labels.at(fx.label);
            uint32_t v = fx.from == 0 ? target : fx.backward ? fx.from - target : target - fx.from;
            code[fx.at] = uint8_t(v);
            code[fx.at + 1] = uint8_t(v >> 8);
        }
        return code;
    }
};

// A function (owned) with the given code; its counts follow its masks.
inline Value Function(const char* name, int arity, const std::vector<uint8_t>& code,
                      uint16_t maxStack = 16, Chunk** chunkOut = nullptr) {
    Chunk* chunk = MakeChunk(code, maxStack);
    if (chunkOut) *chunkOut = chunk;
    Value fn = NewFunction(name, arity, chunk);
    UpdateParamSummary(GetFunctionRecord(fn));
    return fn;
}

// "i:N" tagged int, "I:N" boxed int, "f:X" float ("nan", "inf", "-inf", "-0"),
// "s:text" string, "c:N" char, "b:0"/"b:1" bool, "n" nil, "o" empty object,
// "a" empty array, "e" no value.  Owned.
inline Value Operand(const std::string& text) {
    const std::string body = text.size() > 2 ? text.substr(2) : "";
    switch (text[0]) {
        case 'i':
            return TagSmallInt(std::strtoll(body.c_str(), nullptr, 10));
        case 'I': {
            const int64_t n = int64_t(std::strtoull(body.c_str(), nullptr, 10));
            return FitsSmallInt(n) ? MakeIntSlow(n) : MakeInt(n);
        }
        case 'f': {
            if (body == "nan") return MakeFloat(std::nan(""));
            if (body == "inf") return MakeFloat(INFINITY);
            if (body == "-inf") return MakeFloat(-INFINITY);
            if (body == "-0") return MakeFloat(-0.0);
            return MakeFloat(std::strtod(body.c_str(), nullptr));
        }
        case 's':
            return NewString(body.c_str());
        case 'c':
            return MakeChar(uint32_t(std::strtoul(body.c_str(), nullptr, 10)));
        case 'b':
            return MakeBool(body == "1");
        case 'n':
            return NilValue();
        case 'o':
            return NewObject();
        case 'a':
            return NewArray(0);
        default:
            return VALUE_NONE;
    }
}

// The operand text of a result, in the notation above ("?" for other kinds).
inline std::string Describe(Value v) {
    if (v == VALUE_NONE) return "e";
    if (IsSmallInt(v)) return "i:" + std::to_string(SmallIntValue(v));
    if (IsInt(v)) return "I:" + std::to_string(ValueToInt(v));
    if (IsFloat(v)) {
        const double d = AsCell(v)->payloadA.f;
        if (std::isnan(d)) return "f:nan";
        if (std::isinf(d)) return d > 0 ? "f:inf" : "f:-inf";
        if (d == 0 && std::signbit(d)) return "f:-0";
        char b[64];
        std::snprintf(b, sizeof b, "f:%.17g", d);
        return b;
    }
    if (IsString(v)) return "s:" + std::string(StringBytes(AsCell(v)), StringLength(AsCell(v)));
    if (IsChar(v)) return "c:" + std::to_string(GetCharCode(v));
    if (IsBool(v)) return ValueToBool(v) ? "b:1" : "b:0";
    if (IsNil(v)) return "n";
    return "?";
}

inline int64_t CodeOf(Value exception) {
    return exception ? ValueToInt(GetMember(exception, HashName("Code"))) : -1;
}
inline std::string ErrorTextOf(Value exception) {
    Value e = exception ? GetMember(exception, HashName("Error")) : VALUE_NONE;
    return IsString(e) ? StringBytes(AsCell(e)) : "";
}

// A started VM with a bare fiber installed as the running one.
struct DispatchFixture : VmFixture {
    Value runner = VALUE_NONE;
    Fiber* rf = nullptr;
    uint16_t frames = 64;
    uint32_t stackSlots = 4096;

    void SetUp() override {
        VmFixture::SetUp();
        runner = NewBareFiber(frames, stackSlots);
        rf = FiberOf(runner);
        InstallOperandStack(rf);
        g_rt.currentFiber = rf;
        vm->runningFiberValue = runner;
    }
    void TearDown() override {
        if (rf) {
            g_rt.currentFiber = rf;
            ClearPending();
            UnwindTo(0, 0, -1);
            while (g_rt.stack.top > 0) DropOperand();
            rf->flags = 0;
            g_rt.currentFiber = nullptr;
            vm->runningFiberValue = VALUE_NONE;
            g_rt.stack = {nullptr, 0, 0};
            ReleaseValue(runner);
        }
        VmFixture::TearDown();
    }
    void ClearPending() {
        Value e = rf->exception;
        rf->exception = VALUE_NONE;
        rf->flags &= uint8_t(~FIBER_EXCEPTION);
        ReleaseValue(e);
    }
    int64_t PendingCode() const {
        return (rf->flags & FIBER_EXCEPTION) ? CodeOf(rf->exception) : -1;
    }
    std::string PendingText() const {
        return (rf->flags & FIBER_EXCEPTION) ? ErrorTextOf(rf->exception) : "";
    }

    // Calls fn with the arguments (taken over) through CallValue and runs the
    // given interpreter until the call has returned: the owned result, nil for
    // none, VALUE_NONE when it raised (frames and exception left in place).
    Value Call(Value fn, std::vector<Value> args, ExecuteFn execute = Execute) {
        const int32_t d0 = rf->depth;
        const uint32_t t0 = g_rt.stack.top;
        for (Value a : args) PushOperandOwned(a);
        PushOperand(fn);
        CallValue(uint32_t(args.size()));
        while (rf->depth > d0 && !(rf->flags & (FIBER_EXCEPTION | FIBER_YIELD)))
            execute(RUN_NESTED);
        if (rf->flags & (FIBER_EXCEPTION | FIBER_YIELD)) return VALUE_NONE;
        if (g_rt.stack.top <= t0) return NilValue();
        Value r = PopOperand();
        while (g_rt.stack.top > t0) DropOperand();
        return r;
    }

    // Runs fn on the arguments and describes the outcome: the result in the
    // operand notation, or "E:<code>" when it raised (the fiber is then reset).
    std::string Outcome(Value fn, std::vector<Value> args, ExecuteFn execute) {
        Value r = Call(fn, std::move(args), execute);
        if (rf->flags & FIBER_EXCEPTION) {
            std::string e = "E:" + std::to_string(PendingCode());
            ClearPending();
            UnwindTo(0, 0, -1);
            while (g_rt.stack.top > 0) DropOperand();
            return e;
        }
        std::string d = Describe(r);
        ReleaseValue(r);
        return d;
    }
};

}  // namespace pelkor::test
