// The x86-64 code generator: frame, entries, vreg access, calls with saves,
// direct calls, error exits, jump patching and the executable mapping.
#include "jit/codegen.h"

#include <sys/mman.h>

#include <cpuid.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "core/class.h"
#include "core/slab.h"
#include "jit/inline.h"
#include "jit/loop_fields.h"
#include "jit/ir.h"
#include "jit/jit_driver.h"
#include "jit/jit_stats.h"
#include "jit/lower.h"
#include "jit/runtime_helpers.h"
#include "core/error.h"
#include "vm/fiber.h"
#include "vm/interp.h"
#include "vm/program.h"
#include "vm/vm.h"

namespace pelkor {

X64CodegenState g_x64;
JitCallCounters g_jitCalls = {0, MAX_JIT_CALL_DEPTH};
int64_t JitQuantumLeft = DEFAULT_QUANTUM;

int64_t JitEnterNative() {
    const int64_t old = g_jitCalls.limit;
    int64_t limit = MAX_JIT_CALL_DEPTH;
    if (const Fiber* f = g_rt.currentFiber) {
        const int64_t left = int64_t(f->frameCapacity) - f->depth;
        if (left <= 0) {
            RaiseError(ERR_STACK);
            return -1;
        }
        // This entry takes one of them.
        limit = g_jitCalls.depth + left - 1;
    }
    g_jitCalls.limit = limit < old ? limit : old;
    return old;
}

void RaiseJitCallLimit() {
    RaiseError(g_jitCalls.limit >= MAX_JIT_CALL_DEPTH ? ERR_NESTING : ERR_STACK);
}

namespace {

constexpr uint8_t kIntWithCalls[7] = {RBX, R12, R13, R14, R15, R8, R9};
constexpr uint8_t kIntNoCalls[10] = {RDI, RSI, R8, R9, R10, RBX, R12, R13, R14, R15};
constexpr int32_t PAYLOAD_A = 16, PAYLOAD_B = 24;

uint32_t MaskOf(uint32_t m) { return m & ~uint32_t(PARAM_OPTIONAL); }

bool IsFloatMask(uint32_t m) { return MaskOf(m) == TYPE_FLOAT; }

// Heap kinds whose Value travels as it is.
bool IsValueMask(uint32_t m) {
    return m == 0xFFFFFFFFu ||
           (m & (TYPE_INSTANCE | TYPE_BLOCK | TYPE_ARRAY | TYPE_STRING | TYPE_OBJECT)) != 0;
}

// One kind only: the boxed entry unboxes and boxes by that kind.
bool IsSingleKind(uint32_t m) {
    m = MaskOf(m);
    switch (m) {
        case TYPE_INT:
        case TYPE_BOOL:
        case TYPE_CHAR:
        case TYPE_FLOAT:
        case TYPE_STRING:
        case TYPE_OBJECT:
        case TYPE_BLOCK:
        case TYPE_INSTANCE:
            return true;
        default:
            break;
    }
    if (!(m & TYPE_ARRAY) || (m & ~uint32_t(0xFFFF))) return false;
    const uint32_t element = m & ~uint32_t(TYPE_ARRAY);
    return (element & (element - 1)) == 0;
}

int32_t SlotDisp(int slot) { return -8 * (g_x64.calleeSavedCount + slot + 1); }

int IntSlotOf(uint8_t v) {
    if (v < 64 && g_x64.plan.intSpill[v] != JIT_NO_HOME) return g_x64.plan.intSpill[v];
    if (g_x64.spillCount == 0) g_x64.failed = 1;
    return g_x64.defaultSlot;
}
int FloatSlotOf(uint8_t v) {
    if (v < 64 && g_x64.plan.floatSpill[v] != JIT_NO_HOME) return g_x64.plan.floatSpill[v];
    if (g_x64.spillCount == 0) g_x64.failed = 1;
    return g_x64.defaultSlot;
}

uint8_t IntRegIndex(int i) { return g_x64.hasCalls ? kIntWithCalls[i] : kIntNoCalls[i]; }
uint8_t FloatRegIndex(int i) { return uint8_t((g_x64.hasCalls ? 8 : 4) + i); }

// What may be read after a call made while lowering the op at currentOp: the
// vregs live after the op and, unless the op is a direct call (whose
// arguments are in place before the call and whose result is written after
// it), the op's own operands, which its code may read again after the call;
// then what the exits release.  False outside the body's ops: save all.
bool LiveAcrossCall(uint64_t* ints, uint64_t* floats) {
    const uint32_t p = g_x64.currentOp;
    if (!g_x64.liveInts || p >= g_x64.irLength) return false;
    const bool direct = g_x64.callResultInts || g_x64.callResultFloats;
    uint64_t i = g_x64.liveOutInts[p], f = g_x64.liveOutFloats[p];
    if (direct) {
        i &= ~g_x64.callResultInts;
        f &= ~g_x64.callResultFloats;
    } else {
        i |= g_x64.liveInts[p];
        f |= g_x64.liveFloats[p];
    }
    *ints = i | g_x64.released;
    *floats = f;
    return true;
}

JitCallSaves SavesOf() {
    JitCallSaves s = {};
    s.callerSaved = g_x64.callerSaved;
    s.callerSavedCount = g_x64.callerSavedCount;
    s.savedXmmCount = g_x64.savedXmmCount;
    s.xmmSaveBase = g_x64.xmmSaveBase;
    s.intSaveBase = g_x64.intSaveBase;
    uint64_t ints = 0, floats = 0;
    if (!LiveAcrossCall(&ints, &floats)) return s;
    uint32_t keepXmm = 0, keepInt = 0;
    for (int v = 0; v < 64; v++) {
        if ((floats >> v & 1) && g_x64.plan.floatRegister[v] != JIT_NO_HOME)
            keepXmm |= uint32_t(1) << g_x64.plan.floatRegister[v];
        if ((ints >> v & 1) && g_x64.plan.intRegister[v] != JIT_NO_HOME) {
            const uint8_t reg = IntRegIndex(g_x64.plan.intRegister[v]);
            for (int k = 0; k < s.callerSavedCount; k++)
                if (s.callerSaved[k] == reg) keepInt |= uint32_t(1) << k;
        }
    }
    s.skipXmm = ~keepXmm;
    s.skipInt = ~keepInt;
    return s;
}

bool GrowList(JitPatchList* list) {
    const uint32_t cap = list->capacity ? list->capacity * 2 : 16;
    auto* items = static_cast<JitPatch*>(std::realloc(list->items, cap * sizeof(JitPatch)));
    if (!items) return false;
    list->items = items;
    list->capacity = cap;
    return true;
}

void FreeList(JitPatchList* list) {
    std::free(list->items);
    *list = {};
}

// test byte [r11 + disp], imm8
void EmitTestByteImmR11(int32_t disp, uint8_t imm) {
    JitCodeBuffer* b = Code();
    EmitByte(b, 0x41);
    EmitByte(b, 0xF6);
    EmitModRm(b, 0, R11, disp);
    EmitByte(b, imm);
}

void PatchHere(uint32_t field) { PatchRel32(Code(), field, Code()->length); }

// The safe point of back-edges: interrupts become exceptions as at the
// interpreter's safe points, and the quantum starts again.
void JitSafePoint() {
    Fiber* f = g_rt.currentFiber;
    JitQuantumLeft = f && f->quantum > 0 ? f->quantum : DEFAULT_QUANTUM;
    // The host may set the request bit from another thread.
    if (!f ||
        (__atomic_load_n(&f->flags, __ATOMIC_ACQUIRE) & (FIBER_EXCEPTION | FIBER_INTERRUPTED)))
        return;
    CheckInterrupt(f);
    if (__atomic_load_n(&f->flags, __ATOMIC_ACQUIRE) & FIBER_EXCEPTION)
        __atomic_fetch_or(&f->flags, uint8_t(FIBER_INTERRUPTED), __ATOMIC_ACQ_REL);
}

// A call that keeps the function's registers.  In a function without calls
// every allocated register is caller-saved, so the stub saves what the plan
// assigned on the stack.  With moveArguments, rax and rcx go into rdi and rsi
// once those are saved (a function with calls never allocates rdi and rsi).
void EmitCallKeepingRegisters(const void* target, bool moveArguments) {
    JitCodeBuffer* b = Code();
    const int ints = g_x64.hasCalls ? 0 : g_x64.plan.intsAssigned < 5 ? g_x64.plan.intsAssigned : 5;
    const int floats = g_x64.hasCalls ? 0 : g_x64.plan.floatsAssigned;
    const int32_t area = ((ints + floats) * 8 + 15) & ~15;
    if (!g_x64.hasCalls) {
        if (area) EmitSubImm(b, RSP, area);
        for (int i = 0; i < ints; i++) EmitStore(b, kIntNoCalls[i], RSP, 8 * i);
        for (int j = 0; j < floats; j++) EmitMovsdStore(b, uint8_t(4 + j), RSP, 8 * (ints + j));
    }
    if (moveArguments) {
        EmitAluRR(b, ALU_MOV, RDI, RAX);
        EmitAluRR(b, ALU_MOV, RSI, RCX);
    }
    EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(target)));
    if (g_x64.hasCalls) {
        EmitCallR11WithSaves(b, SavesOf());
        return;
    }
    EmitByte(b, 0x41);
    EmitByte(b, 0xFF);
    EmitByte(b, 0xD3);
    for (int i = 0; i < ints; i++) EmitLoad(b, kIntNoCalls[i], RSP, 8 * i);
    for (int j = 0; j < floats; j++) EmitMovsdLoad(b, uint8_t(4 + j), RSP, 8 * (ints + j));
    if (area) EmitAddImm32(b, RSP, area);
}

}  // namespace

bool CpuHasSse41() {
    static int cached = -1;
    if (cached < 0) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        cached = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSE4_1) ? 1 : 0;
    }
    return cached == 1;
}

// --- vreg access ---

bool IntHasRegister(uint8_t v) { return v < 64 && g_x64.plan.intRegister[v] != JIT_NO_HOME; }
bool FloatHasRegister(uint8_t v) { return v < 64 && g_x64.plan.floatRegister[v] != JIT_NO_HOME; }
uint8_t FloatRegisterOf(uint8_t v) { return FloatRegIndex(g_x64.plan.floatRegister[v]); }

uint8_t ReadInt(uint8_t v, uint8_t scratch) {
    if (IntHasRegister(v)) return IntRegIndex(g_x64.plan.intRegister[v]);
    EmitLoad(Code(), scratch, RBP, SlotDisp(IntSlotOf(v)));
    return scratch;
}

uint8_t ReadFloat(uint8_t v, uint8_t scratch) {
    if (FloatHasRegister(v)) return FloatRegisterOf(v);
    EmitMovsdLoad(Code(), scratch, RBP, SlotDisp(FloatSlotOf(v)));
    return scratch;
}

void MovRR(uint8_t d, uint8_t s) {
    if (d != s) EmitAluRR(Code(), ALU_MOV, d, s);
}
void MovsdRR(uint8_t d, uint8_t s) {
    // movsd between registers keeps the upper half of d, which makes the copy
    // wait for d's last value: a loop would chain through it.
    if (d != s) EmitMovaps(Code(), d, s);
}

