// The owner check of the interface's entry points: one atomic word naming the
// thread inside the library, and that thread's nesting depth.
#include "host/entry.h"

#include <atomic>

namespace pelkor {

namespace {

std::atomic<const void*> g_owner{nullptr};
// Initial-exec: every entry reads these, and the general model would call
// into the dynamic linker each time.
__attribute__((tls_model("initial-exec"))) thread_local const char t_self = 0;  // names the thread

}  // namespace

__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_libraryDepth = 0;

bool EnterLibrary() {
    if (t_libraryDepth > 0) {
        t_libraryDepth++;
        return true;
    }
    const void* none = nullptr;
    if (!g_owner.compare_exchange_strong(none, &t_self, std::memory_order_acquire,
                                         std::memory_order_relaxed))
        return false;
    t_libraryDepth = 1;
    return true;
}

void LeaveLibrary() {
    if (t_libraryDepth == 0) return;
    if (--t_libraryDepth == 0) g_owner.store(nullptr, std::memory_order_release);
}

}  // namespace pelkor
