// The growable byte buffer that machine code is assembled into, the page
// rounding of executable mappings, and the reader of 64-bit IR immediates.
// The encoders that append instructions are in x64_encode.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

struct JitCodeBuffer {
    uint8_t* data;      // the bytes, owned by the compilation
    uint32_t length;    // bytes written
    uint32_t capacity;  // bytes allocated, never 0
    uint8_t ok;         // 1 while every write succeeded
};

// The allocator behind the buffer's growth (the standard realloc); tests put a
// failing one in to see a cut instruction.
extern void* (*g_jitCodeRealloc)(void* old, size_t bytes);

// Allocates capacity bytes (at least 1): false when that fails, and the buffer
// is then empty with ok clear.
bool InitCodeBuffer(JitCodeBuffer* buf, uint32_t capacity);
void FreeCodeBuffer(JitCodeBuffer* buf);

// Appends one byte, doubling the storage when full.  Once a growth has failed
// ok stays clear and this and every later byte are dropped; the bytes written
// before stay valid.
void GrowCodeBufferAndEmit(JitCodeBuffer* buf, uint8_t b);
inline void EmitByte(JitCodeBuffer* buf, uint8_t b) {
    if (!buf->ok) return;
    if (buf->length < buf->capacity) {
        buf->data[buf->length++] = b;
        return;
    }
    GrowCodeBufferAndEmit(buf, b);
}

// A little-endian u32, byte by byte.
void EmitU32(JitCodeBuffer* buf, uint32_t v);
void EmitU64(JitCodeBuffer* buf, uint64_t v);

// Writes a little-endian u32 over the bytes at offset: only while ok holds and
// the four bytes lie inside the written length; false otherwise.
bool PatchCodeBufferU32(JitCodeBuffer* buf, uint32_t offset, uint32_t v);
// Points the rel32 field at fieldOffset to target (measured from the field's end).
bool PatchRel32(JitCodeBuffer* buf, uint32_t fieldOffset, uint32_t target);

// n rounded up to a whole number of pages (the system's page size, read once;
// 4096 when the system reports none).
uint64_t RoundUpToPage(uint64_t n);

// The 64-bit little-endian immediate at *pos of an IR stream (an integer or
// the bits of a double); *pos advances by 8.  The caller has checked that the
// bytes lie inside the stream.
uint64_t ReadIrImm64(const uint8_t* ir, uint32_t* pos);
double ReadIrDouble(const uint8_t* ir, uint32_t* pos);

}  // namespace pelkor