void LoadIntInto(uint8_t r, uint8_t v) {
    if (IntHasRegister(v))
        MovRR(r, IntRegIndex(g_x64.plan.intRegister[v]));
    else
        EmitLoad(Code(), r, RBP, SlotDisp(IntSlotOf(v)));
}

void LoadFloatInto(uint8_t x, uint8_t v) {
    if (FloatHasRegister(v))
        MovsdRR(x, FloatRegisterOf(v));
    else
        EmitMovsdLoad(Code(), x, RBP, SlotDisp(FloatSlotOf(v)));
}

uint8_t IntDest(uint8_t v) {
    return IntHasRegister(v) ? IntRegIndex(g_x64.plan.intRegister[v]) : R11;
}
uint8_t FloatDest(uint8_t v) { return FloatHasRegister(v) ? FloatRegisterOf(v) : 0; }

void WriteInt(uint8_t v, uint8_t r) {
    if (IntHasRegister(v))
        MovRR(IntRegIndex(g_x64.plan.intRegister[v]), r);
    else
        EmitStore(Code(), r, RBP, SlotDisp(IntSlotOf(v)));
}

void WriteFloat(uint8_t v, uint8_t x) {
    if (FloatHasRegister(v))
        MovsdRR(FloatRegisterOf(v), x);
    else
        EmitMovsdStore(Code(), x, RBP, SlotDisp(FloatSlotOf(v)));
}

void AddPatch(JitPatchList* list, uint32_t field, uint32_t target) {
    if (list->count == list->capacity && !GrowList(list)) {
        g_x64.failed = 1;
        return;
    }
    list->items[list->count++] = {field, target};
}

void EmitPendingTest() {
    JitCodeBuffer* b = Code();
    EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(&g_rt.currentFiber)));
    EmitLoad(b, R11, R11, 0);
    EmitAluRR(b, ALU_TEST, R11, R11);
    const uint32_t none = EmitJccPlaceholder(b, CC_E);
    EmitTestByteImmR11(int32_t(offsetof(Fiber, flags)), FIBER_EXCEPTION);
    AddPatch(&g_x64.pendingExits, EmitJccPlaceholder(b, CC_NE), 0);
    PatchHere(none);
}

void EmitLoadCounter() {
    EmitLoadImm(Code(), R11, int64_t(reinterpret_cast<uintptr_t>(&JitQuantumLeft)));
    EmitLoad(Code(), g_x64.counterReg, R11, 0);
}

void EmitStoreCounter() {
    EmitLoadImm(Code(), R11, int64_t(reinterpret_cast<uintptr_t>(&JitQuantumLeft)));
    EmitStore(Code(), g_x64.counterReg, R11, 0);
}

void EmitStagedCall(const void* target) { EmitCallKeepingRegisters(target, true); }

void EmitCallAddressNoTest(const void* target) {
    EmitLoadImm(Code(), R11, int64_t(reinterpret_cast<uintptr_t>(target)));
    EmitCallR11WithSaves(Code(), SavesOf());
}

void EmitCallAddress(const void* target) {
    EmitCallAddressNoTest(target);
    EmitPendingTest();
}

namespace {

// The index of the constant in the data after the code, added when new;
// -1 when it cannot be added.
int64_t ConstantIndex(uint64_t bits) {
    uint32_t k = 0;
    while (k < g_x64.constantCount && g_x64.constants[k] != bits) k++;
    if (k == g_x64.constantCount) {
        if (k == g_x64.constantCapacity) {
            const uint32_t cap = k ? k * 2 : 8;
            auto* grown = static_cast<uint64_t*>(std::realloc(g_x64.constants, cap * 8));
            if (!grown) {
                g_x64.failed = 1;
                return -1;
            }
            g_x64.constants = grown;
            g_x64.constantCapacity = cap;
        }
        g_x64.constants[g_x64.constantCount++] = bits;
    }
    return k;
}

}  // namespace

void EmitFloatConstant(uint8_t x, uint64_t bits) {
    JitCodeBuffer* b = Code();
    if (bits == 0) {
        EmitXorpd(b, x, x);
        return;
    }
    const int64_t k = ConstantIndex(bits);
    if (k >= 0) AddPatch(&g_x64.constantUses, EmitMovsdLoadRip(b, x), uint32_t(k));
}

void EmitSseOpConstant(uint8_t op, uint8_t x, uint64_t bits) {
    const int64_t k = ConstantIndex(bits);
    if (k >= 0) AddPatch(&g_x64.constantUses, EmitSseOpRip(Code(), op, x), uint32_t(k));
}

namespace {

// The constants after the last instruction, 8-byte aligned, and the loads
// pointed at them.
void PlaceConstants() {
    JitCodeBuffer* b = Code();
    if (!g_x64.constantCount) return;
    while (b->length & 7) EmitByte(b, 0xCC);
    const uint32_t base = b->length;
    for (uint32_t k = 0; k < g_x64.constantCount; k++) {
        EmitU32(b, uint32_t(g_x64.constants[k]));
        EmitU32(b, uint32_t(g_x64.constants[k] >> 32));
    }
    for (uint32_t i = 0; i < g_x64.constantUses.count; i++)
        PatchRel32(b, g_x64.constantUses.items[i].field,
                   base + 8 * g_x64.constantUses.items[i].target);
}

}  // namespace

bool RetainForCode(Value v) {
    if (!IsCellValue(v) || (AsCell(v)->flags & CELL_STATIC)) return true;
    for (uint32_t i = 0; i < g_x64.retainedCount; i++)
        if (g_x64.retained[i] == v) return true;
    if (g_x64.retainedCount == g_x64.retainedCapacity) {
        const uint32_t cap = g_x64.retainedCapacity ? g_x64.retainedCapacity * 2 : 8;
        auto* items = static_cast<Value*>(std::realloc(g_x64.retained, cap * sizeof(Value)));
        if (!items) return false;
        g_x64.retained = items;
        g_x64.retainedCapacity = cap;
    }
    g_x64.retained[g_x64.retainedCount++] = v;  // retained at commit
    return true;
}

bool SetParamClass(int p, Value cls) {
    const int arity = g_x64.record->arity;
    if (p >= arity) return true;
    if (!g_x64.paramClasses) {
        g_x64.paramClasses = static_cast<Value*>(std::calloc(size_t(arity), sizeof(Value)));
        if (!g_x64.paramClasses) return false;
    }
    g_x64.paramClasses[p] = cls;
    return RetainForCode(cls);
}

// --- placement, returns ---

int AssignArgumentRegisters(const FunctionRecord* callee, bool hasReceiver, JitArgPlacement* out,
                            int32_t* receiverReg) {
    static constexpr uint8_t kIntArgs[3] = {RCX, RDX, RAX};
    int nextInt = hasReceiver ? 1 : 0, nextFloat = 0, slots = 0;
    if (receiverReg) *receiverReg = hasReceiver ? RCX : -1;
    const int arity = callee->arity;
    for (int i = 0; i < arity; i++) {
        const bool isFloat = IsFloatMask(i < MAX_CALL_ARGUMENTS ? callee->paramTypes[i] : 0);
        out[i] = {-1, isFloat ? 1 : 0, -1};
        if (isFloat && nextFloat < 4)
            out[i].reg = nextFloat++;
        else if (!isFloat && nextInt < 3)
            out[i].reg = kIntArgs[nextInt++];
        else
            out[i].slot = slots++;
    }
    return slots;
}

void EmitEpilogue() {
    JitCodeBuffer* b = Code();
    if (g_x64.counterReg) EmitStoreCounter();
    for (int i = g_x64.calleeSavedCount - 1; i >= 0; i--)
        EmitLoad(b, g_x64.calleeSaved[i], RBP, -8 * (i + 1));
    EmitByte(b, 0xC9);  // leave
    EmitByte(b, 0xC3);  // ret
}

void EmitReturnNil() {
    const uint32_t m = uint32_t(g_x64.record->resultType);
    if (IsValueMask(m))
        EmitLoadImm(Code(), RAX, int64_t(reinterpret_cast<uintptr_t>(&StaticNil)));
    else if (IsFloatMask(m))
        EmitXorpd(Code(), 0, 0);
    else
        EmitLoadImm(Code(), RAX, 0);
    EmitEpilogue();
}

void EmitReturnVReg(uint8_t v) {
    const uint32_t m = uint32_t(g_x64.record->resultType);
    if (IsFloatMask(m))
        LoadFloatInto(0, v);
    else
        LoadIntInto(RAX, v);
    EmitEpilogue();
}

// --- direct calls ---

