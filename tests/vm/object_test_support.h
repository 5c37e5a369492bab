// Shared pieces of the object, invocation and exception tests: a byte
// assembler for hand-built chunks with labels, classes with fields, methods
// and parents bound by name in the root scope, and a fiber run to its end
// with its result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "compiler/compile.h"
#include "loaded_source_options.h"
#include "bytecode/disasm.h"
#include "core/class.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/string.h"
#include "vm/frame.h"
#include "vm/invoke.h"
#include "vm/program.h"
#include "vm_test_support.h"

namespace pelkor::test {

// Appends instructions; name() adds a string constant; label()/at() patch
// absolute u16 targets once the label is placed.
struct Asm {
    Chunk* chunk = NewChunk();
    std::vector<uint8_t> bytes;
    std::map<std::string, uint32_t> labels;
    std::vector<std::pair<size_t, std::string>> fixups;

    Asm& op(uint8_t o) {
        bytes.push_back(o);
        return *this;
    }
    Asm& u8(uint32_t v) {
        bytes.push_back(uint8_t(v));
        return *this;
    }
    Asm& u16(uint32_t v) {
        bytes.push_back(uint8_t(v & 0xFF));
        bytes.push_back(uint8_t(v >> 8));
        return *this;
    }
    Asm& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    // An absolute target resolved when the chunk is finished.
    Asm& to(const std::string& label) {
        fixups.push_back({bytes.size(), label});
        return u16(0);
    }
    Asm& label(const std::string& name) {
        labels[name] = uint32_t(bytes.size());
        return *this;
    }
    uint16_t name(const char* text) { return AddConst(chunk, NewString(text)); }
    uint16_t constant(Value v) {
        RetainValue(v);
        return AddConst(chunk, v);
    }
    // Instruction helpers for the common forms.
    Asm& withName(uint8_t o, const char* text) { return op(o).u16(name(text)); }
    Asm& push(Value v) { return op(OP_CONSTANT).u16(constant(v)); }
    Asm& imm(int8_t v) { return op(OP_IMM8).u8(uint8_t(v)); }
    Asm& invoke(uint8_t o, const char* method, uint32_t n) { return op(o).u16(name(method)).u8(n); }
    Asm& invokeMember(const char* method, uint32_t n) {
        op(OP_INVOKE_MEMBER).u16(name(method)).u8(n).u8(0).u32(0);
        return u16(0);
    }
    Asm& tryBegin(const std::string& catchLabel, uint8_t slot, const std::string& finallyLabel) {
        return op(OP_TRY_BEGIN).to(catchLabel).u8(slot).to(finallyLabel);
    }
    Asm& thisAdd(const char* field, int8_t v) {
        return op(OP_THIS_ARITH_C).u16(name(field)).u8(BINOP_ADD).u8(uint8_t(v));
    }
    Asm& thisMul(const char* field, int8_t v) {
        return op(OP_THIS_ARITH_C).u16(name(field)).u8(BINOP_MUL).u8(uint8_t(v));
    }
    Chunk* done(uint16_t maxStack = 32) {
        for (auto& [at, label] : fixups) {
            const uint32_t target = labels.at(label);
            bytes[at] = uint8_t(target & 0xFF);
            bytes[at + 1] = uint8_t(target >> 8);
        }
        SetCode(chunk, bytes);
        chunk->maxStackDepth = maxStack;
        chunk->validated = 1;
        chunk->linked = 1;
        return chunk;
    }
};

// A class named name, bound in the root scope, with the parent named by its
// hash (bound on first use).  Borrowed: the root scope owns it.
inline Value MakeClass(const char* name, const char* parent = nullptr) {
    Value cls = NewClass();
    ClassRecord* r = GetClassRecord(cls);
    r->name = NewString(name);
    r->parentHash = parent ? HashName(parent) : 0;
    DefineInScope(g_rootScope, HashName(name), cls);
    return cls;
}

inline void AddField(Value cls, const char* name, Value defaultValue) {
    DefineClassMember(cls, HashName(name), MEMBER_FIELD, defaultValue, NewString(name));
}

inline void AddConstMember(Value cls, const char* name, Value v) {
    DefineClassMember(cls, HashName(name), MEMBER_CONST, v, NewString(name));
}

// A method (FN_METHOD unless static) owned by cls; borrowed.
inline Value AddMethod(Value cls, const char* name, int arity, Chunk* chunk, uint32_t flags = 0) {
    Value fn = NewFunction(name, arity, chunk);
    FunctionRecord* record = GetFunctionRecord(fn);
    record->flags |= (flags & FN_STATIC) ? flags : (flags | FN_METHOD);
    if (std::string(name) == "Constructor") record->flags |= FN_CONSTRUCTOR;
    record->ownerClass = cls;
    UpdateParamSummary(record);
    DefineClassMember(cls, HashName(name), MEMBER_METHOD, fn, NewString(name));
    return fn;
}

inline int64_t CodeOf(Value exception) {
    return ValueToInt(GetMember(exception, HashName("Code")));
}
inline std::string TextOf(Value v) {
    return IsString(v) ? StringBytes(AsCell(v)) : "<not a string>";
}
inline Value Field(Value obj, const char* name) { return GetMember(obj, HashName(name)); }

// A whole program compiled from source and run: Main's exit code, or -1000
// when it does not compile; *out receives what it printed.
inline int RunSource(const char* source, std::string* out = nullptr) {
    // Programs the engine must handle although the analyser would refuse them.
    Chunk* chunk = CompileUnchecked(source, "t.pk", COMPILE_MODULE, &DEFAULT_ANALYSIS_OPTIONS);
    EXPECT_NE(chunk, nullptr) << source;
    if (!chunk) return -1000;
    int r = 0;
    std::string printed = CaptureOutput([&] { r = RunProgram(chunk, MAIN_NAME_HASH); });
    if (out) *out = printed;
    return r;
}

struct ScriptCase {
    const char* what;
    const char* source;
    int result;
    const char* printed;  // a text the output must hold, or NULL
};

inline void RunScriptCases(const ScriptCase* cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(cases[i].what);
        std::string out;
        EXPECT_EQ(RunSource(cases[i].source, &out), cases[i].result) << out;
        if (cases[i].printed) {
            EXPECT_NE(out.find(cases[i].printed), std::string::npos) << out;
        }
    }
}

