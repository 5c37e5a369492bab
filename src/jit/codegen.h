// The x86-64 code generator: CompileFunctionX64 turns one function's JitIr
// into machine code with two entries in one mapping (the boxed entry at offset
// 0, entered like a builtin handler, and the internal entry that compiled
// functions call directly).  This header also holds the state of one
// compilation and the vreg access and call helpers that the op lowerings
// (lower_arith.cpp, lower_memory.cpp) share.
#pragma once

#include <cstdint>

#include "core/class.h"
#include "core/function.h"
#include "core/value.h"
#include "jit/code_buffer.h"
#include "jit/loop_fields.h"
#include "jit/regplan.h"
#include "jit/x64_encode.h"

namespace pelkor {

constexpr int MAX_SPILL_SLOTS = 64;
constexpr int64_t MAX_JIT_CALL_DEPTH = 4000;
constexpr int MAX_JIT_ARITY = 64;

// Where one argument travels: a register (rcx/rdx/rax or xmm0-3) or a stack slot.
struct JitArgPlacement {
    int32_t reg;      // -1 none
    int32_t isFloat;  // 1 for xmm
    int32_t slot;     // -1 none
};

// Growable u32 lists of one compilation.
struct JitPatch {
    uint32_t field;   // offset of a rel32 field
    uint32_t target;  // IR target, or the modulo flag of a division exit, or a code offset
};
struct JitPatchList {
    JitPatch* items;
    uint32_t count;
    uint32_t capacity;
};

// A float field whose value a vreg holds: the last store to it in straight-line
// code, so a later read of the same field uses the register.  object is the
// receiver's vreg, 0xFF for this.
struct JitFieldCopy {
    uint8_t object;
    uint8_t value;
    uint16_t slot;
};
constexpr int MAX_FIELD_COPIES = 8;
constexpr int MAX_GUARDED_FIELDS = 32;

// The state of one compilation.  One process-wide instance; a nested compile
// (a callee compiled while resolving a direct call) saves and restores it.
struct JitPendingConstant {
    uint32_t user;
    uint8_t vreg;
    uint64_t bits;
};

struct X64CodegenState {
    int32_t hasCalls;
    RegisterPlan plan;
    int32_t spillCount;
    int32_t defaultSlot;
    uint8_t calleeSaved[5];
    int32_t calleeSavedCount;
    uint8_t callerSaved[2];
    int32_t callerSavedCount;
    int32_t savedXmmCount;
    int32_t xmmSaveBase;
    int32_t intSaveBase;
    int32_t frameSize;
    int32_t receiverSlot;   // rbp-relative, 0 when the frame has none
    int32_t fieldSlotSlot;  // rbp-relative
    uint32_t internalEntryOffset;
    uint32_t bodyStartOffset;
    uint8_t inBody;
    uint8_t hasReceiver;  // FN_METHOD with an owner class
    uint8_t failed;       // a vreg access had no home: the compilation declines
    uint8_t counterReg;   // call-free loops count back-edges in this register (0: in memory)