int LowerDirectCall(uint8_t op, uint32_t pos, uint32_t end) {
    const uint8_t* ir = g_x64.ir;
    JitCodeBuffer* b = Code();
    const uint8_t d = ir[pos];
    uint32_t p = pos + 1;
    uint8_t receiverVreg = 0;
    if (op == JIT_OBJCALL) receiverVreg = ir[p++];
    const int n = ir[p++];
    if (n > MAX_JIT_ARITY || p + uint32_t(n) > end) return 0;
    const uint8_t* args = ir + p;
    p += uint32_t(n);
    uint64_t h1 = 0, h2 = 0;
    uint8_t tail = 0;
    if (p + 8 > end) return 0;
    h1 = ReadJitU64(ir + p);
    p += 8;
    if (op == JIT_CALL || op == JIT_THISCALL) {
        if (p >= end) return 0;
        tail = ir[p];
    } else if (op == JIT_SCALL || op == JIT_OBJCALL) {
        if (p + 8 > end) return 0;
        h2 = ReadJitU64(ir + p);
    }
    if ((op == JIT_THISCALL || op == JIT_SUPERCALL) && !g_x64.receiverSlot) return 0;

    // Resolving may compile the callee, which reuses the one state.
    X64CodegenState saved = g_x64;
    bool self = false;
    Value callee = VALUE_NONE;
    switch (op) {
        case JIT_CALL:
            callee = ResolveGlobalCallTarget(saved.function, h1, n, &self);
            break;
        case JIT_THISCALL:
            callee = ResolveThisCallTarget(saved.function, h1, n, &self);
            break;
        case JIT_SCALL:
            callee = ResolveStaticCallTarget(saved.function, h1, h2, n);
            break;
        case JIT_SUPERCALL:
            callee = ResolveSuperCallTarget(saved.function, h1, n);
            break;
        case JIT_OBJCALL:
            callee = ResolveObjectCallTarget(saved.function, h1, h2, n);
            break;
        default:
            return 0;
    }
    g_x64 = saved;
    if (callee == VALUE_NONE) return 0;
    if (op == JIT_OBJCALL) {
        // A parameter receiver must be an instance of that class.
        Value cls = LookupJitClass(g_x64.record, h1, true);
        if (!GetClassRecord(cls)) return 0;
        if (receiverVreg < g_x64.record->arity && !SetParamClass(receiverVreg, cls)) return 0;
    }
    FunctionRecord* cr = GetFunctionRecord(callee);
    if (!cr) return 0;
    self = self || callee == g_x64.function;
    const bool isMethodCall = op == JIT_THISCALL || op == JIT_SUPERCALL || op == JIT_OBJCALL;
    const bool calleeIsMethod = (cr->flags & FN_METHOD) && cr->ownerClass;
    // A method expects its receiver in rcx, which a plain call does not pass.
    if (op == JIT_CALL && calleeIsMethod) return 0;
    JitArgPlacement place[MAX_JIT_ARITY];

    // Tail self-call: a jump back to the body.
    if (tail && self && cr->arity <= MAX_JIT_ARITY && cr->arity == n &&
        (op == JIT_CALL || (op == JIT_THISCALL && calleeIsMethod))) {
        AssignArgumentRegisters(cr, op == JIT_THISCALL, place, nullptr);
        bool allInRegisters = true;
        for (int i = 0; i < n; i++) allInRegisters = allInRegisters && place[i].reg >= 0;
        if (allInRegisters) {
            // Float arguments go to xmm0-3 and integers to rcx/rdx/rax, none of
            // which holds a vreg, so no move clobbers a later source.
            for (int i = 0; i < n; i++) {
                if (place[i].isFloat)
                    LoadFloatInto(uint8_t(place[i].reg), args[i]);
                else
                    LoadIntInto(uint8_t(place[i].reg), args[i]);
            }
            if (op == JIT_THISCALL) EmitLoad(b, RCX, RBP, g_x64.receiverSlot);
            EmitJmpToBodyStart(b, g_x64.bodyStartOffset);
            return 1;
        }
    }

    if (!self && !cr->nativeInternalEntry) return 0;
    if (cr->arity > MAX_JIT_ARITY || cr->arity != n) return 0;
    if (op == JIT_SCALL && calleeIsMethod) return 0;
    if (isMethodCall && !calleeIsMethod) return 0;
    if (!self) {
        // The code calls into the callee's mapping: keep it alive, unless the
        // caller's own class owns it already.
        const bool sameOwner = cr->ownerClass && cr->ownerClass == g_x64.record->ownerClass;
        if (!sameOwner && !RetainForCode(callee)) return 0;
    }

    // Depth check and increment: the callee is one more frame of the fiber.
    EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(&g_jitCalls)));
    EmitLoad(b, RDX, R11, 0);
    EmitByte(b, 0x49);  // cmp rdx, [r11 + 8]: the limit
    EmitByte(b, 0x3B);
    EmitByte(b, 0x53);
    EmitByte(b, 0x08);
    AddPatch(&g_x64.nestingExits, EmitJccPlaceholder(b, CC_GE), 0);
    EmitAddImm8(b, RDX, 1);
    EmitStore(b, RDX, R11, 0);

    const int slots = AssignArgumentRegisters(cr, isMethodCall, place, nullptr);
    const int32_t frame = (slots * 8 + 15) & ~15;
    if (frame > 0) EmitSubImm(b, RSP, frame);
    for (int i = 0; i < n; i++) {
        if (place[i].slot < 0) continue;
        if (place[i].isFloat) {
            LoadFloatInto(0, args[i]);
            EmitMovsdStore(b, 0, RSP, 8 * place[i].slot);
        } else {
            LoadIntInto(R11, args[i]);
            EmitStore(b, R11, RSP, 8 * place[i].slot);
        }
    }
    for (int i = 0; i < n; i++) {
        if (place[i].reg < 0) continue;
        if (place[i].isFloat)
            LoadFloatInto(uint8_t(place[i].reg), args[i]);
        else
            LoadIntInto(uint8_t(place[i].reg), args[i]);
    }
    if (op == JIT_OBJCALL)
        LoadIntInto(RCX, receiverVreg);
    else if (op == JIT_THISCALL || op == JIT_SUPERCALL)
        EmitLoad(b, RCX, RBP, g_x64.receiverSlot);
    const uint32_t rm = uint32_t(cr->resultType);
    // The result is written after the call: its vreg's old value is not kept.
    (IsFloatMask(rm) ? g_x64.callResultFloats : g_x64.callResultInts) =
        d < 64 ? uint64_t(1) << d : 0;
    if (self) {
        EmitSelfCallWithSaves(b, SavesOf(), g_x64.internalEntryOffset);
    } else {
        EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(cr->nativeInternalEntry)));
        EmitCallR11WithSaves(b, SavesOf());
    }
    g_x64.callResultFloats = g_x64.callResultInts = 0;
    if (frame > 0) EmitAddImm32(b, RSP, frame);
    EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(&g_jitCalls)));
    EmitByte(b, 0x49);  // dec qword [r11]: the depth
    EmitByte(b, 0xFF);
    EmitByte(b, 0x0B);
    if (IsFloatMask(rm)) {
        if (!FloatHasRegister(d)) return 0;
        MovsdRR(FloatRegisterOf(d), 0);
    } else {
        WriteInt(d, RAX);
    }
    // A callee that raised returned nil or zero: stop here as the interpreter would.
    EmitPendingTest();
    return 1;
}

// --- the mapping ---

void UnmapNativeCode(void* entry, uint64_t size) {
    if (!entry || size < 8) return;
    auto* base = static_cast<uint8_t*>(entry);
    uint64_t n = 0;
    std::memcpy(&n, base + size - 8, 8);
    if (n <= (size - 8) / 8) {
        const uint8_t* values = base + size - 8 - 8 * n;
        for (uint64_t i = 0; i < n; i++) {
            Value v;
            std::memcpy(&v, values + 8 * i, 8);
            ReleaseValue(v);
        }
    }
    munmap(entry, size);
}

namespace {

void FreeLiveness() {
    std::free(g_x64.liveInts);
    std::free(g_x64.liveFloats);
    std::free(g_x64.liveOutInts);
    std::free(g_x64.liveOutFloats);
    g_x64.liveInts = g_x64.liveFloats = g_x64.liveOutInts = g_x64.liveOutFloats = nullptr;
}

void ResetWork() {
    FreeLiveness();
    PlanHoistedArrays(nullptr, 0);
    FreeList(&g_x64.jumps);
    FreeList(&g_x64.divExits);
    FreeList(&g_x64.boundsExits);
    FreeList(&g_x64.nestingExits);
    FreeList(&g_x64.pendingExits);
    FreeList(&g_x64.safePoints);
    FreeList(&g_x64.slowStores);
    FreeList(&g_x64.constantUses);
    std::free(g_x64.constants);
    g_x64.constants = nullptr;
    g_x64.constantCount = g_x64.constantCapacity = 0;
    std::free(g_x64.positionMap);
    g_x64.positionMap = nullptr;
    std::free(g_x64.jumpTargets);
    g_x64.jumpTargets = nullptr;
    std::free(g_x64.paramClasses);
    g_x64.paramClasses = nullptr;
    std::free(g_x64.retained);
    g_x64.retained = nullptr;
    g_x64.retainedCount = g_x64.retainedCapacity = 0;
    g_x64.carried = nullptr;
    g_x64.inBody = 0;
}

// The vregs that the lowering zeroes at entry: its owned locals.
uint64_t LeadingZeroedVRegs(const uint8_t* ir, uint32_t length) {
    uint64_t set = 0;
    for (uint32_t p = 0; p + 3 <= length && ir[p] == JIT_IMM8 && ir[p + 2] == 0; p += 3)
        if (ir[p + 1] < 64) set |= uint64_t(1) << ir[p + 1];
    return set;
}

// A field the body reads, checked once at the internal entry: the body reads
// it by its declared kind, and nothing the body runs stores another kind (its
// own stores and its native callees' are typed), so one check at the start
// holds for the whole call.  A field of another kind sends the call to the
// interpreter before anything has run.
struct FieldGuard {
    uint8_t object;  // the receiver parameter's vreg, 0xFF for this
    uint16_t slot;
    uint8_t tag;        // 0 for a cell, else the Value tag of the scalar
    uint32_t cellType;  // the cell's type when tag is 0
    uint32_t cellFlag;  // a flag the cell must have (the raw items of an int or float array)
};
constexpr int MAX_FIELD_GUARDS = 32;

void EmitFieldGuards(const FieldGuard* guards, int count, JitPatchList* fails, bool boxed);
void PatchList(const JitPatchList& list, uint32_t target);

void EmitBoxedEntry(const JitArgPlacement* place, int slots, uint32_t* callField,
                    const FieldGuard* guards, int guardCount) {
    JitCodeBuffer* b = Code();
    FunctionRecord* r = g_x64.record;
    EmitByte(b, 0x55);  // push rbp
    EmitAluRR(b, ALU_MOV, RBP, RSP);
    EmitByte(b, 0x53);  // push rbx
    // 16 bytes above the stack arguments keep the caller's call limit.
    const int32_t n = (((slots * 8 + 15) & ~15) | 8) + 16;
    EmitSubImm(b, RSP, n);
    EmitAluRR(b, ALU_MOV, RBX, RDI);
    // Fields of another kind than the body reads: the interpreter runs the
    // call and its result is this entry's.
    JitPatchList guardFails = {};
    EmitFieldGuards(guards, guardCount, &guardFails, true);
    uint32_t guarded = 0;
    if (guardFails.count) guarded = EmitJmpPlaceholder(b);
    PatchList(guardFails, b->length);
    FreeList(&guardFails);
    if (guarded) {
        EmitLoadImm(b, RDI, int64_t(g_x64.function));
        EmitAluRR(b, ALU_MOV, RSI, RBX);
        EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(&JitInterpretBoxed)));
        EmitByte(b, 0x41);
        EmitByte(b, 0xFF);
        EmitByte(b, 0xD3);
        EmitLoad(b, RBX, RBP, -8);
        EmitByte(b, 0xC9);
        EmitByte(b, 0xC3);
        PatchHere(guarded);
    }
    // The entry is one frame of the fiber: no room raises as the
    // interpreter's call would, and the limit of the native calls below is set.
    EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(&JitEnterNative)));
    EmitByte(b, 0x41);
    EmitByte(b, 0xFF);
    EmitByte(b, 0xD3);
    EmitCmpImm32(b, RAX, -1);
    const uint32_t noRoom = EmitJccPlaceholder(b, CC_E);
    EmitStore(b, RAX, RBP, -16);
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < r->arity; i++) {
            const bool onStack = place[i].slot >= 0;
            if ((pass == 0) != onStack) continue;
            const uint32_t m = r->paramTypes[i];
            const bool isFloat = IsFloatMask(m);
            const bool isValue = IsValueMask(MaskOf(m));
            if (onStack) {
                EmitLoad(b, R11, RBX, 8 * i);
                if (isFloat) {
                    EmitMovsdLoad(b, 0, R11, PAYLOAD_A);
                    EmitMovsdStore(b, 0, RSP, 8 * place[i].slot);
                    continue;
                }
                if (!isValue) EmitSarImm(b, R11, 2);
                EmitStore(b, R11, RSP, 8 * place[i].slot);
            } else if (isFloat) {
                EmitLoad(b, R11, RBX, 8 * i);
                EmitMovsdLoad(b, uint8_t(place[i].reg), R11, PAYLOAD_A);
            } else {
                EmitLoad(b, uint8_t(place[i].reg), RBX, 8 * i);
                if (!isValue) EmitSarImm(b, uint8_t(place[i].reg), 2);
            }
        }
    }
    if (g_x64.hasReceiver) EmitLoad(b, RCX, RBX, 8 * r->arity);
    EmitByte(b, 0xE8);
    *callField = b->length;
    EmitU32(b, 0);
    EmitLoad(b, R11, RBP, -16);
    EmitLoadImm(b, RDX, int64_t(reinterpret_cast<uintptr_t>(&g_jitCalls.limit)));
    EmitStore(b, R11, RDX, 0);
    const uint32_t m = uint32_t(r->resultType);
    if (IsFloatMask(m)) {
        EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(&MakeFloat)));
        EmitByte(b, 0x41);
        EmitByte(b, 0xFF);
        EmitByte(b, 0xD3);
    } else if (!IsValueMask(m)) {
        const uint32_t k = MaskOf(m);
        const int8_t tag = k == TYPE_BOOL ? 2 : k == TYPE_CHAR ? 3 : 1;
        uint32_t toBox = 0;
        if (k == TYPE_INT) toBox = EmitSmallIntTestRax(b);
        EmitShlImm(b, RAX, 2);
        EmitOrImm8(b, RAX, tag);
        if (k == TYPE_INT) {
            const uint32_t toDone = EmitJmpPlaceholder(b);
            PatchHere(toBox);
            EmitAluRR(b, ALU_MOV, RDI, RAX);
            EmitLoadImm(b, R11, int64_t(reinterpret_cast<uintptr_t>(&MakeIntSlow)));
            EmitByte(b, 0x41);
            EmitByte(b, 0xFF);
            EmitByte(b, 0xD3);
            PatchHere(toDone);
        }
    }
    EmitLoad(b, RBX, RBP, -8);
    EmitByte(b, 0xC9);
    EmitByte(b, 0xC3);
    // No room for the frame: the error is pending, the result is int 0.
    PatchHere(noRoom);
    EmitLoadImm(b, RAX, 1);
    EmitLoad(b, RBX, RBP, -8);
    EmitByte(b, 0xC9);
    EmitByte(b, 0xC3);
}

