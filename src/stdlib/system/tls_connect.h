// How TLS connections are made: the TCP connect with separate connect and I/O
// timeouts, the client handshake (certificate and host-name verification, SNI),
// the blocking and the worker-pool client connect, the server handshake on an
// accepted socket, and the peer certificate summary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.h"
#include "stdlib/system/tls_backend.h"

namespace pelkor {

constexpr int32_t TLS_DEFAULT_TIMEOUT_MS = 30000;
constexpr int32_t TLS_DEFAULT_HANDSHAKE_TIMEOUT_MS = 10000;

struct TlsClientParams {
    const char* host;
    int32_t port;
    int32_t insecure;  // non-zero: no certificate or host-name verification
    int32_t connectTimeoutMs;
    int32_t ioTimeoutMs;
    const char* sni;  // NULL: the host
};

struct TlsServerOptions {
    const char* pkcs12File;  // NULL: use certFile and keyFile
    const char* password;    // NULL: the empty password
    const char* certFile;
    const char* keyFile;
    int32_t handshakeTimeoutMs;
    int32_t requireClientCert;
};

// A connected socket, or -1.  Safe on any thread.
int ConnectTcpTimeout(const char* host, int port, int connectTimeoutMs, int ioTimeoutMs);
// Sets a socket's receive and send timeouts (ms > 0).
void SetSocketTimeouts(int fd, int ms);
// A new session, or NULL with the reason in error (at least 52 bytes).  Safe on
// any thread: touches no handle and no last error text.
TlsSession* TlsClientHandshake(const TlsClientParams* params, char* error, size_t errorSize);
// The blocking client connect: a handle, or 0 with the last error text set.
int32_t ConnectTlsClient(const char* host, int32_t port, int32_t insecure, int32_t timeoutMs,
                         const char* sni);
// The same connect as a worker-pool job for the calling fiber; nil.
Value StartTlsConnectJob(const char* host, int32_t port, int32_t insecure, int32_t timeoutMs,
                         const char* sni);
// The server handshake; consumes the descriptor.  A handle, or 0 with the last
// error text set.
int32_t AcceptTlsSession(int descriptor, const TlsServerOptions* options);
// { sha256, subject } of the peer certificate, or nil (owned).
Value GetTlsPeerCert(int32_t handle);

}  // namespace pelkor
