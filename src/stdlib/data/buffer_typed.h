// The Buffer members that read and write fixed-size integers and floats at
// byte positions in either byte order, copy string bytes, encode and decode
// variable-length integers and fill with 2-, 4- or 8-byte values; and the two
// block byte routines of native code.  Their rows stand in buffer.cpp's table.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// Most bytes of an unsigned LEB128 encoding of 64 bits.
constexpr int MAX_VARINT_BYTES = 10;

// Writes the unsigned LEB128 form of v to out; its length (1..10).
int EncodeVarint(uint64_t v, uint8_t out[MAX_VARINT_BYTES]);
// Decodes at most min(n, 10) bytes at p: the bytes read, or 0 when none could
// be read or the last one read still has its top bit.
int DecodeVarint(const uint8_t* p, uint64_t n, uint64_t* value);

// For native code: the count bytes at the offset as one unsigned number (the
// last 8 of them big-endian, the first 8 little-endian), ok false and 0 when
// out of range.
uint64_t ReadBlockBytes(Value block, int64_t offset, int64_t count, bool bigEndian, bool* ok);
// The low count bytes of value at the offset: 1, or 0 when out of range.  A
// count of 0 or less writes nothing; counts above 8 write the bytes of an
// unsigned value shifted past its width, which are 0.
int WriteBlockBytes(Value block, int64_t offset, uint64_t value, int64_t count, bool bigEndian);

// Writes the value's low w bytes in the chosen order as many whole times as fit
// from byte 0; the number of copies.
int64_t FillBlockPattern(Value block, uint64_t value, int w, bool bigEndian);

Value BufferWriteU8At(Value* args, int count);
Value BufferWriteU16At(Value* args, int count);
Value BufferWriteU32At(Value* args, int count);
Value BufferWriteU64At(Value* args, int count);
Value BufferReadU8At(Value* args, int count);
Value BufferReadU16At(Value* args, int count);
Value BufferReadU32At(Value* args, int count);
Value BufferReadU64At(Value* args, int count);
Value BufferReadI8At(Value* args, int count);
Value BufferReadI16At(Value* args, int count);
Value BufferReadI32At(Value* args, int count);
Value BufferReadFloat32At(Value* args, int count);
Value BufferReadFloat64At(Value* args, int count);
Value BufferWriteFloat32At(Value* args, int count);
Value BufferWriteFloat64At(Value* args, int count);
Value BufferCopyStringAt(Value* args, int count);
Value BufferWriteVarintAt(Value* args, int count);
Value BufferReadVarintAt(Value* args, int count);
Value BufferFill16(Value* args, int count);
Value BufferFill32(Value* args, int count);
Value BufferFill64(Value* args, int count);

}  // namespace pelkor
