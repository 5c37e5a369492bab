// The helper table of compiled code, the runtime functions it calls by
// address, and the error exits.  Arguments arrive as the 64-bit words of the
// generated code's registers; Value words are borrowed unless a comment says
// the entry takes or gives a reference.
#include "jit/runtime_helpers.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/class.h"
#include "core/function.h"
#include "core/error.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "stdlib/data/block_storage.h"
#include "stdlib/data/buffer_typed.h"
#include "stdlib/data/raw_bytes.h"
#include "stdlib/data/raw_memory.h"
#include "stdlib/data/unsafe_permission.h"
#include "vm/bridge.h"
#include "vm/fiber.h"
#include "vm/index.h"

namespace pelkor {

namespace {

// A Value word from generated code; an empty word stands for nil.
inline Value AsValue(uint64_t w) { return w == VALUE_NONE ? NilValue() : Value(w); }

// A fresh heap result whose count is still 0 is handed out with count 1.
inline void OwnFresh(Value v) {
    // Immediates and static cells are skipped, and a count that is already 1 or more stays as it
    // is, so the call never adds a second reference.
    if (IsCellValue(v) && !(AsCell(v)->flags & CELL_STATIC) && AsCell(v)->refCount == 0)
        AsCell(v)->refCount = 1;
}

// Widths the raw routines take; anything else reaches them as 0 and is refused.
inline int RawWidth(uint64_t w) { return w <= 8 ? int(w) : 0; }

// The element of a block by a signed 32-bit index (negative counts from the
// end once), checked against the count and the registered region; NULL after
// raising.  *width receives the block's element width.
uint8_t* BlockElement(uint64_t block, uint64_t index, uint32_t* width) {
    const Value b = AsValue(block);
    if (!IsBlock(b)) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return nullptr;
    }
    Cell* c = AsCell(b);
    const int64_t count = c->aux;
    // Only the low 32 bits count, read as signed: the word 0xFFFFFFFF is -1 and picks element 9 of
    // 10. With -11 the sum is still -1, so it raises.
    const int64_t asked = int32_t(uint32_t(index));
    const int64_t i = asked < 0 ? asked + count : asked;
    if (i < 0 || i >= count) {
        RaiseIndexError(asked, count);  // the index as written, as the interpreter says it
        return nullptr;
    }
    *width = BlockWidth(c);
    // The offset is computed in 64 bits, because index times width can exceed 32 bits.
    uint8_t* at = BlockData(c) + uint64_t(i) * *width;
    if (!CheckMemoryAccess(at, *width)) return nullptr;
    return at;
}

inline bool IsElementWidth(uint32_t w) { return w == 1 || w == 2 || w == 4 || w == 8; }

// The trampolines' common part: the call and the release of the arguments
// made for it.
Value CallAndRelease(BuiltinHandler handler, Value* args, int64_t count, uint64_t mask) {
    // The arguments are released only after the handler has returned, as it still reads them.
    // Without a handler they are released all the same and the result is empty.
    const Value r = handler ? handler(args, int(count)) : VALUE_NONE;
    // Bit i stands for args[i]: mask 5 releases arguments 0 and 2 and leaves 1 to its owner. The
    // bound of 64 keeps the shift defined, and the loop ends once no bit is left.
    for (int64_t i = 0; i < count && i < 64 && mask; i++) {
        if (mask & (uint64_t(1) << i)) {
            ReleaseValue(args[i]);
            mask &= ~(uint64_t(1) << i);
        }
    }
    return r;
}

// The Array.Create handler, found once in the Array module's table.
BuiltinHandler ArrayCreateHandler() {
    // Only a successful search is remembered; while the handler is null, each call searches again.
    static BuiltinHandler handler = nullptr;
    if (!handler) {
        for (uint64_t i = 0; i < kArrayModule.memberCount; i++) {
            if (std::strcmp(kArrayModule.memberNames[i], "Create") == 0) {
                handler = kArrayModule.members[i].handler.fn;
                break;
            }
        }
    }
    return handler;
}

}  // namespace

// --- the helper table ---