    // What this compilation works on.
    Value function;
    FunctionRecord* record;
    const uint8_t* ir;
    uint32_t irLength;
    JitCodeBuffer* code;
    uint32_t* positionMap;
    JitPatchList jumps;     // forward IR jumps
    JitPatchList divExits;  // target = 1 for modulo
    JitPatchList boundsExits;
    JitPatchList nestingExits;
    JitPatchList pendingExits;  // a call left an exception pending
    JitPatchList safePoints;    // back-edges whose quantum ran out; target = code offset
    JitPatchList slowStores;    // slow element and float field stores; target = IR position
    uint64_t released;          // vregs the exits release (owned locals only)
    Value* paramClasses;        // required classes, allocated on first need
    Value* retained;            // values the code embeds, retained for its lifetime
    uint32_t retainedCount;
    uint32_t retainedCapacity;
    uint8_t* jumpTargets;  // 1 at each IR position some jump reaches
    JitFieldCopy copies[MAX_FIELD_COPIES];
    int32_t copyCount;
    JitFieldCopy guarded[MAX_GUARDED_FIELDS];  // fields checked at entry (value unused)
    int32_t guardedCount;
    int32_t fieldKindsStable;  // nothing in the body runs code that could store into them
    uint64_t kindSummary;      // the record's nativeReserved once committed (codegen.cpp)
    // Vregs live on entry to the instruction at each IR position (bit v:
    // integer or float vreg v), null when not worked out.
    uint64_t* liveInts;
    uint64_t* liveFloats;
    uint64_t* liveOutInts;  // and on leaving it
    uint64_t* liveOutFloats;
    uint32_t currentOp;  // IR position of the op being lowered; UINT32_MAX outside ops
    // Operand position of a float move or operation whose first source the op
    // before it wrote straight into the destination (the move emits nothing,
    // the operation works in place); 0 when none.
    uint32_t foldedMove;
    uint8_t foldedInto;  // the vreg that op wrote
    // Float constants their own ops left unloaded: the operand position of
    // the op that reads each from memory in place of the vreg.
    JitPendingConstant pendingConstants[4];
    int32_t pendingConstantCount;
    // Operand position of the float operation whose second source, handedVReg,
    // the op before it left in xmm0 only; 0 when none.
    uint32_t handedUser;
    uint8_t handedVReg;
    // Float fields loops keep in registers (null when none), and the
    // callee-saved register holding each one's cell while its loop runs (0
    // when none: its stores take the usual path).
    const CarriedFields* carried;
    uint8_t carriedCell[MAX_CARRIED_FIELDS];
    uint64_t callResultInts;  // a direct call's result vreg, written after the call
    uint64_t callResultFloats;
    // Float constants the code loads, placed after it; the uses' target is the index.
    uint64_t* constants;
    uint32_t constantCount;
    uint32_t constantCapacity;
    JitPatchList constantUses;
};
extern X64CodegenState g_x64;

// Native-to-native calls in progress (depth).  A call made while the depth
// has reached the limit takes the call-limit exit: the limit is set on every
// entry from the interpreter from the fiber's frames left (each native call
// is one frame, as it is in the interpreter), and never exceeds
// MAX_JIT_CALL_DEPTH, which guards the machine stack.  One record, so the
// code reaches both from one address.
struct JitCallCounters {
    int64_t depth;  // at offset 0
    int64_t limit;  // at offset 8
};
extern JitCallCounters g_jitCalls;
// Called by the boxed entry: the caller's limit (restored on return), or -1
// with the stack error raised when the fiber has no frame left.
int64_t JitEnterNative();
// The call-limit exit: the stack error, or the nesting error when the
// machine-stack guard was the limit.
void RaiseJitCallLimit();
// Back-edges left before native code looks at interrupts (the safe point).
extern int64_t JitQuantumLeft;

// Compiles fn's IR; on success the record's native fields are set.
void CompileFunctionX64(Value fn);
// Places a callee's parameters; the number of stack slots.
int AssignArgumentRegisters(const FunctionRecord* callee, bool hasReceiver, JitArgPlacement* out,
                            int32_t* receiverReg);
// The JitHooks-facing release of a mapping made here (values it retained, then the pages).
void UnmapNativeCode(void* entry, uint64_t size);
// Whether the processor has SSE4.1 (read once).
bool CpuHasSse41();

// --- shared by the op lowerings ---
inline JitCodeBuffer* Code() { return g_x64.code; }
// R(v, s): the register of integer vreg v, or s after loading it from its slot.
uint8_t ReadInt(uint8_t v, uint8_t scratch);
// F(v, x): the same for a float vreg.
uint8_t ReadFloat(uint8_t v, uint8_t scratch);
// Moves integer vreg v into register r (nothing when it is there already).
void LoadIntInto(uint8_t r, uint8_t v);
void LoadFloatInto(uint8_t x, uint8_t v);
// D and XD: the destination's register, else r11 / xmm0.
uint8_t IntDest(uint8_t v);
uint8_t FloatDest(uint8_t v);
void WriteInt(uint8_t v, uint8_t r);
void WriteFloat(uint8_t v, uint8_t x);
// Whether integer / float vreg v has a register (below 64).
bool IntHasRegister(uint8_t v);
bool FloatHasRegister(uint8_t v);
uint8_t FloatRegisterOf(uint8_t v);
void MovRR(uint8_t d, uint8_t s);  // left out when equal
void MovsdRR(uint8_t d, uint8_t s);
// load-immediate r11, target; call with saves; then the pending-exception test.
void EmitCallAddress(const void* target);
// The same without the test (calls that cannot raise).
void EmitCallAddressNoTest(const void* target);
// The pending-exception test after a call: jumps to the exit that returns nil.
void EmitPendingTest();
// The back-edge counter held in a register: loaded from / stored to JitQuantumLeft.
void EmitLoadCounter();
void EmitStoreCounter();
// Calls target with rax, rcx, rdx as the first three integer arguments (and
// xmm0 as the first float), saving the allocated caller-saved registers of
// either register set.
void EmitStagedCall(const void* target);
void AddPatch(JitPatchList* list, uint32_t field, uint32_t target);
// Code for the one IR op at pos..end: 0 when it has none.
int LowerOne(uint8_t op, uint32_t pos, uint32_t end);
// A counted call-free loop opening at IR position top, emitted four turns at
// a time (codegen_loops.cpp): the position after it, 0 when top opens no such
// loop, -1 on failure.
int64_t EmitUnrolledLoop(uint32_t top);
// Arrays a loop of a call-free function only reads (codegen_loops.cpp): their
// length and items pointer in registers for the whole loop.  Plan picks the
// loops and takes the first of the spare callee-saved registers, returning
// how many; Emit loads them in front of the loop at top; At
// gives the registers of array at IR position pos, false when not hoisted.
int PlanHoistedArrays(const uint8_t* spare, int spareCount);
void EmitHoistedArrays(uint32_t top);
bool HoistedArrayAt(uint8_t array, uint32_t pos, uint8_t* length, uint8_t* items);
// Keeps v alive as long as the code (no-op for immediates and static cells).
bool RetainForCode(Value v);
// The required class of parameter p (allocated on first need).
bool SetParamClass(int p, Value cls);

// Field access (lower_memory.cpp): the displacement of field slot k in an
// instance's run of slots, and the member a field load or store names (of
// this, or of the object in vreg object of the class named), null when the
// code cannot reach it.
int32_t FieldDisp(int k);
ClassMember* ThisField(uint64_t hash);
ClassMember* ObjField(uint8_t object, uint64_t classHash, uint64_t fieldHash);
// The runtime's store of the float field store at IR position at, for the
// cases its in-place store leaves.
void EmitFloatFieldStoreCall(uint32_t at);

// Loads the float constant of these bits into x (from the data after the code).
void EmitFloatConstant(uint8_t x, uint64_t bits);
// x = x op the float constant of these bits, read from the same data.
void EmitSseOpConstant(uint8_t op, uint8_t x, uint64_t bits);
// Whether the entry checked the kind of field slot of object (0xFF: this) and
// nothing in the body can have changed it since.
bool IsGuardedField(uint8_t object, int slot);
// The vreg known to hold the float field (object, slot), or -1.
int FieldCopyOf(uint8_t object, int slot);
// After a float field store of value: later reads may use the vreg.  A store
// to a field not checked at entry may have released an object of another
// kind, whose destructor can change any field: nothing is known after it.
void NoteFloatFieldStore(uint8_t object, int slot, uint8_t value);

// Lowerings: 1 done, 0 decline, -1 not an op of that file.
int LowerArithOp(uint8_t op, uint32_t pos, uint32_t end);
// Whether the float divisor vreg of the division at IR position at cannot be
// +0.0 or -0.0 there, by what the straight-line code before it computed.
bool IsDivisorNonZero(uint32_t at, uint8_t divisor);
int LowerMemoryOp(uint8_t op, uint32_t pos, uint32_t end);
// The return sequences (used by RET/RET_NIL and the exits).
void EmitReturnNil();
void EmitReturnVReg(uint8_t v);
// Direct calls (in codegen.cpp; the resolvers are in jit_driver.cpp).
int LowerDirectCall(uint8_t op, uint32_t pos, uint32_t end);

}  // namespace pelkor