struct ObjectVmTest : VmFixture {
    Value fiber = VALUE_NONE;
    Fiber* f = nullptr;

    // A fiber whose bottom frame runs chunk as a method of self (slot 0),
    // with extra values in slots 1.. (retained).
    Fiber* Start(Chunk* chunk, Value self = VALUE_NONE, std::vector<Value> locals = {}) {
        Value fn = NewFunction("main", 0, chunk);
        StartFn(fn, self, std::move(locals));
        ReleaseValue(fn);
        return f;
    }
    // The same for a function the caller keeps (its chunk may run again).
    Fiber* StartFn(Value fn, Value self = VALUE_NONE, std::vector<Value> locals = {}) {
        Chunk* chunk = GetFunctionRecord(fn)->chunk;
        fiber = NewFiber(fn);
        f = FiberOf(fiber);
        f->depth = 1;
        CallFrame& frame = f->frames[0];
        frame.chunk = chunk;
        frame.globals = g_rootScope;
        RetainValue(self);
        frame.slots[0] = self;
        for (size_t i = 0; i < locals.size(); i++) {
            RetainValue(locals[i]);
            frame.slots[1 + i] = locals[i];
        }
        frame.slotsInUse = uint8_t(1 + locals.size());
        if (IsInstance(self)) {
            frame.homeClass = FromCell(ClassById(InstanceClassId(AsCell(self))));
        }
        return f;
    }
    // Runs slices until the fiber finishes, yields or fails (at most 50).
    void Run() {
        for (int i = 0; i < 50; i++) {
            RunSlice(fiber);
            if (f->status == FIBER_STATUS_FINISHED || (f->flags & FIBER_EXCEPTION) ||
                f->status == FIBER_STATUS_YIELD)
                break;
        }
    }
    // The finished fiber's result (borrowed), NULL when none was left.
    Value Result() const { return f->stackTop > 0 ? f->stack[f->stackTop - 1] : VALUE_NONE; }
    int64_t PendingCode() const { return (f->flags & FIBER_EXCEPTION) ? CodeOf(f->exception) : -1; }
    std::string PendingText() const {
        return (f->flags & FIBER_EXCEPTION) ? TextOf(Field(f->exception, "Error")) : "";
    }
    // Ends the fiber of the last Start, so that a test can start another.
    void TearDownFiber() {
        if (fiber) {
            g_rt.currentFiber = f;
            InstallOperandStack(f);
            UnwindTo(0, 0, -1);
            SaveOperandStack(f);
            Value e = f->exception;
            f->exception = VALUE_NONE;
            ReleaseValue(e);
            g_rt.currentFiber = nullptr;
            g_rt.stack = {nullptr, 0, 0};
            ReleaseValue(fiber);
            fiber = VALUE_NONE;
            f = nullptr;
        }
    }
    void TearDown() override {
        TearDownFiber();
        VmFixture::TearDown();
    }
};

}  // namespace pelkor::test