uint64_t JitBlockLoadElement(uint64_t block, uint64_t index) {
    // A failed access returns 0, which is also a valid element value; only the raised error tells
    // them apart.
    uint32_t w = 0;
    const uint8_t* at = BlockElement(block, index, &w);
    if (!at) return 0;
    switch (w) {
        case 1:
            // Elements of 1, 2 and 4 bytes are sign-extended to the full word, so the byte 0xFF
            // loads as -1.
            return uint64_t(int64_t(int8_t(at[0])));
        case 2: {
            // Copying through memcpy keeps the load valid for an address that is not aligned to
            // the element.
            int16_t v;
            std::memcpy(&v, at, 2);
            return uint64_t(int64_t(v));
        }
        case 4: {
            int32_t v;
            std::memcpy(&v, at, 4);
            return uint64_t(int64_t(v));
        }
        case 8: {
            uint64_t v;
            std::memcpy(&v, at, 8);
            return v;
        }
        default:
            // JitNewBlock accepts widths up to 255, so a block may have elements that no single
            // word load covers.
            RaiseError(ERR_RUNTIME);
            return 0;
    }
}

uint64_t JitBlockStoreElement(uint64_t block, uint64_t index, uint64_t value) {
    uint32_t w = 0;
    uint8_t* at = BlockElement(block, index, &w);
    if (!at) return 0;
    // This check has to precede the copy: value holds 8 bytes, and a wider element would make
    // memcpy read past it. Storing 0x1234 into a 1-byte element keeps 0x34.
    if (!IsElementWidth(w)) {
        RaiseError(ERR_RUNTIME);
        return 0;
    }
    std::memcpy(at, &value, w);  // the low w bytes (little-endian)
    return 0;
}

// Permission is checked before the address is used. The sum wraps modulo 2^64, so a negative
// offset passed as its two's complement word moves backwards. The ok flag is dropped, because
// generated code receives only the result word.
uint64_t JitRawLoad(uint64_t address, uint64_t offset, uint64_t width) {
    if (!RequireUnsafePermission()) return 0;
    bool ok;
    return LoadRawChecked(uintptr_t(address + offset), RawWidth(width), &ok);
}

uint64_t JitRawStore(uint64_t address, uint64_t offset, uint64_t value, uint64_t width) {
    if (!RequireUnsafePermission()) return 0;
    StoreRawChecked(uintptr_t(address + offset), value, RawWidth(width));
    return 0;
}

// RawWidth matters for large words: a plain cast to int would turn a width of 2^32 + 4 into 4 and
// let it through.
uint64_t JitByteSwap(uint64_t value, uint64_t width) { return ByteSwap(value, RawWidth(width)); }

uint64_t JitRawCompare(uint64_t a, uint64_t b, uint64_t length) {
    if (!RequireUnsafePermission()) return 0;
    const void* pa = reinterpret_cast<const void*>(uintptr_t(a));
    const void* pb = reinterpret_cast<const void*>(uintptr_t(b));
    // Both ranges are checked over the full length before a byte is compared.
    if (!CheckMemoryAccess(pa, int64_t(length)) || !CheckMemoryAccess(pb, int64_t(length)))
        return 0;
    const int c = std::memcmp(pb, pa, size_t(length));
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1. A refused
    // compare returns 0 too, the same as equal ranges.
    return uint64_t(int64_t(c < 0 ? -1 : c > 0 ? 1 : 0));
}

// Any nonzero bigEndian word selects big-endian order, and the ok flag is not passed on to the
// generated code.
uint64_t JitBlockReadBytes(uint64_t block, uint64_t offset, uint64_t count, uint64_t bigEndian) {
    bool ok;
    return ReadBlockBytes(AsValue(block), int64_t(offset), int64_t(count), bigEndian != 0, &ok);
}

uint64_t JitBlockWriteBytes(uint64_t block, uint64_t offset, uint64_t value, uint64_t count) {
    return uint64_t(WriteBlockBytes(AsValue(block), int64_t(offset), value, int64_t(count), false));
}

uint64_t JitNewBlock(uint64_t count, uint64_t width) {
    // The limits are tested on the full words before they are narrowed; a count of 2^32 + 1 would
    // otherwise become 1. The signed test also catches words with the top bit set. A refusal gives
    // nil and raises nothing here.
    if (int64_t(count) <= 0 || count > UINT32_MAX || width < 1 || width > 255) return NilValue();
    const Value b = NewBlock(uint32_t(count), uint32_t(width));
    if (!IsCellValue(b)) return NilValue();
    // The block leaves with one reference, which belongs to the caller.
    if (IsBlock(b)) AsCell(b)->refCount = 1;
    return b;
}

