// The Buffer module: byte blocks made, filled, copied, sliced, searched,
// compared, grown and appended to, and converted to and from arrays and
// strings; the module's member table.  The typed reads and writes, varints and
// pattern fills are in buffer_typed, the storage moves in block_storage.
#include <cmath>
#include <cstring>

#include "core/error.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "stdlib/data/block_storage.h"
#include "stdlib/data/buffer_typed.h"
#include "stdlib/data/process_bridge.h"
#include "stdlib/data/raw_bytes.h"
#include "stdlib/data/unsafe_permission.h"

namespace pelkor {

namespace {

// True only for an argument that was passed and holds something: a position past count, VALUE_NONE
// and nil all count as omitted, so a caller can pass nil to keep the default of an earlier
// optional argument while setting a later one.
inline bool Given(const Value* args, int count, int i) {
    return i < count && args[i] != VALUE_NONE && !IsNil(args[i]);
}
inline bool IsByteValue(int64_t v) { return v >= 0 && v <= 255; }
inline bool IsIntWidth(uint32_t w) { return w == 1 || w == 2 || w == 4 || w == 8; }

// Whether len bytes at pos lie inside size bytes (no sum formed).
inline bool RangeFits(int64_t pos, int64_t len, uint64_t size) {
    // Testing pos against size first keeps the subtraction from wrapping. With size 10, pos 8 and
    // len 3, the last test is 3 <= 2 and fails; pos 10 with len 0 passes, so an empty range at the
    // very end is valid. A negative pos or len is refused before the casts to unsigned could turn
    // it into a huge value.
    return pos >= 0 && len >= 0 && uint64_t(pos) <= size && uint64_t(len) <= size - uint64_t(pos);
}

// A new width-1 block holding n bytes; nil when NewBlock gives nil.
Value BlockOfBytes(const uint8_t* bytes, uint64_t n) {
    // NewBlock takes a 32-bit count, so a longer input is refused here instead of being cut to its
    // low 32 bits by the cast.
    if (n > UINT32_MAX) return NilValue();
    Value b = NewBlock(uint32_t(n), 1);
    if (IsBlock(b) && n) std::memcpy(BlockData(AsCell(b)), bytes, size_t(n));
    return b;
}

// -1, 0 or 1 for the bytes of a against b, a proper prefix first.
int CompareBytes(const Cell* a, const Cell* b) {
    const uint64_t la = BlockByteSize(a), lb = BlockByteSize(b);
    const uint64_t n = la < lb ? la : lb;
    // memcmp is skipped when either side is empty, because a block without storage has a NULL data
    // pointer. The bytes compare as unsigned, and memcmp promises only a sign, which the next line
    // reduces to -1 or 1.
    const int c = n ? std::memcmp(BlockData(a), BlockData(b), size_t(n)) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// Float array elements truncated toward zero; NaN and values outside the
// 64-bit range give the most negative integer.
int64_t TruncateDouble(double d) {
    // Converting a NaN or an out-of-range double to an integer is undefined in C++, so these are
    // caught before the cast. The upper bound is 2^63, itself out of range and so tested with >=;
    // the lower bound -2^63 is representable and passes. 2.9 gives 2 and -2.9 gives -2.
    if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return INT64_MIN;
    return int64_t(d);
}

// Element i of an array as the integer FromArray stores.
int64_t ArrayElementAsInt(const Cell* a, uint32_t i) {
    // An array keeps its elements in one of three layouts behind the same pointer: raw 64-bit
    // integers, raw doubles, or Values. The flags must be tested before the pointer is cast, since
    // reading with the wrong layout would reinterpret the bits.
    if (a->flags & CELL_INT_ARRAY) return static_cast<const int64_t*>(a->payloadB.p)[i];
    if (a->flags & CELL_FLOAT_ARRAY)
        return TruncateDouble(static_cast<const double*>(a->payloadB.p)[i]);
    return ValueToInt(static_cast<const Value*>(a->payloadB.p)[i]);
}

// Writes n bytes into the array from offset: overwriting what is there, then
// appending the rest.  The array is re-read after each release, since a
// release may run a destructor that changes it.
bool CopyBytesIntoArray(const uint8_t* bytes, uint64_t n, Value array, int64_t offset) {
    if (array == VALUE_NONE || !IsArray(array)) return false;
    Cell* a = AsCell(array);
    // Float arrays are refused because neither write path below stores doubles. An offset equal to
    // the length is allowed and makes the whole copy an append; a larger one would leave a gap of
    // unset elements.
    if ((a->flags & CELL_FLOAT_ARRAY) || offset < 0 || uint64_t(offset) > a->aux) return false;
    const bool raw = (a->flags & CELL_INT_ARRAY) != 0;
    const uint64_t room = a->aux - uint64_t(offset);
    // Splits the copy at the current end of the array. For 5 elements, offset 3 and 4 bytes, room
    // is 2, so u is 2 overwrites at indexes 3 and 4, and the remaining 2 bytes are appended for a
    // length of 7.
    const uint64_t u = n < room ? n : room;
    for (uint64_t i = 0; i < u; i++) {
        const uint64_t at = uint64_t(offset) + i;
        // A destructor run by an earlier release may have shortened the array, so the index is
        // checked against the current length on each pass. Stopping here leaves the elements
        // already written in place.
        if (at >= a->aux) return false;
        if (raw) {
            static_cast<int64_t*>(a->payloadB.p)[at] = bytes[i];
        } else {
            Value* items = static_cast<Value*>(a->payloadB.p);
            // The new value goes into the slot before the old one is released, so code run by that
            // release finds a valid element there and not one that is being destroyed. items is
            // not used after the release, as the storage may have moved.
            const Value old = items[at];
            items[at] = MakeInt(bytes[i]);
            ReleaseValue(old);
        }
    }
    const uint64_t rest = n - u;
    if (rest == 0) return true;
    const uint64_t total = uint64_t(a->aux) + rest;
    // The total is formed in 64 bits and checked against MAX_ITEMS before it is narrowed for
    // ReserveArray. When this fails, the overwrites done above remain; only the append is left
    // out.
    if (total > MAX_ITEMS || !ReserveArray(array, uint32_t(total))) return false;
    for (uint64_t i = 0; i < rest; i++) {
        const uint64_t at = a->aux;
        // The storage pointer is read from the cell after ReserveArray, so storage moved by the
        // growth is picked up. The length goes up only once the slot is written, which keeps unset
        // slots outside the array's length.
        if (raw) {
            static_cast<int64_t*>(a->payloadB.p)[at] = bytes[u + i];
        } else {
            static_cast<Value*>(a->payloadB.p)[at] = MakeInt(bytes[u + i]);
        }
        a->aux++;
    }
    return true;
}

// --- members ---

Value BufferCreate(Value* args, int count) {
    const int64_t n = ValueToInt(args[0]), width = ValueToInt(args[1]);
    // The bounds are tested on the 64-bit integers, before the casts: a count of 2^32 + 1 would
    // otherwise narrow to 1. BufferReverse depends on the width limit of 255 for the size of its
    // swap buffer.
    if (n < 1 || n > int64_t(UINT32_MAX) || width < 1 || width > 255) return NilValue();
    return NewBlock(uint32_t(n), uint32_t(width));
}

// Sets each byte, not each element: filling a width-4 block with 1 makes every element 0x01010101.
// A value outside 0 to 255 gives false and writes nothing, where memset alone would keep only its
// low byte.
Value BufferFill(Value* args, int count) {
    Cell* b = BlockArg(args[0]);
    const int64_t v = ValueToInt(args[1]);
    if (!b || !IsByteValue(v)) return VALUE_FALSE;
    if (BlockByteSize(b)) std::memset(BlockData(b), int(v), size_t(BlockByteSize(b)));
    return VALUE_TRUE;
}

// pos and len count bytes whatever the block's width, and the entire range must fit; nothing is
// clipped. An empty range inside the block gives true without a write.
Value BufferFillRange(Value* args, int count) {
    Cell* b = BlockArg(args[0]);
    const int64_t pos = ValueToInt(args[1]), len = ValueToInt(args[2]), v = ValueToInt(args[3]);
    if (!b || !IsByteValue(v) || !RangeFits(pos, len, BlockByteSize(b))) return VALUE_FALSE;
    if (len) std::memset(BlockData(b) + pos, int(v), size_t(len));
    return VALUE_TRUE;
}

// Repeats the second block's bytes over the first and returns the number of bytes covered, or 0
// when either block is missing or empty.
Value BufferFillPattern(Value* args, int count) {
    Cell* b = BlockArg(args[0]);
    const Cell* p = BlockArg(args[1]);
    if (!b || !p) return MakeInt(0);
    const uint64_t size = BlockByteSize(b), step = BlockByteSize(p);
    if (size == 0 || step == 0) return MakeInt(0);
    // A block repeated over itself is already that pattern.
    if (b != p) {
        for (uint64_t at = 0; at < size; at += step) {
            // The last copy is cut to what is left: a 10-byte block with a 4-byte pattern gets
            // copies of 4, 4 and 2 bytes.
            const uint64_t n = size - at < step ? size - at : step;
            std::memcpy(BlockData(b) + at, BlockData(p), size_t(n));
        }
    }
    return MakeInt(int64_t(size));
}

// Positions and length are in bytes, and both ranges are checked before anything is written, so a
// refused copy leaves the destination as it was. Source and destination may be the same block with
// overlapping ranges, which is why this uses memmove and not memcpy.
Value BufferCopy(Value* args, int count) {
    const Cell* src = BlockArg(args[0]);
    Cell* dst = BlockArg(args[2]);
    const int64_t srcPos = ValueToInt(args[1]), dstPos = ValueToInt(args[3]),
                  len = ValueToInt(args[4]);
    if (!src || !dst || !RangeFits(srcPos, len, BlockByteSize(src)) ||
        !RangeFits(dstPos, len, BlockByteSize(dst)))
        return VALUE_FALSE;
    if (len) std::memmove(BlockData(dst) + dstPos, BlockData(src) + srcPos, size_t(len));
    return VALUE_TRUE;
}

// The destination position comes before the source position here, the reverse of BufferCopy's
// argument order. The ranges may overlap.
Value BufferCopyWithin(Value* args, int count) {
    Cell* b = BlockArg(args[0]);
    const int64_t dst = ValueToInt(args[1]), src = ValueToInt(args[2]), len = ValueToInt(args[3]);
    if (!b || !RangeFits(dst, len, BlockByteSize(b)) || !RangeFits(src, len, BlockByteSize(b)))
        return VALUE_FALSE;
    if (len) std::memmove(BlockData(b) + dst, BlockData(b) + src, size_t(len));
    return VALUE_TRUE;
}

// start and n count elements, unlike the byte positions of the copy members, and the new block
// keeps the source's width. For width 4, start 2 and n 3, 12 bytes are copied from byte offset 8.
// The bytes are a copy, so later writes to either block do not show in the other.
Value BufferSlice(Value* args, int count) {
    const Cell* b = BlockArg(args[0]);
    const int64_t start = ValueToInt(args[1]), n = ValueToInt(args[2]);
    if (!b || !RangeFits(start, n, b->aux)) return NilValue();
    const uint32_t width = BlockWidth(b);
    Value slice = NewBlock(uint32_t(n), width);
    if (IsBlock(slice) && n)
        std::memcpy(BlockData(AsCell(slice)), BlockData(b) + uint64_t(start) * width,
                    size_t(uint64_t(n) * width));
    return slice;
}

// Joins raw bytes, so the result has width 1 even when both inputs share a wider width. The two
// lengths are added in 64 bits, so the sum cannot wrap before it is tested against the 32-bit
// count NewBlock takes.
Value BufferConcat(Value* args, int count) {
    const Cell* a = BlockArg(args[0]);
    const Cell* b = BlockArg(args[1]);
    if (!a || !b) return NilValue();
    const uint64_t la = BlockByteSize(a), lb = BlockByteSize(b);
    if (la + lb > UINT32_MAX) return NilValue();
    Value joined = NewBlock(uint32_t(la + lb), 1);
    if (!IsBlock(joined)) return joined;
    uint8_t* out = BlockData(AsCell(joined));
    if (la) std::memcpy(out, BlockData(a), size_t(la));
    if (lb) std::memcpy(out + la, BlockData(b), size_t(lb));
    return joined;
}

// Returns the block's new element count, not the number of bytes added, or 0 on failure. The
// data's byte length must be a multiple of the block's width: 10 bytes onto a width-4 block gives
// 0 and changes nothing, while empty data gives the current count. Appending a block to itself
// works, since its length is read before the move and AppendBlockBytes then copies from the new
// storage.
Value BufferAppend(Value* args, int count) {
    Cell* b = BlockArg(args[0]);
    const Value data = args[1];
    if (!b || data == VALUE_NONE) return MakeInt(0);
    if (IsBlock(data)) {
        const Cell* d = AsCell(data);
        return MakeInt(int64_t(AppendBlockBytes(b, BlockData(d), BlockByteSize(d))));
    }
    if (IsString(data)) {
        const Cell* s = AsCell(data);
        return MakeInt(int64_t(AppendBlockBytes(b, reinterpret_cast<const uint8_t*>(StringBytes(s)),
                                                StringLength(s))));
    }
    return MakeInt(0);
}

// The count is a whole 64-bit integer: it is never narrowed before the test.
Value BufferReserve(Value* args, int count) {
    // Testing n >= 1 first matters because the cast to unsigned would turn a negative count into a
    // huge one. A non-block reaches ReserveBlockElements as NULL, which it answers with 0.
    const int64_t n = ValueToInt(args[1]);
    return MakeBool(n >= 1 && ReserveBlockElements(BlockArg(args[0]), uint64_t(n)) == 1);
}

// Reverses the order of the elements while keeping the bytes inside each one in order.
Value BufferReverse(Value* args, int count) {
    Cell* b = BlockArg(args[0]);
    if (!b) return VALUE_FALSE;
    const uint32_t w = BlockWidth(b);
    uint8_t* data = BlockData(b);
    uint8_t tmp[255];
    // j is one past the right-hand element, so an empty block starts with j at 0 and nothing is
    // subtracted below zero. With 5 elements, indexes 0 and 4 are swapped, then 1 and 3; then j is
    // 3 and i is 2, and the loop stops with the middle one in place.
    for (uint64_t i = 0, j = b->aux; j > i + 1; i++, j--) {
        uint8_t* x = data + i * w;
        uint8_t* y = data + (j - 1) * w;
        std::memcpy(tmp, x, w);
        std::memcpy(x, y, w);
        std::memcpy(y, tmp, w);
    }
    return VALUE_TRUE;
}

// Finds a single byte value or a string's bytes, and returns the byte offset from the start of the
// block, not from the start argument; -1 means not found. A negative start is treated as 0.
Value BufferIndexOf(Value* args, int count) {
    const Cell* b = BlockArg(args[0]);
    if (!b) return MakeInt(-1);
    const uint64_t size = BlockByteSize(b);
    int64_t start = count > 2 ? ValueToInt(args[2]) : 0;
    if (start < 0) start = 0;
    if (uint64_t(start) > size) return MakeInt(-1);
    const uint8_t* data = BlockData(b);
    const Value needle = args[1];
    if (needle != VALUE_NONE && IsInt(needle)) {
        const int64_t v = ValueToInt(needle);
        if (!IsByteValue(v)) return MakeInt(-1);
        for (uint64_t p = uint64_t(start); p < size; p++)
            if (data[p] == v) return MakeInt(int64_t(p));
        return MakeInt(-1);
    }
    if (needle != VALUE_NONE && IsString(needle)) {
        const Cell* s = AsCell(needle);
        const uint64_t n = StringLength(s);
        // An empty string matches at once at the start position, including a start equal to the
        // size.
        if (n == 0) return MakeInt(start);
        const char* text = StringBytes(s);
        // n <= size is tested before size - n is formed, since that unsigned subtraction would
        // wrap for a needle longer than the block. With 8 bytes and a 3-byte needle, the last
        // position tried is 5.
        for (uint64_t p = uint64_t(start); n <= size && p <= size - n; p++)
            if (std::memcmp(data + p, text, size_t(n)) == 0) return MakeInt(int64_t(p));
    }
    return MakeInt(-1);
}

// The order is by unsigned bytes and then by length; widths take no part. Nil for a non-block
// keeps that case apart from 0, which means equal.
Value BufferCompare(Value* args, int count) {
    const Cell* a = BlockArg(args[0]);
    const Cell* b = BlockArg(args[1]);
    if (!a || !b) return NilValue();
    return MakeInt(CompareBytes(a, b));
}

// Two blocks of different widths are equal when their bytes are. The length test comes first, so
// blocks of different sizes are settled without reading their bytes.
Value BufferEquals(Value* args, int count) {
    const Cell* a = BlockArg(args[0]);
    const Cell* b = BlockArg(args[1]);
    if (!a || !b) return VALUE_FALSE;
    return MakeBool(BlockByteSize(a) == BlockByteSize(b) && CompareBytes(a, b) == 0);
}

// Reads elements as unsigned integers into a new array; start and count are in elements, and an
// omitted count means the rest of the block. An empty range gives an empty array for any width, as
// it is answered before the width test; otherwise the width must be 1, 2, 4 or 8.
Value BufferToArray(Value* args, int count) {
    const Cell* b = BlockArg(args[0]);
    if (!b) return NilValue();
    const int64_t start = Given(args, count, 1) ? ValueToInt(args[1]) : 0;
    if (start < 0 || uint64_t(start) > b->aux) return NilValue();
    const int64_t n = Given(args, count, 2) ? ValueToInt(args[2]) : int64_t(b->aux) - start;
    if (n < 0 || uint64_t(n) > b->aux - uint64_t(start)) return NilValue();
    const uint32_t w = BlockWidth(b);
    if (n == 0) return NewArray(0);
    if (!IsIntWidth(w)) return NilValue();
    if (uint64_t(n) > MAX_ITEMS) {
        RaiseError(ERR_SIZE_LIMIT);
        return NilValue();
    }
    Value array = NewArray(uint32_t(n));
    if (!IsArray(array)) return array;
    Cell* a = AsCell(array);
    Value* items = static_cast<Value*>(a->payloadB.p);
    const uint8_t* at = BlockData(b) + uint64_t(start) * w;
    for (int64_t i = 0; i < n; i++, at += w) {
        const uint64_t v = LoadUnsigned(at, int(w), false);
        // Array integers are signed 64-bit, so an 8-byte element of 2^63 or more comes out
        // negative. Narrower elements stay non-negative.
        items[i] = MakeInt(int64_t(v));
    }
    // The length is set only after every slot has been filled, so the array does not count unset
    // slots as elements.
    a->aux = uint32_t(n);
    return array;
}

// An array longer than the block is refused before any write, while a shorter one leaves the
// block's remaining elements untouched. An empty array succeeds for any width. Float elements are
// truncated toward zero by ArrayElementAsInt, and a negative value is passed on in its two's
// complement form.
Value BufferFromArray(Value* args, int count) {
    Cell* b = BlockArg(args[0]);
    const Value array = args[1];
    if (!b || array == VALUE_NONE || !IsArray(array)) return VALUE_FALSE;
    const Cell* a = AsCell(array);
    if (a->aux > b->aux) return VALUE_FALSE;
    if (a->aux == 0) return VALUE_TRUE;
    const uint32_t w = BlockWidth(b);
    if (!IsIntWidth(w)) return VALUE_FALSE;
    uint8_t* data = BlockData(b);
    for (uint32_t i = 0; i < a->aux; i++)
        StoreUnsigned(data + uint64_t(i) * w, uint64_t(ArrayElementAsInt(a, i)), int(w), false);
    return VALUE_TRUE;
}

// Writes one array element per byte. For a block of 4 elements of width 4, that is the first 4 of
// its 16 bytes.
Value BufferCopyBytesToArray(Value* args, int count) {
    const Cell* b = BlockArg(args[0]);
    if (!b) return VALUE_FALSE;
    const int64_t offset = Given(args, count, 2) ? ValueToInt(args[2]) : 0;
    // The element count of bytes: all of a width-1 block, a prefix of a wider one.
    return MakeBool(CopyBytesIntoArray(BlockData(b), b->aux, args[1], offset));
}

Value BufferStringToArray(Value* args, int count) {
    if (args[0] == VALUE_NONE || !IsString(args[0])) return MakeInt(0);
    const Cell* s = AsCell(args[0]);
    const int64_t offset = Given(args, count, 2) ? ValueToInt(args[2]) : 0;
    CopyBytesIntoArray(reinterpret_cast<const uint8_t*>(StringBytes(s)), StringLength(s), args[1],
                       offset);
    // The result is the string's byte length and does not depend on the result of the copy; 0 also
    // stands for a first argument that is not a string.
    return MakeInt(StringLength(s));
}

Value BufferFromString(Value* args, int count) {
    if (args[0] == VALUE_NONE || !IsString(args[0])) return NilValue();
    const Cell* s = AsCell(args[0]);
    return BlockOfBytes(reinterpret_cast<const uint8_t*>(StringBytes(s)), StringLength(s));
}

// Copies the whole block, zero bytes included, into a new string and leaves the block as it is.
// BufferChangeToString differs on both counts: it stops at the first zero byte and turns the
// block's own cell into the string.
Value BufferToString(Value* args, int count) {
    const Cell* b = BlockArg(args[0]);
    if (!b) return NilValue();
    const uint64_t size = BlockByteSize(b);
    if (size > MAX_STRING_SIZE) return NilValue();
    if (size == 0) return EmptyStringValue();
    const char* bytes = reinterpret_cast<const char*>(BlockData(b));
    // The hash uses the same function and seed as ConvertBlockToString, so equal bytes get the
    // same hash by either route.
    return NewStringWithHash(bytes, uint32_t(size), Xxh64(bytes, size_t(size), 0));
}

// The cell itself changes type, so every holder of the block sees a string afterwards, and the
// Buffer members then treat it as a non-block. False means that the argument was not a block or
// that the storage could not be extended, in which case it is still a block.
Value BufferChangeToString(Value* args, int count) {
    Cell* b = BlockArg(args[0]);
    return MakeBool(b && ConvertBlockToString(b));
}

// The permission is checked before the argument is looked at. The address is that of the current
// storage: BufferAppend, BufferReserve and BufferChangeToString can move it, after which an
// address taken earlier no longer belongs to the block.
Value BufferGetAddress(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    const Cell* b = BlockArg(args[0]);
    if (!b) return NilValue();
    return MakeInt(int64_t(reinterpret_cast<uintptr_t>(BlockData(b))));
}

// Only the block argument is checked here; the callables and the two integers go to
// RunBridgeCallback, whose result is returned as it is.
Value BufferProcessCallback(Value* args, int count) {
    if (!BlockArg(args[1])) return NilValue();
    const int64_t ints[2] = {ValueToInt(args[2]), ValueToInt(args[3])};
    return RunBridgeCallback(args[0], args[1], ints, 2, args[4]);
}

// Takes the same route as BufferProcessCallback through RunBridgeEvent; by its signature the last
// argument is an integer instead of a callable.
Value BufferProcessEvent(Value* args, int count) {
    if (!BlockArg(args[1])) return NilValue();
    const int64_t ints[2] = {ValueToInt(args[2]), ValueToInt(args[3])};
    return RunBridgeEvent(args[0], args[1], ints, 2, args[4]);
}

// --- the table ---

constexpr uint32_t BLK = TYPE_BLOCK, INT = TYPE_INT, BOOL = TYPE_BOOL, STR = TYPE_STRING,
                   ARR = TYPE_ARRAY, FLT = TYPE_FLOAT, NUM = TYPE_NUMBER;
// Callables that are not bound methods.
constexpr uint32_t FN = TYPE_CALLABLE & ~uint32_t(TYPE_BOUND_METHOD);
constexpr uint32_t J = MEMBER_JIT_CALLABLE, O = MEMBER_OBJECT_RESULT, P = MEMBER_PURE;

// Each signature gives the result type first, then a type mask for up to six arguments, with 0 for
// unused places. Optional arguments have masks too, so the required and optional counts in a
// member's row must together match the number of masks filled in here.
constexpr BuiltinSignature SigCreate = {BLK, {INT, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFill = {BOOL, {BLK, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFillRange = {BOOL, {BLK, INT, INT, INT, 0, 0}, 0};
constexpr BuiltinSignature SigFillPattern = {INT, {BLK, BLK, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigCopy = {BOOL, {BLK, INT, BLK, INT, INT, 0}, 0};
constexpr BuiltinSignature SigCopyWithin = {BOOL, {BLK, INT, INT, INT, 0, 0}, 0};
constexpr BuiltinSignature SigSlice = {BLK, {BLK, INT, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigConcat = {BLK, {BLK, BLK, 0, 0, 0, 0}, 0};
// Masks combine with |, so the second argument may be a string or a block, the two kinds
// BufferAppend handles.
constexpr BuiltinSignature SigAppend = {INT, {BLK, STR | BLK, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReserve = {BOOL, {BLK, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBlockBool = {BOOL, {BLK, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigIndexOf = {INT, {BLK, INT | STR, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigCompare = {INT, {BLK, BLK, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigEquals = {BOOL, {BLK, BLK, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigToArray = {ARR, {BLK, INT, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFromArray = {BOOL, {BLK, ARR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBytesToArray = {BOOL, {BLK, ARR, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigStringToArray = {INT, {STR, ARR, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFromString = {BLK, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigToString = {STR, {BLK, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigGetAddress = {INT, {BLK, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigProcessCallback = {TYPE_NIL, {FN, BLK, INT, INT, FN, 0}, 0};
constexpr BuiltinSignature SigProcessEvent = {TYPE_NIL, {FN, BLK, INT, INT, INT, 0}, 0};
constexpr BuiltinSignature SigWrite8 = {BOOL, {BLK, INT, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWrite = {BOOL, {BLK, INT, INT, BOOL, 0, 0}, 0};
constexpr BuiltinSignature SigRead8 = {INT, {BLK, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigRead = {INT, {BLK, INT, BOOL, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReadFloat = {FLT, {BLK, INT, BOOL, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWriteFloat = {BOOL, {BLK, INT, NUM, BOOL, 0, 0}, 0};
constexpr BuiltinSignature SigCopyStringAt = {BOOL, {BLK, INT, STR, INT, 0, 0}, 0};
constexpr BuiltinSignature SigWriteVarint = {INT, {BLK, INT, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReadVarint = {ARR, {BLK, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFillWide = {INT, {BLK, INT, BOOL, 0, 0, 0}, 0};

constexpr BuiltinMember Fn(BuiltinHandler h, uint8_t required, uint8_t optional,
                           const BuiltinSignature& sig, uint32_t flags) {
    return BuiltinFn(h, required, optional, sig, flags);
}

// Each row holds the script name, handler, required and optional argument counts, signature and
// flags. Handlers read their required arguments without looking at count, so the required number
// must cover each index read that way: BufferCopy reads args[4] and needs 5. Append, Reserve and
// ChangeToString, which can move or retype a block's storage, do not carry J.
constexpr BuiltinMemberRow kBufferRows[] = {
    {"Create", Fn(BufferCreate, 2, 0, SigCreate, J | O)},
    {"Fill", Fn(BufferFill, 2, 0, SigFill, J)},
    {"FillRange", Fn(BufferFillRange, 4, 0, SigFillRange, J)},
    {"FillPattern", Fn(BufferFillPattern, 2, 0, SigFillPattern, J)},
    {"Copy", Fn(BufferCopy, 5, 0, SigCopy, J)},
    {"CopyWithin", Fn(BufferCopyWithin, 4, 0, SigCopyWithin, J)},
    {"Slice", Fn(BufferSlice, 3, 0, SigSlice, P | O)},
    {"Concat", Fn(BufferConcat, 2, 0, SigConcat, O)},
    {"Append", Fn(BufferAppend, 2, 0, SigAppend, 0)},
    {"Reserve", Fn(BufferReserve, 2, 0, SigReserve, 0)},
    {"Reverse", Fn(BufferReverse, 1, 0, SigBlockBool, J)},
    {"IndexOf", Fn(BufferIndexOf, 2, 1, SigIndexOf, J)},
    {"Compare", Fn(BufferCompare, 2, 0, SigCompare, J)},
    {"Equals", Fn(BufferEquals, 2, 0, SigEquals, J)},
    {"ToArray", Fn(BufferToArray, 1, 2, SigToArray, J | O)},
    {"FromArray", Fn(BufferFromArray, 2, 0, SigFromArray, J)},
    {"CopyBytesToArray", Fn(BufferCopyBytesToArray, 2, 1, SigBytesToArray, 0)},
    {"StringToArray", Fn(BufferStringToArray, 2, 1, SigStringToArray, 0)},
    {"FromString", Fn(BufferFromString, 1, 0, SigFromString, P | O)},
    {"ToString", Fn(BufferToString, 1, 0, SigToString, J | O)},
    {"ChangeToString", Fn(BufferChangeToString, 1, 0, SigBlockBool, 0)},
    {"GetAddress", Fn(BufferGetAddress, 1, 0, SigGetAddress, J)},
    {"ProcessCallback", Fn(BufferProcessCallback, 5, 0, SigProcessCallback, 0)},
    {"ProcessEvent", Fn(BufferProcessEvent, 5, 0, SigProcessEvent, 0)},
    {"WriteU8At", Fn(BufferWriteU8At, 3, 0, SigWrite8, J)},
    {"WriteU16At", Fn(BufferWriteU16At, 3, 1, SigWrite, J)},
    {"WriteU32At", Fn(BufferWriteU32At, 3, 1, SigWrite, J)},
    {"WriteU64At", Fn(BufferWriteU64At, 3, 1, SigWrite, J)},
    {"ReadU8At", Fn(BufferReadU8At, 2, 0, SigRead8, J)},
    {"ReadU16At", Fn(BufferReadU16At, 2, 1, SigRead, J)},
    {"ReadU32At", Fn(BufferReadU32At, 2, 1, SigRead, J)},
    {"ReadU64At", Fn(BufferReadU64At, 2, 1, SigRead, J)},
    {"ReadI8At", Fn(BufferReadI8At, 2, 0, SigRead8, J)},
    {"ReadI16At", Fn(BufferReadI16At, 2, 1, SigRead, J)},
    {"ReadI32At", Fn(BufferReadI32At, 2, 1, SigRead, J)},
    {"ReadFloat32At", Fn(BufferReadFloat32At, 2, 1, SigReadFloat, J)},
    {"ReadFloat64At", Fn(BufferReadFloat64At, 2, 1, SigReadFloat, J)},
    {"WriteFloat32At", Fn(BufferWriteFloat32At, 3, 1, SigWriteFloat, J)},
    {"WriteFloat64At", Fn(BufferWriteFloat64At, 3, 1, SigWriteFloat, J)},
    {"CopyStringAt", Fn(BufferCopyStringAt, 3, 1, SigCopyStringAt, J)},
    {"WriteVarintAt", Fn(BufferWriteVarintAt, 3, 0, SigWriteVarint, J)},
    {"ReadVarintAt", Fn(BufferReadVarintAt, 2, 0, SigReadVarint, J | O)},
    {"Fill16", Fn(BufferFill16, 2, 1, SigFillWide, J)},
    {"Fill32", Fn(BufferFill32, 2, 1, SigFillWide, J)},
    {"Fill64", Fn(BufferFill64, 2, 1, SigFillWide, J)},
};
// Adding or removing a row stops the build until this count is updated as well.
static_assert(sizeof kBufferRows / sizeof kBufferRows[0] == 45);

constexpr auto kBufferTable = MakeBuiltinMemberTable(kBufferRows);

}  // namespace

// A const object at namespace scope has internal linkage by default; extern gives this one
// external linkage so that other source files can refer to it. For the same reason it stands
// outside the unnamed namespace that holds the table.
extern const BuiltinModule kBufferModule = MakeBuiltinModule(MOD_BUFFER, kBufferTable);

}  // namespace pelkor
