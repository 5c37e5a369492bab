// One GET at a time on the calling thread, the response gathered in one
// doubling buffer.
#include "host/http_client.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/module_record.h"
#include "host/package_format.h"
#include "host/package_signature.h"
#include "stdlib/system/tls_backend.h"
#include "stdlib/system/tls_connect.h"

namespace pelkor {

namespace {

using Clock = std::chrono::steady_clock;

// Holds copies of the URL's parts, so it stays usable when the URL's buffer is reused. Both text
// fields have one byte beyond their maximum for the terminating NUL.
struct ParsedUrl {
    bool tls;
    int port;
    char host[HTTP_HOST_MAX + 1];
    char path[HTTP_PATH_MAX + 1];
};

// Refuses spaces, control characters and DEL, while bytes from 128 up pass. Host and path go
// unescaped into the request text, where a CR LF would begin a new header line.
bool Printable(const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= 32 || c == 127) return false;
    }
    return true;
}

// Scheme, host, port and path; false for anything not fit to request.
bool ParseUrl(const char* url, ParsedUrl* out) {
    const char* rest;
    if (strncasecmp(url, "https://", 8) == 0) {
        out->tls = true;
        out->port = 443;
        rest = url + 8;
    } else if (strncasecmp(url, "http://", 7) == 0) {
        out->tls = false;
        out->port = 80;
        rest = url + 7;
    } else {
        return false;
    }
    const char* slash = std::strchr(rest, '/');
    const char* end = slash ? slash : rest + std::strlen(rest);
    // The search for a colon stops at the first slash, so a colon inside the path is never taken
    // for a port separator.
    const char* colon = static_cast<const char*>(std::memchr(rest, ':', size_t(end - rest)));
    const char* hostEnd = colon ? colon : end;
    if (colon) {
        // The colon and at most five digits make six characters, so ":65535" fits and ":123456" is
        // refused before the sum can grow large. A colon with nothing after it is refused too.
        if (colon + 1 == end || end - colon > 6) return false;
        long port = 0;
        for (const char* p = colon + 1; p < end; p++) {
            if (*p < '0' || *p > '9') return false;
            // For "8080" the value goes 8, 80, 808, 8080.
            port = port * 10 + (*p - '0');
        }
        if (port < 1 || port > 65535) return false;
        out->port = int(port);
    }
    const size_t hostLength = size_t(hostEnd - rest);
    if (hostLength == 0 || hostLength > HTTP_HOST_MAX || !Printable(rest, hostLength)) return false;
    std::memcpy(out->host, rest, hostLength);
    out->host[hostLength] = 0;
    // A URL without a slash after the host asks for the root path.
    const char* path = slash ? slash : "/";
    const size_t pathLength = std::strlen(path);
    if (pathLength > HTTP_PATH_MAX || !Printable(path, pathLength)) return false;
    std::memcpy(out->path, path, pathLength + 1);
    return true;
}

// One open connection, plain or TLS.
struct Connection {
    // When tls is set, this is only a copy of the session's own socket, kept so that the receive
    // timeout can be set on it.
    int fd;
    TlsSession* tls;
};

// Freeing a TLS session also closes its socket, so just one of the two branches may run or the
// descriptor would be closed twice. Resetting both fields makes a second call do nothing.
void CloseConnection(Connection* c) {
    if (c->tls) {
        FreeTlsSession(c->tls);  // shuts down, frees, closes the socket
    } else if (c->fd >= 0) {
        close(c->fd);
    }
    c->tls = nullptr;
    c->fd = -1;
}

// Loops because a single write may take only part of the data. A result of zero or less ends the
// attempt, and the caller then gives up the connection.
bool SendAll(Connection* c, const char* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        long r;
        if (c->tls) {
            r = g_tls.SSL_write(c->tls->ssl, data + sent, int(n - sent));
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
            // could end the host process.
            r = send(c->fd, data + sent, n - sent, MSG_NOSIGNAL);
        }
        if (r <= 0) return false;
        sent += size_t(r);
    }
    return true;
}

// Milliseconds until the deadline, clamped to the range of int: 0 once it has passed, never
// negative.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : int(left);
}