// Returns 1 when the fill was accepted and 0 when the byte or the block was refused. A block
// without bytes or storage counts as filled.
uint64_t JitBlockFillByte(uint64_t block, uint64_t byte) {
    const Value b = AsValue(block);
    if (byte > 255 || !IsBlock(b)) return 0;
    Cell* c = AsCell(b);
    const uint64_t n = BlockByteSize(c);
    if (n && BlockData(c)) std::memset(BlockData(c), int(byte), size_t(n));
    return 1;
}

// The constant 0 is there to fit the one-argument signature of the helper table.
uint64_t JitRelease(uint64_t value) {
    ReleaseValue(Value(value));  // null, immediates and static cells are left alone
    return 0;
}

// An element type outside these four raises; a missing handler or an empty result only gives nil.
uint64_t JitNewTypedArray(uint64_t count, uint64_t elementType) {
    if (elementType != TYPE_CHAR && elementType != TYPE_FLOAT && elementType != TYPE_INT &&
        elementType != TYPE_BOOL) {
        RaiseError(ERR_RUNTIME);
        return NilValue();
    }
    BuiltinHandler create = ArrayCreateHandler();
    if (!create) return NilValue();
    Value args[2] = {MakeInt(int64_t(count)), MakeInt(int64_t(elementType))};
    const Value r = create(args, 2);
    // The count was boxed for this call alone, so its reference is given back here.
    ReleaseValue(args[0]);
    if (!r) return NilValue();
    if (IsArray(r)) OwnFresh(r);
    return r;
}

uint64_t JitCompareValues(uint64_t a, uint64_t b, uint64_t op) {
    // An operator number outside the table's range yields 0, as a false comparison does, and never
    // reaches CompareValues.
    if (op >= JIT_CMP_OP_COUNT) return 0;
    return CompareValues(AsValue(a), AsValue(b), int(op)) ? 1 : 0;
}

uint64_t JitAddValues(uint64_t a, uint64_t b) {
    const Value r = ApplyBinaryOp(AsValue(a), AsValue(b), 0);
    // An empty result becomes nil, so generated code always receives a proper Value word.
    if (!r) return NilValue();
    OwnFresh(r);
    return r;
}

// The same word comes back, now carrying a reference of its own for the caller.
uint64_t JitRetain(uint64_t value) {
    RetainValue(Value(value));
    return value;
}

uint64_t JitBlockReserve(uint64_t block, uint64_t n) {
    // Refused before the cast, which would otherwise turn a request for 2^32 + 8 into one for 8.
    if (n >= (uint64_t(1) << 32)) return 0;
    return uint64_t(ReserveBlock(AsValue(block), uint32_t(n)));
}

uint64_t JitIntToString(uint64_t n) {
    // The longest text, -9223372036854775808, takes 20 characters and a terminator, so 24 bytes
    // always suffice.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, int64_t(n));
    return NewString(text);
}

// The row number is the helper id, so rows must stay in the order of the ids. Each row gives the
// argument count and fills the one function column that matches it; the other columns stay null.
const JitHelperEntry JIT_HELPER_TABLE[JIT_HELPER_COUNT] = {
    {"JitBlockLoadElement", 2, nullptr, JitBlockLoadElement, nullptr, nullptr},
    {"JitBlockStoreElement", 3, nullptr, nullptr, JitBlockStoreElement, nullptr},
    {"JitRawLoad", 3, nullptr, nullptr, JitRawLoad, nullptr},
    {"JitRawStore", 4, nullptr, nullptr, nullptr, JitRawStore},
    {"JitByteSwap", 2, nullptr, JitByteSwap, nullptr, nullptr},
    {"JitRawCompare", 3, nullptr, nullptr, JitRawCompare, nullptr},
    {"JitBlockReadBytes", 4, nullptr, nullptr, nullptr, JitBlockReadBytes},
    {"JitBlockWriteBytes", 4, nullptr, nullptr, nullptr, JitBlockWriteBytes},
    {"JitNewBlock", 2, nullptr, JitNewBlock, nullptr, nullptr},
    {"JitBlockFillByte", 2, nullptr, JitBlockFillByte, nullptr, nullptr},
    {"JitRelease", 1, JitRelease, nullptr, nullptr, nullptr},
    {"JitNewTypedArray", 2, nullptr, JitNewTypedArray, nullptr, nullptr},
    {"JitCompareValues", 3, nullptr, nullptr, JitCompareValues, nullptr},
    {"JitAddValues", 2, nullptr, JitAddValues, nullptr, nullptr},
    {"JitRetain", 1, JitRetain, nullptr, nullptr, nullptr},
    {"JitBlockReserve", 2, nullptr, JitBlockReserve, nullptr, nullptr},
    {"JitIntToString", 1, JitIntToString, nullptr, nullptr, nullptr},
};

