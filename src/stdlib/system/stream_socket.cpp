// Sockets: the resolver-ordered connect shared by the blocking member and the
// worker-pool job, the dual-stack listener, accept, options and addresses.
#include "stdlib/system/stream_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/string.h"
#include "stdlib/system/path.h"
#include "stdlib/system/stream_io.h"
#include "stdlib/system/worker_job.h"
#include "vm/fiber.h"
#include "vm/io_pool.h"
#include "vm/reactor.h"

namespace pelkor {

namespace {

// Makes Streams from connected, listening and accepted sockets, and sets or queries sockets
// already held in one. Both connect members use the same argument checks and the same ConnectTo:
// the blocking one calls it directly, while the other packs plain C data into a ConnectJob that
// passes through ConnectWork to ConnectFinish, where the Stream is made. The option, shutdown and
// address members go through SocketDescriptor, so they also reach the socket under a TLS stream.
constexpr int DEFAULT_BACKLOG = 128;
constexpr size_t MAX_HOST = 255;

// The socket type of a protocol name, 0 for an unknown one.
int SocketTypeOf(Value protocol) {
    if (!IsString(protocol)) return 0;
    const char* text = StringBytes(AsCell(protocol));
    if (std::strcmp(text, "tcp") == 0) return SOCK_STREAM;
    if (std::strcmp(text, "udp") == 0) return SOCK_DGRAM;
    return 0;
}

// Resolves the host for the port and connects to the first address that
// takes the connection; the descriptor, or -1.  Touches no Value.
int ConnectTo(const char* host, const char* port, int socketType) {
    addrinfo hints = {};
    // Leaves the family open, so the list may mix IPv6 and IPv4 addresses.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        const int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        // A family the system can't make a socket for is skipped, and the next address gets its
        // turn.
        if (s < 0) continue;
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            fd = s;
        } else {
            close(s);
        }
    }
    freeaddrinfo(found);
    return fd;
}

// The checks both connect members make, in order; false after raising.
bool CheckConnectArguments(Value* args, int* socketType) {
    const int64_t port = ValueToInt(args[2]);
    // Tested on the full 64-bit value, because the callers narrow it to int when printing it:
    // 4294967376 would otherwise turn into port 80.
    if (port < 1 || port > 65535) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return false;
    }
    *socketType = SocketTypeOf(args[0]);
    if (*socketType == 0) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return false;
    }
    return true;
}

// Holds copies rather than Values, so the work step can run without touching the VM's data.
// Allocated in StreamConnectAsync and freed in ConnectFinish.
struct ConnectJob {
    char host[MAX_HOST + 1];
    char port[16];
    int socketType;
    int32_t descriptor;
};

// Returns 0 even when the connection fails; the failure travels as a descriptor of -1 inside the
// job.
long ConnectWork(void* arg, void** result) {
    auto* job = static_cast<ConnectJob*>(arg);
    job->descriptor = ConnectTo(job->host, job->port, job->socketType);
    *result = job;
    return 0;
}

Value ConnectFinish(void* result) {
    auto* job = static_cast<ConnectJob*>(result);
    // Read out before the job is freed.
    const int32_t fd = job->descriptor;
    std::free(job);
    if (fd < 0) {
        // A refused or unresolved connect shows in Stream.LastError.
        SetJobFinishStatus(IO_FAILED);
        return NilValue();
    }
    return NewStream(fd, STREAM_SOCKET);
}

