// Client and server handshakes over the loaded backend, the worker-pool
// connect and the peer certificate summary.
#include "stdlib/system/tls_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "stdlib/system/worker_job.h"
#include "vm/fiber.h"
#include "vm/io_pool.h"
#include "vm/reactor.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// Builds TLS sessions for both sides: the client path resolves, connects, sets up verification and
// shakes hands, while the server path takes an accepted descriptor and loads a certificate first.
// Both produce a TlsSession that owns context, SSL object and socket, and RegisterTlsSession turns
// it into a handle. The client handshake runs directly in ConnectTlsClient, or in TlsConnectWork
// with TlsConnectComplete registering the session and making the Stream afterwards. Cleanup is by
// hand at each failing step, so a new step must release everything acquired before it.
void WriteError(char* error, size_t size, const char* text) {
    if (error && size) std::snprintf(error, size, "%s", text);
}

// Waits for a non-blocking connect; true when it completed without an error.
bool FinishConnect(int fd, int timeoutMs) {
    pollfd p = {fd, POLLOUT, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    // Zero means the timeout ran out, negative that poll itself failed.
    if (r <= 0) return false;
    int pending = 0;
    socklen_t len = sizeof pending;
    // A refused connection also makes the socket writable, so only SO_ERROR tells whether the
    // connect succeeded.
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0;
}

int TryAddress(const addrinfo* a, int connectTimeoutMs) {
    const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) return -1;
    // Without a timeout the socket stays blocking and the system's own connect limit applies.
    if (connectTimeoutMs <= 0) {
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    bool ok;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        ok = true;
    } else {
        ok = errno == EINPROGRESS && FinishConnect(fd, connectTimeoutMs);
    }
    // The original flags come back because the handshake and later reads expect a blocking socket.
    // If they cannot be restored, the address counts as failed.
    if (ok && fcntl(fd, F_SETFL, flags) == 0) return fd;
    close(fd);
    return -1;
}

// Leaves the socket open, since SSL_set_fd does not hand over the descriptor; callers close it
// themselves.
void FreeSslAndContext(void* ssl, void* ctx) {
    if (ssl) g_tls.SSL_free(ssl);
    if (ctx) g_tls.SSL_CTX_free(ctx);
}

// On failure nothing is released: the caller still owns all three arguments and must free them.
TlsSession* NewSession(void* ctx, void* ssl, int fd) {
    auto* s = static_cast<TlsSession*>(std::calloc(1, sizeof(TlsSession)));
    if (!s) return nullptr;
    s->ctx = ctx;
    s->ssl = ssl;
    s->socket = fd;
    return s;
}

// Installs a PKCS#12 certificate and key; nullptr on success, else the reason.
const char* UsePkcs12(void* ctx, const TlsServerOptions* o) {
    TlsBackend& b = g_tls;
    // These entry points are optional in the loader, so they are checked here before the first
    // call. The PEM route remains usable without them.
    if (!b.BIO_new_file || !b.d2i_PKCS12_bio || !b.PKCS12_parse || !b.SSL_CTX_use_certificate ||
        !b.SSL_CTX_use_PrivateKey) {
        return "this libcrypto lacks PKCS#12 support; use { certFile, keyFile }";
    }
    void* bio = b.BIO_new_file(o->pkcs12File, "rb");
    if (!bio) return "cannot read PKCS#12 file";
    void* p12 = b.d2i_PKCS12_bio(bio, nullptr);
    if (b.BIO_free) b.BIO_free(bio);
    if (!p12) return "not a valid PKCS#12 file";
    void* key = nullptr;
    void* cert = nullptr;
    void* chain = nullptr;
    const int parsed = b.PKCS12_parse(p12, o->password ? o->password : "", &key, &cert, &chain);
    if (b.PKCS12_free) b.PKCS12_free(p12);
    const char* reason = nullptr;
    // A bundle without a private key can still parse successfully, so key and certificate are
    // tested separately from the result.
    if (parsed != 1 || !key || !cert) {
        reason = "PKCS#12 import failed: wrong password or no private key";
    } else if (b.SSL_CTX_use_certificate(ctx, cert) != 1 ||
               b.SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        reason = "PKCS#12 certificate/key rejected by OpenSSL";
    } else if (chain && b.OPENSSL_sk_num && b.OPENSSL_sk_value) {
        const int n = b.OPENSSL_sk_num(chain);
        for (int i = 0; i < n; i++) {
            // The context takes each added certificate over.
            if (void* extra = b.OPENSSL_sk_value(chain, i))
                b.SSL_CTX_ctrl(ctx, TLS_CTRL_EXTRA_CHAIN_CERT, 0, extra);
        }
    }
    // Frees only the stack itself; certificates added above now belong to the context.
    if (chain && b.OPENSSL_sk_free) b.OPENSSL_sk_free(chain);
    // The context took its own references to the certificate and key, so the ones from
    // PKCS12_parse are dropped on success and failure alike.
    if (cert && b.X509_free) b.X509_free(cert);
    if (key && b.EVP_PKEY_free) b.EVP_PKEY_free(key);
    return reason;
}

