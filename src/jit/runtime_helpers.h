// The runtime functions that compiled code calls: JIT_HELPER_TABLE (indexed by
// the id byte of JIT_HELPER2..4; its order is part of the stored IR format),
// the functions the code generator calls by address, and the four error exits.
// The math and character tables are in runtime_math.h.  Every entry is a plain System V
// function that keeps no state; an entry that raises records the error on the
// current fiber and returns normally with the result its comment states.
#pragma once

#include <cstdint>

#include "core/modules.h"
#include "core/value.h"
#include "jit/ir.h"

namespace pelkor {

// One entry of JIT_HELPER_TABLE: 64-bit words in, one out; the function of
// its argument count is set.  Entries of one word (release, retain, integer
// text) are called through JIT_HELPER2 and ignore the second register.
struct JitHelperEntry {
    const char* name;
    uint8_t argCount;
    uint64_t (*one)(uint64_t);
    uint64_t (*two)(uint64_t, uint64_t);
    uint64_t (*three)(uint64_t, uint64_t, uint64_t);
    uint64_t (*four)(uint64_t, uint64_t, uint64_t, uint64_t);
};
extern const JitHelperEntry JIT_HELPER_TABLE[JIT_HELPER_COUNT];

// Helper ids the code generator and the analyses name.
enum JitHelperId : uint8_t {
    JIT_HELPER_BLOCK_LOAD_ELEMENT = 0,
    JIT_HELPER_BLOCK_STORE_ELEMENT = 1,
    JIT_HELPER_RAW_LOAD = 2,
    JIT_HELPER_RAW_STORE = 3,
    JIT_HELPER_BYTE_SWAP = 4,
    JIT_HELPER_RAW_COMPARE = 5,
    JIT_HELPER_BLOCK_READ_BYTES = 6,
    JIT_HELPER_BLOCK_WRITE_BYTES = 7,
    JIT_HELPER_NEW_BLOCK = 8,
    JIT_HELPER_BLOCK_FILL_BYTE = 9,
    JIT_HELPER_RELEASE = 10,
    JIT_HELPER_NEW_TYPED_ARRAY = 11,
    JIT_HELPER_COMPARE_VALUES = 12,
    JIT_HELPER_ADD_VALUES = 13,
    JIT_HELPER_RETAIN = 14,
    JIT_HELPER_BLOCK_RESERVE = 15,
    JIT_HELPER_INT_TO_STRING = 16,
};

// The code address of a helper entry, for the code generator's calls.
const void* JitHelperAddress(int id);

// --- the helper table's entries ---
uint64_t JitBlockLoadElement(uint64_t block, uint64_t index);
uint64_t JitBlockStoreElement(uint64_t block, uint64_t index, uint64_t value);
uint64_t JitRawLoad(uint64_t address, uint64_t offset, uint64_t width);
uint64_t JitRawStore(uint64_t address, uint64_t offset, uint64_t value, uint64_t width);
uint64_t JitByteSwap(uint64_t value, uint64_t width);
uint64_t JitRawCompare(uint64_t a, uint64_t b, uint64_t length);
uint64_t JitBlockReadBytes(uint64_t block, uint64_t offset, uint64_t count, uint64_t bigEndian);
uint64_t JitBlockWriteBytes(uint64_t block, uint64_t offset, uint64_t value, uint64_t count);
uint64_t JitNewBlock(uint64_t count, uint64_t width);
uint64_t JitBlockFillByte(uint64_t block, uint64_t byte);
uint64_t JitRelease(uint64_t value);
uint64_t JitNewTypedArray(uint64_t count, uint64_t elementType);
uint64_t JitCompareValues(uint64_t a, uint64_t b, uint64_t op);
uint64_t JitAddValues(uint64_t a, uint64_t b);
uint64_t JitRetain(uint64_t value);
uint64_t JitBlockReserve(uint64_t block, uint64_t n);
uint64_t JitIntToString(uint64_t n);

// --- called by address ---
// A new instance (reference count 1) of a class without a constructor.
Value JitNewInstance(Value cls);
// Field stores by slot: a double (in place when the slot holds an unshared
// float cell), a heap value (retained), an integer (tagged or boxed).
void JitStoreFieldFloat(Value instance, int64_t slot, double value);
void JitStoreFieldValue(Value instance, int64_t slot, Value value);
void JitStoreFieldInt(Value instance, int64_t slot, int64_t value);
// Element stores off the native fast path (a negative index, a store past
// the end, a read-only array, an array not of raw items): the interpreter's
// own array store, with the index and the value boxed.
void JitStoreFloatElement(Value array, int64_t index, double value);
void JitStoreIntElement(Value array, int64_t index, int64_t value);
void JitStoreCharElement(Value array, int64_t index, int64_t value);
void JitStoreBoolElement(Value array, int64_t index, int64_t value);
// Float32 (widened) or float64 raw memory access; unsafe permission needed.
double JitRawLoadFloat(uint64_t address, uint64_t offset, uint64_t width);
uint64_t JitRawStoreFloat(uint64_t address, uint64_t offset, uint64_t width, double value);
// Trampolines of JIT_CALL_GENERIC and JIT_CALL_HOST, by result kind: call the
// handler, release the arguments whose mask bit is set, convert the result.
int64_t JitCallBuiltinInt(BuiltinHandler handler, Value* args, int64_t count, uint64_t releaseMask);
double JitCallBuiltinFloat(BuiltinHandler handler, Value* args, int64_t count,
                           uint64_t releaseMask);
Value JitCallBuiltinValue(BuiltinHandler handler, Value* args, int64_t count, uint64_t releaseMask);

// A call whose field checks failed at the entry, run by the interpreter
// instead: fn's parameters as native code holds them (integers, double bits
// or Values; 0 for none), the receiver or 0.  The result as the native body
// would return it: an integer word or Value (owned), or a double.  A result
// of another kind than the declared one raises a type mismatch.
uint64_t JitInterpretWord(Value fn, Value self, const uint64_t* words);
// The same from the boxed entry: the entry's argument Values (this after
// them for a method) and the result Value as the interpreter gave it.
Value JitInterpretBoxed(Value fn, Value* args);
double JitInterpretFloat(Value fn, Value self, const uint64_t* words);

// --- the error exits of compiled code ---
void RaiseJitDivByZero();
void RaiseJitModByZero();
void RaiseJitNestingError();
void RaiseJitOutOfBounds();
// A failed bounds check of an array or string: the interpreter's message,
// with the index as the script wrote it (a negative one was counted from the
// end before the check).
void RaiseJitIndexError(int64_t index, Value indexed);

}  // namespace pelkor