// Returns null for an id outside the table. Otherwise the first filled column is the address, so a
// row must not fill two.
const void* JitHelperAddress(int id) {
    if (id < 0 || id >= JIT_HELPER_COUNT) return nullptr;
    const JitHelperEntry& e = JIT_HELPER_TABLE[id];
    if (e.one) return reinterpret_cast<const void*>(e.one);
    if (e.two) return reinterpret_cast<const void*>(e.two);
    if (e.three) return reinterpret_cast<const void*>(e.three);
    return reinterpret_cast<const void*>(e.four);
}

// --- called by address ---

Value JitNewInstance(Value cls) {
    // The parent is bound first, so that the instance is created from a class already linked to
    // it.
    BindParentClass(cls);
    const Value instance = NewInstance(cls);
    if (IsInstance(instance)) AsCell(instance)->refCount = 1;
    return instance;
}

// Overwrites the slot's existing float cell when possible, which saves an allocation per store.
// Whatever fails the tests, a bad slot number included, goes through SetInstanceSlot with a new
// box.
void JitStoreFieldFloat(Value instance, int64_t slot, double value) {
    if (IsInstance(instance) && slot >= 0 && slot < int64_t(InstanceFieldCount(AsCell(instance)))) {
        const Value old = GetInstanceSlot(instance, int(slot));
        // A count of 1 means the slot holds the only reference. Static and constant cells are
        // excluded because a write to them would change a value used elsewhere.
        if (IsFloat(old) && !(AsCell(old)->flags & (CELL_STATIC | CELL_CONST)) &&
            AsCell(old)->refCount == 1) {
            AsCell(old)->payloadA.f = value;  // nobody else sees this cell
            return;
        }
    }
    SetInstanceSlot(instance, int(slot), MakeFloat(value));
}

void JitStoreFieldValue(Value instance, int64_t slot, Value value) {
    // The caller's value is borrowed, so the slot needs a reference of its own. Taking it first
    // also keeps the value alive should the store drop the slot's old reference to the same cell.
    RetainValue(value);
    SetInstanceSlot(instance, int(slot), value);
}

void JitStoreFieldInt(Value instance, int64_t slot, int64_t value) {
    SetInstanceSlot(instance, int(slot), MakeInt(value));
}

namespace {
// The boxed key serves only the lookup and is released here; the boxed value is left to the store
// and not released.
void StoreElementBoxed(Value array, int64_t index, Value value) {
    Value key = MakeInt(index);
    SetArrayElement(array, key, value);
    ReleaseValue(key);
}
}  // namespace

void JitStoreFloatElement(Value array, int64_t index, double value) {
    StoreElementBoxed(array, index, MakeFloat(value));
}

void JitStoreIntElement(Value array, int64_t index, int64_t value) {
    StoreElementBoxed(array, index, MakeInt(value));
}

void JitStoreCharElement(Value array, int64_t index, int64_t value) {
    // Only the low 32 bits of the word form the character.
    StoreElementBoxed(array, index, MakeChar(uint32_t(value)));
}

void JitStoreBoolElement(Value array, int64_t index, int64_t value) {
    // Any nonzero word is stored as true.
    StoreElementBoxed(array, index, MakeBool(value != 0));
}

double JitRawLoadFloat(uint64_t address, uint64_t offset, uint64_t width) {
    // Without permission the load yields 0.0 and memory is not touched.
    if (!RequireUnsafePermission()) return 0.0;
    bool ok;
    return LoadRawFloatChecked(uintptr_t(address + offset), RawWidth(width), &ok);
}