const char* UsePemPair(void* ctx, const TlsServerOptions* o) {
    TlsBackend& b = g_tls;
    if (!o->certFile || !o->keyFile ||
        b.SSL_CTX_use_certificate_chain_file(ctx, o->certFile) != 1 ||
        b.SSL_CTX_use_PrivateKey_file(ctx, o->keyFile, TLS_FILETYPE_PEM) != 1) {
        return "cannot load PEM certificate/key pair";
    }
    // Both files may load and still not belong together; this finds that before a client connects.
    // Where the function is missing, the test is skipped.
    if (b.SSL_CTX_check_private_key && b.SSL_CTX_check_private_key(ctx) != 1)
        return "private key does not match the certificate";
    return nullptr;
}

// The asynchronous connect job; fixed buffers so the worker needs no Value.
struct TlsConnectJob {
    char host[256];
    char sni[256];
    int32_t port;
    int32_t insecure;
    int32_t timeoutMs;
    TlsSession* session;
};

// Taking the array by reference keeps sizeof at 256 and rejects buffers of another size. Text
// beyond 255 characters is cut, and null becomes an empty string.
void CopyText(char (&to)[256], const char* from) {
    if (!from) from = "";
    std::strncpy(to, from, sizeof to - 1);
    to[sizeof to - 1] = 0;
}

long TlsConnectWork(void* arg, void** result) {
    auto* job = static_cast<TlsConnectJob*>(arg);
    // One timeout serves both the connect and the later socket reads and writes. An empty sni is
    // passed as null so that the handshake falls back to the host.
    TlsClientParams p = {job->host,      job->port,      job->insecure,
                         job->timeoutMs, job->timeoutMs, job->sni[0] ? job->sni : nullptr};
    // The detailed reason is dropped here because g_tls.lastError belongs to the VM thread;
    // TlsConnectComplete sets a general text instead.
    char discarded[256];
    job->session = TlsClientHandshake(&p, discarded, sizeof discarded);
    *result = job;
    return 0;
}

Value TlsConnectComplete(void* result) {
    auto* job = static_cast<TlsConnectJob*>(result);
    TlsSession* session = job->session;
    // The session pointer was copied out first, so the job can go before either outcome is
    // handled.
    std::free(job);
    if (!session) {
        SetTlsLastError("TLS connect failed");
        SetJobFinishStatus(IO_FAILED);
        return NilValue();
    }
    const int32_t handle = RegisterTlsSession(session);
    // No cleanup is needed for handle 0, as RegisterTlsSession has already freed the session.
    if (!handle) SetJobFinishStatus(IO_FAILED);
    return handle ? NewStream(handle, STREAM_TLS) : NilValue();
}

}  // namespace

void SetSocketTimeouts(int fd, int ms) {
    if (ms <= 0) return;
    timeval tv;
    // For 1500 ms this gives 1 second and 500000 microseconds. The limit applies to each blocking
    // socket call, not to a whole transfer.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int ConnectTcpTimeout(const char* host, int port, int connectTimeoutMs, int ioTimeoutMs) {
    if (!host || port < 1 || port > 65535) return -1;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0 || !list) return -1;
    int fd = -1;
    // Addresses are tried in the resolver's order until one connects. The timeout applies to each
    // of them: three silent addresses at 5000 ms can take 15 seconds, besides the name lookup.
    for (const addrinfo* a = list; a && fd < 0; a = a->ai_next)
        fd = TryAddress(a, connectTimeoutMs);
    freeaddrinfo(list);
    if (fd >= 0) SetSocketTimeouts(fd, ioTimeoutMs);
    return fd;
}

