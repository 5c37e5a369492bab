// The HTTP client against loopback servers: plain and TLS with a test CA made
// at run time, redirects, chunked and Content-Length bodies, failures, the
// total deadline and the close_notify rule.
#include "host/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "../stdlib/system/tls_test_support.h"
#include "stdlib/system/tls_backend.h"

namespace pelkor {
namespace {

using test::Ok;
using test::Reply;
using test::TestServer;

// One download's outcome as plain values. Get frees the C buffer before it returns, so a test owns
// nothing and can check the fields in any order.
struct Result {
    bool ok;
    std::string text;  // the body, or the error
};

// Runs one download and turns its C result into a Result. A null body is what marks a failure, so
// a successful empty download needs a non-null pointer. The third limit is the total deadline in
// milliseconds, and the 256-byte buffer keeps at most 255 characters of an error.
Result Get(const std::string& url, HttpLimits limits = {3000, 3000, 10000}) {
    char error[256] = "";
    uint64_t n = 0;
    uint8_t* body = HttpGetWithLimits(url.c_str(), limits, &n, error, sizeof error);
    if (!body) return {false, error};
    std::string text(reinterpret_cast<char*>(body), n);
    // The body belongs to the caller and is released with free. The copy above takes exactly n
    // bytes, so a zero byte inside a body would not end it.
    std::free(body);
    return {true, text};
}

// The scheme goes in as given, so a test can pass it in upper case. An empty path gives a base URL
// to which a test appends its own paths.
std::string Url(const char* scheme, const char* host, int port, const char* path) {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

// Content-LengthX stands before the real header, so a match on the beginning of a name would
// return 9. The blank, the tab and the trailing blank around 12 have to be trimmed, and X shows
// that the last header is found without a line end after it.
TEST(HttpClientText, HeadersAreFoundByWholeNameIgnoringCase) {
    const char* head = "HTTP/1.1 200 OK\r\nContent-LengthX: 9\r\ncontent-length: \t 12 \r\nX: last";
    char* v = FindHttpHeader(head, "Content-Length");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "12");
    std::free(v);
    v = FindHttpHeader(head, "X");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "last");
    std::free(v);
    EXPECT_EQ(FindHttpHeader(head, "Location"), nullptr);
    // The text is the bare name with no colon and no value, so there is no header to return.
    EXPECT_EQ(FindHttpHeader("Content-Length", "Content-Length"), nullptr);
}

// Sizes are hexadecimal: chunk A carries ten bytes, and 4000001 is 67108865, one more than 64 MiB.
// Extensions after a semicolon and trailers after the zero chunk are dropped, and a bare line feed
// ends a line as well as CR LF does.
TEST(HttpClientText, ChunkedBodies) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"3\r\nabc\r\n0\r\n\r\n", true, "abc"},
        {"3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", true, "abc0123456789"},
        {"3\nabc\n0\n", true, "abc"},
        {"0\r\n\r\n", true, ""},
        {"3\r\nabc\r\n", false, ""},            // no final zero-size chunk
        {"9\r\nabc\r\n0\r\n", false, ""},       // chunk longer than the input
        {"zz\r\nabc\r\n0\r\n\r\n", false, ""},  // no digit
        {"4000001\r\n", false, ""},             // above the size cap
        {"3", false, ""},                       // input ends inside the digits
        {"3 abc", false, ""},                   // no line feed after the size
    };
    for (const Case& c : cases) {
        // Starts at a wrong value so that a decoder that forgot to set the length would show: for
        // the lone zero chunk, n has to become 0.
        uint64_t n = 99;
        char* out = DecodeChunkedBody(c.in.data(), c.in.size(), &n);
        // An empty body is still a success, so "0" must give a non-null pointer; null is kept for
        // malformed input.
        EXPECT_EQ(out != nullptr, c.ok) << c.in;
        if (out) {
            EXPECT_EQ(std::string(out, n), c.out) << c.in;
            std::free(out);
        }
    }
}