bool OnlyStoreStubsCall(const uint8_t* ir, uint32_t length) {
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) return false;
        if ((JIT_OP_TABLE[op][JIT_OP_FLAG_BYTE] & JIT_OPF_CALLS) && op != JIT_STORE_THIS_F &&
            op != JIT_STORE_OBJ_F)
            return false;
        p += 1 + uint32_t(len);
    }
    return true;
}

bool HasBackEdges(const uint8_t* ir, uint32_t length) {
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) return false;
        if (op == JIT_LOOP || op == JIT_CMP_LOOP) return true;
        p += 1 + uint32_t(len);
    }
    return false;
}

// Field loads of a parameter: the fallback of a failed guard needs the receiver too.
bool HasObjectFieldLoads(const uint8_t* ir, uint32_t length) {
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) return false;
        if (op == JIT_LOAD_OBJ_I || op == JIT_LOAD_OBJ_F || op == JIT_LOAD_OBJ_OBJ) return true;
        p += 1 + uint32_t(len);
    }
    return false;
}

bool HasReceiverOps(const uint8_t* ir, uint32_t length) {
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) return false;
        switch (op) {
            case JIT_LOAD_THIS_I:
            case JIT_LOAD_THIS_F:
            case JIT_LOAD_THIS_OBJ:
            case JIT_STORE_THIS:
            case JIT_STORE_THIS_F:
            case JIT_STORE_THIS_BOX:
            case JIT_THISCALL:
            case JIT_SUPERCALL:
                return true;
            default:
                break;
        }
        p += 1 + uint32_t(len);
    }
    return false;
}

// The release of the owned locals, then the raise function (or none), then a return of nil.
void EmitExit(const void* raise) {
    JitCodeBuffer* b = Code();
    for (int v = 0; v < 64; v++) {
        if (!(g_x64.released >> v & 1)) continue;
        LoadIntInto(RDI, uint8_t(v));
        EmitCallAddressNoTest(reinterpret_cast<const void*>(&JitRelease));
    }
    if (raise) EmitCallAddressNoTest(raise);
    EmitReturnNil();
    (void)b;
}

void PatchList(const JitPatchList& list, uint32_t target) {
    for (uint32_t i = 0; i < list.count; i++) PatchRel32(Code(), list.items[i].field, target);
}

}  // namespace

namespace {

int LowerOneOp(uint8_t op, uint32_t pos, uint32_t end);

// Operations that neither call out nor write a field: a known field copy
// survives them unless they overwrite its value or its receiver.
bool KeepsFieldCopies(uint8_t op) {
    return JIT_OP_TABLE[op][JIT_OP_FLAG_BYTE] & JIT_OPF_KEEPS_FIELDS;
}

bool WritesFirstOperand(uint8_t op) {
    return op != JIT_NOP && op != JIT_CMP_JUMP && op != JIT_FCMP_JUMP && op != JIT_JUMP &&
           op != JIT_BOUNDS_CHECK && op != JIT_BOUNDS_CHECKC;
}

void DropCopiesOf(uint8_t v) {
    int kept = 0;
    for (int i = 0; i < g_x64.copyCount; i++)
        if (g_x64.copies[i].value != v && g_x64.copies[i].object != v)
            g_x64.copies[kept++] = g_x64.copies[i];
    g_x64.copyCount = kept;
}

}  // namespace

bool IsGuardedField(uint8_t object, int slot) {
    if (!g_x64.fieldKindsStable) return false;
    for (int i = 0; i < g_x64.guardedCount; i++)
        if (g_x64.guarded[i].object == object && g_x64.guarded[i].slot == slot) return true;
    return false;
}

int FieldCopyOf(uint8_t object, int slot) {
    for (int i = 0; i < g_x64.copyCount; i++)
        if (g_x64.copies[i].object == object && g_x64.copies[i].slot == slot)
            return g_x64.copies[i].value;
    return -1;
}

void NoteFloatFieldStore(uint8_t object, int slot, uint8_t value) {
    if (!IsGuardedField(object, slot)) {
        g_x64.copyCount = 0;
        return;
    }
    // Another receiver may be the same instance: its copy of this slot is stale.
    int kept = 0;
    for (int i = 0; i < g_x64.copyCount; i++)
        if (g_x64.copies[i].slot != slot) g_x64.copies[kept++] = g_x64.copies[i];
    g_x64.copyCount = kept;
    if (kept < MAX_FIELD_COPIES) g_x64.copies[g_x64.copyCount++] = {object, value, uint16_t(slot)};
}

int LowerOne(uint8_t op, uint32_t pos, uint32_t end) {
    // Code reached by a jump knows nothing of the fields.
    if (!g_x64.jumpTargets || g_x64.jumpTargets[pos - 1]) g_x64.copyCount = 0;
    const uint32_t outer = g_x64.currentOp;
    g_x64.currentOp = pos - 1;
    const int r = LowerOneOp(op, pos, end);
    g_x64.currentOp = outer;
    if (op == JIT_STORE_THIS_F || op == JIT_STORE_OBJ_F) return r;
    if (!KeepsFieldCopies(op))
        g_x64.copyCount = 0;
    else if (WritesFirstOperand(op))
        DropCopiesOf(g_x64.ir[pos]);
    return r;
}

namespace {

int LowerOneOp(uint8_t op, uint32_t pos, uint32_t end) {
    switch (op) {
        case JIT_CALL:
        case JIT_THISCALL:
        case JIT_SCALL:
        case JIT_SUPERCALL:
        case JIT_OBJCALL:
            return LowerDirectCall(op, pos, end);
        case JIT_RET:
            EmitReturnVReg(g_x64.ir[pos]);
            return 1;
        case JIT_RET_NIL:
            EmitReturnNil();
            return 1;
        default:
            break;
    }
    int r = LowerArithOp(op, pos, end);
    if (r < 0) r = LowerMemoryOp(op, pos, end);
    return r < 0 ? 0 : r;
}

// The uses and definitions of one instruction.  Variable forms other than
// the direct calls are taken to read every vreg; a direct call reads its
// receiver and arguments (of either kind) and, here, defines nothing.
void InstructionUses(const uint8_t* ir, uint32_t p, uint32_t next, uint64_t use[2],
                     uint64_t def[2]) {
    const uint8_t op = ir[p];
    use[0] = use[1] = def[0] = def[1] = 0;
    const uint8_t* row = JIT_OP_TABLE[op];
    if (row[JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE) {
        uint32_t a = p + 2;  // after the destination
        if (op == JIT_OBJCALL) {
            use[0] |= uint64_t(1) << (ir[a] & 63);
            a++;
        }
        const bool direct = op == JIT_CALL || op == JIT_THISCALL || op == JIT_SCALL ||
                            op == JIT_SUPERCALL || op == JIT_OBJCALL;
        if (!direct || a >= next || a + 1 + ir[a] > next) {
            use[0] = use[1] = ~uint64_t(0);
            return;
        }
        for (uint32_t k = 0; k < ir[a]; k++) {
            const uint8_t v = ir[a + 1 + k];
            if (v >= 64) {
                use[0] = use[1] = ~uint64_t(0);
                return;
            }
            use[0] |= uint64_t(1) << v;
            use[1] |= uint64_t(1) << v;
        }
        return;
    }
    if (op == JIT_RET) {
        // The returned vreg is a float one when the result type is Float.
        const uint8_t v = ir[p + 1];
        if (v >= 64) {
            use[0] = use[1] = ~uint64_t(0);
            return;
        }
        use[0] = use[1] = uint64_t(1) << v;
        return;
    }
    uint32_t at = p + 1;
    for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
        const uint8_t kind = row[k];
        if (kind == JOK_REG || kind == JOK_FREG) {
            const uint8_t v = ir[at];
            const int c = kind == JOK_FREG ? 1 : 0;
            if (v >= 64) {
                use[0] = use[1] = ~uint64_t(0);
                return;
            }
            if (k == 0 && (row[JIT_OP_FLAG_BYTE] & JIT_OPF_DEFINES))
                def[c] |= uint64_t(1) << v;
            else
                use[c] |= uint64_t(1) << v;
        }
        at += JIT_OPERAND_SIZE[kind];
    }
}

// Live-in and live-out sets of every instruction, by rounds over the stream
// until nothing changes; false when the stream does not decode.
bool ComputeLiveness(const uint8_t* ir, uint32_t length) {
    const size_t n = size_t(length) + 1;
    g_x64.liveInts = static_cast<uint64_t*>(std::calloc(n, 8));
    g_x64.liveFloats = static_cast<uint64_t*>(std::calloc(n, 8));
    g_x64.liveOutInts = static_cast<uint64_t*>(std::calloc(n, 8));
    g_x64.liveOutFloats = static_cast<uint64_t*>(std::calloc(n, 8));
    uint32_t* starts = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
    bool ok =
        g_x64.liveInts && g_x64.liveFloats && g_x64.liveOutInts && g_x64.liveOutFloats && starts;
    uint32_t count = 0;
    for (uint32_t p = 0; ok && p < length;) {
        const int32_t len = JitIrInstructionLength(ir[p], ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) {
            ok = false;
            break;
        }
        starts[count++] = p;
        p += 1 + uint32_t(len);
    }
    for (bool changed = ok; changed;) {
        changed = false;
        for (uint32_t k = count; k-- > 0;) {
            const uint32_t p = starts[k];
            const uint8_t op = ir[p];
            const uint32_t next = k + 1 < count ? starts[k + 1] : length;
            uint64_t out[2] = {0, 0};
            const bool falls =
                op != JIT_JUMP && op != JIT_LOOP && op != JIT_RET && op != JIT_RET_NIL;
            if (falls && next < length) {
                out[0] |= g_x64.liveInts[next];
                out[1] |= g_x64.liveFloats[next];
            }
            if (uint32_t t; JitJumpTarget(ir, p, next, &t) && t < length) {
                out[0] |= g_x64.liveInts[t];
                out[1] |= g_x64.liveFloats[t];
            }
            uint64_t use[2], def[2];
            InstructionUses(ir, p, next, use, def);
            const uint64_t in0 = use[0] | (out[0] & ~def[0]);
            const uint64_t in1 = use[1] | (out[1] & ~def[1]);
            if (in0 != g_x64.liveInts[p] || in1 != g_x64.liveFloats[p] ||
                out[0] != g_x64.liveOutInts[p] || out[1] != g_x64.liveOutFloats[p]) {
                g_x64.liveInts[p] = in0;
                g_x64.liveFloats[p] = in1;
                g_x64.liveOutInts[p] = out[0];
                g_x64.liveOutFloats[p] = out[1];
                changed = true;
            }
        }
    }
    std::free(starts);
    if (!ok) FreeLiveness();
    return ok;
}

// Every IR position a jump reaches; false for a malformed stream.
bool MarkJumpTargets(const uint8_t* ir, uint32_t length, uint8_t* out) {
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) return false;
        const uint32_t next = p + 1 + uint32_t(len);
        if (uint32_t t; JitJumpTarget(ir, p, next, &t)) {
            if (t > length) return false;
            out[t] = 1;
        }
        p = next;
    }
    return true;
}

