// The small blocking HTTP/1.1 client behind remote module imports: GET only,
// "Connection: close", up to five redirects (never from https to http),
// chunked bodies and Content-Length.  https goes through the TLS client
// handshake with certificate and host-name verification always on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

constexpr size_t HTTP_URL_MAX = 2048;  // a URL must be shorter
constexpr size_t HTTP_HOST_MAX = 511;
constexpr size_t HTTP_PATH_MAX = 1535;
constexpr size_t HTTP_REQUEST_BUFFER = 2304;
constexpr uint64_t HTTP_RESPONSE_START = 65536;
constexpr uint64_t HTTP_RESPONSE_MAX = 67108864;
constexpr int HTTP_MAX_REDIRECTS = 5;
constexpr int HTTP_TIMEOUT_MS = 30000;
// The whole download, redirects included: per-receive time-outs alone let a
// peer that sends a byte now and then hold the VM thread for ever.
constexpr int HTTP_TOTAL_DEADLINE_MS = 120000;

struct HttpLimits {
    int connectTimeoutMs;
    int ioTimeoutMs;
    int totalDeadlineMs;
};

// The body of url in a new heap buffer (at least 1 byte; free() it) with its
// length, or NULL with the reason in error (snprintf semantics).
uint8_t* HttpGet(const char* url, uint64_t* bodyLength, char* error, size_t errorSize);
// The same with other time-outs (tests use short ones).
uint8_t* HttpGetWithLimits(const char* url, const HttpLimits& limits, uint64_t* bodyLength,
                           char* error, size_t errorSize);
// Whether a downloaded module may run: code fetched over the network runs
// only when the import pins it (a SHA-256 pin: 64 hex digits, "sha256:" in
// front or not, which the loader then compares with the bytes) or, without a
// pin, when the package carries a valid signature by a trusted key.  1 when
// so; otherwise 0 with the reason in error.
int RemoteModuleIsVouchedFor(const uint8_t* body, uint64_t size, const char* pin, char* error,
                             size_t errorSize);
// A heap copy of the value of header name in head (CR LF lines), or NULL.
char* FindHttpHeader(const char* head, const char* name);
// The decoded body of chunked transfer coding in a new buffer, or NULL.
char* DecodeChunkedBody(const char* body, uint64_t n, uint64_t* decodedLength);

}  // namespace pelkor