TEST(HttpClientText, InvalidUrlsNameTheUrl) {
    // A host of 512 characters, in a URL of 520 that is itself well below the length of tooLong.
    const std::string longHost = "http://" + std::string(512, 'h') + "/";
    // The path with its slash is 1536 characters long, while the whole URL has only 1544.
    const std::string longPath = "http://h/" + std::string(1535, 'p');
    // 2049 characters in all. The expected message for this one is the bare "invalid URL", without
    // the quoted text.
    const std::string tooLong = "http://h/" + std::string(2040, 'p');
    struct Case {
        std::string url;
        std::string error;
    } cases[] = {
        {"ftp://host/x", "invalid URL 'ftp://host/x'"},
        {"http:///x", "invalid URL 'http:///x'"},
        {"http://host:0/x", "invalid URL 'http://host:0/x'"},
        {"http://host:65536/x", "invalid URL 'http://host:65536/x'"},
        {"http://host:8a/x", "invalid URL 'http://host:8a/x'"},
        {"http://ho st/x", "invalid URL 'http://ho st/x'"},
        {"http://host/a b", "invalid URL 'http://host/a b'"},
        {longHost, "invalid URL '" + longHost + "'"},
        {longPath, "invalid URL '" + longPath + "'"},
        {tooLong, "invalid URL"},
    };
    for (const Case& c : cases) {
        const Result r = Get(c.url);
        EXPECT_FALSE(r.ok) << c.url;
        EXPECT_EQ(r.text, c.error.substr(0, 255));  // cut to the 256-byte buffer
    }
    char error[64];
    // A null URL is reported like a malformed one, with no name to quote.
    EXPECT_EQ(HttpGet(nullptr, nullptr, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "invalid URL");
}

// The server listens on a port of its own, yet the Host header must be the bare address. The
// upper-case scheme has to be accepted, and the query must reach the request line unchanged.
TEST(HttpClientPlain, RequestIsExactAndHostCarriesNoPort) {
    TestServer server([](const std::string&) { return Ok("print 1"); });
    const Result r = Get(Url("HTTP", "127.0.0.1", server.port(), "/lib/a.pk?v=1"));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "print 1");
    // The URL ends after the port. The request then has to ask for "/", which the check of the
    // second request's first 16 characters confirms.
    EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(server.port())).text, "print 1");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0],
              "GET /lib/a.pk?v=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: pelkor\r\n"
              "Accept: */*\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(requests[1].substr(0, 16), "GET / HTTP/1.1\r\n");
}

// How the end of a body is decided: a Content-Length of 3 cuts abcdef to abc, a negative one is
// ignored and the body runs until close, and 10 with six bytes received is an error. A Location
// without a leading slash or a scheme is refused, while RedirectsUpToFive follows one that starts
// with a slash.
TEST(HttpClientPlain, BodiesAndStatusFailures) {
    struct Case {
        std::string response;
        bool ok;
        std::string text;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, "abc"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false,
         "bad chunked encoding (127.0.0.1)"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", true, "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\nabcdef", true, "abcdef"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdef", false,
         "truncated response: 6 of 10 bytes (127.0.0.1)"},
        {"HTTP/1.1 200 OK\r\n\r\nuntil close", true, "until close"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false,
         "HTTP status 404 (127.0.0.1/m.pk)"},
        {"HTTP/1.1 301 Moved\r\n\r\n", false, "redirect (301) without Location"},
        {"HTTP/1.1 302 Found\r\nLocation: elsewhere.pk\r\n\r\n", false,
         "unsupported redirect target (status 302)"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, "malformed HTTP response (127.0.0.1)"},
        {"HTTX 200\r\n\r\nabc", false, "malformed status line (127.0.0.1)"},
        {"", false, "malformed HTTP response (127.0.0.1)"},
    };
    for (const Case& c : cases) {
        // The handler holds c by reference. That works because each server lives only for its own
        // turn of the loop, while the table outlives them all.
        TestServer server([&](const std::string&) { return Reply{c.response}; });
        const Result r = Get(Url("http", "127.0.0.1", server.port(), "/m.pk"));
        EXPECT_EQ(r.ok, c.ok) << c.response;
        EXPECT_EQ(r.text, c.text) << c.response;
    }
}

TEST(HttpClientPlain, ConnectFailureNamesHostAndPort) {
    int port = 0;
    // Listening first yields a port number that was free a moment ago; closing the socket then
    // makes a connection to it fail.
    const int fd = test::ListenLoopback(&port);
    close(fd);  // nobody listens there now
    const Result r = Get(Url("http", "127.0.0.1", port, "/"));
    EXPECT_EQ(r.text, "tcp connect failed (127.0.0.1:" + std::to_string(port) + ")");
}

