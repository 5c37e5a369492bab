// The padded message copy shared by the one-shot SHA-1 and SHA-512.
#include "crypto/padded_message.h"

#include <cstdlib>
#include <cstring>

#include "core/sysmem.h"
#include "crypto/primitives.h"

namespace pelkor {

PaddedMessage PadMessage(const void* bytes, uint64_t length, size_t block, size_t room) {
    uint64_t size = (length + room + block - 1) / block * block;
    // AllocMemory refuses sizes of 2^31 and more with its own error.
    auto* copy = static_cast<uint8_t*>(AllocMemory(size_t(size)));
    if (copy == nullptr) return {nullptr, 0};
    if (length > 0) std::memcpy(copy, bytes, size_t(length));
    copy[length] = 0x80;
    const uint64_t bits = length * 8;
    for (int i = 0; i < 8; i++) copy[size - 1 - i] = uint8_t(bits >> (8 * i));
    return {copy, size};
}

void FreePaddedMessage(PaddedMessage* m) {
    if (m->bytes == nullptr) return;
    crypto_wipe(m->bytes, size_t(m->size));
    free(m->bytes);
    m->bytes = nullptr;
}

}  // namespace pelkor
