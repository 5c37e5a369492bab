// Name resolution, reverse look-ups, the host name, the local address and TCP
// reachability for the Net module, on the VM thread or as worker-pool jobs.
// The job records are fixed layouts of plain memory from the system
// allocator; the work functions fill them with system calls alone and the
// finish functions turn them into values on the VM thread.
#include "stdlib/system/net_resolve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/object.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "stdlib/system/path.h"
#include "stdlib/system/worker_job.h"

namespace pelkor {

namespace {

constexpr int ADDRESS_TEXT = INET6_ADDRSTRLEN;  // 46: the longest address text and a NUL
constexpr int HOST_TEXT = 256;
constexpr int NAME_TEXT = NI_MAXHOST;  // 1,025
static_assert(ADDRESS_TEXT == 46 && NAME_TEXT == 1025);

// Where GetLocalIP points its datagram sockets to learn the outgoing route's
// local address; connecting a datagram socket sends nothing.
constexpr const char* kRouteProbeV4 = "8.8.8.8";
constexpr const char* kRouteProbeV6 = "2001:4860:4860::8888";
constexpr uint16_t kRouteProbePort = 53;

// The job records.
struct ResolveJobRecord {
    char host[HOST_TEXT];
    char texts[NET_MAX_ADDRESSES][ADDRESS_TEXT];
    int32_t count;
    int32_t family;  // 0 any, AF_INET, AF_INET6
};
struct ReverseJobRecord {
    char address[ADDRESS_TEXT];
    char host[NAME_TEXT];
    int32_t success;
};
struct ReachableJobRecord {
    char host[HOST_TEXT];
    char port[16];  // empty: the port was out of range
    int32_t limitMs;
    int32_t result;
};
static_assert(sizeof(ResolveJobRecord) == 1736);
static_assert(sizeof(ReverseJobRecord) == 1076);
static_assert(sizeof(ReachableJobRecord) == 280);

// At most size - 1 bytes of the text and a NUL.
void CopyText(char* into, size_t size, const char* text) {
    const size_t n = text ? strnlen(text, size - 1) : 0;
    if (n) std::memcpy(into, text, n);
    into[n] = '\0';
}

// NULL also for a name holding a NUL, which would be looked up cut short.
const char* TextOf(Value v) {
    return IsString(v) && !HoldsNul(v) ? StringBytes(AsCell(v)) : nullptr;
}

// The text of each IPv4 or IPv6 result in the resolver's order, at most 32;
// 0 when resolution fails.
int ResolveTexts(const char* host, int family, char (*texts)[ADDRESS_TEXT]) {
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &list) != 0) return 0;
    int n = 0;
    for (const addrinfo* a = list; a && n < NET_MAX_ADDRESSES; a = a->ai_next) {
        const void* address = nullptr;
        if (a->ai_family == AF_INET)
            address = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        if (a->ai_family == AF_INET6)
            address = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (address && inet_ntop(a->ai_family, address, texts[n], ADDRESS_TEXT)) n++;
    }
    freeaddrinfo(list);
    return n;
}

Value TextArray(const char (*texts)[ADDRESS_TEXT], int n) {
    Value list = NewArray(uint32_t(n));
    for (int i = 0; i < n; i++) AppendToArray(list, NewString(texts[i]), 0);
    return list;
}

Value ResolveToArray(Value host, int family) {
    char texts[NET_MAX_ADDRESSES][ADDRESS_TEXT];
    return TextArray(texts, ResolveTexts(TextOf(host), family, texts));
}

// getnameinfo of an address text (IPv4 tried first), without flags, so that
// an address without a name gives its numeric text.
bool ReverseLookup(const char* address, char host[NAME_TEXT]) {
    if (!address) return false;
    sockaddr_storage storage = {};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
    } else {
        return false;
    }
    return getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, NAME_TEXT, nullptr, 0,
                       0) == 0;
}

// Whether a TCP connection to one of the addresses succeeds before the
// deadline (monotonic now plus the limit).
bool ProbeReachable(const addrinfo* list, int limitMs) {
    const double deadline = GetMonotonicMs() + limitMs;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        bool connected = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS) {
            for (;;) {
                const double left = deadline - GetMonotonicMs();
                pollfd p = {fd, POLLOUT, 0};
                const int ready = poll(&p, 1, left > 0 ? int(left) : 0);
                if (ready < 0 && errno == EINTR) continue;
                if (ready > 0) {
                    int error = 0;
                    socklen_t size = sizeof error;
                    connected =
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
                }
                break;
            }
        }
        close(fd);
        if (connected) return true;
        if (GetMonotonicMs() >= deadline) return false;
    }
    return false;
}

bool Reachable(const char* host, const char* port, int limitMs) {
    if (!host || !port[0]) return false;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0) return false;
    const bool reached = ProbeReachable(list, limitMs);
    freeaddrinfo(list);
    return reached;
}

// The port as "%d", or "" for a value outside 0..65535 (the resolver would
// otherwise keep only its low 16 bits).
void PortText(Value port, char out[16]) {
    const int64_t n = ValueToInt(port);
    if (n < 0 || n > 65535) {
        out[0] = '\0';
        return;
    }
    std::snprintf(out, 16, "%d", int(n));
}

int ReachLimit(Value* args, int count) {
    if (count < 3 || IsNil(args[2])) return NET_DEFAULT_REACH_MS;
    const int64_t ms = ValueToInt(args[2]);
    return ms < 0 ? 0 : (ms > NET_MAX_REACH_MS ? NET_MAX_REACH_MS : int(ms));
}