uint64_t JitRawStoreFloat(uint64_t address, uint64_t offset, uint64_t width, double value) {
    if (!RequireUnsafePermission()) return 0;
    StoreRawFloatChecked(uintptr_t(address + offset), RawWidth(width), value);
    return 0;
}

// releaseMask names the arguments that were made for this call. An empty or nil result becomes 0.
int64_t JitCallBuiltinInt(BuiltinHandler handler, Value* args, int64_t count,
                          uint64_t releaseMask) {
    const Value r = CallAndRelease(handler, args, count, releaseMask);
    if (!r || IsNil(r)) return 0;
    // The number is read before the release, which may free the cell that holds it.
    const int64_t n = ValueToInt(r);
    ReleaseValue(r);
    return n;
}

double JitCallBuiltinFloat(BuiltinHandler handler, Value* args, int64_t count,
                           uint64_t releaseMask) {
    const Value r = CallAndRelease(handler, args, count, releaseMask);
    if (!r || IsNil(r)) return 0.0;
    const double d = ValueToFloat(r);
    ReleaseValue(r);
    return d;
}

// Here the result is passed on instead of being unboxed, so it is not released.
Value JitCallBuiltinValue(BuiltinHandler handler, Value* args, int64_t count,
                          uint64_t releaseMask) {
    const Value r = CallAndRelease(handler, args, count, releaseMask);
    if (!r) return NilValue();
    OwnFresh(r);
    return r;  // the caller's reference
}

// --- error exits ---

namespace {

// Without the optional bit, an optional float parameter compares equal to TYPE_FLOAT and is
// unpacked like a plain one.
uint32_t KindMask(int32_t mask) { return uint32_t(mask) & ~uint32_t(PARAM_OPTIONAL); }

// The call by the interpreter with the native entry set aside (so that
// neither it nor a recursion re-enters the code whose check failed).  The
// result is owned; null when it raised.
Value RunInterpretedValues(FunctionRecord* r, Value fn, Value self, Value* args, int n) {
    // The entry must be put back on every path, so there is no return between here and the
    // restore, and the exception is examined only afterwards.
    void* const entry = r->nativeEntry;
    r->nativeEntry = nullptr;
    // A method runs through a temporary bound method that is released after the call. If it could
    // not be made, the call is skipped.
    Value callee = self != VALUE_NONE ? NewBoundMethod(self, fn) : fn;
    Value result = callee != VALUE_NONE ? CallFunctionFromNative(callee, args, n) : VALUE_NONE;
    r->nativeEntry = entry;
    if (callee != fn) ReleaseValue(callee);
    if (CurrentFiberHasException()) {
        ReleaseValue(result);
        return VALUE_NONE;
    }
    return result;
}

// Turns the raw register words back into Values by declared parameter kind. Each entry of args
// then holds one reference, and ReleaseValues drops them all after the call.
Value RunInterpreted(Value fn, Value self, const uint64_t* words) {
    FunctionRecord* r = GetFunctionRecord(fn);
    if (r == nullptr) return VALUE_NONE;
    // Clamped to the size of args, which has room for MAX_CALL_ARGUMENTS values.
    const int n = r->arity < MAX_CALL_ARGUMENTS ? r->arity : MAX_CALL_ARGUMENTS;
    Value args[MAX_CALL_ARGUMENTS + 1];
    for (int i = 0; i < n; i++) {
        // The kinds are compared for equality, so only a parameter of exactly one unboxed kind is
        // converted. One declared as TYPE_INT | TYPE_STRING already arrives as a Value word.
        const uint32_t m = KindMask(r->paramTypes[i]);
        const uint64_t w = words[i];
        if (m == TYPE_FLOAT) {
            double d;
            // The word holds the bits of the double, so it is copied and not converted:
            // 0x3FF0000000000000 is 1.0.
            std::memcpy(&d, &w, 8);
            args[i] = MakeFloat(d);
        } else if (m == TYPE_INT) {
            args[i] = MakeInt(int64_t(w));
        } else if (m == TYPE_BOOL) {
            args[i] = MakeBool(w != 0);
        } else if (m == TYPE_CHAR) {
            args[i] = MakeChar(uint32_t(w));
        } else {
            args[i] = w != 0 ? AsValue(w) : NilValue();
            // This word is borrowed, unlike the boxes made above, and needs a reference to match
            // the common release at the end.
            RetainValue(args[i]);
        }
    }
    Value result = RunInterpretedValues(r, fn, self, args, n);
    ReleaseValues(args, n);
    return result;
}

// Consumes the result, and releases it only after the error has been raised with it.
void RaiseResultKind(Value result) {
    RaiseErrorWithType(ERR_TYPE_MISMATCH,
                       "native caller expects the declared result kind of the method", result);
    ReleaseValue(result);
}

}  // namespace

