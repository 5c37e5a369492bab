// Lowering of the ops that touch memory or call out: bounds checks, array and
// string elements, lengths, runtime helpers, raw float memory, instance fields
// of the receiver and of typed objects, object creation, blocks, and calls of
// builtin and host functions.
#include <cstdint>

#include "core/class.h"
#include "core/modules.h"
#include "core/scope.h"
#include "jit/codegen.h"
#include "jit/ir.h"
#include "jit/jit_driver.h"
#include "jit/runtime_helpers.h"

namespace pelkor {

namespace {

constexpr int32_t AUX = 12, PAYLOAD_A = 16, PAYLOAD_B = 24;

JitCodeBuffer* B() { return Code(); }

const void* Addr(auto* fn) { return reinterpret_cast<const void*>(fn); }

// The exit of a failed check at IR operand position pos, which names the
// array and the index the error message reports.
void BoundsExit(uint8_t cc, uint32_t pos) {
    AddPatch(&g_x64.boundsExits, EmitJccPlaceholder(B(), cc), pos);
}

// A bounds check directly followed by a raw element store of the same array
// and index: the store the interpreter makes when the check fails (it counts
// a negative index from the end and grows the array past its end) or when
// the array is read-only or not of raw items.  The raw flag the fast path
// needs, 0 when the next instruction is no such store.
// An array of tagged values (chars, bools): neither raw flag.
constexpr uint32_t VALUE_ITEMS = 0x80000000u;

uint32_t StoreAfterCheck(uint8_t checkOp, const uint8_t* check, uint32_t next) {
    if (next + 4 > g_x64.irLength) return 0;
    const uint8_t* st = g_x64.ir + next + 1;
    if (st[0] != check[0] || st[1] != check[1]) return 0;
    const uint8_t op = g_x64.ir[next];
    if (checkOp == JIT_BOUNDS_CHECK) {
        if (op == JIT_STORE_FARR) return CELL_FLOAT_ARRAY;
        if (op == JIT_STORE_ARR) return CELL_INT_ARRAY;
        if (op == JIT_STORE_CARR || op == JIT_STORE_BARR) return VALUE_ITEMS;
    } else {
        if (op == JIT_STORE_FARRC) return CELL_FLOAT_ARRAY;
        if (op == JIT_STORE_ARRC) return CELL_INT_ARRAY;
        if (op == JIT_STORE_CARRC || op == JIT_STORE_BARRC) return VALUE_ITEMS;
    }
    return 0;
}

void SlowStoreExit(uint8_t cc, uint32_t storePos) {
    AddPatch(&g_x64.slowStores, EmitJccPlaceholder(B(), cc), storePos);
}

// Whether the store whose operands start at pos follows the bounds check
// that sends it to the interpreter's store (which it then may use too).
bool AfterWritableCheck(uint32_t pos) {
    const uint32_t at = pos - 1;
    for (uint32_t p = 0; p < at;) {
        const int32_t len = JitIrInstructionLength(g_x64.ir[p], g_x64.ir, p + 1, g_x64.irLength);
        if (len < 0) return false;
        const uint32_t next = p + 1 + uint32_t(len);
        if (next == at)
            return (g_x64.ir[p] == JIT_BOUNDS_CHECK || g_x64.ir[p] == JIT_BOUNDS_CHECKC) &&
                   StoreAfterCheck(g_x64.ir[p], g_x64.ir + p + 1, at) == VALUE_ITEMS;
        p = next;
    }
    return false;
}

// r11 holds the old element: a cell (tag 0) takes the interpreter's store.
void OldElementIsCellExit(uint32_t storePos) {
    JitCodeBuffer* b = B();
    EmitByte(b, 0x41);  // test r11b, 3
    EmitByte(b, 0xF6);
    EmitByte(b, 0xC3);
    EmitByte(b, 0x03);
    SlowStoreExit(CC_E, storePos);
}

// flags of the array without its other bits must be exactly the raw flag.
void RawWritableTest(uint8_t array, uint32_t rawFlag, uint32_t storePos) {
    JitCodeBuffer* b = B();
    if (rawFlag == VALUE_ITEMS) {
        // An array cell, writable, of tagged values.
        if (array >= 8) EmitByte(b, 0x41);
        EmitByte(b, 0x81);  // cmp dword [array + 8], TYPE_ARRAY
        EmitModRm(b, 7, array, 8);
        EmitU32(b, TYPE_ARRAY);
        SlowStoreExit(CC_NE, storePos);
        EmitLoad32(b, RAX, array, 0);
        EmitByte(b, 0x25);  // and eax, imm32
        EmitU32(b, uint32_t(CELL_CONST | CELL_STATIC | CELL_INT_ARRAY | CELL_FLOAT_ARRAY));
        SlowStoreExit(CC_NE, storePos);
        return;
    }
    EmitLoad32(b, RAX, array, 0);
    // and eax, imm32; cmp eax, imm32
    EmitByte(b, 0x25);
    EmitU32(b, uint32_t(CELL_CONST) | rawFlag);
    EmitByte(b, 0x3D);
    EmitU32(b, rawFlag);
    SlowStoreExit(CC_NE, storePos);
}

// The string's bytes into r11: inside the cell when inline, else at payload B.
void StringBytesR11(uint8_t s) {
    JitCodeBuffer* b = B();
    EmitLoad32(b, RAX, s, 0);
    // test eax, CELL_INLINE
    EmitByte(b, 0xA9);
    EmitU32(b, CELL_INLINE);
    const uint32_t heap = EmitJccPlaceholder(b, CC_E);
    EmitLeaR11(b, s);
    const uint32_t go = EmitJmpPlaceholder(b);
    PatchRel32(b, heap, b->length);
    EmitLoad(b, R11, s, PAYLOAD_B);
    PatchRel32(b, go, b->length);
}

// mov byte [r11 + disp], r
void ByteStoreR11(uint8_t r, int32_t disp) { EmitByteStoreR11(B(), r, disp); }

// [base + index * 8] with r in the reg field of opcode op (0x8B mov, or
// 0x10 after F2 0F for movsd); rex carries W for the integer load.
void EmitIndexed8(uint8_t prefix, uint8_t w, uint8_t op, uint8_t r, uint8_t base, uint8_t index) {
    JitCodeBuffer* b = B();
    if (prefix) EmitByte(b, prefix);
    const uint8_t rex = uint8_t(w | (r >= 8 ? 4 : 0) | (index >= 8 ? 2 : 0) | (base >= 8 ? 1 : 0));
    if (rex) EmitByte(b, uint8_t(0x40 | rex));
    if (prefix) EmitByte(b, 0x0F);
    EmitByte(b, op);
    // rbp and r13 as base need a displacement: disp8 0.
    const bool disp = (base & 7) == 5;
    EmitByte(b, uint8_t((disp ? 0x40 : 0x00) | (r & 7) << 3 | 4));
    EmitByte(b, uint8_t(0xC0 | (index & 7) << 3 | (base & 7)));
    if (disp) EmitByte(b, 0);
}

// mov r, [base + index * 8]
void EmitLoadIndexedFrom(uint8_t r, uint8_t base, uint8_t index) {
    EmitIndexed8(0, 8, 0x8B, r, base, index);
}

// movsd x, [base + index * 8]
void EmitMovsdLoadIndexedFrom(uint8_t x, uint8_t base, uint8_t index) {
    EmitIndexed8(0xF2, 0, 0x10, x, base, index);
}

}  // namespace

int32_t FieldDisp(int k) { return 32 * k + 16; }

namespace {

// The field slot of the float store at IR position at, resolved as the
// store's lowering did (which retained what it needs).
int FloatStoreSlot(uint32_t at) {
    const uint8_t* o = g_x64.ir + at + 1;
    if (g_x64.ir[at] == JIT_STORE_THIS_F) return ThisField(ReadJitU64(o + 1))->slot;
    ClassMember* m = nullptr;
    ResolveObjectFieldTarget(g_x64.record, ReadJitU64(o + 2), ReadJitU64(o + 10), o[0],
                             &g_x64.paramClasses, &m);
    return m->slot;
}

}  // namespace

void EmitFloatFieldStoreCall(uint32_t at) {
    JitCodeBuffer* b = B();
    const uint8_t* o = g_x64.ir + at + 1;
    if (!g_x64.hasCalls) {
        // The call-free set allocates the argument registers: the staged
        // call saves them first.
        const bool isThis = g_x64.ir[at] == JIT_STORE_THIS_F;
        LoadFloatInto(0, isThis ? o[0] : o[1]);
        if (isThis)
            EmitLoad(b, RAX, RBP, g_x64.receiverSlot);
        else
            LoadIntInto(RAX, o[0]);
        EmitLoadImm(b, RCX, FloatStoreSlot(at));
        EmitStagedCall(Addr(&JitStoreFieldFloat));
        EmitPendingTest();
    } else if (g_x64.ir[at] == JIT_STORE_THIS_F) {
        LoadFloatInto(0, o[0]);
        EmitLoad(b, RDI, RBP, g_x64.receiverSlot);
        EmitLoadImm(b, RSI, FloatStoreSlot(at));
        EmitCallAddress(Addr(&JitStoreFieldFloat));
    } else {
        LoadFloatInto(0, o[1]);
        LoadIntInto(RDI, o[0]);
        EmitLoadImm(b, RSI, FloatStoreSlot(at));
        EmitCallAddress(Addr(&JitStoreFieldFloat));
    }
    // The fast path leaves the slot run in r11 for the accesses after the
    // store: load it again after the call.
    if (g_x64.ir[at] == JIT_STORE_THIS_F) {
        EmitLoad(b, R11, RBP, g_x64.fieldSlotSlot);
    } else {
        LoadIntInto(R11, o[0]);
        EmitLoad(b, R11, R11, PAYLOAD_B);
    }
}

ClassMember* ThisField(uint64_t hash) {
    const Value owner = g_x64.record->ownerClass;
    if (!GetClassRecord(owner)) return nullptr;
    ResolveClassLayout(owner);
    ClassMember* m = FindClassMember(owner, hash);
    return m && m->kind == MEMBER_FIELD ? m : nullptr;
}

ClassMember* ObjField(uint8_t object, uint64_t classHash, uint64_t fieldHash) {
    ClassMember* m = nullptr;
    if (!ResolveObjectFieldTarget(g_x64.record, classHash, fieldHash, object, &g_x64.paramClasses,
                                  &m))
        return nullptr;
    // The required class recorded for a parameter outlives nothing: keep it.
    if (object < g_x64.record->arity && g_x64.paramClasses &&
        !RetainForCode(g_x64.paramClasses[object]))
        return nullptr;
    return m;
}

namespace {

// A float field store in place, as the runtime's store makes it when the
// slot has a float cell nobody else holds; any other case jumps to the
// runtime's store, placed after the body.  The slot's value is in rax when
// cellInRax, else r11 holds the run of slots.
void StoreFloatInPlace(uint8_t value, int k, bool holdsFloat, bool cellInRax, uint32_t storePos) {
    JitCodeBuffer* b = B();
    if (!cellInRax) EmitLoad(b, RAX, R11, FieldDisp(k));
    // A field the entry checked still holds a float cell: every store
    // the body makes to it puts one there.
    if (!holdsFloat) {
        EmitByte(b, 0xA8);  // test al, 3
        EmitByte(b, 0x03);
        SlowStoreExit(CC_NE, storePos);
        EmitByte(b, 0x81);  // cmp dword [rax + 8], TYPE_FLOAT
        EmitByte(b, 0x78);
        EmitByte(b, 0x08);
        EmitU32(b, TYPE_FLOAT);
        SlowStoreExit(CC_NE, storePos);
    }
    EmitByte(b, 0x83);  // cmp dword [rax + 4], 1: one reference
    EmitByte(b, 0x78);
    EmitByte(b, 0x04);
    EmitByte(b, 0x01);
    SlowStoreExit(CC_NE, storePos);
    EmitByte(b, 0xF7);  // test dword [rax], CELL_STATIC | CELL_CONST
    EmitByte(b, 0x00);
    EmitU32(b, CELL_STATIC | CELL_CONST);
    SlowStoreExit(CC_NE, storePos);
    EmitMovsdStore(b, ReadFloat(value, 0), RAX, PAYLOAD_A);
}

// The float field load that left the field's value in rax: the IR position
// of its op, its object (0xFF for this) and slot.  Set or cleared by every
// such load, so a store that finds the load in front of it finds its own.
struct CellInRax {
    const uint8_t* ir;
    uint32_t at;
    uint8_t object;
    int slot;
};
CellInRax g_cellInRax = {nullptr, 0, 0, -1};

// The IR position of the instruction in front of the one at `at`, or
// UINT32_MAX.
uint32_t PreviousOp(uint32_t at) {
    for (uint32_t p = 0; p < at;) {
        const int32_t len = JitIrInstructionLength(g_x64.ir[p], g_x64.ir, p + 1, g_x64.irLength);
        if (len < 0) return UINT32_MAX;
        const uint32_t next = p + 1 + uint32_t(len);
        if (next == at) return p;
        p = next;
    }
    return UINT32_MAX;
}

// Whether rax still holds the value of the field the float store at `at`
// writes: the store follows float arithmetic alone (which uses no general
// register), reached by no jump, that follows the load of the same field.
bool FieldCellInRax(uint32_t at, uint8_t object, int slot) {
    if (!g_x64.jumpTargets || g_x64.jumpTargets[at]) return false;
    const uint32_t mid = PreviousOp(at);
    if (mid == UINT32_MAX || g_x64.jumpTargets[mid]) return false;
    if (g_x64.ir[mid] != JIT_ARITH_FF && g_x64.ir[mid] != JIT_FFMA) return false;
    const uint32_t load = PreviousOp(mid);
    // A stream freed since may have had the address of this one: only a load
    // lowered in this compilation, the op right there, counts.
    return load != UINT32_MAX &&
           (g_x64.ir[load] == JIT_LOAD_THIS_F || g_x64.ir[load] == JIT_LOAD_OBJ_F) &&
           g_cellInRax.ir == g_x64.ir && g_cellInRax.at == load && g_cellInRax.object == object &&
           g_cellInRax.slot == slot;
}

// The slot run r11 holds after a float field access: the op that left it
// there (its IR position and the position after it) and its object (0xFF
// for this).  Every float field access sets or clears it.
struct SlotsInR11 {
    const uint8_t* ir;
    uint32_t at, next;
    uint8_t object;
};
SlotsInR11 g_slotsInR11 = {nullptr, 0, 0, 0};

bool IsFloatFieldOp(uint8_t op) {
    return op == JIT_LOAD_THIS_F || op == JIT_LOAD_OBJ_F || op == JIT_STORE_THIS_F ||
           op == JIT_STORE_OBJ_F;
}

// Whether r11 still holds the slot run of object at the op at `at`: a float
// field access of the same object, reached by no jump, is right in front of
// it or in front of one float addition, subtraction or multiplication (which
// use no general register; a division tests its divisor in r11).  The
// access in front ran in this compilation, so what it noted is its own.
bool SlotsInR11At(uint32_t at, uint8_t object) {
    if (!g_x64.jumpTargets || g_x64.jumpTargets[at]) return false;
    uint32_t prev = PreviousOp(at);
    if (prev == UINT32_MAX) return false;
    if (g_x64.ir[prev] == JIT_ARITH_FF) {
        const uint8_t sub = g_x64.ir[prev + 2];
        if (g_x64.jumpTargets[prev] || (sub != JIT_ADD && sub != JIT_SUB && sub != JIT_MUL))
            return false;
        prev = PreviousOp(prev);
        if (prev == UINT32_MAX) return false;
    }
    return IsFloatFieldOp(g_x64.ir[prev]) && g_slotsInR11.ir == g_x64.ir &&
           g_slotsInR11.at == prev && g_slotsInR11.object == object;
}

void NoteSlotsInR11(uint32_t at, uint32_t next, uint8_t object, bool held) {
    g_slotsInR11 = held ? SlotsInR11{g_x64.ir, at, next, object} : SlotsInR11{nullptr, 0, 0, 0};
}

// Integer field store (tag 1): inline only for a small int over an immediate.
void StoreFieldInt(uint8_t value, int k, bool isThis, uint8_t object) {
    JitCodeBuffer* b = B();
    LoadIntInto(RAX, value);
    const uint32_t big1 = EmitSmallIntTestRax(b);
    if (isThis) {
        EmitLoad(b, R11, RBP, g_x64.fieldSlotSlot);
    } else {
        LoadIntInto(R11, object);
        EmitLoad(b, R11, R11, PAYLOAD_B);
    }
    EmitTestByteR11(b, FieldDisp(k));
    const uint32_t big2 = EmitJccPlaceholder(b, CC_E);
    MovRR(RDX, RAX);
    EmitShlImm(b, RDX, 2);
    EmitOrImm8(b, RDX, 1);
    EmitStore(b, RDX, R11, FieldDisp(k));
    const uint32_t done = EmitJmpPlaceholder(b);
    PatchRel32(b, big1, b->length);
    PatchRel32(b, big2, b->length);
    MovRR(RDX, RAX);
    if (isThis)
        EmitLoad(b, RDI, RBP, g_x64.receiverSlot);
    else
        LoadIntInto(RDI, object);
    EmitLoadImm(b, RSI, k);
    EmitCallAddress(Addr(&JitStoreFieldInt));
    PatchRel32(b, done, b->length);
}

void StoreFieldTagged(uint8_t value, uint8_t tag, int k, bool isThis, uint8_t object) {
    JitCodeBuffer* b = B();
    LoadIntInto(RAX, value);
    if (isThis) {
        EmitShlImm(b, RAX, 2);
        EmitOrImm8(b, RAX, int8_t(tag));
        EmitLoad(b, R11, RBP, g_x64.fieldSlotSlot);
        EmitStore(b, RAX, R11, FieldDisp(k));
        return;
    }
    LoadIntInto(R11, object);
    EmitLoad(b, R11, R11, PAYLOAD_B);
    MovRR(RDX, RAX);
    EmitShlImm(b, RDX, 2);
    EmitOrImm8(b, RDX, int8_t(tag));
    EmitStore(b, RDX, R11, FieldDisp(k));
}

// The slow path of byte-block loads: one byte through the helpers.
void BlockLoadSlow(bool isUnsigned) {
    JitCodeBuffer* b = B();
    if (isUnsigned) {
        EmitLoadImm(b, RDX, 1);
        EmitLoadImm(b, RCX, 0);
        EmitCallAddressNoTest(Addr(&JitBlockReadBytes));
    } else {
        EmitCallAddressNoTest(Addr(&JitBlockLoadElement));
    }
}
void BlockStoreSlow(bool isUnsigned) {
    if (isUnsigned) {
        EmitLoadImm(B(), RCX, 1);
        EmitCallAddressNoTest(Addr(&JitBlockWriteBytes));
    } else {
        EmitCallAddressNoTest(Addr(&JitBlockStoreElement));
    }
}

const BuiltinMember* FindCallMember(uint8_t op, const uint8_t* ids) {
    if (op == JIT_CALL_GENERIC) {
        const uint8_t module = ids[0], member = ids[1];
        if (!g_builtinModules || module >= g_builtinModuleCount) return nullptr;
        const BuiltinModule* m = g_builtinModules[module];
        if (!m || member >= m->memberCount) return nullptr;
        return &m->members[member];
    }
    HostModule* hm = FindHostModuleByHash(ReadJitU32(ids));
    if (!hm) return nullptr;
    const Value fn = FindHostFunctionByHash(hm, ReadJitU32(ids + 4));
    if (!IsCellValue(fn)) return nullptr;
    return reinterpret_cast<const BuiltinMember*>(AsCell(fn));
}

int LowerGenericCall(uint8_t op, const uint8_t* ir, uint32_t end, uint32_t pos) {
    JitCodeBuffer* b = B();
    const uint8_t d = ir[0], n = ir[1], resultKind = ir[2];
    if (n >= 7 || resultKind > JIT_RESULT_KIND_MAX) return 0;
    const uint8_t* kinds = ir + 3;
    const uint8_t* args = kinds + n;
    const uint8_t* ids = args + n;
    if (pos + 3 + 2u * n + (op == JIT_CALL_GENERIC ? 2u : 8u) > end) return 0;
    for (int i = 0; i < n; i++)
        if (kinds[i] > JIT_ARG_KIND_MAX) return 0;
    const BuiltinMember* m = FindCallMember(op, ids);
    if (!m || m->type != TYPE_BUILTIN || !(m->flags & (MEMBER_PURE | MEMBER_JIT_CALLABLE)) ||
        !m->handler.fn)
        return 0;
    const bool variadic = m->optional == ARGS_VARIADIC;
    if (n < m->required || (!variadic && n > m->required + m->optional)) return 0;
    const int32_t frame = (n * 8 + 15) & ~15;
    if (frame > 0) EmitSubImm(b, RSP, frame);
    uint64_t releaseMask = 0;
    for (int i = 0; i < n; i++) {
        switch (kinds[i]) {
            case JIT_ARG_VALUE:
                EmitStore(b, ReadInt(args[i], R11), RSP, 8 * i);
                break;
            case JIT_ARG_FLOAT:
                LoadFloatInto(0, args[i]);
                EmitCallAddressNoTest(Addr(&MakeFloat));
                EmitStore(b, RAX, RSP, 8 * i);
                releaseMask |= uint64_t(1) << i;
                break;
            default:
                LoadIntInto(R11, args[i]);
                EmitShlImm(b, R11, 2);
                EmitOrImm8(b, R11, int8_t(kinds[i]));
                EmitStore(b, R11, RSP, 8 * i);
                break;
        }
    }
    EmitLoadImm(b, RDI, int64_t(reinterpret_cast<uintptr_t>(m->handler.fn)));
    if (n == 0) {
        EmitLoadImm(b, RSI, 0);
        EmitLoadImm(b, RDX, 0);
    } else {
        MovRR(RSI, RSP);
        EmitLoadImm(b, RDX, n);
    }
    EmitLoadImm(b, RCX, int64_t(releaseMask));
    const void* trampoline = resultKind == JIT_RESULT_INT     ? Addr(&JitCallBuiltinInt)
                             : resultKind == JIT_RESULT_FLOAT ? Addr(&JitCallBuiltinFloat)
                                                              : Addr(&JitCallBuiltinValue);
    EmitCallAddressNoTest(trampoline);
    if (frame > 0) EmitAddImm32(b, RSP, frame);
    if (resultKind == JIT_RESULT_FLOAT)
        WriteFloat(d, 0);
    else
        WriteInt(d, RAX);
    EmitPendingTest();
    return 1;
}

// Bounds checks, which also pick the raw store a check guards.
int LowerBoundsCheck(uint8_t op, const uint8_t* ir, uint32_t pos, uint32_t end) {
    JitCodeBuffer* b = B();
    switch (op) {
        case JIT_BOUNDS_CHECK: {
            const uint32_t raw = StoreAfterCheck(op, ir, end);
            uint8_t length = 0, items = 0;
            if (!raw && HoistedArrayAt(ir[0], pos, &length, &items)) {
                EmitAluRR(b, ALU_CMP, ReadInt(ir[1], RDX), length);
                BoundsExit(CC_AE, pos);
                return 1;
            }
            const uint8_t A = ReadInt(ir[0], R11);
            if (raw) RawWritableTest(A, raw, end);
            EmitLoad32(b, RAX, A, AUX);
            EmitAluRR(b, ALU_CMP, ReadInt(ir[1], RDX), RAX);
            if (raw)
                SlowStoreExit(CC_AE, end);
            else
                BoundsExit(CC_AE, pos);
            return 1;
        }
        case JIT_BOUNDS_CHECKC: {
            const uint32_t raw = StoreAfterCheck(op, ir, end);
            const uint8_t A = ReadInt(ir[0], R11);
            if (raw) RawWritableTest(A, raw, end);
            EmitLoad32(b, RAX, A, AUX);
            EmitLoadImm(b, RDX, ir[1]);
            EmitAluRR(b, ALU_CMP, RAX, RDX);
            if (raw)
                SlowStoreExit(CC_BE, end);
            else
                BoundsExit(CC_BE, pos);
            return 1;
        }
        default:
            return -1;
    }
}

// Loads of array and string elements, and lengths.
int LowerElementLoad(uint8_t op, const uint8_t* ir, uint32_t pos, uint32_t end) {
    JitCodeBuffer* b = B();
    switch (op) {
        case JIT_LOAD_ARR:
        case JIT_LOAD_IARR: {
            uint8_t length = 0, items = 0;
            if (HoistedArrayAt(ir[1], pos, &length, &items)) {
                const uint8_t I = ReadInt(ir[2], RDX);
                const uint8_t D = IntDest(ir[0]);
                EmitLoadIndexedFrom(D, items, I);
                if (op == JIT_LOAD_ARR) EmitSarImm(b, D, 2);
                WriteInt(ir[0], D);
                return 1;
            }
            EmitLoad(b, RAX, ReadInt(ir[1], R11), PAYLOAD_B);
            const uint8_t D = IntDest(ir[0]);
            EmitLoadIndexed(b, D, ReadInt(ir[2], RDX));
            if (op == JIT_LOAD_ARR) EmitSarImm(b, D, 2);
            WriteInt(ir[0], D);
            return 1;
        }
        case JIT_LOAD_ARRC:
        case JIT_LOAD_IARRC: {
            EmitLoad(b, RAX, ReadInt(ir[1], R11), PAYLOAD_B);
            const uint8_t D = IntDest(ir[0]);
            EmitLoad(b, D, RAX, 8 * ir[2]);
            if (op == JIT_LOAD_ARRC) EmitSarImm(b, D, 2);
            WriteInt(ir[0], D);
            return 1;
        }
        case JIT_LOAD_FARR: {
            uint8_t length = 0, items = 0;
            if (HoistedArrayAt(ir[1], pos, &length, &items)) {
                const uint8_t I = ReadInt(ir[2], RDX);
                const uint8_t XD = FloatDest(ir[0]);
                EmitMovsdLoadIndexedFrom(XD, items, I);
                WriteFloat(ir[0], XD);
                return 1;
            }
            EmitLoad(b, RAX, ReadInt(ir[1], R11), PAYLOAD_B);
            const uint8_t XD = FloatDest(ir[0]);
            EmitMovsdLoadIndexed(b, XD, ReadInt(ir[2], RDX));
            WriteFloat(ir[0], XD);
            return 1;
        }
        case JIT_LOAD_FARRC: {
            EmitLoad(b, RAX, ReadInt(ir[1], R11), PAYLOAD_B);
            const uint8_t XD = FloatDest(ir[0]);
            EmitMovsdLoad(b, XD, RAX, 8 * ir[2]);
            WriteFloat(ir[0], XD);
            return 1;
        }
        case JIT_LOAD_STR:
        case JIT_LOAD_STRC: {
            const uint8_t S = ReadInt(ir[1], R11);
            uint8_t I = 0;
            if (op == JIT_LOAD_STR) I = ReadInt(ir[2], RDX);
            StringBytesR11(S);
            const uint8_t D = IntDest(ir[0]);
            if (op == JIT_LOAD_STR)
                EmitByteOpIndexed(b, BYTE_MOVZX, D, R11, I);
            else
                EmitMovzxByte(b, D, R11, ir[2]);
            WriteInt(ir[0], D);
            return 1;
        }
        case JIT_LEN: {
            const uint8_t D = IntDest(ir[0]);
            EmitLoad32(b, D, ReadInt(ir[1], R11), AUX);
            WriteInt(ir[0], D);
            return 1;
        }
        default:
            return -1;
    }
}

// Stores of array and string elements.
int LowerElementStore(uint8_t op, const uint8_t* ir, uint32_t pos, uint32_t end) {
    JitCodeBuffer* b = B();
    switch (op) {
        case JIT_STORE_ARR: {
            const uint8_t V = ReadInt(ir[2], RAX);
            EmitLoad(b, R11, ReadInt(ir[0], RDX), PAYLOAD_B);
            EmitStoreIndexed(b, V, ReadInt(ir[1], RCX));
            return 1;
        }
        case JIT_STORE_ARRC: {
            EmitLoad(b, R11, ReadInt(ir[0], RDX), PAYLOAD_B);
            EmitStore(b, ReadInt(ir[2], RAX), R11, 8 * ir[1]);
            return 1;
        }
        case JIT_STORE_CARR:
        case JIT_STORE_BARR: {
            const uint8_t I = ReadInt(ir[1], RCX);
            EmitLoad(b, RAX, ReadInt(ir[0], RDX), PAYLOAD_B);
            if (AfterWritableCheck(pos)) {
                // The old element is a cell: the interpreter's store releases it.
                EmitLoadIndexed(b, R11, I);
                OldElementIsCellExit(pos - 1);
            }
            MovRR(R11, RAX);
            LoadIntInto(RAX, ir[2]);
            EmitShlImm(b, RAX, 2);
            EmitOrImm8(b, RAX, op == JIT_STORE_CARR ? 3 : 2);
            EmitStoreIndexed(b, RAX, I);
            return 1;
        }
        case JIT_STORE_CARRC:
        case JIT_STORE_BARRC: {
            EmitLoad(b, RAX, ReadInt(ir[0], RDX), PAYLOAD_B);
            if (AfterWritableCheck(pos)) {
                EmitLoad(b, R11, RAX, 8 * ir[1]);
                OldElementIsCellExit(pos - 1);
            }
            MovRR(R11, RAX);
            LoadIntInto(RAX, ir[2]);
            EmitShlImm(b, RAX, 2);
            EmitOrImm8(b, RAX, op == JIT_STORE_CARRC ? 3 : 2);
            EmitStore(b, RAX, R11, 8 * ir[1]);
            return 1;
        }
        case JIT_STORE_FARR: {
            EmitLoad(b, RDX, ReadInt(ir[0], R11), PAYLOAD_B);
            const uint8_t X = ReadFloat(ir[2], 0);
            EmitMovsdStoreIndexed(b, X, ReadInt(ir[1], RCX));
            return 1;
        }
        case JIT_STORE_FARRC: {
            EmitLoad(b, RDX, ReadInt(ir[0], R11), PAYLOAD_B);
            EmitMovsdStore(b, ReadFloat(ir[2], 0), RDX, 8 * ir[1]);
            return 1;
        }
        case JIT_STORE_STR:
        case JIT_STORE_STRC: {
            const uint8_t S = ReadInt(ir[0], R11);
            uint8_t I = 0;
            if (op == JIT_STORE_STR) I = ReadInt(ir[1], RDX);
            const uint8_t V = ReadInt(ir[2], RCX);
            EmitLoad32(b, RAX, S, 0);
            EmitByte(b, 0x0D);  // or eax, CELL_HASH_STALE
            EmitU32(b, CELL_HASH_STALE);
            EmitStore32Eax(b, S);
            StringBytesR11(S);
            if (op == JIT_STORE_STR)
                EmitByteStoreIndexed(b, V, R11, I);
            else
                ByteStoreR11(V, ir[1]);
            return 1;
        }
        default:
            return -1;
    }
}

// The carried field the float field op at IR position at reads in front of
// its loop (prelude) or stores inside it, when its cell has a register; -1
// otherwise.
int CarriedIndex(uint32_t at, bool prelude) {
    const CarriedFields* c = g_x64.carried;
    if (!c) return -1;
    const uint8_t* o = g_x64.ir + at + 1;
    const uint8_t op = g_x64.ir[at];
    const bool isThis = op == JIT_LOAD_THIS_F || op == JIT_STORE_THIS_F;
    const uint8_t object = isThis ? CARRIED_THIS : op == JIT_LOAD_OBJ_F ? o[1] : o[0];
    const uint64_t cls = isThis ? 0 : ReadJitU64(o + 2);
    const uint64_t field = isThis ? ReadJitU64(o + 1) : ReadJitU64(o + 10);
    for (int i = 0; i < c->count; i++) {
        const CarriedField& f = c->items[i];
        if (!g_x64.carriedCell[i] || f.object != object || f.classHash != cls ||
            f.fieldHash != field)
            continue;
        if (prelude ? at == f.prelude && o[0] == f.vreg : at >= f.top && at < f.end) return i;
    }
    return -1;
}

// r11 = the run of field slots of object (0xFF: this).
void SlotsIntoR11(uint8_t object) {
    if (object == CARRIED_THIS)
        EmitLoad(B(), R11, RBP, g_x64.fieldSlotSlot);
    else
        EmitLoad(B(), R11, ReadInt(object, R11), PAYLOAD_B);
}

// The read in front of a loop of a field it carries: the field's cell goes
// into its register, made one the code may store into in place (a float
// cell nobody else holds, neither static nor constant) by the runtime's
// store of its own value when it is not.  Inside the loop only the loop's
// stores touch the cell, and they keep it so.
void EmitCarriedPrelude(int index, uint8_t dest, uint8_t object, int slot) {
    JitCodeBuffer* b = B();
    const uint8_t C = g_x64.carriedCell[index];
    const uint8_t rex = C >= 8 ? 0x41 : 0;
    SlotsIntoR11(object);
    EmitLoad(b, C, R11, FieldDisp(slot));
    if (rex) EmitByte(b, rex);
    EmitByte(b, 0x83);  // cmp dword [C + 4], 1: one reference
    EmitModRm(b, 7, C, 4);
    EmitByte(b, 0x01);
    const uint32_t shared = EmitJccPlaceholder(b, CC_NE);
    if (rex) EmitByte(b, rex);
    EmitByte(b, 0xF7);  // test dword [C], CELL_STATIC | CELL_CONST
    EmitModRm(b, 0, C, 0);
    EmitU32(b, CELL_STATIC | CELL_CONST);
    const uint32_t own = EmitJccPlaceholder(b, CC_E);
    PatchRel32(b, shared, b->length);
    EmitMovsdLoad(b, 0, C, PAYLOAD_A);
    if (object == CARRIED_THIS)
        EmitLoad(b, RAX, RBP, g_x64.receiverSlot);
    else
        LoadIntInto(RAX, object);
    EmitLoadImm(b, RCX, slot);
    EmitStagedCall(Addr(&JitStoreFieldFloat));
    EmitPendingTest();
    SlotsIntoR11(object);
    EmitLoad(b, C, R11, FieldDisp(slot));
    PatchRel32(b, own, b->length);
    const uint8_t XD = FloatDest(dest);
    EmitMovsdLoad(b, XD, C, PAYLOAD_A);
    WriteFloat(dest, XD);
}

// movsd [C + PAYLOAD_A], x for any base register C.
void StoreCarried(int index, uint8_t value) {
    JitCodeBuffer* b = B();
    const uint8_t C = g_x64.carriedCell[index];
    const uint8_t x = ReadFloat(value, 0);
    EmitByte(b, 0xF2);
    if (x >= 8 || C >= 8) EmitByte(b, uint8_t(0x40 | (x >= 8 ? 4 : 0) | (C >= 8 ? 1 : 0)));
    EmitByte(b, 0x0F);
    EmitByte(b, 0x11);
    EmitModRm(b, x, C, PAYLOAD_A);
}

// Instance fields of the receiver and of typed objects, and object creation.
int LowerFieldOp(uint8_t op, const uint8_t* ir, uint32_t pos, uint32_t end) {
    JitCodeBuffer* b = B();
    switch (op) {
        case JIT_LOAD_THIS_OBJ:
        case JIT_LOAD_THIS_I:
        case JIT_LOAD_THIS_F: {
            if (op == JIT_LOAD_THIS_F) g_cellInRax = {nullptr, 0, 0, -1};
            if (!g_x64.receiverSlot) return 0;
            ClassMember* m = ThisField(ReadJitU64(ir + 1));
            if (!m) return 0;
            const int carried = op == JIT_LOAD_THIS_F ? CarriedIndex(pos - 1, true) : -1;
            if (carried >= 0 && IsGuardedField(0xFF, m->slot)) {
                NoteSlotsInR11(pos - 1, end, 0xFF, false);
                EmitCarriedPrelude(carried, ir[0], CARRIED_THIS, m->slot);
                return 1;
            }
            if (op == JIT_LOAD_THIS_F) {
                const bool held = SlotsInR11At(pos - 1, 0xFF);
                NoteSlotsInR11(pos - 1, end, 0xFF, held);
                const int copy = FieldCopyOf(0xFF, m->slot);
                if (copy >= 0) {
                    const uint8_t XD = FloatDest(ir[0]);
                    LoadFloatInto(XD, uint8_t(copy));
                    WriteFloat(ir[0], XD);
                    return 1;
                }
                // The slot run stays in r11 for the accesses that follow.
                if (!held) EmitLoad(b, R11, RBP, g_x64.fieldSlotSlot);
                NoteSlotsInR11(pos - 1, end, 0xFF, true);
                EmitLoad(b, RAX, R11, FieldDisp(m->slot));
            } else {
                EmitLoad(b, RAX, RBP, g_x64.fieldSlotSlot);
                EmitLoad(b, RAX, RAX, FieldDisp(m->slot));
            }
            if (op == JIT_LOAD_THIS_F) {
                g_cellInRax = {g_x64.ir, pos - 1, 0xFF, m->slot};
                const uint8_t XD = FloatDest(ir[0]);
                EmitMovsdLoad(b, XD, RAX, PAYLOAD_A);
                WriteFloat(ir[0], XD);
                return 1;
            }
            if (op == JIT_LOAD_THIS_I) EmitUnboxIntRax(b);
            WriteInt(ir[0], RAX);
            return 1;
        }
        case JIT_STORE_THIS: {
            if (!g_x64.receiverSlot) return 0;
            ClassMember* m = ThisField(ReadJitU64(ir + 2));
            const uint8_t tag = ir[1];
            if (!m || tag < 1 || tag > 3) return 0;
            if (tag == JIT_TAG_INT) {
                if (!g_x64.hasCalls) return 0;
                StoreFieldInt(ir[0], m->slot, true, 0);
            } else {
                StoreFieldTagged(ir[0], tag, m->slot, true, 0);
            }
            return 1;
        }
        case JIT_STORE_THIS_F:
        case JIT_STORE_THIS_BOX: {
            if (!g_x64.receiverSlot) return 0;
            ClassMember* m = ThisField(ReadJitU64(ir + 1));
            if (!m) return 0;
            const int carried = op == JIT_STORE_THIS_F ? CarriedIndex(pos - 1, false) : -1;
            if (carried >= 0 && IsGuardedField(0xFF, m->slot)) {
                NoteSlotsInR11(pos - 1, end, 0xFF, false);
                StoreCarried(carried, ir[0]);
                NoteFloatFieldStore(0xFF, m->slot, ir[0]);
                return 1;
            }
            if (op == JIT_STORE_THIS_F) {
                const bool inRax = FieldCellInRax(pos - 1, 0xFF, m->slot);
                const bool held = SlotsInR11At(pos - 1, 0xFF);
                if (!inRax && !held) EmitLoad(b, R11, RBP, g_x64.fieldSlotSlot);
                // Both paths leave the slot run in r11 (the slow one loads it
                // again after its call).
                NoteSlotsInR11(pos - 1, end, 0xFF, held || !inRax);
                StoreFloatInPlace(ir[0], m->slot, IsGuardedField(0xFF, m->slot), inRax, pos - 1);
                NoteFloatFieldStore(0xFF, m->slot, ir[0]);
                return 1;
            }
            LoadIntInto(RDX, ir[0]);
            EmitLoad(b, RDI, RBP, g_x64.receiverSlot);
            EmitLoadImm(b, RSI, m->slot);
            EmitCallAddress(Addr(&JitStoreFieldValue));
            g_x64.copyCount = 0;
            return 1;
        }
        case JIT_LOAD_OBJ_OBJ:
        case JIT_LOAD_OBJ_I:
        case JIT_LOAD_OBJ_F: {
            if (op == JIT_LOAD_OBJ_F) g_cellInRax = {nullptr, 0, 0, -1};
            ClassMember* m = ObjField(ir[1], ReadJitU64(ir + 2), ReadJitU64(ir + 10));
            if (!m) return 0;
            const int carried = op == JIT_LOAD_OBJ_F ? CarriedIndex(pos - 1, true) : -1;
            if (carried >= 0 && IsGuardedField(ir[1], m->slot)) {
                NoteSlotsInR11(pos - 1, end, ir[1], false);
                EmitCarriedPrelude(carried, ir[0], ir[1], m->slot);
                return 1;
            }
            if (op == JIT_LOAD_OBJ_F) {
                const bool held = SlotsInR11At(pos - 1, ir[1]);
                NoteSlotsInR11(pos - 1, end, ir[1], held);
                const int copy = FieldCopyOf(ir[1], m->slot);
                if (copy >= 0) {
                    const uint8_t XD = FloatDest(ir[0]);
                    LoadFloatInto(XD, uint8_t(copy));
                    WriteFloat(ir[0], XD);
                    return 1;
                }
                if (!held) EmitLoad(b, R11, ReadInt(ir[1], R11), PAYLOAD_B);
                NoteSlotsInR11(pos - 1, end, ir[1], true);
                EmitLoad(b, RAX, R11, FieldDisp(m->slot));
            } else {
                EmitLoad(b, RAX, ReadInt(ir[1], RAX), PAYLOAD_B);
                EmitLoad(b, RAX, RAX, FieldDisp(m->slot));
            }
            if (op == JIT_LOAD_OBJ_F) {
                g_cellInRax = {g_x64.ir, pos - 1, ir[1], m->slot};
                const uint8_t XD = FloatDest(ir[0]);
                EmitMovsdLoad(b, XD, RAX, PAYLOAD_A);
                WriteFloat(ir[0], XD);
                return 1;
            }
            if (op == JIT_LOAD_OBJ_I) EmitUnboxIntRax(b);
            WriteInt(ir[0], RAX);
            return 1;
        }
        case JIT_STORE_OBJ: {
            const uint8_t tag = ir[2];
            ClassMember* m = ObjField(ir[0], ReadJitU64(ir + 3), ReadJitU64(ir + 11));
            if (!m || tag < 1 || tag > 3) return 0;
            if (tag == JIT_TAG_INT) {
                if (!g_x64.hasCalls) return 0;
                StoreFieldInt(ir[1], m->slot, false, ir[0]);
            } else {
                StoreFieldTagged(ir[1], tag, m->slot, false, ir[0]);
            }
            return 1;
        }
        case JIT_STORE_OBJ_F:
        case JIT_STORE_OBJ_BOX: {
            ClassMember* m = ObjField(ir[0], ReadJitU64(ir + 2), ReadJitU64(ir + 10));
            if (!m) return 0;
            const int carried = op == JIT_STORE_OBJ_F ? CarriedIndex(pos - 1, false) : -1;
            if (carried >= 0 && IsGuardedField(ir[0], m->slot)) {
                NoteSlotsInR11(pos - 1, end, ir[0], false);
                StoreCarried(carried, ir[1]);
                NoteFloatFieldStore(ir[0], m->slot, ir[1]);
                return 1;
            }
            if (op == JIT_STORE_OBJ_F) {
                const bool inRax = FieldCellInRax(pos - 1, ir[0], m->slot);
                const bool held = SlotsInR11At(pos - 1, ir[0]);
                if (!inRax && !held) EmitLoad(b, R11, ReadInt(ir[0], R11), PAYLOAD_B);
                NoteSlotsInR11(pos - 1, end, ir[0], held || !inRax);
                StoreFloatInPlace(ir[1], m->slot, IsGuardedField(ir[0], m->slot), inRax, pos - 1);
                NoteFloatFieldStore(ir[0], m->slot, ir[1]);
                return 1;
            }
            LoadIntInto(RDX, ir[1]);
            LoadIntInto(RDI, ir[0]);
            EmitLoadImm(b, RSI, m->slot);
            EmitCallAddress(Addr(&JitStoreFieldValue));
            g_x64.copyCount = 0;
            return 1;
        }
        case JIT_NEW: {
            if (!g_x64.record->scope) return 0;
            const Value cls = LookupInScope(g_x64.record->scope, ReadJitU64(ir + 1));
            if (!GetClassRecord(cls)) return 0;
            // The code creates instances of it: keep it alive, unless the
            // function is its own method.
            if (cls != g_x64.record->ownerClass && !RetainForCode(cls)) return 0;
            EmitLoadImm(b, RDI, int64_t(cls));
            EmitCallAddressNoTest(Addr(&JitNewInstance));
            WriteInt(ir[0], RAX);
            EmitPendingTest();
            return 1;
        }
        default:
            return -1;
    }
}

// Byte-block elements, plain and with the block's storage hoisted.
int LowerBlockOp(uint8_t op, const uint8_t* ir, uint32_t pos, uint32_t end) {
    JitCodeBuffer* b = B();
    switch (op) {
        case JIT_BLOCK_LD: {
            const uint8_t w = ir[3];
            const bool isUnsigned = (w & JIT_WIDTH_BYTES) != 0;
            const uint8_t Bk = ReadInt(ir[1], R11), I = ReadInt(ir[2], R10);
            uint32_t slow1 = 0, slow2 = 0, done = 0;
            const bool fast = (w & 0x7F) == 1;
            if (fast) {
                EmitLoad32(b, RAX, Bk, AUX);
                EmitAluRR(b, ALU_CMP, I, RAX);
                slow1 = EmitJccPlaceholder(b, CC_AE);
                EmitMovzxByte(b, RAX, Bk, PAYLOAD_B);
                EmitCmpImm32(b, RAX, 1);
                slow2 = EmitJccPlaceholder(b, CC_NE);
                EmitLoad(b, RCX, Bk, PAYLOAD_A);
                EmitByteOpIndexed(b, isUnsigned ? BYTE_MOVZX : BYTE_MOVSX, RAX, RCX, I);
                done = EmitJmpPlaceholder(b);
                PatchRel32(b, slow1, b->length);
                PatchRel32(b, slow2, b->length);
            }
            MovRR(RDI, Bk);
            MovRR(RSI, I);
            BlockLoadSlow(isUnsigned);
            if (fast) PatchRel32(b, done, b->length);
            WriteInt(ir[0], RAX);
            EmitPendingTest();
            return 1;
        }
        case JIT_BLOCK_ST: {
            const uint8_t w = ir[3];
            const bool isUnsigned = (w & JIT_WIDTH_BYTES) != 0;
            const uint8_t Bk = ReadInt(ir[0], R11), I = ReadInt(ir[1], R10),
                          V = ReadInt(ir[2], RAX);
            uint32_t slow1 = 0, slow2 = 0, done = 0;
            const bool fast = (w & 0x7F) == 1;
            if (fast) {
                EmitLoad32(b, RCX, Bk, AUX);
                EmitAluRR(b, ALU_CMP, I, RCX);
                slow1 = EmitJccPlaceholder(b, CC_AE);
                EmitMovzxByte(b, RCX, Bk, PAYLOAD_B);
                EmitCmpImm32(b, RCX, 1);
                slow2 = EmitJccPlaceholder(b, CC_NE);
                EmitLoad(b, RCX, Bk, PAYLOAD_A);
                EmitByteStoreIndexed(b, V, RCX, I);
                done = EmitJmpPlaceholder(b);
                PatchRel32(b, slow1, b->length);
                PatchRel32(b, slow2, b->length);
            }
            MovRR(RDX, V);
            MovRR(RDI, Bk);
            MovRR(RSI, I);
            BlockStoreSlow(isUnsigned);
            if (fast) PatchRel32(b, done, b->length);
            EmitPendingTest();
            return 1;
        }
        case JIT_BLK_HOIST: {
            const uint8_t Bk = ReadInt(ir[2], R11);
            EmitMovzxByte(b, RAX, Bk, PAYLOAD_B);
            EmitCmpImm32(b, RAX, ir[3] & 0x7F);
            const uint32_t none = EmitJccPlaceholder(b, CC_NE);
            EmitLoad(b, RCX, Bk, PAYLOAD_A);
            EmitLoad32(b, RAX, Bk, AUX);
            const uint32_t done = EmitJmpPlaceholder(b);
            PatchRel32(b, none, b->length);
            EmitLoadImm(b, RCX, 0);
            EmitLoadImm(b, RAX, 0);
            PatchRel32(b, done, b->length);
            WriteInt(ir[0], RCX);
            WriteInt(ir[1], RAX);
            return 1;
        }
        case JIT_BLOCK_LDH: {
            const uint8_t w = ir[5];
            if ((w & 0x7F) != 1) return 0;
            const bool isUnsigned = (w & JIT_WIDTH_BYTES) != 0;
            const uint8_t I = ReadInt(ir[4], R10);
            EmitAluRR(b, ALU_CMP, I, ReadInt(ir[3], RCX));
            const uint32_t slow = EmitJccPlaceholder(b, CC_AE);
            EmitByteOpIndexed(b, isUnsigned ? BYTE_MOVZX : BYTE_MOVSX, RAX, ReadInt(ir[2], RAX), I);
            const uint32_t done = EmitJmpPlaceholder(b);
            PatchRel32(b, slow, b->length);
            LoadIntInto(RDI, ir[1]);
            MovRR(RSI, I);
            BlockLoadSlow(isUnsigned);
            PatchRel32(b, done, b->length);
            WriteInt(ir[0], RAX);
            EmitPendingTest();
            return 1;
        }
        case JIT_BLOCK_STH: {
            const uint8_t w = ir[5];
            if ((w & 0x7F) != 1) return 0;
            const bool isUnsigned = (w & JIT_WIDTH_BYTES) != 0;
            const uint8_t I = ReadInt(ir[3], R10), V = ReadInt(ir[4], RAX);
            EmitAluRR(b, ALU_CMP, I, ReadInt(ir[2], RCX));
            const uint32_t slow = EmitJccPlaceholder(b, CC_AE);
            EmitByteStoreIndexed(b, V, ReadInt(ir[1], RCX), I);
            const uint32_t done = EmitJmpPlaceholder(b);
            PatchRel32(b, slow, b->length);
            MovRR(RDX, V);
            LoadIntInto(RDI, ir[0]);
            MovRR(RSI, I);
            BlockStoreSlow(isUnsigned);
            PatchRel32(b, done, b->length);
            EmitPendingTest();
            return 1;
        }
        default:
            return -1;
    }
}

// Calls out of the code: runtime helpers, raw float memory, builtin and host
// functions.
int LowerCallOut(uint8_t op, const uint8_t* ir, uint32_t pos, uint32_t end) {
    JitCodeBuffer* b = B();
    switch (op) {
        case JIT_HELPER2:
        case JIT_HELPER3:
        case JIT_HELPER4: {
            const int args = op == JIT_HELPER2 ? 2 : op == JIT_HELPER3 ? 3 : 4;
            const uint8_t id = ir[1 + args];
            if (id >= JIT_HELPER_COUNT) return 0;
            LoadIntInto(RDI, ir[1]);
            LoadIntInto(RSI, ir[2]);
            if (args >= 3) LoadIntInto(RDX, ir[3]);
            if (args >= 4) LoadIntInto(RCX, ir[4]);
            EmitCallAddressNoTest(JitHelperAddress(id));
            WriteInt(ir[0], RAX);
            if (id == JIT_HELPER_RELEASE && ir[1] < 64 && (g_x64.released >> ir[1] & 1)) {
                // An owned local just released holds nothing until its next
                // value, so no exit releases it twice.
                EmitLoadImm(b, R11, 0);
                WriteInt(ir[1], R11);
            }
            EmitPendingTest();
            return 1;
        }
        case JIT_MEM_READF:
            LoadIntInto(RDI, ir[1]);
            LoadIntInto(RSI, ir[2]);
            LoadIntInto(RDX, ir[3]);
            EmitCallAddressNoTest(Addr(&JitRawLoadFloat));
            WriteFloat(ir[0], 0);
            EmitPendingTest();
            return 1;
        case JIT_MEM_WRITEF:
            LoadIntInto(RDI, ir[1]);
            LoadIntInto(RSI, ir[2]);
            LoadIntInto(RDX, ir[4]);
            LoadFloatInto(0, ir[3]);
            EmitCallAddressNoTest(Addr(&JitRawStoreFloat));
            WriteInt(ir[0], RAX);
            EmitPendingTest();
            return 1;
        case JIT_CALL_GENERIC:
        case JIT_CALL_HOST:
            return LowerGenericCall(op, ir, end, pos);
        default:
            return -1;
    }
}

// The families in turn: each lowers its own ops and answers -1 for the rest.
using MemoryFamily = int (*)(uint8_t op, const uint8_t* ir, uint32_t pos, uint32_t end);
constexpr MemoryFamily kMemoryFamilies[] = {
    LowerBoundsCheck, LowerElementLoad, LowerElementStore, LowerFieldOp, LowerBlockOp, LowerCallOut,
};

}  // namespace

int LowerMemoryOp(uint8_t op, uint32_t pos, uint32_t end) {
    const uint8_t* ir = g_x64.ir + pos;
    for (MemoryFamily lower : kMemoryFamilies) {
        const int r = lower(op, ir, pos, end);
        if (r >= 0) return r;
    }
    return -1;
}

}  // namespace pelkor
