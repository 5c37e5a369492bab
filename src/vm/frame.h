// Activation records of a fiber: the call frame with its value slots, and the
// record of one active try statement.  What pushes and pops them is in the
// interpreter and the call paths; this header only fixes the layouts.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct Chunk;
struct Scope;

constexpr int MAX_FRAME_SLOTS = 128;
constexpr int MAX_TRY_RECORDS = 24;

struct CallFrame {
    Chunk* chunk;  // code and constants of the running function; borrowed from its record
    uint32_t ip;   // offset of the next instruction; written back whenever control leaves
    Value slots[MAX_FRAME_SLOTS];  // arguments, then locals; each non-empty slot owned
    uint8_t slotsInUse;  // slots below it may hold owned values; at or above: empty or nil
    // The callee is a class's Constructor (FN_CONSTRUCTOR), written at every
    // push from its record: the return then gives slot 0, not the result.
    uint8_t constructs;
    Value homeClass;   // class of the running method (not owned)
    Value callee;      // function Value running here (owned; released at the pop)
    Scope* globals;    // the function's scope, or the root scope; current while on top
    int32_t line;      // line of the last LINE run in the frame; 0 for none yet
    const char* name;  // name from the last FUNCNAME (borrowed from the constant pool)
};

enum TryState : uint8_t {
    TRY_IN_BODY = 0,
    TRY_IN_CATCH = 1,
    TRY_IN_FINALLY = 2,
};

enum TryCompletion : uint8_t {
    COMPLETE_NORMAL = 0,
    COMPLETE_RETHROW = 1,
    COMPLETE_RETURN = 2,
    COMPLETE_BREAK = 3,
    COMPLETE_CONTINUE = 4,
};

struct TryRecord {
    uint32_t catchOffset;    // offset of the try's CATCH_BEGIN
    uint32_t finallyOffset;  // offset of its FINALLY_BEGIN
    int32_t frameDepth;      // depth at TRY_BEGIN; the try belongs to frame frameDepth - 1
    uint32_t operandTop;     // operand height at TRY_BEGIN
    uint8_t catchSlot;       // slot receiving the caught exception
    uint8_t slotsInUse;      // the frame's slotsInUse at TRY_BEGIN
    uint8_t state;           // TryState
    uint8_t completion;      // TryCompletion: what FINALLY_END does
    uint8_t levels;          // enclosing try levels a TRY_LEAVE still has to pass
    uint32_t target;         // offset a break or continue jumps to after the last finally
    Value pendingValue;      // exception to rethrow or value to return; owned
};

}  // namespace pelkor
