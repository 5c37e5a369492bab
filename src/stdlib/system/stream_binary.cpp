// Binary reads and writes over the full-read and full-write loops: a read
// that gets fewer bytes than it needs gives nil (the bytes it got are gone).
#include "stdlib/system/stream_binary.h"

#include <cstring>

#include "stdlib/system/stream_io.h"

namespace pelkor {

namespace {

// A 64-bit number at 7 bits a byte needs ten bytes: nine carry 63 bits and the tenth carries the
// last one.
constexpr int MAX_VARINT_BYTES = 10;

// A missing flag counts as false, so little-endian is the default for reads and writes alike.
bool BigEndian(Value* args, int count, int i) { return i < count && IsTruthy(args[i]); }

// Reads width bytes as an unsigned number in the requested order; false when
// the stream gave fewer.
bool ReadUnsigned(Value* args, int count, int width, uint64_t* out) {
    // Room for the widest number; width must lie between 1 and 8.
    uint8_t bytes[8];
    if (StreamReadFull(StreamDescriptor(args[0]), StreamKindOf(args[0]), bytes, uint64_t(width)) !=
        uint64_t(width))
        return false;
    const bool big = BigEndian(args, count, 1);
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        // The most significant byte is shifted in first, so little-endian input is walked from its
        // end. With width 2 and the bytes 34 12 (hex), v becomes 0x12 and then 0x1234.
        const uint8_t b = big ? bytes[i] : bytes[width - 1 - i];
        v = (v << 8) | b;
    }
    *out = v;
    return true;
}

Value ReadUnsignedValue(Value* args, int count, int width) {
    uint64_t v;
    // An unsigned 64-bit number above INT64_MAX comes out as a negative Int with the same bits.
    return ReadUnsigned(args, count, width, &v) ? MakeInt(int64_t(v)) : NilValue();
}

Value ReadSignedValue(Value* args, int count, int width) {
    uint64_t v;
    if (!ReadUnsigned(args, count, width, &v)) return NilValue();
    // Moves the number's sign bit up to bit 63, so that the signed shift back copies it downwards.
    // The byte 0xFE with width 1 is shifted by 56 both ways and gives -2.
    const int shift = 64 - 8 * width;
    return MakeInt(int64_t(v << shift) >> shift);
}

// Writes the low width bytes of v and drops the rest without an error: 65537 written with width 2
// arrives as 1.
Value WriteUnsigned(Value* args, int count, int width, uint64_t v) {
    uint8_t bytes[8];
    const bool big = BigEndian(args, count, 2);
    for (int i = 0; i < width; i++) {
        const uint8_t b = uint8_t(v >> (8 * i));
        // Byte i counts from the least significant one, so big-endian output fills the array from
        // its end.
        bytes[big ? width - 1 - i : i] = b;
    }
    return MakeBool(
        StreamWriteFull(StreamDescriptor(args[0]), StreamKindOf(args[0]), bytes, uint64_t(width)));
}

uint64_t IntArg(Value* args, int i) { return uint64_t(ValueToInt(args[i])); }

}  // namespace

// A single byte has no order, so a count of 1 is passed on and BigEndian looks at no argument.
Value StreamReadU8(Value* args, int) { return ReadUnsignedValue(args, 1, 1); }
Value StreamReadI8(Value* args, int) { return ReadSignedValue(args, 1, 1); }
Value StreamReadU16(Value* args, int count) { return ReadUnsignedValue(args, count, 2); }
Value StreamReadI16(Value* args, int count) { return ReadSignedValue(args, count, 2); }
Value StreamReadU32(Value* args, int count) { return ReadUnsignedValue(args, count, 4); }
Value StreamReadI32(Value* args, int count) { return ReadSignedValue(args, count, 4); }
Value StreamReadU64(Value* args, int count) { return ReadUnsignedValue(args, count, 8); }
// Eight bytes fill the Int completely, so there is no sign to extend and the unsigned path already
// gives the signed value.
Value StreamReadI64(Value* args, int count) { return ReadUnsignedValue(args, count, 8); }

Value StreamReadF32(Value* args, int count) {
    uint64_t v;
    if (!ReadUnsigned(args, count, 4, &v)) return NilValue();
    const uint32_t bits = uint32_t(v);
    float f;
    // Copies the bits unchanged; a plain conversion would turn the integer's value into a float
    // instead.
    std::memcpy(&f, &bits, sizeof f);
    return MakeFloat(double(f));
}

Value StreamReadF64(Value* args, int count) {
    uint64_t v;
    if (!ReadUnsigned(args, count, 8, &v)) return NilValue();
    double d;
    std::memcpy(&d, &v, sizeof d);
    return MakeFloat(d);
}

Value StreamWriteU8(Value* args, int) {
    // One write call, not the full-write loop.
    const uint8_t byte = uint8_t(IntArg(args, 1));
    return MakeBool(StreamWriteOnce(StreamDescriptor(args[0]), StreamKindOf(args[0]), &byte, 1) ==
                    1);
}

Value StreamWriteU16(Value* args, int count) {
    return WriteUnsigned(args, count, 2, IntArg(args, 1));
}
Value StreamWriteU32(Value* args, int count) {
    return WriteUnsigned(args, count, 4, IntArg(args, 1));
}
Value StreamWriteU64(Value* args, int count) {
    return WriteUnsigned(args, count, 8, IntArg(args, 1));
}

Value StreamWriteF32(Value* args, int count) {
    // Narrowing to 32 bits rounds, so a value such as 0.1 does not read back as the same double.
    const float f = float(ValueToFloat(args[1]));
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return WriteUnsigned(args, count, 4, bits);
}

Value StreamWriteF64(Value* args, int count) {
    const double d = ValueToFloat(args[1]);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return WriteUnsigned(args, count, 8, bits);
}

Value StreamReadVarint(Value* args, int) {
    const int32_t fd = StreamDescriptor(args[0]);
    const uint8_t kind = StreamKindOf(args[0]);
    uint64_t v = 0;
    for (int k = 0; k < MAX_VARINT_BYTES; k++) {
        uint8_t b = 0;
        if (StreamReadFull(fd, kind, &b, 1) != 1) return NilValue();
        if (k == MAX_VARINT_BYTES - 1) {
            // The tenth byte holds bit 63 alone and must end the number.
            if (b & 0x80) return NilValue();
            return MakeInt(int64_t(v | (uint64_t(b & 1) << 63)));
        }
        // The lowest seven bits come first. The bytes AC 02 (hex) give 0x2C, then 2 << 7, together
        // 44 + 256 = 300.
        v |= uint64_t(b & 0x7F) << (7 * k);
        if (!(b & 0x80)) break;
    }
    return MakeInt(int64_t(v));
}

Value StreamWriteVarint(Value* args, int) {
    // The number is taken as unsigned, so the shift below brings in zeros and the loop ends for
    // negative values too; these fill all ten bytes.
    uint64_t v = IntArg(args, 1);
    uint8_t bytes[MAX_VARINT_BYTES];
    int n = 0;
    while (v >= 0x80) {
        bytes[n++] = uint8_t(v & 0x7F) | 0x80;
        v >>= 7;
    }
    // The last byte goes out without the continuation bit. Zero skips the loop and is written as
    // the single byte 0.
    bytes[n++] = uint8_t(v);
    return MakeBool(
        StreamWriteFull(StreamDescriptor(args[0]), StreamKindOf(args[0]), bytes, uint64_t(n)));
}

}  // namespace pelkor