bool EmitBody() {
    const uint8_t* ir = g_x64.ir;
    const uint32_t length = g_x64.irLength;
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0 || p + 1 + uint32_t(len) > length) return false;
        const int64_t unrolled = EmitUnrolledLoop(p);
        if (unrolled < 0) return false;
        if (unrolled > 0) {
            g_x64.copyCount = 0;
            p = uint32_t(unrolled);
            continue;
        }
        // Back-edges land after the loads in front of the loop.
        EmitHoistedArrays(p);
        g_x64.positionMap[p] = Code()->length;
        if (!LowerOne(op, p + 1, p + 1 + uint32_t(len)) || g_x64.failed) return false;
        p += 1 + uint32_t(len);
    }
    g_x64.positionMap[length] = Code()->length;
    return true;
}

void Decline() {
    if (g_x64.code) FreeCodeBuffer(g_x64.code);
    ResetWork();
}

void MoveParameters(const JitArgPlacement* place) {
    FunctionRecord* r = g_x64.record;
    JitCodeBuffer* b = Code();
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < r->arity; i++) {
            const bool onStack = place[i].slot >= 0;
            if ((pass == 1) != onStack) continue;
            const uint8_t v = uint8_t(i);
            const int32_t in = 16 + 8 * place[i].slot;
            if (place[i].isFloat) {
                const bool hasSlot = g_x64.plan.floatSpill[v] != JIT_NO_HOME;
                if (FloatHasRegister(v)) {
                    if (onStack)
                        EmitMovsdLoad(b, FloatRegisterOf(v), RBP, in);
                    else
                        MovsdRR(FloatRegisterOf(v), uint8_t(place[i].reg));
                } else if (hasSlot) {
                    uint8_t x = uint8_t(place[i].reg);
                    if (onStack) {
                        EmitMovsdLoad(b, 0, RBP, in);
                        x = 0;
                    }
                    EmitMovsdStore(b, x, RBP, SlotDisp(g_x64.plan.floatSpill[v]));
                }
            } else {
                const bool hasSlot = g_x64.plan.intSpill[v] != JIT_NO_HOME;
                if (IntHasRegister(v)) {
                    const uint8_t g = IntRegIndex(g_x64.plan.intRegister[v]);
                    if (onStack)
                        EmitLoad(b, g, RBP, in);
                    else
                        MovRR(g, uint8_t(place[i].reg));
                } else if (hasSlot) {
                    uint8_t s = uint8_t(place[i].reg);
                    if (onStack) {
                        EmitLoad(b, R11, RBP, in);
                        s = R11;
                    }
                    EmitStore(b, s, RBP, SlotDisp(g_x64.plan.intSpill[v]));
                }
            }
        }
    }
}

// The guards of the body's field loads; false when one cannot be checked.
// What a callee that runs no other code asks of its receiver's fields at its
// entry, kept in its record's nativeReserved: bit 63 set, the count in bits
// 60..62, then per field 12 bits (slot, kind: the scalar tag 1..3, then the
// cells of kCellKinds from 4).  0: no such promise.
constexpr uint64_t SUMMARY_VALID = uint64_t(1) << 63;
constexpr int SUMMARY_FIELDS = 5;

// The cell kinds a summary can carry: type and required flag.  An instance
// has no summary kind.
struct CellKind {
    uint32_t type;
    uint32_t flag;
};
constexpr CellKind kCellKinds[] = {
    {TYPE_FLOAT, 0},
    {TYPE_STRING, 0},
    {TYPE_ARRAY | TYPE_INT, CELL_INT_ARRAY},
    {TYPE_ARRAY | TYPE_FLOAT, CELL_FLOAT_ARRAY},
    {TYPE_BLOCK, 0},
    {TYPE_OBJECT, 0},
};
constexpr int CELL_KIND_COUNT = int(sizeof(kCellKinds) / sizeof(kCellKinds[0]));

// 0 when the guard has no summary kind (an instance).
uint8_t GuardKind(const FieldGuard& g) {
    if (g.tag != 0) return g.tag;
    for (int i = 0; i < CELL_KIND_COUNT; i++)
        if (kCellKinds[i].type == g.cellType && kCellKinds[i].flag == g.cellFlag)
            return uint8_t(4 + i);
    return 0;
}

// One guard of this slot (as in FieldGuard) for object (0xFF: this, else a
// parameter): false when it clashes with another guard of the slot or the
// list is full.
bool AddSlotGuard(FieldGuard* out, int* count, const FieldGuard& g) {
    for (int i = 0; i < *count; i++)
        if (out[i].object == g.object && out[i].slot == g.slot)
            return out[i].tag == g.tag &&
                   (g.tag != 0 || (out[i].cellType == g.cellType && out[i].cellFlag == g.cellFlag));
    if (*count == MAX_FIELD_GUARDS) return false;
    out[(*count)++] = g;
    return true;
}

// The guard of a summary kind (as GuardKind gives it); false for none.
bool GuardOfKind(uint8_t object, uint16_t slot, uint8_t kind, FieldGuard* g) {
    *g = {object, slot, 0, 0, 0};
    if (kind >= 1 && kind <= 3) {
        g->tag = kind;
        return true;
    }
    if (kind < 4 || kind >= 4 + CELL_KIND_COUNT) return false;
    g->cellType = kCellKinds[kind - 4].type;
    g->cellFlag = kCellKinds[kind - 4].flag;
    return true;
}

// The cell guard of an object field of the declared type (as the lowering
// noted it); false for a type native code does not read.  An instance is
// checked for its kind only: what the code does with it (return it, store
// it, pass it to a callee, whose entry checks the class) needs no more.
bool ObjectGuardOf(uint32_t type, FieldGuard* g) {
    if (type == TYPE_INSTANCE) {
        g->cellType = TYPE_INSTANCE;
        return true;
    }
    for (int i = 1; i < CELL_KIND_COUNT; i++) {
        if (kCellKinds[i].type != type) continue;
        g->cellType = type;
        g->cellFlag = kCellKinds[i].flag;
        return true;
    }
    return false;
}

// One guard for field m of object (0xFF: this): false when it cannot be
// checked.  kind: 'f' float, 'i' the tag of the field's default, 'o' an
// object of the declared type objectType.
bool AddGuard(FieldGuard* out, int* count, uint8_t object, const ClassMember* m, char kind,
              uint32_t objectType = 0) {
    if (m == nullptr) return false;
    FieldGuard g = {object, m->slot, 0, 0, 0};
    if (kind == 'i') {
        g.tag = uint8_t(m->value & 3);
        if (g.tag == 0) return false;
    } else if (kind == 'f') {
        g.cellType = TYPE_FLOAT;
    } else if (!ObjectGuardOf(objectType, &g)) {
        return false;
    }
    if (object != 0xFF && object >= g_x64.record->arity) {
        // A local made by a constructor-less new starts with the class's
        // defaults, which must be of the kind read.
        if (kind == 'f') return IsFloat(m->value);
        if (kind == 'i') return true;
        const Value v = m->value;
        return IsCellValue(v) && AsCell(v)->type == g.cellType &&
               (!g.cellFlag || (AsCell(v)->flags & g.cellFlag));
    }
    return AddSlotGuard(out, count, g);
}

// The callee of a direct method call at o (op THISCALL or OBJCALL), its
// receiver's vreg (0xFF: this) in *object; null when not known.
FunctionRecord* DirectMethodCallee(uint8_t op, const uint8_t* o, const uint8_t* end,
                                   uint8_t* object) {
    const uint8_t* q = o + 1;
    *object = 0xFF;
    if (op == JIT_OBJCALL) *object = *q++;
    if (q >= end) return nullptr;
    const int n = *q++;
    q += n;
    if (q + 8 > end) return nullptr;
    const uint64_t h1 = ReadJitU64(q);
    q += 8;
    bool self = false;
    X64CodegenState saved = g_x64;  // resolving may compile the callee
    Value callee = VALUE_NONE;
    if (op == JIT_THISCALL) {
        callee = ResolveThisCallTarget(saved.function, h1, n, &self);
    } else if (q + 8 <= end) {
        callee = ResolveObjectCallTarget(saved.function, h1, ReadJitU64(q), n);
    }
    g_x64 = saved;
    if (callee == VALUE_NONE || self) return nullptr;
    FunctionRecord* r = GetFunctionRecord(callee);
    return r && r->nativeInternalEntry && (r->nativeReserved & SUMMARY_VALID) ? r : nullptr;
}

// The field a store op writes: its object (0xFF: this), its member (null
// when the code cannot reach it) and the kind it stores ('f' float, 'i' an
// int, char or bool); false for any other op.
bool StoredField(uint8_t op, const uint8_t* o, uint8_t* object, const ClassMember** m, char* kind) {
    *object = 0xFF;
    *kind = op == JIT_STORE_THIS_F || op == JIT_STORE_OBJ_F ? 'f' : 'i';
    switch (op) {
        case JIT_STORE_THIS_F:
        case JIT_STORE_THIS_BOX:
            *m = ThisField(ReadJitU64(o + 1));
            return true;
        case JIT_STORE_THIS:
            *m = ThisField(ReadJitU64(o + 2));
            return true;
        case JIT_STORE_OBJ_F:
        case JIT_STORE_OBJ_BOX:
            *object = o[0];
            *m = ObjField(o[0], ReadJitU64(o + 2), ReadJitU64(o + 10));
            return true;
        case JIT_STORE_OBJ:
            *object = o[0];
            *m = ObjField(o[0], ReadJitU64(o + 3), ReadJitU64(o + 11));
            return true;
        default:
            return false;
    }
}