// 1500 ms becomes 1 s and 500000 us. A zero timeval means waiting without limit to the kernel, so
// the read loop must leave on an expired deadline before it gets here.
void SetReceiveTimeout(int fd, int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Returns the first byte of the blank line's CR LF CR LF, or NULL while the head is incomplete.
// The bound is written as i + 4 <= n because n - 4 would wrap around for fewer than four bytes.
const char* FindHeadEnd(const char* data, uint64_t n) {
    for (uint64_t i = 0; i + 4 <= n; i++) {
        if (std::memcmp(data + i, "\r\n\r\n", 4) == 0) return data + i;
    }
    return nullptr;
}

// Looks for "chunked" anywhere in the value, ignoring case, so a list such as "gzip, chunked" also
// counts. The head must be NUL-terminated.
bool IsChunked(const char* head) {
    char* te = FindHttpHeader(head, "Transfer-Encoding");
    if (!te) return false;
    bool chunked = false;
    for (char* p = te; *p && !chunked; p++) chunked = strncasecmp(p, "chunked", 7) == 0;
    std::free(te);
    return chunked;
}

// Whether the bytes so far hold the whole head and at least the Content-Length
// body it announces: then a close without close_notify cuts nothing off.
bool HasCompleteLengthBody(char* data, uint64_t n) {
    const char* headEnd = FindHeadEnd(data, n);
    if (!headEnd) return false;
    const uint64_t headLength = uint64_t(headEnd - data);
    const char saved = data[headLength];
    // The header search needs a terminated string, so the head is cut off here for a moment. The
    // byte must be put back before returning, because FetchOnce later searches the same buffer for
    // the intact blank line.
    data[headLength] = 0;
    bool complete = false;
    if (!IsChunked(data)) {
        if (char* cl = FindHttpHeader(data, "Content-Length")) {
            const long long declared = std::strtoll(cl, nullptr, 10);
            // With 350 bytes received and a head of 100, 350 - 100 - 4 leaves 246 body bytes, so a
            // declared length up to 246 counts as complete.
            complete = declared >= 0 && uint64_t(declared) <= n - headLength - 4;
            std::free(cl);
        }
    }
    data[headLength] = saved;
    return complete;
}

// Done hands the caller a malloc'd body, Failed leaves a message in the error buffer, and Redirect
// leaves only the next URL, with no body to free.
enum class Fetch { Done, Failed, Redirect };

// One request; on Redirect nextUrl holds the new URL.
Fetch FetchOnce(const char* url, const HttpLimits& limits, Clock::time_point deadline, char** body,
                uint64_t* bodyLength, char* nextUrl, int* redirectStatus, char* error,
                size_t errorSize) {
    ParsedUrl u;
    if (!ParseUrl(url, &u)) {
        std::snprintf(error, errorSize, "invalid URL '%s'", url);
        return Fetch::Failed;
    }
    // Cuts a step's timeout down to what the whole download has left: a 5000 ms limit with 300 ms
    // remaining gives 300. The floor of 1 keeps an expired deadline from being passed on as 0.
    auto bounded = [&](int ms) {
        const int left = RemainingMs(deadline);
        return left < ms ? (left < 1 ? 1 : left) : ms;
    };
    Connection c = {-1, nullptr};
    if (!u.tls) {
        c.fd = ConnectTcpTimeout(u.host, u.port, bounded(limits.connectTimeoutMs),
                                 bounded(limits.ioTimeoutMs));
        if (c.fd < 0) {
            std::snprintf(error, errorSize, "tcp connect failed (%s:%d)", u.host, u.port);
            return Fetch::Failed;
        }
    } else {
        // The backend has to be loaded before the handshake and before any call through the g_tls
        // pointers below.
        if (!LoadTlsBackend()) {
            std::snprintf(error, errorSize, "no TLS backend available for https");
            return Fetch::Failed;
        }
        TlsClientParams p = {
            u.host, u.port, 0, bounded(limits.connectTimeoutMs), bounded(limits.ioTimeoutMs),
            nullptr};
        char why[256];
        c.tls = TlsClientHandshake(&p, why, sizeof why);
        if (!c.tls) {
            std::snprintf(error, errorSize, "%s (%s:%d)", why, u.host, u.port);
            return Fetch::Failed;
        }
        c.fd = c.tls->socket;
    }
    // The request asks for "Connection: close" because the read loop takes the end of the
    // connection as the end of the response. On a connection kept open it would wait until a
    // timeout.
    char request[HTTP_REQUEST_BUFFER];
    const int requestLength = std::snprintf(request, sizeof request,
                                            "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: "
                                            "pelkor\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                                            u.path, u.host);
    // snprintf returns the length the full text would have had, so a value at or above the buffer
    // size means it was cut. This test must come first, so that a partial request is never sent.
    if (requestLength < 1 || requestLength >= int(sizeof request) ||
        !SendAll(&c, request, size_t(requestLength))) {
        CloseConnection(&c);
        std::snprintf(error, errorSize, "send failed (%s:%d)", u.host, u.port);
        return Fetch::Failed;
    }
    uint64_t capacity = HTTP_RESPONSE_START;
    char* data = static_cast<char*>(std::malloc(capacity));
    uint64_t filled = 0;
    const char* failure = nullptr;
    // An allocation failure skips the loop and takes the same path as a read failure, which closes
    // the connection and frees the buffer.
    if (!data) failure = "out of memory";
    while (!failure) {
        // The size limit is tested only when the buffer is full and about to double. Growing
        // before the read also means there is always room for at least one byte.
        if (filled == capacity) {
            if (capacity >= HTTP_RESPONSE_MAX) {
                std::snprintf(error, errorSize, "response larger than %u bytes",
                              unsigned(HTTP_RESPONSE_MAX));
                failure = error;
                break;
            }
            // The result goes into a separate pointer because a failed realloc leaves the old
            // block allocated, and the cleanup after the loop still has to free it.
            char* grown = static_cast<char*>(std::realloc(data, capacity * 2));
            if (!grown) {
                failure = "out of memory";
                break;
            }
            data = grown;
            capacity *= 2;
        }
        // Checked before every read, so a peer that sends a few bytes at a time cannot stretch the
        // download past the total deadline by staying within the per-read timeout.
        const int left = RemainingMs(deadline);
        if (left == 0) {
            std::snprintf(error, errorSize, "download took longer than %d ms (%s)",
                          limits.totalDeadlineMs, u.host);
            failure = error;
            break;
        }
        SetReceiveTimeout(c.fd, left < limits.ioTimeoutMs ? left : limits.ioTimeoutMs);
        const uint64_t room = capacity - filled;
        // SSL_read takes its length as an int, so one read asks for at most 1 GiB.
        const int ask = room > 0x40000000 ? 0x40000000 : int(room);
        long r;
        bool ended = false;
        if (c.tls) {
            r = g_tls.SSL_read(c.tls->ssl, data + filled, ask);
            if (r <= 0) {
                // SSL_get_error may be absent from the loaded backend; a return of 0 then stands
                // for an orderly end.
                const bool clean = g_tls.SSL_get_error ? g_tls.SSL_get_error(c.tls->ssl, int(r)) ==
                                                             TLS_ERROR_ZERO_RETURN
                                                       : r == 0;
                // A peer that closes right after the whole Content-Length body
                // without close_notify truncated nothing.
                ended = clean || HasCompleteLengthBody(data, filled);
                // SSL_read can also report a failure as 0. Forcing -1 sends it to the error branch
                // below instead of counting it as zero bytes and looping.
                if (!ended) r = -1;
            }
        } else {
            r = recv(c.fd, data + filled, size_t(ask), 0);
            // A signal interrupted the wait. Going round again recomputes the remaining time, so
            // interruptions do not extend the deadline.
            if (r < 0 && errno == EINTR) continue;
            ended = r == 0;
        }
        if (ended) break;
        if (r < 0) {
            // The receive timeout may have been shortened to the time left, so a failed read at
            // the deadline is reported as a slow download, not as a network error.
            if (RemainingMs(deadline) == 0) {
                std::snprintf(error, errorSize, "download took longer than %d ms (%s)",
                              limits.totalDeadlineMs, u.host);
            } else {
                std::snprintf(error, errorSize, "recv failed (%s:%d)", u.host, u.port);
            }
            failure = error;
            break;
        }
        filled += uint64_t(r);
    }
    CloseConnection(&c);
    if (failure) {
        // When the message was already formatted into the error buffer it must not be printed onto
        // itself, since snprintf with overlapping source and target is undefined.
        if (failure != error) std::snprintf(error, errorSize, "%s", failure);
        std::free(data);
        return Fetch::Failed;
    }
    const char* headEnd = FindHeadEnd(data, filled);
    if (!headEnd) {
        std::free(data);
        std::snprintf(error, errorSize, "malformed HTTP response (%s)", u.host);
        return Fetch::Failed;
    }
    const uint64_t headLength = uint64_t(headEnd - data);
    // From here on, header lookups in data stop at the end of the head and cannot match text in
    // the body.
    data[headLength] = 0;  // the head as text; the body starts 4 bytes on
    const char* bodyStart = data + headLength + 4;
    const uint64_t received = filled - headLength - 4;
    int status = 0;
    // The two version numbers are parsed but not stored, so a good line yields exactly one
    // conversion: "HTTP/1.1 200 OK" gives 200. A version without a dot does not match.
    if (std::sscanf(data, "HTTP/%*d.%*d %d", &status) != 1) {
        std::free(data);
        std::snprintf(error, errorSize, "malformed status line (%s)", u.host);
        return Fetch::Failed;
    }
    // The whole 3xx range is treated as a redirect, so a 304 also fails unless it carries a
    // Location.
    if (status >= 300 && status <= 399) {
        char* location = FindHttpHeader(data, "Location");
        // The buffer can go already, because location is a separate copy.
        std::free(data);
        if (!location) {
            std::snprintf(error, errorSize, "redirect (%d) without Location", status);
            return Fetch::Failed;
        }
        bool ok = true;
        int length = 0;
        if (strncasecmp(location, "https://", 8) == 0) {
            length = std::snprintf(nextUrl, HTTP_URL_MAX, "%s", location);
        } else if (strncasecmp(location, "http://", 7) == 0) {
            // Once a request has used TLS, the chain may not fall back to plain http. The opposite
            // step, from http to https, is allowed.
            if (u.tls) {
                std::free(location);
                std::snprintf(error, errorSize,
                              "refusing https->http downgrade redirect (status %d)", status);
                return Fetch::Failed;
            }
            length = std::snprintf(nextUrl, HTTP_URL_MAX, "%s", location);
        } else if (location[0] == '/') {
            // A path alone stays on the same scheme, host and port: "/new" from TLS host h on port
            // 443 becomes https, h:443 and /new. A target such as "page.html", with neither scheme
            // nor leading slash, is refused.
            length = std::snprintf(nextUrl, HTTP_URL_MAX, "%s://%s:%d%s", u.tls ? "https" : "http",
                                   u.host, u.port, location);
        } else {
            ok = false;
        }
        std::free(location);
        // A length beyond the buffer means the new URL was cut short; following it would request a
        // different address.
        if (!ok || length < 1 || length > int(HTTP_URL_MAX) - 1) {
            std::snprintf(error, errorSize, "unsupported redirect target (status %d)", status);
            return Fetch::Failed;
        }
        *redirectStatus = status;
        return Fetch::Redirect;
    }
    // Only 200 yields a body; other success codes such as 204 or 206 are failures here.
    if (status != 200) {
        std::free(data);
        std::snprintf(error, errorSize, "HTTP status %d (%s%s)", status, u.host, u.path);
        return Fetch::Failed;
    }
    char* result = nullptr;
    uint64_t resultLength = 0;
    // Chunked coding is checked first and Content-Length is then ignored, as the raw byte count
    // includes the chunk framing.
    if (IsChunked(data)) {
        result = DecodeChunkedBody(bodyStart, received, &resultLength);
        if (!result) {
            std::free(data);
            std::snprintf(error, errorSize, "bad chunked encoding (%s)", u.host);
            return Fetch::Failed;
        }
    } else {
        // Without a Content-Length the body is everything up to the end of the connection. With
        // one of 10, receiving 8 bytes fails, while receiving 12 keeps the first 10.
        resultLength = received;
        if (char* cl = FindHttpHeader(data, "Content-Length")) {
            const long long declared = std::strtoll(cl, nullptr, 10);
            std::free(cl);
            if (declared >= 0 && uint64_t(declared) > received) {
                std::snprintf(error, errorSize, "truncated response: %zu of %lld bytes (%s)",
                              size_t(received), declared, u.host);
                std::free(data);
                return Fetch::Failed;
            }
            if (declared >= 0) resultLength = uint64_t(declared);
        }
        // malloc(0) may return NULL, which would look like a lack of memory, so an empty body
        // still gets one byte.
        result = static_cast<char*>(std::malloc(resultLength ? resultLength : 1));
        if (!result) {
            std::free(data);
            std::snprintf(error, errorSize, "out of memory");
            return Fetch::Failed;
        }
        std::memcpy(result, bodyStart, resultLength);
    }
    std::free(data);
    *body = result;
    *bodyLength = resultLength;
    return Fetch::Done;
}

}  // namespace

// Uses one value for both the connect and the per-read timeout. The result is the malloc'd body,
// owned by the caller, or NULL with a message in error.
uint8_t* HttpGet(const char* url, uint64_t* bodyLength, char* error, size_t errorSize) {
    return HttpGetWithLimits(url, {HTTP_TIMEOUT_MS, HTTP_TIMEOUT_MS, HTTP_TOTAL_DEADLINE_MS},
                             bodyLength, error, errorSize);
}

// Follows redirects by calling FetchOnce until it yields a body or fails. The length pointer may
// be NULL; an empty body still returns a non-NULL pointer, so NULL always means failure.
uint8_t* HttpGetWithLimits(const char* url, const HttpLimits& limits, uint64_t* bodyLength,
                           char* error, size_t errorSize) {
    // Stands in when the caller wants no message, so that the code below can format errors without
    // testing for NULL.
    char ignored[1];
    if (!error || errorSize == 0) {
        error = ignored;
        errorSize = sizeof ignored;
    }
    // Refusing a URL that does not fit, terminator included, guarantees that the copy into current
    // is complete.
    if (!url || std::strlen(url) >= HTTP_URL_MAX) {
        std::snprintf(error, errorSize, "invalid URL");
        return nullptr;
    }
    char current[HTTP_URL_MAX];
    char next[HTTP_URL_MAX];
    std::snprintf(current, sizeof current, "%s", url);
    // Set once before the loop, so all the hops of a redirect chain share one time budget.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(limits.totalDeadlineMs);
    int redirects = 0;
    for (;;) {
        char* body = nullptr;
        uint64_t length = 0;
        int status = 0;
        const Fetch f =
            FetchOnce(current, limits, deadline, &body, &length, next, &status, error, errorSize);
        if (f == Fetch::Failed) return nullptr;
        if (f == Fetch::Done) {
            if (bodyLength) *bodyLength = length;
            return reinterpret_cast<uint8_t*>(body);
        }
        // Counts before comparing: with a maximum of 5, five redirects are followed and the sixth
        // is an error.
        if (++redirects > HTTP_MAX_REDIRECTS) {
            std::snprintf(error, errorSize, "too many redirects (max %d)", HTTP_MAX_REDIRECTS);
            return nullptr;
        }
        std::memcpy(current, next, sizeof current);
    }
}

namespace {

// Accepts exactly 64 hex digits of either case in the part that PinDigest returns. Any other
// character or length fails.
bool IsSha256Pin(const char* pin) {
    pin = PinDigest(pin);
    size_t n = 0;
    for (; pin[n]; n++) {
        const char c = pin[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return n == 64;
}

}  // namespace

// Returns 1 or 0, with a message on 0. A pin is judged by its form alone; the body is not hashed
// here, so comparing the two is left to other code.
int RemoteModuleIsVouchedFor(const uint8_t* body, uint64_t size, const char* pin, char* error,
                             size_t errorSize) {
    char ignored[1];
    if (!error || errorSize == 0) {
        error = ignored;
        errorSize = sizeof ignored;
    }
    // A pin that is present decides the matter: if it is malformed the module is refused, even
    // when it carries a good signature. A NULL or empty pin moves on to the signature.
    if (pin && pin[0]) {
        if (IsSha256Pin(pin)) return 1;
        std::snprintf(error, errorSize, "pin of remote module is not a \"sha256:\" digest");
        return 0;
    }
    PackageHeader header;
    // The order matters: the size is checked before the header is read, and the signature check
    // uses the header that ReadPackageHeader has just filled in.
    if (body && size >= PKB_HEADER_SIZE && ReadPackageHeader(body, size, &header) &&
        CheckPackageSignature(body, size, &header, nullptr, nullptr) == SIG_TRUSTED) {
        return 1;
    }
    std::snprintf(error, errorSize,
                  "remote module needs a \"sha256:\" pin or a signature by a trusted key");
    return 0;
}

// Returns a malloc'd copy of the first matching header's value, which the caller frees; NULL means
// no match, a NULL argument or no memory. Names compare without case, and blanks around the value
// are dropped, so "content-length:  42 " gives "42".
char* FindHttpHeader(const char* head, const char* name) {
    if (!head || !name) return nullptr;
    const size_t nameLength = std::strlen(name);
    const char* line = head;
    while (*line) {
        const char* eol = std::strstr(line, "\r\n");
        const char* end = eol ? eol : line + std::strlen(line);
        const size_t length = size_t(end - line);
        // The line must be longer than the name so that the colon lies inside it. Requiring the
        // colon right there keeps "Location" from matching a longer name that starts the same way.
        if (length > nameLength && strncasecmp(line, name, nameLength) == 0 &&
            line[nameLength] == ':') {
            const char* v = line + nameLength + 1;
            const char* vEnd = end;
            while (v < vEnd && (*v == ' ' || *v == '\t')) v++;
            while (vEnd > v && (vEnd[-1] == ' ' || vEnd[-1] == '\t')) vEnd--;
            const size_t n = size_t(vEnd - v);
            char* copy = static_cast<char*>(std::malloc(n + 1));
            if (!copy) return nullptr;
            std::memcpy(copy, v, n);
            copy[n] = 0;
            return copy;
        }
        // The last line has no CR LF when the head was cut at its blank line, so it is examined
        // before the search stops.
        if (!eol) break;
        line = eol + 2;
    }
    return nullptr;
}

// Returns a malloc'd buffer the caller frees, or NULL for bad or truncated input. For
// "5\r\nhello\r\n0\r\n\r\n" it reads size 5, copies five bytes from position 3, steps over the
// line end to position 10, reads size 0 and reports a length of 5.
char* DecodeChunkedBody(const char* in, uint64_t n, uint64_t* decodedLength) {
    if (!in && n) return nullptr;
    // Decoding only removes framing, so the output never exceeds the input and needs no further
    // bounds check while copying.
    char* out = static_cast<char*>(std::malloc(n ? n : 1));
    if (!out) return nullptr;
    uint64_t pos = 0, written = 0;
    for (;;) {
        uint64_t size = 0;
        int digits = 0;
        for (;;) {
            if (pos >= n) {
                std::free(out);
                return nullptr;
            }
            const char ch = in[pos];
            int d = ch >= '0' && ch <= '9'   ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
            if (d < 0) break;
            // "1A" gives 1, then 1 * 16 + 10 = 26.
            size = size * 16 + uint64_t(d);
            // Testing after every digit caps a chunk at 64 MiB and keeps the multiplication from
            // overflowing, however many digits follow.
            if (size > 0x4000000) {
                std::free(out);
                return nullptr;
            }
            pos++;
            digits++;
        }
        // A size line must start with a hex digit. Whatever follows the digits, such as a chunk
        // extension, is skipped up to the newline.
        if (digits == 0) {
            std::free(out);
            return nullptr;
        }
        while (pos < n && in[pos] != '\n') pos++;
        if (pos >= n) {
            std::free(out);
            return nullptr;
        }
        pos++;
        // The zero-size chunk ends the body; trailer lines after it are not read.
        if (size == 0) break;
        // Here pos is at most n, so the subtraction cannot wrap, whereas pos + size is never
        // relied on before this check.
        if (size > n - pos) {
            std::free(out);
            return nullptr;
        }
        std::memcpy(out + written, in + pos, size);
        written += size;
        pos += size;
        // The line end after the data is skipped if present but not demanded.
        if (pos < n && in[pos] == '\r') pos++;
        if (pos < n && in[pos] == '\n') pos++;
    }
    if (decodedLength) *decodedLength = written;
    return out;
}

}  // namespace pelkor
