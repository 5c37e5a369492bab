// The code buffer, its growth by doubling, patches of 32-bit fields, page
// rounding and the IR immediate readers.
#include "jit/code_buffer.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace pelkor {

// Collects machine code in a heap buffer: EmitByte appends in place and comes here only when
// storage is full. InitCodeBuffer must run first. The ok flag ties the steps together: a failed
// allocation clears it, later bytes are dropped and patches refused, so a caller can emit
// everything and test it once.
void* (*g_jitCodeRealloc)(void* old, size_t bytes) = std::realloc;

bool InitCodeBuffer(JitCodeBuffer* buf, uint32_t capacity) {
    if (capacity == 0) capacity = 1;
    buf->data = static_cast<uint8_t*>(g_jitCodeRealloc(nullptr, capacity));
    buf->length = 0;
    buf->capacity = buf->data ? capacity : 0;
    buf->ok = buf->data ? 1 : 0;
    return buf->ok != 0;
}

void FreeCodeBuffer(JitCodeBuffer* buf) {
    // A replacement allocator must therefore return memory that std::free accepts.
    std::free(buf->data);
    buf->data = nullptr;
    buf->length = buf->capacity = 0;
    buf->ok = 0;
}

void GrowCodeBufferAndEmit(JitCodeBuffer* buf, uint8_t b) {
    // Computed in 64 bits: doubling 2^31 gives 2^32, which is refused below instead of wrapping to
    // 0.
    const uint64_t grown = uint64_t(buf->capacity ? buf->capacity : 1) * 2;
    void* p = grown <= UINT32_MAX ? g_jitCodeRealloc(buf->data, size_t(grown)) : nullptr;
    if (!p) {
        buf->ok = 0;  // the old bytes stay valid and owned
        return;
    }
    buf->data = static_cast<uint8_t*>(p);
    buf->capacity = uint32_t(grown);
    buf->data[buf->length++] = b;
}

void EmitU32(JitCodeBuffer* buf, uint32_t v) {
    for (int i = 0; i < 4; i++) EmitByte(buf, uint8_t(v >> (8 * i)));
}

void EmitU64(JitCodeBuffer* buf, uint64_t v) {
    for (int i = 0; i < 8; i++) EmitByte(buf, uint8_t(v >> (8 * i)));
}

bool PatchCodeBufferU32(JitCodeBuffer* buf, uint32_t offset, uint32_t v) {
    // The 64-bit sum keeps an offset near UINT32_MAX from wrapping past the check.
    if (!buf->ok || uint64_t(offset) + 4 > buf->length) return false;
    for (int i = 0; i < 4; i++) buf->data[offset + i] = uint8_t(v >> (8 * i));
    return true;
}

bool PatchRel32(JitCodeBuffer* buf, uint32_t fieldOffset, uint32_t target) {
    // A field at 10 ends at 14, so target 30 gives 16 and target 4 gives -10.
    const int64_t rel = int64_t(target) - (int64_t(fieldOffset) + 4);
    return PatchCodeBufferU32(buf, fieldOffset, uint32_t(int32_t(rel)));
}

uint64_t RoundUpToPage(uint64_t n) {
    static uint64_t page = 0;
    if (page == 0) {
        const long p = sysconf(_SC_PAGESIZE);
        page = p > 0 ? uint64_t(p) : 4096;
    }
    // With 4096-byte pages, 0 stays 0, 1 gives 4096 and 4097 gives 8192.
    return (n + page - 1) / page * page;
}

uint64_t ReadIrImm64(const uint8_t* ir, uint32_t* pos) {
    uint64_t v = 0;
    // Assembling single bytes needs no alignment of the stream.
    for (int i = 0; i < 8; i++) v |= uint64_t(ir[*pos + i]) << (8 * i);
    *pos += 8;
    return v;
}

double ReadIrDouble(const uint8_t* ir, uint32_t* pos) {
    const uint64_t bits = ReadIrImm64(ir, pos);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace pelkor
