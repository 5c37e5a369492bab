// The TLS members of Stream in whole programs on a started VM, against a
// loopback server with a test CA made at run time: verification, SNI, the
// peer certificate, the asynchronous connect, the server handshake with PEM
// and PKCS#12 files, client certificates, and pending reads of a closed
// connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "compiler/compile.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/scope.h"
#include "core/string.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "stdlib/system/tls_backend.h"
#include "stdlib/system/tls_connect.h"
#include "vm/io_service.h"
#include "vm/program.h"
#include "tls_test_support.h"
#include "../../vm/loaded_source_options.h"
#include "../../vm/vm_test_support.h"

namespace pelkor {
namespace {

// Holds the certificates and keys shared by the whole suite. An empty name means they could not be
// made, and SetUp then skips each test.
std::string g_dir;
// Written by the client thread and read after the join, which orders the two, so no lock is
// needed.
std::string g_clientReply;  // what the C++ client of the server tests read
// Only one client can exist at a time: assigning to a std::thread that is still joinable ends the
// process, so each StartClient needs a JoinClient before the next.
std::thread g_client;
// The client thread reads this without a lock, so change it only while no client is running.
bool g_clientInsecure = false;

// StartClient(port): a client on a thread of its own that
// handshakes (verifying against the test CA), sends "hello" and reads the
// answer; JoinClient() gives that answer or the client's error.
Value StartClient(Value* args, int) {
    const int port = int(ValueToInt(args[0]));
    // The port is captured by value because the thread outlives this call and its arguments.
    g_client = std::thread([port] {
        TlsClientParams p = {"localhost", port, g_clientInsecure ? 1 : 0, 5000, 5000, nullptr};
        char error[256] = "";
        TlsSession* s = TlsClientHandshake(&p, error, sizeof error);
        if (!s) {
            g_clientReply = error;
            return;
        }
        // The client goes through the function table directly and never registers its session, so
        // it takes no handle from the table the script's streams use. It must therefore free the
        // session itself.
        g_tls.SSL_write(s->ssl, "hello", 5);
        char buf[64];
        // A refusal by the server may show up only here: in TLS 1.3 the client can finish its
        // handshake before the server has looked at the client certificate. Zero and negative
        // results both count as a failed read.
        const int n = g_tls.SSL_read(s->ssl, buf, sizeof buf);
        g_clientReply = n > 0 ? std::string(buf, size_t(n)) : "read failed";
        FreeTlsSession(s);
    });
    return NilValue();
}

// Blocks the calling script until the client is done, so the script must have answered or dropped
// the connection first. Without a running client it returns the last reply again.
Value JoinClient(Value*, int) {
    if (g_client.joinable()) g_client.join();
    return NewString(g_clientReply.c_str());
}

// The certificates are made once for the suite, since that runs the openssl command, while each
// test gets its own VM, service hooks and environment.
struct TlsStreamTest : ::testing::Test {
    Vm* vm = nullptr;
    static void SetUpTestSuite() {
        if (!test::HaveOpensslCommand() || LoadTlsBackend() != 1) return;
        g_dir = test::MakeTempDir();
        // A half-made directory is removed and its name cleared, so the tests are skipped rather
        // than run with missing files.
        if (!test::MakeTestPki(g_dir)) {
            test::RemoveTree(g_dir);
            g_dir.clear();
        }
    }
    static void TearDownTestSuite() { test::RemoveTree(g_dir); }
    void SetUp() override {
        if (g_dir.empty()) GTEST_SKIP() << "needs libssl and the openssl command";
        signal(SIGPIPE, SIG_IGN);  // as the runner's VM does; a refused peer must not end the test
        ASSERT_EQ(g_builtinModules[MOD_STREAM], &kStreamModule);
        ASSERT_EQ(g_builtinModules[MOD_CONSOLE], &kConsoleModule);
        ASSERT_EQ(g_builtinModules[MOD_FIBER], &kFiberModule);
        // Named so that their tables, not the placeholders, are linked in.
        ASSERT_EQ(g_builtinModules[MOD_CONVERT], &kConvertModule);
        ASSERT_EQ(g_builtinModules[MOD_STRING], &kStringModule);
        ASSERT_EQ(g_builtinModules[MOD_BUFFER], &kBufferModule);
        ASSERT_EQ(g_builtinModules[MOD_TYPE], &kTypeModule);
        ServiceHooks services = {};
        services.io = &kIoHooks;
        services.tls = &kTlsHooks;
        InstallServiceHooks(services);
        VmConfig c = {};
        c.installSignals = -1;
        c.ioPool = 1;
        ASSERT_EQ(test::StartVm(&vm, &c), 0);
        // OpenSSL looks for trusted CAs in these two places by default. Setting both makes the
        // test CA the trusted one and keeps the system's own certificate directory out of the
        // result.
        setenv("SSL_CERT_FILE", (g_dir + "/ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", g_dir.c_str(), 1);
        // Scripts see these three as globals, so they must be defined before Run.
        Define("dir", NewString(g_dir.c_str()));
        Define("StartClient", NewBuiltinFunction(reinterpret_cast<void*>(StartClient), 1, 0));
        Define("JoinClient", NewBuiltinFunction(reinterpret_cast<void*>(JoinClient), 0, 0));
    }
    void TearDown() override {
        // A test that ended early may leave its client running. It is joined first because it
        // still uses the TLS function table, and because a joinable std::thread must not be
        // assigned to or destroyed.
        if (g_client.joinable()) g_client.join();
        // TearDown also runs after a skip or a failed assertion in SetUp, when there may be no VM
        // yet.
        if (vm) test::StopVm(vm);
        test::ResetProcessLimits();
        InstallServiceHooks({});
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
    void Define(const char* name, Value v) { DefineInScope(g_rootScope, HashName(name), v); }
    // Returns only what the program printed; the result of Main is dropped, so a script must print
    // whatever is to be checked. A source that doesn't compile gives a text that matches no
    // expected output.
    std::string Run(const std::string& source) {
        Chunk* chunk = test::CompileUnchecked(source.c_str(), "tls.pk", COMPILE_MODULE);
        EXPECT_NE(chunk, nullptr) << source;
        if (!chunk) return "<no chunk>";
        return test::CaptureStdout([&] { RunProgram(chunk, MAIN_NAME_HASH); });
    }
};

// A certificate's fingerprint is the hash of its DER bytes. It is worked out here from the file
// with the project's own SHA-256, so it checks the script's cert.sha256 independently. The hex
// text needs 2 * 32 characters and a terminator, hence 65.
std::string ServerCertSha256() {
    std::ifstream in(g_dir + "/server.der", std::ios::binary);
    std::stringstream der;
    der << in.rdbuf();
    const std::string bytes = der.str();
    Sha256Context c;
    Sha256Init(&c);
    Sha256Update(&c, bytes.data(), bytes.size());
    uint8_t digest[SHA256_DIGEST_BYTES];
    Sha256Final(&c, digest);
    char hex[65];
    BytesToHex(digest, sizeof digest, hex, sizeof hex);
    return hex;
}

const char* kHelpers = R"(
fn Port(s) {
    let a = Stream.LocalAddr(s);
    return Convert.ParseInt(String.Substr(a, String.LastIndexOf(a, ":") + 1));
}
)";

TEST_F(TlsStreamTest, ClientConnectVerifiesCertificateAndName) {
    test::TestServer server([](const std::string&) { return test::Reply{"pong\n"}; },
                            g_dir + "/server.pem", g_dir + "/server.key");
    Define("port", MakeInt(server.port()));
    Define("certSha", NewString(ServerCertSha256().c_str()));
    const std::string out = Run(std::string(kHelpers) + R"(
async fn Main() {
    let s = Stream.ConnectTls("localhost", port, {timeoutMs: 5000});
    Console.WriteLine(Type.IsStream(s), " ", Stream.TlsLastError());
    Stream.WriteString(s, "ping\r\n\r\n");
    Console.WriteLine(Stream.Peek(s), " ", Stream.Peek(s));
    Console.WriteLine(Stream.ReadLine(s));
    let cert = Stream.TlsPeerCert(s);
    Console.WriteLine(cert.sha256 == certSha, " ", cert.subject);
    Stream.Close(s);
    Console.WriteLine(Stream.ConnectTls("127.0.0.1", port), " ", Stream.TlsLastError());
    Console.WriteLine(Stream.ConnectTls("127.0.0.1", port, {sni: ""}), " ", Stream.TlsLastError());
    let named = Stream.ConnectTls("127.0.0.1", port, {sni: "localhost"});
    Console.WriteLine("sni ", Type.IsStream(named));
    Stream.Close(named);
    let loose = Stream.ConnectTls("127.0.0.1", port, {insecure: true});
    Console.WriteLine("insecure ", Type.IsStream(loose));
    Stream.Close(loose);
    Console.WriteLine(Stream.ConnectTls("localhost", 0), " ", Stream.TlsLastError());
    let a = await Stream.ConnectTlsAsync("localhost", port, {timeoutMs: 5000});
    Console.WriteLine("async ", Type.IsStream(a), " ", Stream.TlsLastError());
    Stream.Close(a);
    let l = Stream.Listen("tcp", 0);
    let gone = Port(l);
    Stream.Close(l);
    Console.WriteLine(await Stream.ConnectTlsAsync("localhost", gone), " ", Stream.TlsLastError());
    Console.WriteLine(Stream.TlsServerAvailable());
    return 0;
}
)");
    // 112 is the code of 'p', seen twice because a peek doesn't consume it, and ReadLine still
    // returns the whole "pong". The nil after "async true" shows that a successful connect clears
    // the error left by the failed one before it.
    EXPECT_EQ(out,
              "true nil\n"
              "112 112\n"
              "pong\n"
              "true /CN=localhost\n"
              "nil TLS handshake/verification failed\n"
              "nil TLS handshake/verification failed\n"
              "sni true\n"
              "insecure true\n"
              "nil tcp connect failed\n"
              "async true nil\n"
              "nil TLS connect failed\n"
              "true\n");
    // The server may finish its side of the last handshake after the script ended.
    for (int i = 0; i < 200 && server.serverNames().size() < 4; i++) usleep(10000);
    const auto names = server.serverNames();
    // The completed handshakes: the sni option, else the host, is the name sent.
    ASSERT_EQ(names.size(), 4u);
    // In order: the plain connect, the one with sni "localhost", the insecure one, which had no
    // sni and so sent its host, and the asynchronous one.
    EXPECT_EQ(names[0], "localhost");
    EXPECT_EQ(names[1], "localhost");
    EXPECT_EQ(names[2], "127.0.0.1");
    EXPECT_EQ(names[3], "localhost");
}

TEST_F(TlsStreamTest, ServerHandshakeWithPemAndPkcs12Files) {
    // Serve can start the client before accepting, as the listening socket queues the connection
    // until WaitReadable reports it. AcceptTls takes the plain stream over whether or not the
    // handshake succeeds, so IsOpen(plain) is false in all five rounds. A second AcceptTls on the
    // finished TLS stream must fail and leave that stream open.
    const std::string out = Run(std::string(kHelpers) + R"(
fn Serve(l, options) {
    StartClient(Port(l));
    Stream.WaitReadable(l, 5000);
    let plain = Stream.Accept(l);
    let s = Stream.AcceptTls(plain, options);
    Console.WriteLine(Type.IsStream(s), " ", Stream.IsOpen(plain), " ", Stream.TlsLastError());
    if (s != nil) {
        Console.WriteLine(Buffer.ToString(Stream.ReadBytes(s, 5)), " ", Stream.TlsPeerCert(s));
        Stream.WriteString(s, "welcome");
        Console.WriteLine(Stream.AcceptTls(s, options), " ", Stream.IsOpen(s));
        Stream.Close(s);
    }
    Console.WriteLine("client served: ", JoinClient() == "welcome");
}
fn Main() {
    let l = Stream.Listen("tcp", 0);
    Serve(l, {certFile: dir + "/server.pem", keyFile: dir + "/server.key"});
    Serve(l, {pkcs12File: dir + "/server.p12", password: "s3cret"});
    Serve(l, {pkcs12File: dir + "/server.p12", password: "wrong"});
    Serve(l, {certFile: dir + "/server.pem", keyFile: dir + "/other.key"});
    Serve(l, {certFile: dir + "/server.pem", keyFile: dir + "/server.key", requireClientCert: true});
    Console.WriteLine(Stream.TlsPeerCert(l));
    Stream.Close(l);
    return 0;
}
)");
    // The first two rounds differ only in the file format and must print the same. The client
    // presents no certificate, so its peer certificate is nil, and the last round, which requires
    // one, fails in the handshake. The client's error text isn't compared, only that it did not
    // get "welcome", because the point at which it notices a refusal can vary.
    EXPECT_EQ(out,
              "true false nil\nhello nil\nnil true\nclient served: true\n"
              "true false nil\nhello nil\nnil true\nclient served: true\n"
              "false false PKCS#12 import failed: wrong password or no private key\n"
              "client served: false\n"
              "false false cannot load PEM certificate/key pair\n"
              "client served: false\n"
              "false false TLS server handshake failed\n"
              "client served: false\n"
              "nil\n");
}

// Without the verify entry point a required client certificate could not be
// checked: the handshake is refused rather than served to anyone.
TEST_F(TlsStreamTest, RequiredClientCertificateWithoutVerifyIsRefused) {
    auto saved = g_tls.SSL_CTX_set_verify;
    // A null entry stands for a libssl that lacks this function. The table is shared by the whole
    // process, so the saved pointer must be put back before another test runs.
    g_tls.SSL_CTX_set_verify = nullptr;
    g_clientInsecure = true;  // the client shares the backend table
    // The option is given as 1 here and as true in the test above; both must count as set.
    // JoinClient runs inside the script, so the client has finished with the function table before
    // the entry is restored.
    const std::string out = Run(std::string(kHelpers) + R"(
fn Main() {
    let l = Stream.Listen("tcp", 0);
    StartClient(Port(l));
    Stream.WaitReadable(l, 5000);
    let s = Stream.AcceptTls(Stream.Accept(l), {certFile: dir + "/server.pem", keyFile: dir + "/server.key", requireClientCert: 1});
    Console.WriteLine(s, " ", Stream.TlsLastError());
    Console.WriteLine("client: ", JoinClient());
    Stream.Close(l);
    return 0;
}
)");
    g_tls.SSL_CTX_set_verify = saved;
    g_clientInsecure = false;
    EXPECT_EQ(out,
              "nil client certificate verification unavailable on this libssl\n"
              "client: TLS handshake/verification failed\n");
}

// A read still waiting when its connection is closed ends as cancelled; the
// next connection, which takes the same handle, is not read by it.
TEST_F(TlsStreamTest, ClosingCancelsPendingReadsBeforeTheHandleIsReused) {
    test::TestServer server(
        [](const std::string& request) {
            // Both connections share this handler, and the request's first word tells them apart:
            // find gives 0 only when the text starts with "second".
            if (request.find("second") == 0) return test::Reply{"fresh"};
            usleep(300000);  // the first connection stays silent while it is closed
            return test::Reply{""};
        },
        g_dir + "/server.pem", g_dir + "/server.key");
    Define("port", MakeInt(server.port()));
    // Sleep(20) lets Reader start its read before the close. The reply "fresh" has exactly the 5
    // bytes Reader asked for, so a read left armed on the reused handle could swallow it during
    // Sleep(50), and Main would then miss it.
    const std::string out = Run(R"(
global first = nil;
async fn Reader() {
    let got = await Stream.ReadAsync(first, 5, 5000);
    Console.WriteLine("reader ", got, " status ", Stream.LastError());
}
async fn Main() {
    first = Stream.ConnectTls("localhost", port);
    Stream.WriteString(first, "first\r\n\r\n");
    Fiber.Run(Reader);
    Fiber.Sleep(20);
    Stream.Close(first);
    let second = Stream.ConnectTls("localhost", port);
    Stream.WriteString(second, "second\r\n\r\n");
    Fiber.Sleep(50);
    Console.WriteLine("second ", Buffer.ToString(Stream.ReadBytes(second, 5)));
    Stream.Close(second);
    return 0;
}
)");
    // Status 7 is the cancelled result. It arrives long before the reader's own limit of 5000 and
    // ahead of Main's line, so the close ended the read, not a timeout.
    EXPECT_EQ(out, "reader nil status 7\nsecond fresh\n");
}

TEST_F(TlsStreamTest, NoBackendMeansEveryTlsMemberFails) {
    const char* const none[] = {"libpelkor-no-such-ssl.so", nullptr};
    SetTlsLibraryNamesForTest(none, none);
    // SetUpTestSuite has already loaded the real library, so without this reset the missing name
    // would have no effect.
    ResetTlsBackendForTest();
    // Plain TCP must go on working without a backend. One fiber can play both sides, because the
    // system completes the connection in the listener's queue before Accept is called. AcceptTls
    // closes the accepted stream even though no handshake could be tried.
    const std::string out = Run(std::string(kHelpers) + R"(
fn Main() {
    Console.WriteLine(Stream.ConnectTls("localhost", 443), " ", Stream.TlsLastError());
    Console.WriteLine(Stream.TlsServerAvailable());
    let l = Stream.Listen("tcp", 0);
    let c = Stream.Connect("tcp", "127.0.0.1", Port(l));
    let s = Stream.Accept(l);
    Console.WriteLine(Stream.AcceptTls(s, {}), " ", Stream.IsOpen(s), " ", Stream.TlsLastError());
    Stream.Close(c);
    Stream.Close(l);
    return 0;
}
)");
    char error[128];
    TlsClientParams p = {"localhost", 443, 0, 100, 100, nullptr};
    // Called directly, the handshake loads the backend itself and reports into the caller's
    // buffer, with a text of its own that differs from the one ConnectTls leaves.
    EXPECT_EQ(TlsClientHandshake(&p, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "OpenSSL not found (install libssl)");
    // Restored before the output is compared, so that later tests find the real library again
    // whatever the result here.
    SetTlsLibraryNamesForTest(nullptr, nullptr);
    ResetTlsBackendForTest();
    EXPECT_EQ(out,
              "nil no TLS backend available (on Linux install libssl, e.g. apt install libssl3)\n"
              "false\n"
              "nil false server TLS is not available on this platform\n");
}

}  // namespace
}  // namespace pelkor