TlsSession* TlsClientHandshake(const TlsClientParams* params, char* error, size_t errorSize) {
    if (!LoadTlsBackend()) {
        WriteError(error, errorSize, "OpenSSL not found (install libssl)");
        return nullptr;
    }
    TlsBackend& b = g_tls;
    const int fd = ConnectTcpTimeout(params->host, params->port, params->connectTimeoutMs,
                                     params->ioTimeoutMs);
    if (fd < 0) {
        WriteError(error, errorSize, "tcp connect failed");
        return nullptr;
    }
    void* ctx = b.SSL_CTX_new(b.TLS_client_method());
    if (!ctx) {
        close(fd);
        WriteError(error, errorSize, "SSL_CTX_new failed");
        return nullptr;
    }
    b.SSL_CTX_ctrl(ctx, TLS_CTRL_SET_MIN_PROTO_VERSION, TLS_VERSION_1_2, nullptr);
    // Used both for the server name sent to the peer and for the certificate check, so with sni
    // set the certificate must match sni rather than host.
    const char* name = params->sni ? params->sni : params->host;
    if (!params->insecure) {
        // Refuses instead of connecting unverified; only a caller that sets insecure gets past a
        // library without these functions.
        if (!b.SSL_CTX_set_verify || !b.SSL_CTX_set_default_verify_paths || !b.SSL_set1_host) {
            b.SSL_CTX_free(ctx);
            close(fd);
            WriteError(error, errorSize, "certificate verification unavailable on this libssl");
            return nullptr;
        }
        b.SSL_CTX_set_verify(ctx, TLS_VERIFY_PEER, nullptr);
        b.SSL_CTX_set_default_verify_paths(ctx);
    }
    void* ssl = b.SSL_new(ctx);
    if (!ssl) {
        b.SSL_CTX_free(ctx);
        close(fd);
        WriteError(error, errorSize, "SSL_new failed");
        return nullptr;
    }
    b.SSL_set_fd(ssl, fd);
    b.SSL_ctrl(ssl, TLS_CTRL_SET_TLSEXT_HOSTNAME, 0, const_cast<char*>(name));
    // Checking the chain alone would accept a valid certificate issued for some other host. The
    // name must be set before SSL_connect, which performs the check.
    if (!params->insecure && b.SSL_set1_host(ssl, name) != 1) {
        FreeSslAndContext(ssl, ctx);
        close(fd);
        WriteError(error, errorSize, "failed to enable hostname verification");
        return nullptr;
    }
    if (b.SSL_connect(ssl) != 1) {
        FreeSslAndContext(ssl, ctx);
        close(fd);
        WriteError(error, errorSize, "TLS handshake/verification failed");
        return nullptr;
    }
    TlsSession* s = NewSession(ctx, ssl, fd);
    if (!s) {
        // The handshake is already complete here, so the peer is told of the close before
        // everything is released.
        if (b.SSL_shutdown) b.SSL_shutdown(ssl);
        FreeSslAndContext(ssl, ctx);
        close(fd);
        WriteError(error, errorSize, "out of memory");
    }
    return s;
}

int32_t ConnectTlsClient(const char* host, int32_t port, int32_t insecure, int32_t timeoutMs,
                         const char* sni) {
    ClearTlsLastError();
    if (!LoadTlsBackend()) {
        SetTlsLastError(
            "no TLS backend available (on Linux install libssl, e.g. apt install libssl3)");
        return 0;
    }
    TlsClientParams p = {host, port, insecure, timeoutMs, timeoutMs, sni && sni[0] ? sni : nullptr};
    // Writes the reason straight into g_tls.lastError, so this direct route has to run on the VM
    // thread.
    TlsSession* s = TlsClientHandshake(&p, g_tls.lastError, sizeof g_tls.lastError);
    if (!s) return 0;
    const int32_t handle = RegisterTlsSession(s);
    if (!handle) SetTlsLastError("TLS handle table exhausted");
    return handle;
}

Value StartTlsConnectJob(const char* host, int32_t port, int32_t insecure, int32_t timeoutMs,
                         const char* sni) {
    ClearTlsLastError();
    auto* job = static_cast<TlsConnectJob*>(std::calloc(1, sizeof(TlsConnectJob)));
    if (!job) return NilValue();
    // Host and sni are copied into the job, so the worker does not depend on the caller's strings
    // staying alive.
    CopyText(job->host, host);
    CopyText(job->sni, sni);
    job->port = port;
    job->insecure = insecure;
    job->timeoutMs = timeoutMs;
    return SubmitFiberJob(TlsConnectWork, TlsConnectComplete, job);
}

