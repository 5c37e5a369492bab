// The entropy pool: 256 bytes of getrandom output (or /dev/urandom when the
// call is not available), handed out from the front and refilled when spent.
// VM thread only; not locked.
#include "stdlib/data/entropy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace pelkor {

namespace {

uint8_t g_pool[ENTROPY_POOL_BYTES];
size_t g_unread = 0;
int g_urandom = -1;  // opened on first need and kept for the process

bool FillFromGetrandom() {
    size_t have = 0;
    while (have < ENTROPY_POOL_BYTES) {
        ssize_t got = getrandom(g_pool + have, ENTROPY_POOL_BYTES - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += size_t(got);
    }
    return true;
}

bool FillFromUrandom() {
    if (g_urandom < 0) g_urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (g_urandom < 0) return false;
    size_t have = 0;
    while (have < ENTROPY_POOL_BYTES) {
        ssize_t got = read(g_urandom, g_pool + have, ENTROPY_POOL_BYTES - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += size_t(got);
    }
    return true;
}

}  // namespace

void ReadEntropyPool(void* buffer, size_t n) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        if (g_unread == 0) {
            if (!FillFromGetrandom() && !FillFromUrandom()) return;
            g_unread = ENTROPY_POOL_BYTES;
        }
        size_t take = n < g_unread ? n : g_unread;
        std::memcpy(out, g_pool + (ENTROPY_POOL_BYTES - g_unread), take);
        g_unread -= take;
        out += take;
        n -= take;
    }
}

}  // namespace pelkor