// The local address of a datagram socket connected towards the probe.
bool RouteAddress(int family, const char* probe, char out[ADDRESS_TEXT]) {
    sockaddr_storage to = {};
    socklen_t length;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(kRouteProbePort);
        inet_pton(AF_INET, probe, &v4->sin_addr);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(kRouteProbePort);
        inet_pton(AF_INET6, probe, &v6->sin6_addr);
        length = sizeof *v6;
    }
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool found = false;
    sockaddr_storage local = {};
    socklen_t localLength = sizeof local;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        const void* address =
            family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
        found = inet_ntop(family, address, out, ADDRESS_TEXT) != nullptr;
    }
    close(fd);
    return found;
}

// The first IPv4 address the host's own name resolves to.
bool HostNameAddress(char out[ADDRESS_TEXT]) {
    char name[HOST_TEXT];
    if (gethostname(name, sizeof name) != 0) return false;
    name[HOST_TEXT - 1] = '\0';
    addrinfo hints = {};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
    const bool found =
        list && inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, out,
                          ADDRESS_TEXT) != nullptr;
    freeaddrinfo(list);
    return found;
}

// --- the worker-pool jobs ---

long ResolveJob(void* arg, void** result) {
    auto* job = static_cast<ResolveJobRecord*>(arg);
    job->count = ResolveTexts(job->host, job->family, job->texts);
    *result = job;
    return 0;
}

Value FinishResolveJob(void* result) {
    auto* job = static_cast<ResolveJobRecord*>(result);
    Value list = TextArray(job->texts, job->count);
    std::free(job);
    return list;
}

long ReverseJob(void* arg, void** result) {
    auto* job = static_cast<ReverseJobRecord*>(arg);
    job->success = ReverseLookup(job->address, job->host) ? 1 : 0;
    *result = job;
    return 0;
}

Value FinishReverseJob(void* result) {
    auto* job = static_cast<ReverseJobRecord*>(result);
    Value name = job->success ? NewString(job->host) : NilValue();
    std::free(job);
    return name;
}

long ReachableJob(void* arg, void** result) {
    auto* job = static_cast<ReachableJobRecord*>(arg);
    job->result = Reachable(job->host, job->port, job->limitMs) ? 1 : 0;
    *result = job;
    return 0;
}

Value FinishReachableJob(void* result) {
    auto* job = static_cast<ReachableJobRecord*>(result);
    const bool reached = job->result != 0;
    std::free(job);
    return MakeBool(reached);
}

Value StartResolve(Value host, int family) {
    auto* job = static_cast<ResolveJobRecord*>(std::calloc(1, sizeof(ResolveJobRecord)));
    if (!job) return NilValue();
    CopyText(job->host, sizeof job->host, TextOf(host));
    job->family = family;
    return SubmitFiberJob(ResolveJob, FinishResolveJob, job);
}

}  // namespace

Value NetResolveDNS(Value* args, int) { return ResolveToArray(args[0], AF_UNSPEC); }
Value NetResolveIPv4(Value* args, int) { return ResolveToArray(args[0], AF_INET); }
Value NetResolveIPv6(Value* args, int) { return ResolveToArray(args[0], AF_INET6); }

Value NetReverseDNS(Value* args, int) {
    char host[NAME_TEXT];
    return ReverseLookup(TextOf(args[0]), host) ? NewString(host) : NilValue();
}

Value NetGetHostname(Value*, int) {
    char name[HOST_TEXT];
    if (gethostname(name, sizeof name) != 0) return NilValue();
    name[HOST_TEXT - 1] = '\0';
    return NewString(name);
}

Value NetGetLocalIP(Value*, int) {
    char text[ADDRESS_TEXT];
    if (RouteAddress(AF_INET, kRouteProbeV4, text) || RouteAddress(AF_INET6, kRouteProbeV6, text) ||
        HostNameAddress(text))
        return NewString(text);
    return NilValue();
}

Value NetIsReachable(Value* args, int count) {
    char port[16];
    PortText(args[1], port);
    return MakeBool(Reachable(TextOf(args[0]), port, ReachLimit(args, count)));
}

Value NetResolveDNSAsync(Value* args, int) { return StartResolve(args[0], AF_UNSPEC); }
Value NetResolveIPv4Async(Value* args, int) { return StartResolve(args[0], AF_INET); }
Value NetResolveIPv6Async(Value* args, int) { return StartResolve(args[0], AF_INET6); }

Value NetReverseDNSAsync(Value* args, int) {
    auto* job = static_cast<ReverseJobRecord*>(std::calloc(1, sizeof(ReverseJobRecord)));
    if (!job) return NilValue();
    CopyText(job->address, sizeof job->address, TextOf(args[0]));
    return SubmitFiberJob(ReverseJob, FinishReverseJob, job);
}

Value NetIsReachableAsync(Value* args, int count) {
    auto* job = static_cast<ReachableJobRecord*>(std::calloc(1, sizeof(ReachableJobRecord)));
    if (!job) return NilValue();
    CopyText(job->host, sizeof job->host, TextOf(args[0]));
    PortText(args[1], job->port);
    job->limitMs = ReachLimit(args, count);
    return SubmitFiberJob(ReachableJob, FinishReachableJob, job);
}

}  // namespace pelkor