// Whether the body reads a field whose kind the entry checked (or, for an
// object the body made, the class default gave).
bool ReadsFields() {
    const uint8_t* ir = g_x64.ir;
    const uint32_t length = g_x64.irLength;
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0) return true;
        p += 1 + uint32_t(len);
        if (op == JIT_LOAD_THIS_I || op == JIT_LOAD_THIS_F || op == JIT_LOAD_THIS_OBJ ||
            op == JIT_LOAD_OBJ_I || op == JIT_LOAD_OBJ_F || op == JIT_LOAD_OBJ_OBJ)
            return true;
    }
    return false;
}

// Element and length accesses of arrays, strings and blocks: their slow
// paths (the interpreter's store, the block helpers) raise or grow an
// array, and release nothing a script could see.
bool TouchesOnlyElements(uint8_t op) {
    if (IsJitElementRead(op)) return true;
    switch (op) {
        case JIT_STORE_ARR:
        case JIT_STORE_ARRC:
        case JIT_STORE_CARR:
        case JIT_STORE_CARRC:
        case JIT_STORE_BARR:
        case JIT_STORE_BARRC:
        case JIT_STORE_FARR:
        case JIT_STORE_FARRC:
        case JIT_BLOCK_LD:
        case JIT_BLOCK_ST:
        case JIT_BLK_HOIST:
        case JIT_BLOCK_LDH:
        case JIT_BLOCK_STH:
            return true;
        default:
            return false;
    }
}

// Whether anything in the body can run code of a script: every op but the
// arithmetic, jumps, back-edges, bounds checks, field loads and returns, the
// stores into a field the entry checked (releasing what it held runs
// nothing), and the direct calls of methods that run nothing else and whose
// entry checks only fields this entry checks too.
bool MayRunOtherCode(const FieldGuard* guards, int count) {
    const uint8_t* ir = g_x64.ir;
    const uint32_t length = g_x64.irLength;
    // A store into a field the entry checked replaces a float cell, an int
    // (tagged or in a cell), a char or a bool: releasing it runs nothing.
    auto guarded = [&](uint8_t object, const ClassMember* m, bool isFloat) {
        if (!m) return false;
        for (int i = 0; i < count; i++)
            if (guards[i].object == object && guards[i].slot == m->slot &&
                (isFloat ? guards[i].tag == 0 && guards[i].cellType == TYPE_FLOAT
                         : guards[i].tag != 0))
                return true;
        return false;
    };
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0) return true;
        const uint8_t* o = ir + p + 1;
        p += 1 + uint32_t(len);
        // A back-edge's safe point only turns an interrupt into an exception.
        if (KeepsFieldCopies(op) || op == JIT_RET || op == JIT_RET_NIL || op == JIT_LOOP ||
            op == JIT_CMP_LOOP || op == JIT_LOAD_THIS_OBJ || op == JIT_LOAD_OBJ_OBJ ||
            TouchesOnlyElements(op) || (op == JIT_HELPER2 && o[3] == JIT_HELPER_RETAIN))
            continue;
        bool safe = false;
        uint8_t object = 0xFF;
        const ClassMember* m = nullptr;
        char kind = 0;
        if (StoredField(op, o, &object, &m, &kind)) {
            if (object == 0xFF && !g_x64.receiverSlot) return true;
            if (guarded(object, m, kind == 'f')) continue;
            return true;
        }
        switch (op) {
            case JIT_THISCALL:
            case JIT_OBJCALL: {
                // A callee that runs nothing else, whose entry checks only
                // fields this body checked too: it runs its own code and
                // leaves every kind as it was.
                const FunctionRecord* callee = DirectMethodCallee(op, o, ir + length, &object);
                if (!callee) break;
                const uint64_t summary = callee->nativeReserved;
                const int fields = int((summary >> 60) & 7);
                safe = true;
                for (int i = 0; i < fields && safe; i++) {
                    const uint64_t entry = (summary >> (12 * i)) & 0xFFF;
                    const uint16_t slot = uint16_t(entry >> 4);
                    const uint8_t kind = uint8_t(entry & 0xF);
                    bool found = false;
                    for (int g = 0; g < count && !found; g++)
                        found = guards[g].object == object && guards[g].slot == slot &&
                                GuardKind(guards[g]) == kind;
                    safe = found;
                }
                break;
            }
            default:
                break;
        }
        if (safe) continue;
        return true;
    }
    return false;
}

bool CollectFieldGuards(FieldGuard* out, int* count) {
    const uint8_t* ir = g_x64.ir;
    const uint32_t length = g_x64.irLength;
    // The notes on object-field loads hold for the chunk's own stream; in a
    // copy with callees inlined a load sits elsewhere and has none.
    const Chunk* chunk = ir == g_x64.record->chunk->jitIr ? g_x64.record->chunk : nullptr;
    *count = 0;
    for (uint32_t p = 0; p < length;) {
        const uint8_t op = ir[p];
        const int32_t len = JitIrInstructionLength(op, ir, p + 1, length);
        if (len < 0) return false;
        const uint8_t* o = ir + p + 1;
        const uint32_t at = p;
        p += 1 + uint32_t(len);
        bool ok = true;
        uint8_t stored = 0xFF;
        const ClassMember* m = nullptr;
        char kind = 0;
        if (StoredField(op, o, &stored, &m, &kind)) {
            // A field the body stores into is checked too where it can be: a
            // store that replaces a value of the checked kind runs nothing.
            // Where it cannot, the store stays unchecked (MayRunOtherCode).
            if (stored != 0xFF || g_x64.receiverSlot) AddGuard(out, count, stored, m, kind);
            continue;
        }
        switch (op) {
            case JIT_LOAD_THIS_I:
            case JIT_LOAD_THIS_F:
            case JIT_LOAD_THIS_OBJ:
                // An object field (a string, an array, a block, an object or
                // an instance) is read through LOAD_THIS_OBJ, an index base too.
                if (!g_x64.receiverSlot) return false;
                ok = AddGuard(out, count, 0xFF, ThisField(ReadJitU64(o + 1)),
                              op == JIT_LOAD_THIS_F   ? 'f'
                              : op == JIT_LOAD_THIS_I ? 'i'
                                                      : 'o',
                              JitNotedObjectFieldType(chunk, at, ReadJitU64(o + 1)));
                break;
            case JIT_LOAD_OBJ_I:
            case JIT_LOAD_OBJ_F:
            case JIT_LOAD_OBJ_OBJ:
                ok = AddGuard(out, count, o[1],
                              ObjField(o[1], ReadJitU64(o + 2), ReadJitU64(o + 10)),
                              op == JIT_LOAD_OBJ_F   ? 'f'
                              : op == JIT_LOAD_OBJ_I ? 'i'
                                                     : 'o',
                              JitNotedObjectFieldType(chunk, at, ReadJitU64(o + 10)));
                break;
            case JIT_THISCALL:
            case JIT_OBJCALL: {
                // The fields a callee that runs nothing else checks at its own
                // entry are checked here: then its check cannot fail, and it
                // leaves every kind as it found it.
                uint8_t object = 0xFF;
                const FunctionRecord* callee = DirectMethodCallee(op, o, ir + length, &object);
                if (!callee || (object != 0xFF && object >= g_x64.record->arity)) break;
                if (object == 0xFF && !g_x64.receiverSlot) break;
                const uint64_t summary = callee->nativeReserved;
                const int fields = int((summary >> 60) & 7);
                for (int i = 0; i < fields; i++) {
                    const uint64_t entry = (summary >> (12 * i)) & 0xFFF;
                    FieldGuard g;
                    if (GuardOfKind(object, uint16_t(entry >> 4), uint8_t(entry & 0xF), &g))
                        AddSlotGuard(out, count, g);
                }
                break;
            }
            default:
                break;
        }
        if (!ok) return false;
    }
    return true;
}

// The checks; each failure jumps to *fails.  At the internal entry the
// objects are in the frame and the vregs; at the boxed entry (boxed) they
// are the argument Values rbx points to, this after the parameters.
void EmitFieldGuards(const FieldGuard* guards, int count, JitPatchList* fails, bool boxed) {
    JitCodeBuffer* b = Code();
    // A parameter whose fields the body reaches by slot must be of the class
    // the slots were taken from: a native caller passes whatever instance it
    // holds (a field's, or a parameter it never checked).
    for (int i = 0; i < g_x64.record->arity && g_x64.paramClasses; i++) {
        const ClassRecord* cls = GetClassRecord(g_x64.paramClasses[i]);
        if (!cls || cls->classId <= 0) continue;
        if (boxed)
            EmitLoad(b, R11, RBX, 8 * i);
        else
            LoadIntInto(R11, uint8_t(i));
        EmitByte(b, 0x41);  // cmp dword [r11 + 16], class id
        EmitByte(b, 0x81);
        EmitByte(b, 0x7B);
        EmitByte(b, 0x10);
        EmitU32(b, uint32_t(cls->classId));
        AddPatch(fails, EmitJccPlaceholder(b, CC_NE), 0);
    }
    for (int i = 0; i < count; i++) {
        const FieldGuard& g = guards[i];
        if (boxed) {
            EmitLoad(b, R11, RBX, 8 * (g.object == 0xFF ? g_x64.record->arity : g.object));
            EmitLoad(b, R11, R11, PAYLOAD_B);
        } else if (g.object == 0xFF) {
            EmitLoad(b, R11, RBP, g_x64.fieldSlotSlot);
        } else {
            LoadIntInto(R11, g.object);
            EmitLoad(b, R11, R11, PAYLOAD_B);
        }
        EmitLoad(b, RAX, R11, FieldDisp(g.slot));
        if (g.tag == 0) {
            EmitByte(b, 0xA8);  // test al, 3: a cell pointer has tag 0
            EmitByte(b, 0x03);
            AddPatch(fails, EmitJccPlaceholder(b, CC_NE), 0);
            EmitByte(b, 0x81);  // cmp dword [rax + 8], cell type
            EmitByte(b, 0x78);
            EmitByte(b, 0x08);
            EmitU32(b, g.cellType);
            if (g.cellFlag != 0) {
                AddPatch(fails, EmitJccPlaceholder(b, CC_NE), 0);
                EmitByte(b, 0xF7);  // test dword [rax], flag
                EmitByte(b, 0x00);
                EmitU32(b, g.cellFlag);
                AddPatch(fails, EmitJccPlaceholder(b, CC_E), 0);
                continue;
            }
        } else {
            EmitByte(b, 0x89);  // mov edx, eax
            EmitByte(b, 0xC2);
            EmitByte(b, 0x83);  // and edx, 3
            EmitByte(b, 0xE2);
            EmitByte(b, 0x03);
            EmitByte(b, 0x83);  // cmp edx, tag
            EmitByte(b, 0xFA);
            EmitByte(b, g.tag);
            if (g.tag == JIT_TAG_INT) {
                // An int past the small range is a cell, which the load unboxes.
                const uint32_t ok = EmitJccPlaceholder(b, CC_E);
                EmitByte(b, 0x85);  // test edx, edx
                EmitByte(b, 0xD2);
                AddPatch(fails, EmitJccPlaceholder(b, CC_NE), 0);
                EmitByte(b, 0x81);  // cmp dword [rax + 8], TYPE_INT
                EmitByte(b, 0x78);
                EmitByte(b, 0x08);
                EmitU32(b, TYPE_INT);
                AddPatch(fails, EmitJccPlaceholder(b, CC_NE), 0);
                PatchHere(ok);
                continue;
            }
        }
        AddPatch(fails, EmitJccPlaceholder(b, CC_NE), 0);
    }
}

