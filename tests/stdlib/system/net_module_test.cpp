// The Net module through its table records: every member with its counts and
// masks, and reachability against a listener on the loopback interface.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>

#include "core/modules.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "../../core/test_support.h"
#include "../data/module_table_support.h"

namespace pelkor {
namespace {

using NetModuleTest = test::CoreFixture;

// Short names for the type masks, which keep each table row below to half a line.
constexpr uint32_t STR = TYPE_STRING, IN = TYPE_INT, BO = TYPE_BOOL, OB = TYPE_OBJECT,
                   AR = TYPE_ARRAY, FB = TYPE_FIBER;
// The first two numbers are the required and the optional arguments, and the braces hold one mask
// for each: IsReachable has 2 and 1, so three masks. The mask before the braces is the result's,
// which is a fiber for the Async members whatever their plain forms return.
const test::MemberRow kNetRows[] = {
    {"ResolveDNS", 1, 0, 0, AR, {STR}},          {"ResolveIPv4", 1, 0, 0, AR, {STR}},
    {"ResolveIPv6", 1, 0, 0, AR, {STR}},         {"ReverseDNS", 1, 0, 0, STR, {STR}},
    {"GetHostname", 0, 0, 0, STR, {}},           {"GetLocalIP", 0, 0, 0, STR, {}},
    {"IsReachable", 2, 1, 0, BO, {STR, IN, IN}}, {"IpToBytes", 1, 0, 0, AR, {STR}},
    {"BytesToIP", 1, 0, 0, STR, {AR}},           {"IsValidIP", 1, 0, 0, BO, {STR}},
    {"IsValidIPv4", 1, 0, 0, BO, {STR}},         {"IsValidIPv6", 1, 0, 0, BO, {STR}},
    {"IPVersion", 1, 0, 0, IN, {STR}},           {"IsPrivate", 1, 0, 0, BO, {STR}},
    {"IsLoopback", 1, 0, 0, BO, {STR}},          {"IsLinkLocal", 1, 0, 0, BO, {STR}},
    {"IsMulticast", 1, 0, 0, BO, {STR}},         {"ParseCIDR", 1, 0, 0, OB, {STR}},
    {"IpInRange", 2, 0, 0, BO, {STR, STR}},      {"ResolveDNSAsync", 1, 0, 0, FB, {STR}},
    {"ResolveIPv4Async", 1, 0, 0, FB, {STR}},    {"ResolveIPv6Async", 1, 0, 0, FB, {STR}},
    {"ReverseDNSAsync", 1, 0, 0, FB, {STR}},     {"IsReachableAsync", 2, 1, 0, FB, {STR, IN, IN}},
};

TEST_F(NetModuleTest, EveryMemberIsRegisteredWithItsCountsAndMasks) {
    ASSERT_EQ(g_builtinModules[MOD_NET], &kNetModule);
    test::ExpectModuleTable(MOD_NET, kNetRows);
}

// Calls a member the way the engine does: the arguments are taken over.
Value Call(const char* name, std::initializer_list<Value> args) {
    const int index = FindBuiltinMember(MOD_NET, name);
    EXPECT_GE(index, 0) << name;
    // There is room for eight arguments, and slots past n stay zero. The handler learns from n
    // whether an optional argument was given.
    Value argv[8] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    Value result = kNetModule.members[index].handler.fn(argv, n);
    // The engine releases the arguments after the handler returns.
    for (int i = 0; i < n; i++) ReleaseValue(argv[i]);
    return result;
}

// A listening TCP socket on a free loopback port (IPv4).
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The kernel completes up to this backlog of connections without an accept, so the port
        // counts as reachable although nothing here accepts.
        listen(fd, 4);
        socklen_t length = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        // The bind asked for port 0, so the real port is known only from getsockname, which gives
        // it in network byte order.
        port = ntohs(addr.sin_port);
    }
    // Closing the socket is also how the test gets a port that refuses connections.
    ~Listener() { close(fd); }
};

TEST_F(NetModuleTest, AListeningLoopbackPortIsReachableAndAClosedOneIsNot) {
    int closedPort;
    {
        Listener l;
        ASSERT_GT(l.port, 0);
        EXPECT_EQ(Call("IsReachable", {NewString("127.0.0.1"), MakeInt(l.port)}), VALUE_TRUE);
        // This call goes by host name and gives the optional third argument, the time limit.
        EXPECT_EQ(Call("IsReachable", {NewString("localhost"), MakeInt(l.port), MakeInt(200)}),
                  VALUE_TRUE);
        // The whole port value counts: 65536 more is not the same port.
        EXPECT_EQ(Call("IsReachable", {NewString("127.0.0.1"), MakeInt(l.port + 65536)}),
                  VALUE_FALSE);
        // The number is kept beyond the block. The listener closes at the brace below, so later
        // connects to this port are refused.
        closedPort = l.port;
    }
    // The clock covers both calls below, whose limits of 0 and -5 must neither hang nor turn a
    // refusal into success.
    const double start = GetMonotonicMs();
    EXPECT_EQ(Call("IsReachable", {NewString("127.0.0.1"), MakeInt(closedPort), MakeInt(0)}),
              VALUE_FALSE);
    EXPECT_EQ(Call("IsReachable", {NewString("127.0.0.1"), MakeInt(closedPort), MakeInt(-5)}),
              VALUE_FALSE);
    EXPECT_LT(GetMonotonicMs() - start, 2000.0) << "a refused connect does not wait for the limit";
}

}  // namespace
}  // namespace pelkor
