// The owner check of the interface's entry points: one atomic word naming the
// thread inside the library, and that thread's nesting depth.
#include "host/entry.h"

#include <atomic>

namespace pelkor {

namespace {

std::atomic<const void*> g_owner{nullptr};
// Initial-exec: every entry reads these, and the general model would call
// into the dynamic linker each time.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_depth = 0;
__attribute__((tls_model("initial-exec"))) thread_local const char t_self = 0;  // names the thread

}  // namespace

bool EnterLibrary() {
    if (t_depth > 0) {
        t_depth++;
        return true;
    }
    const void* none = nullptr;
    if (!g_owner.compare_exchange_strong(none, &t_self, std::memory_order_acquire,
                                         std::memory_order_relaxed))
        return false;
    t_depth = 1;
    return true;
}

void LeaveLibrary() {
    if (t_depth == 0) return;
    if (--t_depth == 0) g_owner.store(nullptr, std::memory_order_release);
}

uint32_t LibraryEntryDepth() { return t_depth; }

}  // namespace pelkor
