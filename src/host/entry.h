// Entry into the library from host threads.  The VM is single-threaded: one
// thread at a time may be inside the interface functions that run script code
// or change the VM's tables, and calls nest on that thread (a host function
// calling back in).  Another thread is refused at once; nothing blocks.
#pragma once

#include <cstdint>

namespace pelkor {

// Admits the calling thread (false: another thread is inside the library).
bool EnterLibrary();
// Ends one admitted entry of the calling thread.
void LeaveLibrary();
// Admitted entries of the calling thread now open (1 for the outermost call).
extern __attribute__((tls_model("initial-exec"))) thread_local uint32_t t_libraryDepth;
inline uint32_t LibraryEntryDepth() { return t_libraryDepth; }

// Brackets one interface function: admitted() says whether it may go on.
struct LibraryEntry {
    bool in;
    LibraryEntry() : in(EnterLibrary()) {}
    ~LibraryEntry() {
        if (in) LeaveLibrary();
    }
    LibraryEntry(const LibraryEntry&) = delete;
    LibraryEntry& operator=(const LibraryEntry&) = delete;
    bool admitted() const { return in; }
};

}  // namespace pelkor
