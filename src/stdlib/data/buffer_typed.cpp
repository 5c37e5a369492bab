// Typed and binary access to block bytes.  Positions are byte offsets whatever
// the element width; every range test is written so that no sum can overflow.
#include "stdlib/data/buffer_typed.h"

#include <cstring>

#include "core/object.h"
#include "core/string.h"
#include "stdlib/data/block_storage.h"
#include "stdlib/data/raw_bytes.h"

namespace pelkor {

namespace {

// A block argument's bytes; nothing for a non-block (nil included).
struct Bytes {
    // Null exactly when size is 0 for lack of a block or its storage, so no caller may offset this
    // pointer before a range test has passed.
    uint8_t* data;
    uint64_t size;
};

// A block without storage gives the same empty result as a non-block. Callers whose answer differs
// for the two must test BlockArg themselves, as BufferCopyStringAt does.
Bytes BytesOf(Value v) {
    const Cell* b = BlockArg(v);
    if (!b || !BlockData(b)) return {nullptr, 0};
    return {BlockData(b), BlockByteSize(b)};
}

// Whether s bytes at pos lie inside size bytes.
inline bool InRange(int64_t pos, uint64_t s, uint64_t size) {
    // Testing s against size first keeps size - s from wrapping below zero. With 10 bytes and s =
    // 4, position 6 passes (6 <= 6) and 7 fails.
    return pos >= 0 && s <= size && uint64_t(pos) <= size - s;
}

// The optional byte-order argument at index i: big-endian when truthy.
inline bool BigEndianArg(const Value* args, int count, int i) {
    // The count is compared first, since args[i] may only be read when the caller passed that many
    // arguments. An absent argument means little-endian.
    return count > i && args[i] != VALUE_NONE && IsTruthy(args[i]);
}

// The s bytes at args[1] as an unsigned number, 0 out of range.
uint64_t LoadAt(const Value* args, int count, int s, bool* ok) {
    const Bytes b = BytesOf(args[0]);
    const int64_t pos = ValueToInt(args[1]);
    *ok = InRange(pos, uint64_t(s), b.size);
    // Must come before the pointer arithmetic below, because data is null for an empty Bytes.
    if (!*ok) return 0;
    // A single byte has no order, so the optional argument is not even looked at for s = 1.
    return LoadUnsigned(b.data + pos, s, s > 1 && BigEndianArg(args, count, 2));
}

// The value sits at args[2] here, which moves the byte-order argument to index 3, while loads take
// it from index 2. Out of range nothing is written and the result is false.
bool StoreAt(const Value* args, int count, uint64_t v, int s) {
    const Bytes b = BytesOf(args[0]);
    const int64_t pos = ValueToInt(args[1]);
    if (!InRange(pos, uint64_t(s), b.size)) return false;
    StoreUnsigned(b.data + pos, v, s, s > 1 && BigEndianArg(args, count, 3));
    return true;
}

template <int S>
Value WriteUAt(Value* args, int count) {
    // A value wider than S bytes is not refused: going through uint64_t keeps its bit pattern, and
    // the store is told to write S bytes of it.
    return MakeBool(StoreAt(args, count, uint64_t(ValueToInt(args[2])), S));
}

template <int S>
Value ReadUAt(Value* args, int count) {
    // Not passed on: a read out of range returns 0, which a script cannot tell from a stored 0.
    bool ok;
    const uint64_t v = LoadAt(args, count, S, &ok);
    return MakeInt(int64_t(v));
}

template <int S>
Value ReadIAt(Value* args, int count) {
    bool ok;
    const uint64_t v = LoadAt(args, count, S, &ok);
    // LoadAt gives the bytes as an unsigned number, so the sign is restored here from the width.
    // The byte 0xFF is 255 through ReadUAt and -1 here.
    return MakeInt(SignExtend(v, S));
}

}  // namespace

// --- varints ---

int EncodeVarint(uint64_t v, uint8_t out[MAX_VARINT_BYTES]) {
    int n = 0;
    // Emits seven bits at a time, lowest first, with the top bit marking that more follow. 300
    // (0x12C) gives 0x2C | 0x80 = 0xAC, then 0x02.
    while (v >= 0x80) {
        out[n++] = uint8_t((v & 0x7F) | 0x80);
        v >>= 7;
    }
    // The final byte has its top bit clear. Being outside the loop it is also written for 0, which
    // encodes as one zero byte.
    out[n++] = uint8_t(v);
    return n;
}

int DecodeVarint(const uint8_t* p, uint64_t n, uint64_t* value) {
    *value = 0;
    // Caps the scan so that a run of bytes with the top bit set can neither read past n nor shift
    // beyond bit 63 (7 * 9).
    const uint64_t limit = n < MAX_VARINT_BYTES ? n : MAX_VARINT_BYTES;
    uint64_t v = 0;
    for (uint64_t k = 0; k < limit; k++) {
        // From the tenth byte only the lowest bit still lands (in bit 63).
        v |= uint64_t(p[k] & 0x7F) << ((7 * k) & 63);
        // A clear top bit ends the number, and *value is set only now, so an unfinished encoding
        // leaves it at 0. 0xAC 0x02 gives 0x2C + (2 << 7) = 300 and returns 2.
        if (!(p[k] & 0x80)) {
            *value = v;
            return int(k + 1);
        }
    }
    return 0;
}

// --- the native-code routines ---

uint64_t ReadBlockBytes(Value block, int64_t offset, int64_t count, bool bigEndian, bool* ok) {
    const Bytes b = BytesOf(block);
    *ok = false;
    if (offset < 0 || count < 0 || uint64_t(count) > b.size ||
        uint64_t(offset) > b.size - uint64_t(count))
        return 0;
    *ok = true;
    // Both loops push the most significant byte in first and differ only in direction. The bytes
    // 0x12 0x34 read 0x1234 big-endian and 0x3412 little-endian. A count of 0 that passes the test
    // gives 0 with ok true.
    uint64_t v = 0;
    if (bigEndian) {
        for (int64_t i = 0; i < count; i++) v = (v << 8) | b.data[offset + i];
    } else {
        for (int64_t i = count - 1; i >= 0; i--) v = (v << 8) | b.data[offset + i];
    }
    return v;
}

int WriteBlockBytes(Value block, int64_t offset, uint64_t value, int64_t count, bool bigEndian) {
    const Bytes b = BytesOf(block);
    if (offset < 0 || count < 0 || uint64_t(count) > b.size ||
        uint64_t(offset) > b.size - uint64_t(count))
        return 0;
    for (int64_t i = 0; i < count; i++) {
        // How far down the byte for position i lies in value. For 0x1234 with count 2, big-endian
        // shifts by 8 then 0 and stores 0x12 0x34; little-endian shifts by 0 then 8.
        const int64_t shift = 8 * (bigEndian ? count - 1 - i : i);
        // Shifting a 64-bit value by 64 or more is undefined in C++, hence the test before the
        // shift.
        b.data[offset + i] = shift < 64 ? uint8_t(value >> shift) : 0;
    }
    return 1;
}

int64_t FillBlockPattern(Value block, uint64_t value, int w, bool bigEndian) {
    const Bytes b = BytesOf(block);
    if (!BlockArg(block)) return 0;
    // Bounds w to 1..8: a larger width would overrun this array and 0 would divide by zero below.
    // The callers in this file pass 2, 4 and 8.
    uint8_t pattern[8];
    StoreUnsigned(pattern, value, w, bigEndian);
    // Whole copies only, and the remainder stays untouched: a 10-byte block with w = 4 gets 2
    // copies and keeps bytes 8 and 9.
    const uint64_t k = b.size / uint64_t(w);
    for (uint64_t i = 0; i < k; i++) std::memcpy(b.data + i * w, pattern, size_t(w));
    return int64_t(k);
}

// --- members ---

Value BufferWriteU8At(Value* args, int count) { return WriteUAt<1>(args, count); }
Value BufferWriteU16At(Value* args, int count) { return WriteUAt<2>(args, count); }
Value BufferWriteU32At(Value* args, int count) { return WriteUAt<4>(args, count); }
Value BufferWriteU64At(Value* args, int count) { return WriteUAt<8>(args, count); }
Value BufferReadU8At(Value* args, int count) { return ReadUAt<1>(args, count); }
Value BufferReadU16At(Value* args, int count) { return ReadUAt<2>(args, count); }
Value BufferReadU32At(Value* args, int count) { return ReadUAt<4>(args, count); }
// All 8 bytes as a signed Int: values of 2^63 and above read negative.
Value BufferReadU64At(Value* args, int count) { return ReadUAt<8>(args, count); }
Value BufferReadI8At(Value* args, int count) { return ReadIAt<1>(args, count); }
Value BufferReadI16At(Value* args, int count) { return ReadIAt<2>(args, count); }
Value BufferReadI32At(Value* args, int count) { return ReadIAt<4>(args, count); }

Value BufferReadFloat32At(Value* args, int count) {
    bool ok;
    const uint64_t bits = LoadAt(args, count, 4, &ok);
    // The byte order is already settled in bits, so this only reinterprets them. Out of range
    // gives 0.0.
    return MakeFloat(ok ? double(SingleFromBits(uint32_t(bits))) : 0.0);
}

Value BufferReadFloat64At(Value* args, int count) {
    bool ok;
    const uint64_t bits = LoadAt(args, count, 8, &ok);
    return MakeFloat(ok ? DoubleFromBits(bits) : 0.0);
}

Value BufferWriteFloat32At(Value* args, int count) {
    // Rounds to single precision before taking the bits, since the 4 stored bytes must be a
    // float's own pattern and not part of a double's.
    return MakeBool(StoreAt(args, count, SingleBits(RoundToSingle(ValueToFloat(args[2]))), 4));
}

Value BufferWriteFloat64At(Value* args, int count) {
    return MakeBool(StoreAt(args, count, DoubleBits(ValueToFloat(args[2])), 8));
}

Value BufferCopyStringAt(Value* args, int count) {
    const Bytes b = BytesOf(args[0]);
    if (!BlockArg(args[0]) || args[2] == VALUE_NONE || !IsString(args[2])) return VALUE_FALSE;
    const int64_t pos = ValueToInt(args[1]);
    // A position equal to the size is accepted, so that copying an empty string at the very end
    // succeeds.
    if (pos < 0 || uint64_t(pos) > b.size) return VALUE_FALSE;
    const Cell* s = AsCell(args[2]);
    uint64_t n = StringLength(s);
    // Compared unsigned, so that a negative limit is no limit.
    if (count > 3 && args[3] != VALUE_NONE && !IsNil(args[3])) {
        // The limit counts bytes, not characters. -1 becomes 2^64 - 1 and so never shortens n.
        const uint64_t maxLen = uint64_t(ValueToInt(args[3]));
        if (maxLen < n) n = maxLen;
    }
    // All or nothing: "hello" at position 5 of an 8-byte block fails with 5 > 3 and writes no
    // byte, while a limit of 3 copies "hel".
    if (n > b.size - uint64_t(pos)) return VALUE_FALSE;
    // Skipped for 0 bytes because data may be null here, and memcpy must not be given a null
    // pointer even for a zero size.
    if (n) std::memcpy(b.data + pos, StringBytes(s), size_t(n));
    return VALUE_TRUE;
}

Value BufferWriteVarintAt(Value* args, int count) {
    const Bytes b = BytesOf(args[0]);
    const int64_t pos = ValueToInt(args[1]);
    if (!BlockArg(args[0]) || pos < 0 || uint64_t(pos) > b.size) return MakeInt(0);
    // Encoded aside first, because the length is known only afterwards. A form that does not fit
    // then leaves the block unchanged and returns 0. Negative values convert to large unsigned
    // ones and take all 10 bytes.
    uint8_t encoded[MAX_VARINT_BYTES];
    const int n = EncodeVarint(uint64_t(ValueToInt(args[2])), encoded);
    if (uint64_t(n) > b.size - uint64_t(pos)) return MakeInt(0);
    std::memcpy(b.data + pos, encoded, size_t(n));
    return MakeInt(n);
}

Value BufferReadVarintAt(Value* args, int count) {
    uint64_t value = 0;
    int n = 0;
    const Bytes b = BytesOf(args[0]);
    if (BlockArg(args[0]) && args[1] != VALUE_NONE && IsInt(args[1])) {
        const int64_t pos = ValueToInt(args[1]);
        // Strictly below the size, unlike the write, since decoding needs at least one byte.
        if (pos >= 0 && uint64_t(pos) < b.size)
            n = DecodeVarint(b.data + pos, b.size - uint64_t(pos), &value);
    }
    if (n == 0) value = 0;
    // The pair is the value, then the number of bytes read. A length of 0 is what marks failure,
    // as the value 0 can also be a real result. If no array came back, that value is returned as
    // it is.
    Value pair = NewArray(2);
    if (!IsArray(pair)) return pair;
    AppendToArray(pair, MakeInt(int64_t(value)), 0);
    AppendToArray(pair, MakeInt(n), 0);
    return pair;
}

// The fills take no position, so the value is args[1] and the byte order index 2.
Value BufferFill16(Value* args, int count) {
    return MakeInt(
        FillBlockPattern(args[0], uint64_t(ValueToInt(args[1])), 2, BigEndianArg(args, count, 2)));
}
Value BufferFill32(Value* args, int count) {
    return MakeInt(
        FillBlockPattern(args[0], uint64_t(ValueToInt(args[1])), 4, BigEndianArg(args, count, 2)));
}
Value BufferFill64(Value* args, int count) {
    return MakeInt(
        FillBlockPattern(args[0], uint64_t(ValueToInt(args[1])), 8, BigEndianArg(args, count, 2)));
}

}  // namespace pelkor