int BoolOption(int fd, int level, int option, Value on) {
    const int value = IsTruthy(on) ? 1 : 0;
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// Whole seconds plus the remaining milliseconds; a negative time goes to the
// option call as it is, and a refusal is not reported.
void SetTimeoutOption(int fd, int option, int64_t ms) {
    timeval tv;
    // 1500 ms becomes 1 s and 500000 us. A time of 0 gives a zero timeval, which for these socket
    // options means no timeout.
    tv.tv_sec = time_t(ms / 1000);
    tv.tv_usec = suseconds_t((ms % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// A listening socket of the family: address (and, with both, port) reuse.
int NewListener(int family, int socketType, bool portReuse) {
    const int fd = socket(family, socketType, 0);
    if (fd < 0) return -1;
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (portReuse) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // With V6ONLY off, one IPv6 socket also accepts IPv4 clients. It has to be set before the
    // bind.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    return fd;
}

bool BindV4(int fd, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool BindV6(int fd, uint16_t port) {
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

Value FormatSocketAddr(int descriptor, bool local) {
    sockaddr_storage address;
    static_assert(sizeof address >= 128);
    // Goes in as the buffer's size and comes back as the address's real length, which getnameinfo
    // needs.
    socklen_t length = 128;
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    const int r =
        local ? getsockname(descriptor, sa, &length) : getpeername(descriptor, sa, &length);
    if (r != 0) return NilValue();
    char host[1025], service[32];
    // The numeric flags keep this from doing a name lookup, which could block.
    if (getnameinfo(sa, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return NilValue();
    char text[sizeof host + sizeof service + 4];
    // Brackets keep the port apart from the colons of an IPv6 address, as in "[::1]:80".
    std::snprintf(text, sizeof text, sa->sa_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host,
                  service);
    return NewString(text);
}

// Resolves and connects on the calling thread, which waits for both. Bad ports and protocols raise
// an error, while a failed connection just gives nil.
Value StreamConnect(Value* args, int) {
    int socketType = 0;
    if (!CheckConnectArguments(args, &socketType)) return NilValue();
    // A host name holding a NUL would resolve as the shorter name before it.
    if (!IsString(args[1]) || HoldsNul(args[1])) return NilValue();
    char port[16];
    std::snprintf(port, sizeof port, "%d", int(ValueToInt(args[2])));
    const int fd = ConnectTo(StringBytes(AsCell(args[1])), port, socketType);
    return fd >= 0 ? NewStream(fd, STREAM_SOCKET) : NilValue();
}

Value StreamConnectAsync(Value* args, int) {
    int socketType = 0;
    if (!CheckConnectArguments(args, &socketType)) return NilValue();
    // A host name holding a NUL would resolve as the shorter name before it.
    if (!IsString(args[1]) || HoldsNul(args[1])) return NilValue();
    auto* job = static_cast<ConnectJob*>(std::calloc(1, sizeof(ConnectJob)));
    if (!job) return NilValue();
    const Cell* host = AsCell(args[1]);
    size_t n = StringLength(host);
    // At most 255 of the buffer's 256 bytes are filled, so the zero left by calloc ends the name.
    if (n > MAX_HOST) n = MAX_HOST;
    std::memcpy(job->host, StringBytes(host), n);
    std::snprintf(job->port, sizeof job->port, "%d", int(ValueToInt(args[2])));
    job->socketType = socketType;
    job->descriptor = -1;
    return SubmitFiberJob(ConnectWork, ConnectFinish, job);
}

Value StreamListen(Value* args, int count) {
    const int socketType = SocketTypeOf(args[0]);
    if (socketType == 0) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    // Port 0 lets the system pick a free port, which StreamLocalAddr can then report.
    const uint16_t port = uint16_t(uint64_t(ValueToInt(args[1])));
    const int backlog = ArgGiven(args, count, 2) ? int(ValueToInt(args[2])) : DEFAULT_BACKLOG;
    // Up to three tries: a dual-stack IPv6 socket, IPv4 if no IPv6 socket can be made, and after a
    // failed bind a fresh IPv4 socket without port reuse.
    int fd = NewListener(AF_INET6, socketType, true);
    bool bound = false;
    if (fd >= 0) {
        bound = BindV6(fd, port);
    } else {
        fd = NewListener(AF_INET, socketType, true);
        if (fd < 0) return NilValue();
        bound = BindV4(fd, port);
    }
    if (!bound) {
        close(fd);
        fd = NewListener(AF_INET, socketType, false);
        if (fd < 0) return NilValue();
        if (!BindV4(fd, port)) {
            close(fd);
            return NilValue();
        }
    }
    // Datagram sockets have no listen step; for them the bind is enough.
    if (socketType == SOCK_STREAM && listen(fd, backlog) != 0) {
        close(fd);
        return NilValue();
    }
    // Makes accept return at once when no client is waiting, so StreamAccept gives nil instead of
    // blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return NewStream(fd, STREAM_SOCKET);
}

Value StreamAccept(Value* args, int) {
    // A TLS stream stores a handle, which accept would mistake for a descriptor.
    if (StreamKindOf(args[0]) == STREAM_TLS) return NilValue();
    const int fd = accept(StreamDescriptor(args[0]), nullptr, nullptr);
    // Nil covers both no waiting client and a real error; the two differ only in errno.
    return fd >= 0 ? NewStream(fd, STREAM_SOCKET) : NilValue();
}

Value StreamSetTimeout(Value* args, int count) {
    const int fd = SocketDescriptor(args[0]);
    const int64_t receiveMs = ValueToInt(args[1]);
    // Without a second time, the receive time serves for sending too.
    const int64_t sendMs = ArgGiven(args, count, 2) ? ValueToInt(args[2]) : receiveMs;
    SetTimeoutOption(fd, SO_RCVTIMEO, receiveMs);
    SetTimeoutOption(fd, SO_SNDTIMEO, sendMs);
    return VALUE_TRUE;
}

Value StreamSetNoDelay(Value* args, int) {
    return MakeBool(BoolOption(SocketDescriptor(args[0]), IPPROTO_TCP, TCP_NODELAY, args[1]));
}

Value StreamSetKeepAlive(Value* args, int) {
    return MakeBool(BoolOption(SocketDescriptor(args[0]), SOL_SOCKET, SO_KEEPALIVE, args[1]));
}

Value StreamShutdown(Value* args, int) {
    const char* how = IsString(args[1]) ? StringBytes(AsCell(args[1])) : "";
    // Anything but "r" or "w", a non-string included, shuts down both directions. The descriptor
    // itself stays open and still has to be closed.
    const int mode = std::strcmp(how, "r") == 0   ? SHUT_RD
                     : std::strcmp(how, "w") == 0 ? SHUT_WR
                                                  : SHUT_RDWR;
    return MakeBool(shutdown(SocketDescriptor(args[0]), mode) == 0);
}

Value StreamPeerAddr(Value* args, int) {
    return FormatSocketAddr(SocketDescriptor(args[0]), false);
}
Value StreamLocalAddr(Value* args, int) {
    return FormatSocketAddr(SocketDescriptor(args[0]), true);
}

}  // namespace pelkor
