// OpenSSL loaded by name, the handle table and the per-connection operations.
#include "stdlib/system/tls_backend.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/slab.h"
#include "vm/reactor.h"

namespace pelkor {

// Opens libcrypto and libssl with dlopen on first use, fills g_tls with the entry points found,
// and keeps the table of connections that other code reaches by integer handle. LoadTlsBackend
// must have returned 1 before the required pointers may be called; optional ones are tested for
// null first. RegisterTlsSession takes a session over and wraps it in a TlsConnection, whose
// read-ahead buffer is shared by the read, peek and pending calls. An explicit close and a
// finalised Stream both end in CloseConnectionOf, which cancels armed reactor operations before it
// frees the record.
TlsBackend g_tls;

namespace {

// Tried in order until one opens, so version 3 wins over 1.1 and the unversioned names come after
// both. The null entry ends the walk in OpenFirst.
const char* const kCryptoNames[] = {"libcrypto.so.3", "libcrypto.so.1.1", "libcrypto.so",
                                    "libcrypto.dylib", nullptr};
const char* const kSslNames[] = {"libssl.so.3", "libssl.so.1.1", "libssl.so", "libssl.dylib",
                                 nullptr};
const char* const* g_cryptoNames = kCryptoNames;
const char* const* g_sslNames = kSslNames;

std::mutex g_loadLock;
// -1 means not tried, 0 failed, 1 ready. A failure is kept too, so later callers do not search for
// the libraries again.
std::atomic<int32_t> g_loadedState{-1};
int g_loadAttempts = 0;

void* OpenFirst(const char* const* names) {
    for (int i = 0; names[i]; i++) {
        // RTLD_NOW makes a library with unresolved symbols fail here, so the next name gets its
        // turn. The handle is not closed, because g_tls keeps pointers into the library.
        if (void* h = dlopen(names[i], RTLD_NOW | RTLD_GLOBAL)) return h;
    }
    return nullptr;
}

// Fn is deduced from the slot, so the cast follows the signature declared in TlsBackend. Nothing
// compares that signature with the library's, so the declaration has to match it exactly.
template <typename Fn>
void Find(void* lib, Fn*& slot, const char* name, const char* fallback = nullptr) {
    void* p = dlsym(lib, name);
    if (!p && fallback) p = dlsym(lib, fallback);
    slot = reinterpret_cast<Fn*>(p);
}

int LoadLocked() {
    g_loadAttempts++;
    g_tls.loaded = 0;
    OpenFirst(g_cryptoNames);  // not required: libssl pulls it in when it is separate
    void* ssl = OpenFirst(g_sslNames);
    if (!ssl) return 0;
    TlsBackend& b = g_tls;
    Find(ssl, b.OPENSSL_init_ssl, "OPENSSL_init_ssl");
    Find(ssl, b.TLS_client_method, "TLS_client_method");
    Find(ssl, b.SSL_CTX_new, "SSL_CTX_new");
    Find(ssl, b.SSL_CTX_free, "SSL_CTX_free");
    Find(ssl, b.SSL_CTX_set_verify, "SSL_CTX_set_verify");
    Find(ssl, b.SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths");
    Find(ssl, b.SSL_CTX_ctrl, "SSL_CTX_ctrl");
    Find(ssl, b.SSL_new, "SSL_new");
    Find(ssl, b.SSL_free, "SSL_free");
    Find(ssl, b.SSL_set_fd, "SSL_set_fd");
    Find(ssl, b.SSL_ctrl, "SSL_ctrl");
    Find(ssl, b.SSL_set1_host, "SSL_set1_host");
    Find(ssl, b.SSL_connect, "SSL_connect");
    Find(ssl, b.SSL_read, "SSL_read");
    Find(ssl, b.SSL_write, "SSL_write");
    Find(ssl, b.SSL_shutdown, "SSL_shutdown");
    Find(ssl, b.SSL_get_error, "SSL_get_error");
    // OpenSSL 3 renamed this function; under both names the caller gets a reference that it must
    // free.
    Find(ssl, b.SSL_get1_peer_certificate, "SSL_get1_peer_certificate", "SSL_get_peer_certificate");
    // The X509, BIO, PKCS12 and EVP functions belong to libcrypto. The libssl handle still finds
    // them, because dlsym also searches the libraries that the opened one depends on.
    Find(ssl, b.X509_free, "X509_free");
    Find(ssl, b.i2d_X509, "i2d_X509");
    Find(ssl, b.X509_get_subject_name, "X509_get_subject_name");
    Find(ssl, b.X509_NAME_oneline, "X509_NAME_oneline");
    Find(ssl, b.TLS_server_method, "TLS_server_method");
    Find(ssl, b.SSL_CTX_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file");
    Find(ssl, b.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
    Find(ssl, b.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
    Find(ssl, b.SSL_accept, "SSL_accept");
    Find(ssl, b.SSL_pending, "SSL_pending");
    Find(ssl, b.BIO_new_file, "BIO_new_file");
    Find(ssl, b.BIO_free, "BIO_free");
    Find(ssl, b.d2i_PKCS12_bio, "d2i_PKCS12_bio");
    Find(ssl, b.PKCS12_free, "PKCS12_free");
    Find(ssl, b.PKCS12_parse, "PKCS12_parse");
    Find(ssl, b.SSL_CTX_use_certificate, "SSL_CTX_use_certificate");
    Find(ssl, b.SSL_CTX_use_PrivateKey, "SSL_CTX_use_PrivateKey");
    Find(ssl, b.EVP_PKEY_free, "EVP_PKEY_free");
    Find(ssl, b.OPENSSL_sk_num, "OPENSSL_sk_num", "sk_num");
    Find(ssl, b.OPENSSL_sk_value, "OPENSSL_sk_value", "sk_value");
    Find(ssl, b.OPENSSL_sk_free, "OPENSSL_sk_free", "sk_free");
    // PKCS#12 support is not counted here, since UsePkcs12 tests its own entry points. The flag
    // can be true although the load fails below, so IsTlsServerAvailable checks both.
    b.serverAvailable = b.TLS_server_method && b.SSL_CTX_use_certificate_chain_file &&
                        b.SSL_CTX_use_PrivateKey_file && b.SSL_accept;
    // The minimum for a client connection. The verification functions are left out because
    // TlsClientHandshake refuses by itself when it needs them and they are null.
    if (!b.TLS_client_method || !b.SSL_CTX_new || !b.SSL_CTX_free || !b.SSL_CTX_ctrl ||
        !b.SSL_new || !b.SSL_free || !b.SSL_set_fd || !b.SSL_ctrl || !b.SSL_connect ||
        !b.SSL_read || !b.SSL_write) {
        return 0;
    }
    if (b.OPENSSL_init_ssl) b.OPENSSL_init_ssl(TLS_INIT_LOAD_ERROR_STRINGS, nullptr);
    b.loaded = 1;
    return 1;
}

// The handle table: slot index + 1 is the handle.
TlsConnection** g_slots = nullptr;
// The table's capacity, not the number of open connections; it grows but does not shrink.
int32_t g_slotCount = 0;

void FreeConnection(TlsConnection* c) {
    FreeTlsSession(c->session);
    std::free(c->buffer);
    std::free(c);
}

// A handle's number is reused by the next connection: an operation still armed
// on the closed one would otherwise read or write the new peer's bytes through
// a freed record.  Its waiter gets a cancelled completion instead.  A
// finaliser may run in the middle of an allocation, where no script may run:
// there the completion callable is dropped and only the fiber is resumed.
void CancelPendingOperations(TlsConnection* c, bool runCallbacks) {
    IoContext* io = CurrentIoContext();
    if (!io) return;
    for (int i = 0; i < IO_OPERATION_SLOTS; i++) {
        IoOperation* op = &io->operations[i];
        // Operations are matched by the record's address, so this scan has to run while the record
        // is still allocated.
        if (!op->inUse || op->tls != c) continue;
        op->status = IO_CANCELLED;
        if (runCallbacks) {
            CompleteIoOperation(op, VALUE_NONE);
        } else {
            // Copied out first, because the operation must not be read once it has been freed.
            const int32_t fiberId = op->fiberId;
            FreeIoOperation(op);
            ResumeFiberWithValue(fiberId, NilValue(), IO_CANCELLED);
        }
    }
}

void CloseConnectionOf(int32_t handle, bool runCallbacks) {
    TlsConnection* c = LookupTlsHandle(handle);
    if (!c) return;
    g_slots[handle - 1] = nullptr;  // a completion run below cannot reach it again
    CancelPendingOperations(c, runCallbacks);
    FreeConnection(c);
}

// A TLS Stream dropped without Stream.Close: its descriptor is the handle.
void FinalizeTlsStream(Cell* c) { CloseConnectionOf(int32_t(uint32_t(c->payloadA.u)), false); }

}  // namespace

int LoadTlsBackend() {
    const int32_t state = g_loadedState.load(std::memory_order_acquire);
    if (state >= 0) return state;
    std::lock_guard<std::mutex> lock(g_loadLock);
    // Checked again under the lock: another thread may have finished the load while this one
    // waited. The release store pairs with the acquire load above, so whoever sees 1 also sees the
    // filled g_tls.
    if (g_loadedState.load(std::memory_order_relaxed) < 0) {
        g_loadedState.store(LoadLocked(), std::memory_order_release);
    }
    return g_loadedState.load(std::memory_order_relaxed);
}

bool IsTlsServerAvailable() { return LoadTlsBackend() == 1 && g_tls.serverAvailable; }

const char* GetTlsLastError() { return g_tls.lastError[0] ? g_tls.lastError : nullptr; }

void SetTlsLastError(const char* text) {
    // strncpy leaves no terminator when the text fills the space, hence the explicit zero after
    // it. Longer text is cut to 255 characters, and null text clears the error.
    std::strncpy(g_tls.lastError, text ? text : "", sizeof g_tls.lastError - 1);
    g_tls.lastError[sizeof g_tls.lastError - 1] = 0;
}

void ClearTlsLastError() { g_tls.lastError[0] = 0; }

// The order matters: SSL_shutdown sends its closing alert through the socket, so the descriptor is
// closed only after the SSL object is done with it.
void FreeTlsSession(TlsSession* s) {
    if (!s) return;
    if (s->ssl) {
        if (g_tls.SSL_shutdown) g_tls.SSL_shutdown(s->ssl);
        if (g_tls.SSL_free) g_tls.SSL_free(s->ssl);
    }
    if (s->ctx && g_tls.SSL_CTX_free) g_tls.SSL_CTX_free(s->ctx);
    if (s->socket >= 0) close(s->socket);
    std::free(s);
}

// Owns the session from the call on, so the caller must not free it even when 0 comes back.
int32_t RegisterTlsSession(TlsSession* session) {
    auto* c = static_cast<TlsConnection*>(std::calloc(1, sizeof(TlsConnection)));
    if (!c) {
        FreeTlsSession(session);
        return 0;
    }
    c->session = session;
    // Once any connection exists, finalised TLS Streams must close theirs.
    g_cellHooks.closeTlsHandle = FinalizeTlsStream;
    int32_t slot = -1;
    // The lowest empty slot is reused first: with handles 1 and 2 open and 3 closed, the next
    // connection becomes 3 again.
    for (int32_t i = 0; i < g_slotCount; i++) {
        if (!g_slots[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        // Computed in 64 bits so that doubling cannot overflow before the INT32_MAX test. With 16
        // slots in use, the 17th connection grows the table to 32 and gets slot 16, handle 17. If
        // realloc fails, the old table stays valid.
        const int64_t grown = g_slotCount == 0 ? 16 : int64_t(g_slotCount) * 2;
        void* p = grown > INT32_MAX ? nullptr
                                    : std::realloc(g_slots, size_t(grown) * sizeof(TlsConnection*));
        if (!p) {
            FreeConnection(c);
            return 0;
        }
        g_slots = static_cast<TlsConnection**>(p);
        for (int64_t i = g_slotCount; i < grown; i++) g_slots[i] = nullptr;
        slot = g_slotCount;
        g_slotCount = int32_t(grown);
    }
    g_slots[slot] = c;
    return slot + 1;
}

TlsConnection* LookupTlsHandle(int32_t handle) {
    if (handle < 1 || handle > g_slotCount) return nullptr;
    return g_slots[handle - 1];
}

int GetTlsSocket(TlsConnection* c) {
    if (!c || !c->session) return -1;
    return c->session->socket;
}

// Counts bytes that polling the socket would not reveal. With filled 100, position 30 and 50 bytes
// decrypted inside OpenSSL, the result is 70 + 50 = 120.
uint64_t GetTlsPendingBytes(TlsConnection* c) {
    if (!c) return 0;
    uint64_t n = c->filled > c->position ? uint64_t(c->filled - c->position) : 0;
    if (c->session && c->session->ssl && g_tls.SSL_pending) {
        const int more = g_tls.SSL_pending(c->session->ssl);
        if (more > 0) n += uint64_t(more);
    }
    return n;
}

int64_t ReadTls(TlsConnection* c, void* into, uint64_t n) {
    if (!c || n == 0 || !c->session || !c->session->ssl || !g_tls.SSL_read) return -1;
    // Peeked bytes come first to keep the stream in order. With 70 unread and n 200 this returns
    // 70 at once and does not call SSL_read, which might block.
    if (c->filled > c->position) {
        const uint64_t unread = uint64_t(c->filled - c->position);
        const uint64_t k = n < unread ? n : unread;
        std::memcpy(into, c->buffer + c->position, k);
        c->position += int64_t(k);
        return int64_t(k);
    }
    const int ask = n > uint64_t(INT_MAX) ? INT_MAX : int(n);
    const int r = g_tls.SSL_read(c->session->ssl, into, ask);
    if (r > 0) return r;
    const int savedErrno = errno;
    int64_t result;
    if (g_tls.SSL_get_error) {
        const int e = g_tls.SSL_get_error(c->session->ssl, r);
        result = e == TLS_ERROR_WANT_READ || e == TLS_ERROR_WANT_WRITE ? -2
                 : e == TLS_ERROR_ZERO_RETURN                          ? 0
                                                                       : -1;
    } else {
        result = r == 0 ? 0 : -1;
    }
    errno = savedErrno;  // callers retry after an interrupted socket call
    return result;
}

int64_t WriteTls(TlsConnection* c, const void* bytes, uint64_t n) {
    if (!c || n == 0 || !c->session || !c->session->ssl || !g_tls.SSL_write) return -1;
    const int ask = n > uint64_t(INT_MAX) ? INT_MAX : int(n);
    const int r = g_tls.SSL_write(c->session->ssl, bytes, ask);
    return r > 0 ? r : -1;
}

int PeekTlsByte(TlsConnection* c) {
    if (!c) return -1;
    if (c->filled > c->position) return c->buffer[c->position];
    if (!c->session || !c->session->ssl || !g_tls.SSL_read) return -1;
    // A peek refills only once every buffered byte has been read, so the
    // buffer is always filled from its start and never needs to grow.
    if (!c->buffer) {
        c->buffer = static_cast<uint8_t*>(std::malloc(TLS_PEEK_BUFFER_BYTES));
        if (!c->buffer) return -1;
    }
    // Emptied before the read, so that a failed refill does not leave old bytes looking unread.
    c->filled = 0;
    c->position = 0;
    // The byte returned stays unread because position is not advanced. End of stream, would-block
    // and failure all give -1 here.
    const int r = g_tls.SSL_read(c->session->ssl, c->buffer, TLS_PEEK_BUFFER_BYTES);
    if (r <= 0) return -1;
    c->filled = r;
    return c->buffer[0];
}

void CloseTlsHandle(int32_t handle) { CloseConnectionOf(handle, true); }

const TlsHooks kTlsHooks = {LookupTlsHandle, GetTlsSocket,   GetTlsPendingBytes, ReadTls,
                            WriteTls,        CloseTlsHandle, PeekTlsByte};

// The arrays are kept by pointer, so they must outlive the next load. A finished load is
// unaffected until ResetTlsBackendForTest clears the state.
void SetTlsLibraryNamesForTest(const char* const* cryptoNames, const char* const* sslNames) {
    std::lock_guard<std::mutex> lock(g_loadLock);
    g_cryptoNames = cryptoNames ? cryptoNames : kCryptoNames;
    g_sslNames = sslNames ? sslNames : kSslNames;
}

void ResetTlsBackendForTest() {
    std::lock_guard<std::mutex> lock(g_loadLock);
    // The last error text survives the reset, while the entry points become null. The connection
    // table and the attempt counter are not touched.
    char saved[sizeof g_tls.lastError];
    std::memcpy(saved, g_tls.lastError, sizeof saved);
    g_tls = TlsBackend{};
    std::memcpy(g_tls.lastError, saved, sizeof saved);
    g_loadedState.store(-1, std::memory_order_release);
}

int TlsLoadAttemptsForTest() { return g_loadAttempts; }

}  // namespace pelkor