// The interpreter runs the call instead: the parameters as the entry holds
// them (0 for one without a home, which the body never reads) go to the
// helper, whose result is returned as the body would return it.
void EmitInterpretedCall(const JitPatchList& fails) {
    JitCodeBuffer* b = Code();
    FunctionRecord* r = g_x64.record;
    PatchList(fails, b->length);
    const int32_t words = ((r->arity * 8) + 15) & ~15;
    if (words > 0) EmitSubImm(b, RSP, words);
    for (int i = 0; i < r->arity; i++) {
        const uint8_t v = uint8_t(i);
        if (IsFloatMask(r->paramTypes[i])) {
            if (FloatHasRegister(v) || g_x64.plan.floatSpill[v] != JIT_NO_HOME) {
                LoadFloatInto(0, v);
                EmitMovsdStore(b, 0, RSP, 8 * i);
                continue;
            }
        } else if (IntHasRegister(v) || g_x64.plan.intSpill[v] != JIT_NO_HOME) {
            LoadIntInto(R11, v);
            EmitStore(b, R11, RSP, 8 * i);
            continue;
        }
        EmitLoadImm(b, R11, 0);
        EmitStore(b, R11, RSP, 8 * i);
    }
    EmitAluRR(b, ALU_MOV, RDX, RSP);
    EmitLoadImm(b, RDI, int64_t(g_x64.function));
    if (g_x64.receiverSlot)
        EmitLoad(b, RSI, RBP, g_x64.receiverSlot);
    else
        EmitLoadImm(b, RSI, 0);
    EmitCallAddressNoTest(IsFloatMask(uint32_t(r->resultType))
                              ? reinterpret_cast<const void*>(&JitInterpretFloat)
                              : reinterpret_cast<const void*>(&JitInterpretWord));
    if (words > 0) EmitAddImm32(b, RSP, words);
    EmitEpilogue();
}

bool Commit() {
    JitCodeBuffer* b = Code();
    if (!b->ok || g_x64.failed) return false;
    // Retained values sit after the code, their count in the last 8 bytes.
    const uint64_t codeBytes = (uint64_t(b->length) + 7) & ~uint64_t(7);
    const uint64_t trailer = 8 * uint64_t(g_x64.retainedCount) + 8;
    const uint64_t size = RoundUpToPage(codeBytes + trailer);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    auto* base = static_cast<uint8_t*>(map);
    std::memcpy(base, b->data, b->length);
    const uint64_t n = g_x64.retainedCount;
    if (n) std::memcpy(base + size - 8 - 8 * n, g_x64.retained, 8 * n);
    std::memcpy(base + size - 8, &n, 8);
    if (mprotect(map, size, PROT_READ | PROT_EXEC) != 0) {
        munmap(map, size);
        return false;
    }
    for (uint32_t i = 0; i < g_x64.retainedCount; i++) RetainValue(g_x64.retained[i]);
    g_functionHooks.unmapNativeCode = UnmapNativeCode;
    FunctionRecord* r = g_x64.record;
    r->nativeInternalEntry = base + g_x64.internalEntryOffset;
    r->nativeSize = size;
    r->nativeReserved = g_x64.kindSummary;
    std::free(r->paramClasses);
    r->paramClasses = g_x64.paramClasses;
    g_x64.paramClasses = nullptr;
    r->nativeEntry = base;
    return true;
}

}  // namespace