// The arguments are already boxed and stay the caller's. For a method, self follows the
// parameters: with arity 2 it is args[2].
Value JitInterpretBoxed(Value fn, Value* args) {
    FunctionRecord* r = GetFunctionRecord(fn);
    if (r == nullptr) return NilValue();
    const int n = r->arity < MAX_CALL_ARGUMENTS ? r->arity : MAX_CALL_ARGUMENTS;
    Value result =
        RunInterpretedValues(r, fn, (r->flags & FN_METHOD) ? args[r->arity] : VALUE_NONE, args, n);
    // A raised call also gives nil; the exception pending on the fiber tells it from a method that
    // returned nil.
    return result != VALUE_NONE ? result : NilValue();
}

uint64_t JitInterpretWord(Value fn, Value self, const uint64_t* words) {
    const FunctionRecord* r = GetFunctionRecord(fn);
    Value result = RunInterpreted(fn, self, words);
    // RunInterpreted handles a missing record itself, so testing r only now is enough. The 0
    // stands for a raised call as well.
    if (result == VALUE_NONE || r == nullptr) return 0;
    const uint32_t m = KindMask(r->resultType);
    // A result type of -1, or a mask with any of these kinds, means the caller expects a Value
    // word, so the result goes out boxed and its actual kind is not checked.
    if (r->resultType == -1 ||
        (m & (TYPE_INSTANCE | TYPE_BLOCK | TYPE_ARRAY | TYPE_STRING | TYPE_OBJECT)) != 0)
        return result;  // the caller takes the reference
    if (m == TYPE_INT && IsInt(result)) {
        // Read before the release, since the integer may live in a cell.
        const int64_t n = ValueToInt(result);
        ReleaseValue(result);
        return uint64_t(n);
    }
    if (m == TYPE_BOOL && IsBool(result)) return result == VALUE_TRUE ? 1 : 0;
    // The character code sits above the two low bits of the word, so the shift yields the plain
    // code.
    if (m == TYPE_CHAR && IsChar(result)) return uint64_t(result >> 2);
    RaiseResultKind(result);
    return 0;
}

double JitInterpretFloat(Value fn, Value self, const uint64_t* words) {
    Value result = RunInterpreted(fn, self, words);
    if (result == VALUE_NONE) return 0.0;
    // An integer is accepted where a float is declared and widened, so 3 comes back as 3.0; other
    // kinds raise.
    if (IsFloat(result) || IsInt(result)) {
        const double d = IsFloat(result) ? AsCell(result)->payloadA.f : double(ValueToInt(result));
        ReleaseValue(result);
        return d;
    }
    RaiseResultKind(result);
    return 0.0;
}

void RaiseJitDivByZero() { RaiseError(ERR_DIV_BY_ZERO); }
void RaiseJitModByZero() { RaiseError(ERR_MOD_BY_ZERO); }
void RaiseJitNestingError() { RaiseError(ERR_NESTING); }
void RaiseJitOutOfBounds() { RaiseError(ERR_OUT_OF_BOUNDS); }
// For a negative position the length is subtracted again: with length 5, an index written as -7
// arrives as -2 and is reported as -7. A position past the end, such as 9, is reported unchanged.
void RaiseJitIndexError(int64_t index, Value indexed) {
    const int64_t length = IsCellValue(indexed) ? int64_t(AsCell(indexed)->aux) : 0;
    // A negative position is a negative index counted from the end that still
    // fell before the start: the message names the index as written.
    RaiseIndexError(index < 0 ? index - length : index, length);
}

}  // namespace pelkor
