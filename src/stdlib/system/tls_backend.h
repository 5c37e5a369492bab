// The TLS backend: OpenSSL's libssl and libcrypto opened by name the first
// time TLS is needed, every entry point looked up one by one (missing ones
// stay NULL), the process-wide table of open TLS connections addressed by
// 1-based handles, and the per-connection read, peek, write and close.
// OpenSSL's objects are opaque here: only pointers to them are passed around.
#pragma once

#include <cstdint>

#include "vm/hooks.h"

namespace pelkor {

// OpenSSL's constants that the TLS layer passes or reads.
constexpr int TLS_ERROR_WANT_READ = 2;
constexpr int TLS_ERROR_WANT_WRITE = 3;
constexpr int TLS_ERROR_ZERO_RETURN = 6;
constexpr int TLS_VERIFY_PEER = 0x01;
constexpr int TLS_VERIFY_FAIL_IF_NO_PEER_CERT = 0x02;
constexpr int TLS_FILETYPE_PEM = 1;
constexpr int TLS_CTRL_SET_MIN_PROTO_VERSION = 123;
constexpr int TLS_CTRL_EXTRA_CHAIN_CERT = 14;
constexpr int TLS_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr long TLS_VERSION_1_2 = 0x0303;
constexpr uint64_t TLS_INIT_LOAD_ERROR_STRINGS = 0x00200002;

// The entry points, in look-up order; each NULL when it was not found.
struct TlsBackend {
    int32_t loaded = -1;  // -1 not tried, 0 unavailable, 1 loaded
    bool serverAvailable = false;
    int (*OPENSSL_init_ssl)(uint64_t options, const void* settings);
    const void* (*TLS_client_method)();
    void* (*SSL_CTX_new)(const void* method);
    void (*SSL_CTX_free)(void* ctx);
    void (*SSL_CTX_set_verify)(void* ctx, int mode, void* callback);
    int (*SSL_CTX_set_default_verify_paths)(void* ctx);
    long (*SSL_CTX_ctrl)(void* ctx, int cmd, long larg, void* parg);
    void* (*SSL_new)(void* ctx);
    void (*SSL_free)(void* ssl);
    int (*SSL_set_fd)(void* ssl, int fd);
    long (*SSL_ctrl)(void* ssl, int cmd, long larg, void* parg);
    int (*SSL_set1_host)(void* ssl, const char* host);
    int (*SSL_connect)(void* ssl);
    int (*SSL_read)(void* ssl, void* buffer, int n);
    int (*SSL_write)(void* ssl, const void* buffer, int n);
    int (*SSL_shutdown)(void* ssl);
    int (*SSL_get_error)(const void* ssl, int result);
    void* (*SSL_get1_peer_certificate)(const void* ssl);
    void (*X509_free)(void* cert);
    int (*i2d_X509)(const void* cert, unsigned char** out);
    void* (*X509_get_subject_name)(const void* cert);
    char* (*X509_NAME_oneline)(const void* name, char* buffer, int size);
    const void* (*TLS_server_method)();
    int (*SSL_CTX_use_certificate_chain_file)(void* ctx, const char* path);
    int (*SSL_CTX_use_PrivateKey_file)(void* ctx, const char* path, int type);
    int (*SSL_CTX_check_private_key)(const void* ctx);
    int (*SSL_accept)(void* ssl);
    int (*SSL_pending)(const void* ssl);
    void* (*BIO_new_file)(const char* path, const char* mode);
    int (*BIO_free)(void* bio);
    void* (*d2i_PKCS12_bio)(void* bio, void** out);
    void (*PKCS12_free)(void* p12);
    int (*PKCS12_parse)(void* p12, const char* password, void** key, void** cert, void** chain);
    int (*SSL_CTX_use_certificate)(void* ctx, void* cert);
    int (*SSL_CTX_use_PrivateKey)(void* ctx, void* key);
    void (*EVP_PKEY_free)(void* key);
    int (*OPENSSL_sk_num)(const void* stack);
    void* (*OPENSSL_sk_value)(const void* stack, int i);
    void (*OPENSSL_sk_free)(void* stack);
    char lastError[256];  // empty when there is no error
};

// The process-wide backend; its entry points are only read after the load.
extern TlsBackend g_tls;

// One established connection; owns the context, the connection and the socket.
struct TlsSession {
    void* ctx;
    void* ssl;
    int32_t socket;
};

// Bytes one peek reads ahead at most.
constexpr int TLS_PEEK_BUFFER_BYTES = 16384;

struct TlsConnection {
    TlsSession* session;
    uint8_t* buffer;  // TLS_PEEK_BUFFER_BYTES, filled only by a peek
    int64_t filled;
    int64_t position;
};

// 1 when OpenSSL is usable, 0 otherwise; loads at most once per process, from
// any thread (a second caller waits for the first load).
int LoadTlsBackend();
bool IsTlsServerAvailable();
// The last error text, or NULL when it is empty (VM thread).
const char* GetTlsLastError();
void SetTlsLastError(const char* text);
void ClearTlsLastError();

// Shuts a session down: SSL_shutdown and SSL_free, SSL_CTX_free, closes the
// socket, frees the record.  NULL does nothing.
void FreeTlsSession(TlsSession* session);

// A new handle (>= 1), or 0 when the table cannot grow (the session is freed).
int32_t RegisterTlsSession(TlsSession* session);
TlsConnection* LookupTlsHandle(int32_t handle);
int GetTlsSocket(TlsConnection* connection);
uint64_t GetTlsPendingBytes(TlsConnection* connection);
// > 0 bytes, 0 clean close, -2 would block, -1 failure (also NULL and n 0).
int64_t ReadTls(TlsConnection* connection, void* into, uint64_t n);
int64_t WriteTls(TlsConnection* connection, const void* bytes, uint64_t n);
int PeekTlsByte(TlsConnection* connection);
// Cancels the reactor operations still pending on the connection, then closes
// it and empties the slot.  Bad and empty handles are ignored.
void CloseTlsHandle(int32_t handle);

// The provider record installed at start-up.
extern const TlsHooks kTlsHooks;

// Test seams: the library names tried (NULL restores the real ones) and a
// reset of the load state, so that a missing OpenSSL can be shown.
void SetTlsLibraryNamesForTest(const char* const* cryptoNames, const char* const* sslNames);
void ResetTlsBackendForTest();
// How many times the libraries were opened (attempts of the loader).
int TlsLoadAttemptsForTest();

}  // namespace pelkor
