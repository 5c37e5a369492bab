// Moving block storage.  A reallocation is made before the old range is
// unregistered, so that a failure leaves the block, its registration and the
// pins on it exactly as they were; on success the old range goes (with any pin
// on it) and the new one is registered.
#include "stdlib/data/block_storage.h"

#include <cstring>

#include "core/hash.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

// Reallocates the storage to size bytes and moves its registration; false
// (raised by the allocator) with nothing changed when the memory is not there.
bool MoveStorage(Cell* b, uint64_t size) {
    void* old = b->payloadA.p;
    void* grown = ReallocMemory(old, size_t(size));
    if (!grown) return false;
    UnregisterBlockRegion(old);
    b->payloadA.p = grown;
    RegisterBlockRegion(grown, size);
    return true;
}

}  // namespace

int ReserveBlockElements(Cell* b, uint64_t n) {
    if (!b || n < 1) return 0;
    if (n <= b->aux) return 1;
    const uint32_t width = BlockWidth(b);
    if (n > MAX_BLOCK_STORAGE / width) return 0;
    const uint64_t oldBytes = BlockByteSize(b);
    const uint64_t newBytes = n * width;
    if (!MoveStorage(b, newBytes)) return 0;
    std::memset(BlockData(b) + oldBytes, 0, size_t(newBytes - oldBytes));
    b->aux = uint32_t(n);
    return 1;
}

int ReserveBlock(Value block, uint32_t n) {
    Cell* b = BlockArg(block);
    return b ? ReserveBlockElements(b, n) : 0;
}

uint64_t AppendBlockBytes(Cell* b, const uint8_t* data, uint64_t n) {
    const uint64_t oldBytes = BlockByteSize(b);
    const uint32_t width = BlockWidth(b);
    if (n == 0) return b->aux;
    if (n % width != 0 || n > MAX_BLOCK_STORAGE - oldBytes) return 0;
    // The block's own bytes are copied from where they are after the move.
    const bool self = data == BlockData(b);
    if (!MoveStorage(b, oldBytes + n)) return 0;
    uint8_t* bytes = BlockData(b);
    std::memcpy(bytes + oldBytes, self ? bytes : data, size_t(n));
    b->aux = uint32_t((oldBytes + n) / width);
    return b->aux;
}

bool ConvertBlockToString(Cell* b) {
    const uint64_t bytes = BlockByteSize(b);
    uint8_t* data = BlockData(b);
    const void* zero = bytes ? std::memchr(data, 0, size_t(bytes)) : data;
    uint64_t length = bytes;
    if (zero) {
        length = uint64_t(static_cast<const uint8_t*>(zero) - data);
    } else {
        void* grown = ReallocMemory(data, size_t(bytes + 1));
        if (!grown) return false;
        data = static_cast<uint8_t*>(grown);
        data[bytes] = 0;
    }
    UnregisterBlockRegion(b->payloadA.p);
    b->type = TYPE_STRING;
    b->flags &= ~uint32_t(CELL_INLINE | CELL_HASH_STALE | CELL_STRING_ROOM);
    b->aux = uint32_t(length);
    b->payloadB.p = data;
    b->payloadA.u = Xxh64(data, size_t(length), 0);
    return true;
}

}  // namespace pelkor