namespace {

// Set while a stream with inlined calls is tried: its refusals are not the
// function's, which is compiled from its own stream next.
bool g_quietBails = false;

void Bail(Value fn, const char* reason, int32_t detail) {
    if (!g_quietBails) ReportJitBail(fn, reason, detail);
}

// Compiles the stream ir (the function's own, or one with calls inlined,
// whose receivers must be of receiverClasses; null for none).
void CompileStream(Value fn, FunctionRecord* r, const uint8_t* ir, uint32_t length,
                   const Value* receiverClasses, const CarriedFields* carried = nullptr) {
    g_x64 = {};
    g_x64.carried = carried;
    g_x64.function = fn;
    g_x64.record = r;
    g_x64.ir = ir;
    g_x64.irLength = length;
    if (r->arity > MAX_JIT_ARITY || r->arity > MAX_CALL_ARGUMENTS) return;
    // Each parameter and the result have one kind, which the entries convert by.
    for (int i = 0; i < r->arity; i++)
        if (!IsSingleKind(r->paramTypes[i])) return;
    if (r->resultType != -1 && !IsSingleKind(uint32_t(r->resultType))) return;

    int highestFloat = -1, highestInt = -1;
    int hasCalls = MeasureJitIr(ir, length, &highestFloat, &highestInt);
    // The float field stores call out only off their fast path, from a stub
    // that keeps the registers as the safe point's does: they leave the
    // function the call-free register set.
    if (hasCalls && OnlyStoreStubsCall(ir, length)) hasCalls = 0;
    uint64_t released = 0;
    CollectReleasedVRegs(ir, length, &released);
    // Only the owned locals hold a reference at every exit; temporaries were
    // released where they were used.
    g_x64.released = released & LeadingZeroedVRegs(ir, length);
    if (!CheckObjectBaseParams(ir, length, r->paramTypes, r->arity)) {
        Bail(fn, "object-base-not-object", 0);
        return;
    }
    g_x64.hasCalls = hasCalls;
    // A call-free function with loops keeps its back-edge count in the last
    // register of its set: a count in memory would chain every turn through
    // a store and a load.
    if (!hasCalls && HasBackEdges(ir, length)) g_x64.counterReg = kIntNoCalls[9];
    const int intRegs = hasCalls ? 7 : (g_x64.counterReg ? 9 : 10), floatRegs = hasCalls ? 8 : 12;
    if (!PlanRegisters(ir, length, intRegs, floatRegs, &g_x64.plan)) return;
    g_x64.spillCount = g_x64.plan.spillCount;
    ProjectRegisterPressure(fn, ir, length, hasCalls, intRegs, floatRegs, g_x64.spillCount);
    g_x64.defaultSlot = g_x64.spillCount;
    if (g_x64.spillCount >= 1) {
        g_x64.spillCount++;
        if (g_x64.spillCount > MAX_SPILL_SLOTS) {
            Bail(fn, "x64-spill-cap", g_x64.spillCount);
            return;
        }
    } else {
        for (int i = 0; i < r->arity && i < 64; i++) {
            const bool f = IsFloatMask(r->paramTypes[i]);
            const bool home = f ? (g_x64.plan.floatRegister[i] != JIT_NO_HOME ||
                                   g_x64.plan.floatSpill[i] != JIT_NO_HOME)
                                : (g_x64.plan.intRegister[i] != JIT_NO_HOME ||
                                   g_x64.plan.intSpill[i] != JIT_NO_HOME);
            if (!home) {
                g_x64.spillCount = 1;
                break;
            }
        }
    }
    for (int i = 0; i < g_x64.plan.intsAssigned; i++) {
        const uint8_t reg = IntRegIndex(i);
        if (reg == RBX || reg >= R12)
            g_x64.calleeSaved[g_x64.calleeSavedCount++] = reg;
        else if (hasCalls && (reg == R8 || reg == R9))
            g_x64.callerSaved[g_x64.callerSavedCount++] = reg;
    }
    if (g_x64.counterReg) g_x64.calleeSaved[g_x64.calleeSavedCount++] = g_x64.counterReg;
    // The callee-saved registers of the call-free set the plan left free (the
    // counter has the last), for arrays that loops only read.
    uint8_t spare[4];
    int spareCount = 0;
    for (int i = g_x64.plan.intsAssigned < 5 ? 5 : g_x64.plan.intsAssigned; !hasCalls && i < 9; i++)
        spare[spareCount++] = kIntNoCalls[i];
    const int hoisted = PlanHoistedArrays(spare, spareCount);
    for (int i = 0; i < hoisted; i++) g_x64.calleeSaved[g_x64.calleeSavedCount++] = spare[i];
    // Then the cells of the carried fields their loops store, which stay put
    // while the loop runs.
    for (int i = 0, next = hoisted; carried && !hasCalls && i < carried->count && next < spareCount;
         i++) {
        if (!carried->items[i].stored) continue;
        g_x64.carriedCell[i] = spare[next++];
        g_x64.calleeSaved[g_x64.calleeSavedCount++] = g_x64.carriedCell[i];
    }
    g_x64.savedXmmCount = hasCalls ? g_x64.plan.floatsAssigned : 0;
    const int E = g_x64.calleeSavedCount, S = g_x64.spillCount, X = g_x64.savedXmmCount,
              K = g_x64.callerSavedCount;
    g_x64.xmmSaveBase = -8 * (E + S + 1);
    g_x64.intSaveBase = -8 * (E + S + X + 1);
    g_x64.frameSize = ((K + X + E + S) * 8 + 15) & ~15;
    g_x64.hasReceiver = (r->flags & FN_METHOD) && r->ownerClass ? 1 : 0;
    if (g_x64.hasReceiver && (HasReceiverOps(ir, length) || HasObjectFieldLoads(ir, length))) {
        g_x64.receiverSlot = -g_x64.frameSize - 8;
        g_x64.fieldSlotSlot = -g_x64.frameSize - 16;
        g_x64.frameSize += 16;
    }

    JitCodeBuffer buffer = {};
    if (!InitCodeBuffer(&buffer, length >= 8 ? length * 16 : 512)) return;
    g_x64.code = &buffer;
    g_x64.positionMap = static_cast<uint32_t*>(std::calloc(size_t(length) + 1, sizeof(uint32_t)));
    g_x64.jumpTargets = static_cast<uint8_t*>(std::calloc(size_t(length) + 1, 1));
    if (!g_x64.positionMap || !g_x64.jumpTargets || !GrowList(&g_x64.jumps) ||
        !MarkJumpTargets(ir, length, g_x64.jumpTargets)) {
        Decline();
        return;
    }
    // Without the sets every call saves all it may (slower, not wrong).
    ComputeLiveness(ir, length);
    g_x64.currentOp = UINT32_MAX;
    JitArgPlacement place[MAX_JIT_ARITY];
    const int slots = AssignArgumentRegisters(r, g_x64.hasReceiver, place, nullptr);

    FieldGuard guards[MAX_FIELD_GUARDS];
    int guardCount = 0;
    if (!CollectFieldGuards(guards, &guardCount)) {
        Bail(fn, "field-guard", 0);
        Decline();
        return;
    }
    // The checked fields keep their kinds for the whole call only when
    // nothing in the body can run other code: a call or a release.  A
    // back-edge's safe point runs none (it only turns an interrupt into an
    // exception, after which the code leaves), as MayRunOtherCode holds too.
    g_x64.fieldKindsStable = 1;
    for (uint32_t p = 0; p < length;) {
        const int32_t len = JitIrInstructionLength(ir[p], ir, p + 1, length);
        if (len < 0) break;
        const uint8_t op = ir[p];
        if (!KeepsFieldCopies(op) && op != JIT_STORE_THIS_F && op != JIT_STORE_OBJ_F &&
            op != JIT_RET && op != JIT_RET_NIL && op != JIT_LOOP && op != JIT_CMP_LOOP)
            g_x64.fieldKindsStable = 0;
        p += 1 + uint32_t(len);
    }
    for (int i = 0; i < guardCount && i < MAX_GUARDED_FIELDS; i++)
        g_x64.guarded[g_x64.guardedCount++] = {guards[i].object, 0, guards[i].slot};
    // The entry checks the kinds of the fields the body reads, once.  A body
    // that can run other code (a call, or a store whose release may run a
    // destructor) can see a script change such a field's kind after that
    // check, and would read a float or a string where none is.
    const bool runsOtherCode = MayRunOtherCode(guards, guardCount);
    if (runsOtherCode && ReadsFields()) {
        Bail(fn, "field-kinds-may-change", 0);
        Decline();
        return;
    }
    // A body that runs nothing else promises its callers what its entry
    // checks of this's fields, when they fit the record's word.
    g_x64.kindSummary = 0;
    if (!runsOtherCode && guardCount <= SUMMARY_FIELDS) {
        uint64_t summary = SUMMARY_VALID | uint64_t(guardCount) << 60;
        bool fits = true;
        for (int i = 0; i < guardCount; i++) {
            fits = fits && guards[i].object == 0xFF && guards[i].slot < 256 &&
                   GuardKind(guards[i]) != 0;
            summary |= (uint64_t(guards[i].slot) << 4 | GuardKind(guards[i])) << (12 * i);
        }
        if (fits) g_x64.kindSummary = summary;
    }
    for (int i = 0; receiverClasses && i < r->arity; i++) {
        if (receiverClasses[i] != VALUE_NONE && !SetParamClass(i, receiverClasses[i])) {
            Decline();
            return;
        }
    }
    uint32_t callField = 0;
    EmitBoxedEntry(place, slots, &callField, guards, guardCount);

    // The internal entry.
    g_x64.internalEntryOffset = buffer.length;
    PatchRel32(&buffer, callField, buffer.length);
    g_x64.inBody = 1;
    EmitByte(&buffer, 0x55);
    EmitAluRR(&buffer, ALU_MOV, RBP, RSP);
    if (g_x64.frameSize > 0) EmitSubImm(&buffer, RSP, g_x64.frameSize);
    for (int i = 0; i < E; i++) EmitStore(&buffer, g_x64.calleeSaved[i], RBP, -8 * (i + 1));
    if (g_x64.counterReg) EmitLoadCounter();
    g_x64.bodyStartOffset = buffer.length;
    if (g_x64.receiverSlot) {
        EmitAluRR(&buffer, ALU_MOV, R11, RCX);
        EmitStore(&buffer, R11, RBP, g_x64.receiverSlot);
        EmitLoad(&buffer, R11, R11, PAYLOAD_B);
        EmitStore(&buffer, R11, RBP, g_x64.fieldSlotSlot);
    }
    MoveParameters(place);
    JitPatchList guardFails = {};
    EmitFieldGuards(guards, guardCount, &guardFails, false);
    if (!EmitBody()) {
        FreeList(&guardFails);
        Decline();
        return;
    }
    EmitReturnNil();
    if (guardFails.count) EmitInterpretedCall(guardFails);
    FreeList(&guardFails);

    // Back-edges whose quantum ran out: the safe point, then on round the loop.
    for (uint32_t i = 0; i < g_x64.safePoints.count; i++) {
        PatchRel32(&buffer, g_x64.safePoints.items[i].field, buffer.length);
        EmitCallKeepingRegisters(reinterpret_cast<const void*>(&JitSafePoint), false);
        if (g_x64.counterReg) EmitLoadCounter();
        EmitPendingTest();
        const uint32_t target = g_x64.safePoints.items[i].target;
        EmitJmp(&buffer, int32_t(int64_t(target) - (int64_t(buffer.length) + 5)));
    }
    // Element and float field stores off the fast path: the interpreter's
    // or the runtime's store, then on after the store instruction.
    for (uint32_t i = 0, stub = 0; i < g_x64.slowStores.count; i++) {
        const uint32_t at = g_x64.slowStores.items[i].target;
        if (i > 0 && at == g_x64.slowStores.items[i - 1].target) {
            PatchRel32(&buffer, g_x64.slowStores.items[i].field, stub);
            continue;
        }
        stub = buffer.length;
        PatchRel32(&buffer, g_x64.slowStores.items[i].field, stub);
        const uint8_t op = ir[at];
        const uint8_t* o = ir + at + 1;
        const int32_t len = JitIrInstructionLength(op, ir, at + 1, length);
        const uint32_t after = g_x64.positionMap[at + 1 + uint32_t(len)];
        if (op == JIT_STORE_THIS_F || op == JIT_STORE_OBJ_F) {
            // Saves what is live at the store, as a call in line would.
            g_x64.currentOp = at;
            EmitFloatFieldStoreCall(at);
            g_x64.currentOp = UINT32_MAX;
            EmitJmp(&buffer, int32_t(int64_t(after) - (int64_t(buffer.length) + 5)));
            continue;
        }
        const bool constant = op == JIT_STORE_FARRC || op == JIT_STORE_ARRC ||
                              op == JIT_STORE_CARRC || op == JIT_STORE_BARRC;
        const bool isFloat = op == JIT_STORE_FARR || op == JIT_STORE_FARRC;
        const bool isChar = op == JIT_STORE_CARR || op == JIT_STORE_CARRC;
        const bool isBool = op == JIT_STORE_BARR || op == JIT_STORE_BARRC;
        LoadIntInto(RAX, o[0]);
        if (constant)
            EmitLoadImm(&buffer, RCX, o[1]);
        else
            LoadIntInto(RCX, o[1]);
        if (isFloat)
            LoadFloatInto(0, o[2]);
        else
            LoadIntInto(RDX, o[2]);
        EmitStagedCall(isFloat  ? reinterpret_cast<const void*>(&JitStoreFloatElement)
                       : isChar ? reinterpret_cast<const void*>(&JitStoreCharElement)
                       : isBool ? reinterpret_cast<const void*>(&JitStoreBoolElement)
                                : reinterpret_cast<const void*>(&JitStoreIntElement));
        EmitPendingTest();
        EmitJmp(&buffer, int32_t(int64_t(after) - (int64_t(buffer.length) + 5)));
    }
    // The exits, each releasing the owned locals.
    if (g_x64.nestingExits.count) {
        PatchList(g_x64.nestingExits, buffer.length);
        EmitExit(reinterpret_cast<const void*>(&RaiseJitCallLimit));
    }
    uint32_t modExit = 0, divExit = 0;
    bool anyMod = false, anyDiv = false;
    for (uint32_t i = 0; i < g_x64.divExits.count; i++)
        (g_x64.divExits.items[i].target ? anyMod : anyDiv) = true;
    if (anyMod) {
        modExit = buffer.length;
        EmitExit(reinterpret_cast<const void*>(&RaiseJitModByZero));
    }
    if (anyDiv) {
        divExit = buffer.length;
        EmitExit(reinterpret_cast<const void*>(&RaiseJitDivByZero));
    }
    for (uint32_t i = 0; i < g_x64.divExits.count; i++)
        PatchRel32(&buffer, g_x64.divExits.items[i].field,
                   g_x64.divExits.items[i].target ? modExit : divExit);
    if (g_x64.boundsExits.count) {
        // One stub per check raises with its index and length, then all leave
        // by one exit.
        JitPatchList toExit = {};
        for (uint32_t i = 0; i < g_x64.boundsExits.count; i++) {
            const JitPatch& site = g_x64.boundsExits.items[i];
            PatchRel32(&buffer, site.field, buffer.length);
            const uint8_t* o = ir + site.target;
            if (ir[site.target - 1] == JIT_BOUNDS_CHECKC)
                EmitLoadImm(&buffer, RAX, o[1]);
            else
                LoadIntInto(RAX, o[1]);
            LoadIntInto(RCX, o[0]);
            MovRR(RDI, RAX);
            MovRR(RSI, RCX);
            EmitCallAddressNoTest(reinterpret_cast<const void*>(&RaiseJitIndexError));
            AddPatch(&toExit, EmitJmpPlaceholder(&buffer), 0);
        }
        PatchList(toExit, buffer.length);
        FreeList(&toExit);
        EmitExit(nullptr);
    }
    if (g_x64.pendingExits.count) {
        PatchList(g_x64.pendingExits, buffer.length);
        EmitExit(nullptr);
    }
    for (uint32_t i = 0; i < g_x64.jumps.count; i++) {
        const uint32_t target = g_x64.jumps.items[i].target;
        // Beyond the stream, or inside an instruction (whose map entry stays 0).
        if (target > length || g_x64.positionMap[target] == 0) {
            Decline();
            return;
        }
        PatchRel32(&buffer, g_x64.jumps.items[i].field, g_x64.positionMap[target]);
    }
    PlaceConstants();
    if (!Commit()) {
        Decline();
        return;
    }
    FreeCodeBuffer(&buffer);
    g_x64.code = nullptr;
    ResetWork();
}

// The stream with the float fields of its loops carried in registers, when
// some loop qualifies.
void CompileCarryingFields(Value fn, FunctionRecord* r, const uint8_t* ir, uint32_t length,
                           const Value* receiverClasses) {
    uint32_t carriedLength = 0;
    auto* fields = static_cast<CarriedFields*>(std::malloc(sizeof(CarriedFields)));
    if (!fields) return;
    uint8_t* carried = CarryLoopFields(ir, length, r->arity, &carriedLength, fields);
    if (carried) CompileStream(fn, r, carried, carriedLength, receiverClasses, fields);
    std::free(carried);
    std::free(fields);
}

}  // namespace

void CompileFunctionX64(Value fn) {
    FunctionRecord* r = GetFunctionRecord(fn);
    if (!r || !r->chunk || !r->chunk->jitIr || r->nativeEntry || (r->flags & FN_CLOSURE_COPY))
        return;
    const bool outerQuiet = g_quietBails;
    // With small leaf callees inlined first; where that stream is refused
    // (its callees' field reads may make the caller's checks impossible),
    // the function's own.
    uint32_t inlinedLength = 0;
    Value receiverClasses[MAX_JIT_ARITY];
    for (Value& v : receiverClasses) v = VALUE_NONE;
    uint8_t* inlined = r->arity <= MAX_JIT_ARITY
                           ? InlineLeafCalls(fn, r->chunk->jitIr, r->chunk->irLength,
                                             &inlinedLength, receiverClasses)
                           : nullptr;
    if (inlined) {
        g_quietBails = true;
        CompileCarryingFields(fn, r, inlined, inlinedLength, receiverClasses);
        if (!r->nativeEntry) CompileStream(fn, r, inlined, inlinedLength, receiverClasses);
        std::free(inlined);
    }
    if (!r->nativeEntry) {
        g_quietBails = true;
        CompileCarryingFields(fn, r, r->chunk->jitIr, r->chunk->irLength, nullptr);
    }
    g_quietBails = false;
    if (!r->nativeEntry) CompileStream(fn, r, r->chunk->jitIr, r->chunk->irLength, nullptr);
    g_quietBails = outerQuiet;
}

}  // namespace pelkor