TEST(HttpClientPlain, RedirectsUpToFive) {
    // /r/N answers with a relative redirect to /r/N-1; /r/0 with the body.
    TestServer server([](const std::string& request) {
        const size_t at = request.find("/r/");
        // Skips the three characters of "/r/"; atoi stops at the blank before HTTP/1.1, so "/r/5
        // HTTP/1.1" gives 5.
        const int n = std::atoi(request.c_str() + at + 3);
        if (n == 0) return Ok("landed");
        return Reply{"HTTP/1.1 307 Temporary\r\nLocation: /r/" + std::to_string(n - 1) +
                     "\r\n\r\n"};
    });
    EXPECT_EQ(Get(Url("http", "127.0.0.1", server.port(), "/r/5")).text, "landed");
    EXPECT_EQ(Get(Url("http", "127.0.0.1", server.port(), "/r/6")).text,
              "too many redirects (max 5)");
    // /r/5 takes six requests, 5 down to 0, for five redirects. /r/6 also takes six, 6 down to 1:
    // the redirect that /r/1 answers is the sixth and is refused, so /r/0 is not asked for.
    EXPECT_EQ(server.requests().size(), 6u + 6u);
}

TEST(HttpClientPlain, TheTotalDeadlineEndsASlowDownload) {
    // Every byte arrives well within the receive time-out; the whole does not.
    TestServer server([](const std::string&) {
        // 200 bytes at 20 ms each need about four seconds, ten times the 400 ms this test allows
        // in total.
        Reply r = Ok(std::string(200, 'x'));
        r.dripMs = 20;
        return r;
    });
    const Result r = Get(Url("http", "127.0.0.1", server.port(), "/"), {2000, 2000, 400});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "download took longer than 400 ms (127.0.0.1)");
}

// The https cases: the test CA is the trust store the client's default
// verify paths read.
struct HttpClientTls : ::testing::Test {
    // Folder of the test certificates, shared by the whole suite. Empty means that the https cases
    // cannot run, and SetUp skips on that.
    static inline std::string dir;
    static void SetUpTestSuite() {
        if (!test::HaveOpensslCommand() || LoadTlsBackend() != 1) return;
        dir = test::MakeTempDir();
        // A half-made PKI is removed and dir cleared, so the tests are skipped instead of failing
        // on missing files.
        if (!test::MakeTestPki(dir)) {
            test::RemoveTree(dir);
            dir.clear();
        }
    }
    static void TearDownTestSuite() { test::RemoveTree(dir); }
    void SetUp() override {
        if (dir.empty()) GTEST_SKIP() << "needs libssl and the openssl command";
        TrustCa("ca.pem");
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }
    // Points OpenSSL's default verify paths at the named file and at the test folder instead of
    // the system's store. VerificationFailures calls it between downloads, so it depends on the
    // store being read anew for each one.
    static void TrustCa(const char* name) {
        setenv("SSL_CERT_FILE", (dir + "/" + name).c_str(), 1);
        setenv("SSL_CERT_DIR", dir.c_str(), 1);
    }
    static std::string Cert() { return dir + "/server.pem"; }
    static std::string Key() { return dir + "/server.key"; }
};

// The server records the name sent in the TLS handshake, which has to be the URL's host. The Host
// header again carries no port.
TEST_F(HttpClientTls, VerifiedDownloadSendsTheHostAsSni) {
    TestServer server([](const std::string&) { return Ok("secure body"); }, Cert(), Key());
    const Result r = Get(Url("https", "localhost", server.port(), "/m.pk"));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "secure body");
    ASSERT_EQ(server.serverNames().size(), 1u);
    EXPECT_EQ(server.serverNames()[0], "localhost");
    EXPECT_EQ(server.requests()[0].find("Host: localhost\r\n") != std::string::npos, true);
}

