// The backend on its own: loading once (also when OpenSSL cannot be found),
// the handle table, and the buffered read and peek of a live connection.
#include "stdlib/system/tls_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "core/slab.h"
#include "stdlib/system/tls_connect.h"
#include "tls_test_support.h"
#include "stdlib/system/stream_io.h"
#include "vm/hooks.h"
#include "vm/io_service.h"
#include "vm/reactor.h"
#include "../../vm/vm_test_support.h"

namespace pelkor {
namespace {

// The zeroed memory leaves the session's pointers null, which is what makes it a connection
// without a live TLS session. The socket can't stay zero, because 0 is a real descriptor, so it is
// set to -1 for none.
TlsSession* EmptySession() {
    auto* s = static_cast<TlsSession*>(std::calloc(1, sizeof(TlsSession)));
    s->socket = -1;
    return s;
}

// A connection on one end of a fresh socket pair; the other end goes to *peer.
int32_t RegisterOnSocketPair(int* peer) {
    int pair[2];
    // The failure result 0 can't be taken for a handle, since handles are slots plus one. *peer is
    // left as it was then, which is why callers start it at -1 and check for a handle above 0.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    TlsSession* s = EmptySession();
    s->socket = pair[0];
    *peer = pair[1];
    // From here the handle owns pair[0] and closes it with the connection. The peer end stays with
    // the caller, who has to close it.
    return RegisterTlsSession(s);
}

TEST(TlsBackendTest, AMissingLibraryIsTriedOnceAndReportedOnEveryCall) {
    const char* const none[] = {"libpelkor-no-such-ssl.so", nullptr};
    SetTlsLibraryNamesForTest(none, none);
    // Forgets the result of an earlier load; otherwise a library found by a previous test would
    // still be in use and the names above would not be tried.
    ResetTlsBackendForTest();
    const int before = TlsLoadAttemptsForTest();
    for (int i = 0; i < 3; i++) EXPECT_EQ(LoadTlsBackend(), 0);
    EXPECT_FALSE(IsTlsServerAvailable());
    // Three loads and the server query share one attempt. The count is compared with the value
    // taken after the reset, so loads made by other tests don't matter.
    EXPECT_EQ(TlsLoadAttemptsForTest(), before + 1);
    EXPECT_EQ(ConnectTlsClient("localhost", 443, 0, 100, nullptr), 0);
    EXPECT_STREQ(GetTlsLastError(),
                 "no TLS backend available (on Linux install libssl, e.g. apt install libssl3)");
    // Null lists bring the usual library names back, and the second reset drops the remembered
    // failure so that the next load really looks again.
    SetTlsLibraryNamesForTest(nullptr, nullptr);
    ResetTlsBackendForTest();
    if (LoadTlsBackend() == 1) {
        EXPECT_TRUE(IsTlsServerAvailable());
        // The names of these two entry points differ between OpenSSL releases, so their slots must
        // be filled whichever library was found.
        EXPECT_NE(g_tls.SSL_get1_peer_certificate, nullptr);
        EXPECT_NE(g_tls.OPENSSL_sk_num, nullptr);
    }
}

// The exact numbers hold only if the table is empty at the start, so a test in this process that
// leaves a handle open would break this one.
TEST(TlsBackendTest, HandlesAreSlotsPlusOneAndClosedOnesAreReused) {
    EXPECT_EQ(LookupTlsHandle(0), nullptr);
    EXPECT_EQ(LookupTlsHandle(1), nullptr);
    int32_t handles[20];
    for (int i = 0; i < 20; i++) {
        handles[i] = RegisterTlsSession(EmptySession());
        EXPECT_EQ(handles[i], i + 1);  // past 16 the table has grown
    }
    EXPECT_NE(LookupTlsHandle(20), nullptr);
    EXPECT_EQ(LookupTlsHandle(21), nullptr);
    EXPECT_EQ(LookupTlsHandle(33), nullptr);
    EXPECT_EQ(LookupTlsHandle(-1), nullptr);
    // Closing 1 empties slot 0, while 0 and 1000 were not handed out and must be ignored. The next
    // registration then takes the free slot and gets 1 again, not 21, so handles[0] is valid once
    // more for the closing loop.
    CloseTlsHandle(1);
    CloseTlsHandle(0);
    CloseTlsHandle(1000);
    EXPECT_EQ(LookupTlsHandle(1), nullptr);
    EXPECT_EQ(RegisterTlsSession(EmptySession()), 1);
    for (int i = 0; i < 20; i++) CloseTlsHandle(handles[i]);
    // Connections without a live session fail every operation.
    const int32_t h = RegisterTlsSession(EmptySession());
    TlsConnection* c = LookupTlsHandle(h);
    char buf[4];
    EXPECT_EQ(ReadTls(c, buf, sizeof buf), -1);
    EXPECT_EQ(WriteTls(c, "x", 1), -1);
    EXPECT_EQ(PeekTlsByte(c), -1);
    EXPECT_EQ(GetTlsSocket(c), -1);
    // A failed lookup gives null, and these calls accept it. The pending count is unsigned and
    // can't say -1, so it reports 0.
    EXPECT_EQ(ReadTls(nullptr, buf, 1), -1);
    EXPECT_EQ(GetTlsSocket(nullptr), -1);
    EXPECT_EQ(GetTlsPendingBytes(nullptr), 0u);
    EXPECT_EQ(PeekTlsByte(nullptr), -1);
    CloseTlsHandle(h);
}

// A TLS Stream that is never closed gives its connection back when its cell
// is finalised (here by the VM's final sweep).
TEST(TlsBackendTest, FinalisingATlsStreamClosesItsHandle) {
    Vm* vm = nullptr;
    VmConfig c = test::QuietConfig();
    ASSERT_EQ(test::StartVm(&vm, &c), 0);
    int peer = -1;
    const int32_t h = RegisterOnSocketPair(&peer);
    ASSERT_GT(h, 0);
    ReleaseValue(NewStream(h, STREAM_TLS));
    test::StopVm(vm);
    test::ResetProcessLimits();
    EXPECT_EQ(LookupTlsHandle(h), nullptr);
    char b;
    // End of file reads as 0. Were the other end still open, MSG_DONTWAIT would make recv return
    // -1 at once instead of blocking the test.
    EXPECT_EQ(recv(peer, &b, 1, MSG_DONTWAIT), 0) << "the socket under the connection is closed";
    close(peer);
}

bool g_callbackRan = false;
Value MarkCallback(Value*, int) {
    g_callbackRan = true;
    return NilValue();
}

// A read still armed on a finalised connection is freed with it (the reactor
// would otherwise keep a pointer to the freed record), and the run loop no
// longer counts it.
TEST(TlsBackendTest, FinalisingWithAPendingReadFreesTheOperation) {
    ServiceHooks services = {};
    services.io = &kIoHooks;
    services.tls = &kTlsHooks;
    InstallServiceHooks(services);
    Vm* vm = nullptr;
    VmConfig c = test::QuietConfig();
    ASSERT_EQ(test::StartVm(&vm, &c), 0);
    int peer = -1;
    const int32_t h = RegisterOnSocketPair(&peer);
    ASSERT_GT(h, 0);
    IoOperation* op = AllocIoOperation(nullptr);
    ASSERT_NE(op, nullptr);
    Value callback = NewBuiltinFunction(reinterpret_cast<void*>(MarkCallback), 1, 0);
    ASSERT_EQ(StartReadOperation(op, h, STREAM_KIND_TLS, 4, 0, callback), 1);
    ReleaseValue(callback);
    // Nothing is ever written to the peer, so the read can't complete by itself and must still be
    // counted here.
    EXPECT_EQ(PendingIoCount(), 1u);
    Value stream = NewStream(h, STREAM_TLS);
    g_callbackRan = false;
    // Calling the hook directly, rather than releasing the stream, lets the operation and the
    // counts be checked while the VM is still running.
    g_cellHooks.closeTlsHandle(AsCell(stream));
    EXPECT_FALSE(op->inUse);
    EXPECT_EQ(PendingIoCount(), 0u);
    EXPECT_FALSE(g_callbackRan);
    EXPECT_EQ(LookupTlsHandle(h), nullptr);
    SetStreamDescriptor(stream, -1);  // already closed above
    ReleaseValue(stream);
    test::StopVm(vm);
    test::ResetProcessLimits();
    InstallServiceHooks({});
    close(peer);
}

TEST(TlsBackendTest, PeekedBytesComeFirstAndCountAsPending) {
    if (!test::HaveOpensslCommand() || LoadTlsBackend() != 1)
        GTEST_SKIP() << "needs libssl and openssl";
    const std::string dir = test::MakeTempDir();
    ASSERT_TRUE(test::MakeTestPki(dir));
    // OpenSSL takes its default CA file from this variable, so it has to be set before the connect
    // for the test certificate to verify.
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    {
        test::TestServer server([](const std::string&) { return test::Reply{"hello world!"}; },
                                dir + "/server.pem", dir + "/server.key");
        const int32_t h = ConnectTlsClient("localhost", server.port(), 0, 5000, nullptr);
        ASSERT_GT(h, 0) << GetTlsLastError();
        EXPECT_EQ(GetTlsLastError(), nullptr);
        TlsConnection* c = LookupTlsHandle(h);
        ASSERT_EQ(WriteTls(c, "go\r\n\r\n", 6), 6);
        EXPECT_EQ(PeekTlsByte(c), 'h');
        EXPECT_EQ(PeekTlsByte(c), 'h');
        // The reply has 12 bytes, so the peeked 'h' is still counted; without it the result would
        // be 11.
        EXPECT_EQ(GetTlsPendingBytes(c), 12u);
        char buf[16];
        // A read of no bytes is an error because 0 already means that the peer has closed. It also
        // consumes nothing: the next read still starts at 'h'.
        EXPECT_EQ(ReadTls(c, buf, 0), -1);
        ASSERT_EQ(ReadTls(c, buf, 10), 10);
        EXPECT_EQ(std::string(buf, 10), "hello worl");
        EXPECT_EQ(GetTlsPendingBytes(c), 2u);
        // Room for 16 bytes gives the 2 that are left; the read doesn't wait to fill the buffer.
        ASSERT_EQ(ReadTls(c, buf, sizeof buf), 2);
        EXPECT_EQ(std::string(buf, 2), "d!");
        EXPECT_EQ(ReadTls(c, buf, sizeof buf), 0);  // close_notify: a clean close
        CloseTlsHandle(h);
    }
    unsetenv("SSL_CERT_FILE");
    test::RemoveTree(dir);
}

}  // namespace
}  // namespace pelkor
