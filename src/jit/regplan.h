// The read-only analyses the code generator runs over a function's IR before
// it emits anything: the measure of the stream (does it call out, highest
// vregs), the temporaries it releases, the check that parameters used as
// object bases are object-like, loop discovery with per-vreg use weights, and
// the register plan mapping every vreg to a machine register or a spill slot.
// ProjectRegisterPressure only reports (with PELKOR_JIT_STATS) and decides nothing.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/value.h"

namespace pelkor {

constexpr int MAX_JIT_LOOPS = 64;
constexpr uint8_t JIT_NO_HOME = 255;  // map entry of a vreg without register or slot

// The uses of one virtual register of one class.
struct VRegUse {
    uint16_t uses;      // saturates at 65535
    uint16_t loopUses;  // uses at loop depth 1 or more; saturates
    int32_t weight;     // sum of 2^min(depth, 4) over the uses
    uint8_t maxDepth;   // deepest loop depth of a use, capped at 255
    uint8_t isFloat;    // 1 for the float record of the vreg
    uint8_t seen;       // 1 once a use was recorded
};

// A half-open range [start, end) of IR byte positions inside one loop.
struct LoopRange {
    uint32_t start;
    uint32_t end;
};

// Integer vreg v at index v, float vreg v at 64 + v.  Lives for one analysis.
struct VRegUseTable {
    VRegUse uses[128];
    LoopRange loops[MAX_JIT_LOOPS];
    int loopCount;
    int pass;  // 1 or 2 during the counting walks
};

// Where each vreg lives: a register index (into the code generator's
// allocatable order of its class) or a spill slot; JIT_NO_HOME for neither.
struct RegisterPlan {
    uint8_t intRegister[64];
    uint8_t floatRegister[64];
    uint8_t intSpill[64];
    uint8_t floatSpill[64];
    int32_t intsAssigned;
    int32_t floatsAssigned;
    int32_t spillCount;  // slots handed out; integers and floats share the numbering
};

// 1 when an operation of the stream calls out, else 0.  The highest float and
// integer vreg are written only when the whole stream is well formed (the
// caller presets both to -1).
int MeasureJitIr(const uint8_t* ir, uint32_t length, int* highestFloat, int* highestInt);

// The vregs released by JitRelease helper calls, as a bit set (out may be
// null); the number of bits set.
int CollectReleasedVRegs(const uint8_t* ir, uint32_t length, uint64_t* out);

// 0 when a typed parameter that is not object-like is used as the object of an
// array, string, field, block or method access; 1 otherwise.
int CheckObjectBaseParams(const uint8_t* ir, uint32_t length, const uint32_t* paramMasks,
                          int arity);

// Use kinds of RecordVRegUse: integer, float, or decided by the typed uses.
enum VRegUseKind { VREG_USE_INT = 0, VREG_USE_FLOAT = 1, VREG_USE_TYPED_LATER = 2 };

// Loops and both counting passes; the loop count, or -1 for a malformed stream.
int AnalyseVRegUses(const uint8_t* ir, uint32_t length, VRegUseTable* table);
// One counting pass (table->pass); 1, or 0 for a malformed stream.
int CountVRegUses(const uint8_t* ir, uint32_t length, VRegUseTable* table);
void RecordVRegUse(VRegUseTable* table, uint32_t position, uint8_t vreg, int kind);

// Fills the plan; 0 for a malformed stream or more than 64 spill slots.
int PlanRegisters(const uint8_t* ir, uint32_t length, int intRegisters, int floatRegisters,
                  RegisterPlan* plan);

// With PELKOR_JIT_STATS set: the JITVREG (value starting with 2), JITDENSE,
// JITHOTPROJ, JITPROJ and JITSTAT lines of one function on standard error.
void ProjectRegisterPressure(Value function, const uint8_t* ir, uint32_t length, int hasCalls,
                             int intRegisters, int floatRegisters, int spillCount);
// The lines themselves, for a function of the given name and stored register count.
void WriteRegisterPressure(FILE* out, bool perVreg, const char* name, uint32_t registerCount,
                           const uint8_t* ir, uint32_t length, int hasCalls, int intRegisters,
                           int floatRegisters, int spillCount);

}  // namespace pelkor