// Takes the descriptor over at once: each failure closes it, either here or through
// RegisterTlsSession, so the caller must not close it again.
int32_t AcceptTlsSession(int fd, const TlsServerOptions* o) {
    ClearTlsLastError();
    if (!IsTlsServerAvailable()) {
        close(fd);
        SetTlsLastError("server TLS is not available on this platform");
        return 0;
    }
    TlsBackend& b = g_tls;
    const int flags = fcntl(fd, F_GETFL);
    // SSL_accept is called just once below, and on a non-blocking socket it could return before
    // the handshake is finished.
    if (flags < 0 || ((flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)) {
        close(fd);
        SetTlsLastError("cannot prepare accepted socket");
        return 0;
    }
    // Keeps a silent client from holding the handshake forever. Nothing here resets these timeouts
    // afterwards, so they also apply to later reads and writes.
    SetSocketTimeouts(
        fd, o->handshakeTimeoutMs > 0 ? o->handshakeTimeoutMs : TLS_DEFAULT_HANDSHAKE_TIMEOUT_MS);
    void* ctx = b.SSL_CTX_new(b.TLS_server_method());
    if (!ctx) {
        close(fd);
        SetTlsLastError("SSL_CTX_new failed");
        return 0;
    }
    b.SSL_CTX_ctrl(ctx, TLS_CTRL_SET_MIN_PROTO_VERSION, TLS_VERSION_1_2, nullptr);
    // When both kinds are given, the PKCS#12 file wins and the PEM paths are ignored.
    const char* reason = o->pkcs12File ? UsePkcs12(ctx, o) : UsePemPair(ctx, o);
    // Asking for a client certificate without a way to verify it would let
    // every client in: refuse instead of serving unauthenticated.
    if (!reason && o->requireClientCert && !b.SSL_CTX_set_verify)
        reason = "client certificate verification unavailable on this libssl";
    if (reason) {
        b.SSL_CTX_free(ctx);
        close(fd);
        SetTlsLastError(reason);
        return 0;
    }
    if (o->requireClientCert) {
        if (b.SSL_CTX_set_default_verify_paths) b.SSL_CTX_set_default_verify_paths(ctx);
        // With TLS_VERIFY_PEER alone a server would still accept a client that sends no
        // certificate; the second flag makes that fail the handshake.
        b.SSL_CTX_set_verify(ctx, TLS_VERIFY_PEER | TLS_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    void* ssl = b.SSL_new(ctx);
    if (!ssl) {
        b.SSL_CTX_free(ctx);
        close(fd);
        SetTlsLastError("SSL_new failed");
        return 0;
    }
    b.SSL_set_fd(ssl, fd);
    if (b.SSL_accept(ssl) != 1) {
        FreeSslAndContext(ssl, ctx);
        close(fd);
        SetTlsLastError("TLS server handshake failed");
        return 0;
    }
    TlsSession* s = NewSession(ctx, ssl, fd);
    if (!s) {
        FreeSslAndContext(ssl, ctx);
        close(fd);
        SetTlsLastError("out of memory");
        return 0;
    }
    const int32_t handle = RegisterTlsSession(s);
    if (!handle) SetTlsLastError("TLS handle table exhausted");
    return handle;
}

Value GetTlsPeerCert(int32_t handle) {
    TlsConnection* c = LookupTlsHandle(handle);
    TlsBackend& b = g_tls;
    if (!c || !c->session || !c->session->ssl || !b.SSL_get1_peer_certificate || !b.i2d_X509 ||
        !b.X509_free) {
        return NilValue();
    }
    void* cert = b.SSL_get1_peer_certificate(c->session->ssl);
    if (!cert) return NilValue();
    unsigned char* der = nullptr;
    // The first call only measures the encoding and the second writes it. i2d_X509 moves the
    // pointer it is given past the output, so a separate cursor keeps der at the start for hashing
    // and freeing.
    int derLength = b.i2d_X509(cert, nullptr);
    if (derLength >= 1) {
        der = static_cast<unsigned char*>(std::malloc(size_t(derLength)));
        unsigned char* cursor = der;
        if (der && b.i2d_X509(cert, &cursor) != derLength) {
            std::free(der);
            der = nullptr;
        }
    }
    char subject[256] = "";
    if (b.X509_get_subject_name && b.X509_NAME_oneline) {
        if (void* name = b.X509_get_subject_name(cert))
            b.X509_NAME_oneline(name, subject, sizeof subject);
        subject[sizeof subject - 1] = 0;
    }
    b.X509_free(cert);
    // Without the encoded certificate there is no fingerprint, so the result is nil even if the
    // subject was read.
    if (!der) return NilValue();
    Sha256Context sha;
    Sha256Init(&sha);
    // The fingerprint covers the whole DER encoding, not just the public key, so a renewed
    // certificate gives a different value even with the same key.
    Sha256Update(&sha, der, uint64_t(derLength));
    uint8_t digest[SHA256_DIGEST_BYTES];
    Sha256Final(&sha, digest);
    std::free(der);
    char hex[2 * SHA256_DIGEST_BYTES + 1];
    BytesToHex(digest, sizeof digest, hex, sizeof hex);
    Value result = NewObject();
    if (IsNil(result)) return result;
    const char* keys[2] = {"sha256", "subject"};
    const char* texts[2] = {hex, subject};
    for (int i = 0; i < 2; i++) {
        Value text = NewString(texts[i]);
        SetObjectStringKey(result, NewString(keys[i]), text);
        ReleaseValue(text);
    }
    return result;
}

}  // namespace pelkor