// Three different causes give the same message, so each step changes one thing: first the host
// name, then the trust store, then the server.
TEST_F(HttpClientTls, VerificationFailures) {
    TestServer server([](const std::string&) { return Ok("never"); }, Cert(), Key());
    const std::string port = std::to_string(server.port());
    // The certificate names localhost, not the address.
    EXPECT_EQ(Get(Url("https", "127.0.0.1", server.port(), "/")).text,
              "TLS handshake/verification failed (127.0.0.1:" + port + ")");
    // A trust store without the issuing CA.
    TrustCa("other.pem");
    EXPECT_EQ(Get(Url("https", "localhost", server.port(), "/")).text,
              "TLS handshake/verification failed (localhost:" + port + ")");
    // A plain server behind an https URL.
    TrustCa("ca.pem");
    TestServer plain([](const std::string&) { return Ok("plain"); });
    // Tighter limits keep the wait short, because a server that speaks plain HTTP does not
    // complete the handshake.
    EXPECT_EQ(Get(Url("https", "localhost", plain.port(), "/"), {1000, 300, 5000}).text,
              "TLS handshake/verification failed (localhost:" + std::to_string(plain.port()) + ")");
}

// The first download goes from the plain server to /start, then to /final, which makes two
// requests on the secure server. The /down answer points to http, and the client must refuse it by
// its scheme.
TEST_F(HttpClientTls, RedirectRules) {
    TestServer secure(
        [](const std::string& request) {
            if (request.find("GET /final") == 0) return Ok("final");
            if (request.find("GET /down") == 0)
                return Reply{"HTTP/1.1 302 Found\r\nLocation: http://localhost/x\r\n\r\n"};
            return Reply{"HTTP/1.1 301 Moved\r\nLocation: /final\r\n\r\n"};
        },
        Cert(), Key());
    // Needed before the plain server is made, whose handler puts this address into its Location
    // header.
    const std::string secureUrl = Url("https", "localhost", secure.port(), "");
    TestServer plain([&](const std::string&) {
        return Reply{"HTTP/1.1 302 Found\r\nLocation: " + secureUrl + "/start\r\n\r\n"};
    });
    // http to https is followed; a relative Location keeps https, host and port.
    EXPECT_EQ(Get(Url("http", "127.0.0.1", plain.port(), "/")).text, "final");
    EXPECT_EQ(secure.requests().size(), 2u);
    EXPECT_EQ(Get(secureUrl + "/down").text,
              "refusing https->http downgrade redirect (status 302)");
}

// A missing close_notify is forgiven only when Content-Length proves the body complete. In the
// last case the chunks are whole and a length of 2 is covered, yet it fails, since a length next
// to chunked encoding proves nothing.
TEST_F(HttpClientTls, CloseWithoutCloseNotify) {
    struct Case {
        std::string response;
        bool ok;
        std::string text;
    } cases[] = {
        // The whole announced body arrived: nothing was cut off.
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", true, "body"},
        // Without a length the end cannot be told from a truncation.
        {"HTTP/1.1 200 OK\r\n\r\nbody", false, "recv failed"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nbody", false, "recv failed"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "2\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
         false, "recv failed"},
    };
    for (const Case& c : cases) {
        TestServer server(
            [&](const std::string&) {
                Reply r{c.response};
                r.closeNotify = false;
                return r;
            },
            Cert(), Key());
        const Result r = Get(Url("https", "localhost", server.port(), "/"));
        EXPECT_EQ(r.ok, c.ok) << c.response;
        // Failures here name host and port, and the port differs with each server, so it is
        // appended at run time.
        const std::string expected =
            c.ok ? c.text : c.text + " (localhost:" + std::to_string(server.port()) + ")";
        EXPECT_EQ(r.text, expected) << c.response;
    }
    // With close_notify a body without a length is complete.
    TestServer notified([](const std::string&) { return Reply{"HTTP/1.1 200 OK\r\n\r\nall"}; },
                        Cert(), Key());
    EXPECT_EQ(Get(Url("https", "localhost", notified.port(), "/")).text, "all");
}

// Runs last in its own process state: the backend is made unloadable.
TEST(HttpClientNoBackend, HttpsReportsThatNoBackendIsAvailable) {
    // Null-terminated list of library names to try; the one name in it matches no library.
    const char* const none[] = {"libpelkor-no-such-ssl.so", nullptr};
    SetTlsLibraryNamesForTest(none, none);
    // Earlier tests may have loaded a backend already. Without the reset it would stay in use and
    // the names set above would have no effect.
    ResetTlsBackendForTest();
    const Result r = Get("https://localhost:1/x");
    EXPECT_EQ(r.text, "no TLS backend available for https");
    // Takes the names back before the second reset, so that a later load in this process does not
    // try the missing library.
    SetTlsLibraryNamesForTest(nullptr, nullptr);
    ResetTlsBackendForTest();
}

}  // namespace
}  // namespace pelkor
