// Test certificates made at run time with the openssl command (a test CA, a
// server certificate for "localhost" signed by it, a second CA nobody trusts,
// a PKCS#12 bundle) and a loopback server on port 0, plain or TLS, that
// answers each connection with what its handler returns.  The TLS side of the
// server drives the loaded backend's entry points directly, so that it shares
// no handle table or error text with the code under test.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stdlib/system/tls_backend.h"

namespace pelkor::test {

// Lets TLS client tests run without a network or stored keys. MakeTempDir, MakeTestPki and
// RemoveTree create, fill and delete a directory of key material, and TestServer then listens with
// one of the certificates, or in plain TCP without one. Its single thread takes connections one
// after another: it reads a request up to the blank line, records it, calls the handler and sends
// the Reply. The recorded requests and names are shared with the test's thread under lock_. A TLS
// server needs g_tls loaded before its first connection.
inline bool HaveOpensslCommand() { return std::system("openssl version > /dev/null 2>&1") == 0; }

// Makes the files in dir; false when a step fails.
inline bool MakeTestPki(const std::string& dir) {
    // The single quotes keep spaces in dir from splitting the command, so dir itself must not
    // contain a single quote.
    const std::string d = "'" + dir + "'";
    // -nodes leaves the keys unencrypted, so openssl does not stop to ask for a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: server.pem is signed from server.csr with the CA's key, and the DER and
    // PKCS#12 files are then made from server.pem.
    const std::vector<std::string> steps = {
        "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=Pelkor-Test-CA",
        "openssl req -x509" + ec + " -keyout " + d + "/other.key -out " + d +
            "/other.pem -days 2 -subj /CN=Other-CA",
        "openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
            "/server.csr -subj /CN=localhost",
        "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > " + d + "/ext.cnf",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem",
        "openssl x509 -in " + d + "/server.pem -outform DER -out " + d + "/server.der",
        "openssl pkcs12 -export -inkey " + d + "/server.key -in " + d +
            "/server.pem -passout pass:s3cret -out " + d + "/server.p12",
    };
    for (const std::string& s : steps) {
        if (std::system((s + " > /dev/null 2>&1").c_str()) != 0) return false;
    }
    return true;
}

inline std::string MakeTempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/pelkor-tls-XXXXXX";
    return mkdtemp(name) ? name : "";
}

inline void RemoveTree(const std::string& dir) {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

// A listening loopback socket on a free port.
inline int ListenLoopback(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, which makes the kernel choose a free port; getsockname below reads the
    // choice back.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

struct Reply {
    std::string bytes;
    bool closeNotify = true;  // TLS: send close_notify before closing
    int dripMs = 0;           // > 0: one byte every dripMs
};

// Serves connections on its own thread until destroyed.
class TestServer {
   public:
    using Handler = std::function<Reply(const std::string& request)>;
    // cert and key empty: plain TCP.
    TestServer(Handler handler, std::string cert = "", std::string key = "")
        : handler_(std::move(handler)), cert_(std::move(cert)), key_(std::move(key)) {
        // Holds for the whole process. The plain path passes MSG_NOSIGNAL, but SSL_write has no
        // such flag, and a client that hangs up early would otherwise kill the test.
        signal(SIGPIPE, SIG_IGN);
        // Listening starts before the thread does, so port() is valid once the constructor
        // returns, and early clients wait in the backlog.
        listener_ = ListenLoopback(&port_);
        thread_ = std::thread([this] { Loop(); });
    }
    ~TestServer() {
        // The thread must end before the listener is closed, because Loop polls that descriptor. A
        // connection in progress can delay the join until its current read, write or handler call
        // returns.
        stop_ = true;
        thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    int port() const { return port_; }
    // The requests seen, in order, and the SNI names the TLS clients sent.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> l(lock_);
        return requests_;
    }
    std::vector<std::string> serverNames() {
        std::lock_guard<std::mutex> l(lock_);
        return names_;
    }

   private:
    void Loop() {
        while (!stop_) {
            // The 50 ms limit bounds how long an idle server takes to notice stop_. If listening
            // failed, listener_ is -1, which poll ignores, so the loop just times out until
            // stopped.
            pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            // A client that goes silent blocks one read or write for at most 5 seconds, and so
            // cannot hold the server forever.
            timeval tv = {5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (cert_.empty()) {
                ServePlain(fd);
            } else {
                ServeTls(fd);
            }
            close(fd);
        }
    }
    std::string ReadRequest(const std::function<long(char*, int)>& read) {
        std::string request;
        char buf[1024];
        // The whole text is searched after each read, so a blank line split between two reads is
        // still found. Body bytes are not waited for; those that came with the headers stay in the
        // request.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const long n = read(buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, size_t(n));
        }
        std::lock_guard<std::mutex> l(lock_);
        // Recorded before the handler runs, so a client that has its reply will find its request
        // here. A request cut short by a close or timeout is recorded too.
        requests_.push_back(request);
        return request;
    }
    void Send(const Reply& r, const std::function<long(const char*, int)>& write) {
        if (r.dripMs > 0) {
            for (char c : r.bytes) {
                // Checking stop_ for each byte lets the destructor interrupt a long drip.
                if (stop_ || write(&c, 1) <= 0) return;
                usleep(useconds_t(r.dripMs) * 1000);
            }
            return;
        }
        size_t sent = 0;
        // A write may take only part of the data, so the rest is offered again from where it
        // stopped.
        while (sent < r.bytes.size()) {
            const long n = write(r.bytes.data() + sent, int(r.bytes.size() - sent));
            if (n <= 0) return;
            sent += size_t(n);
        }
    }
    void ServePlain(int fd) {
        const std::string request =
            ReadRequest([fd](char* b, int n) { return long(recv(fd, b, size_t(n), 0)); });
        Send(handler_(request),
             [fd](const char* b, int n) { return long(send(fd, b, size_t(n), MSG_NOSIGNAL)); });
    }
    void ServeTls(int fd) {
        TlsBackend& b = g_tls;
        void* ctx = b.SSL_CTX_new(b.TLS_server_method());
        if (!ctx) return;
        if (b.SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str()) != 1 ||
            b.SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), TLS_FILETYPE_PEM) != 1) {
            b.SSL_CTX_free(ctx);
            return;
        }
        void* ssl = b.SSL_new(ctx);
        b.SSL_set_fd(ssl, fd);
        if (b.SSL_accept(ssl) == 1) {
            using GetName = const char* (*)(const void*, int);
            // Looked up among the loaded libraries instead of through g_tls. The 0 passed below is
            // OpenSSL's host name type.
            auto getName = reinterpret_cast<GetName>(dlsym(RTLD_DEFAULT, "SSL_get_servername"));
            const char* name = getName ? getName(ssl, 0) : nullptr;
            {
                std::lock_guard<std::mutex> l(lock_);
                // An entry is added even when the client sent no name, so the entries match the
                // completed handshakes one to one.
                names_.push_back(name ? name : "");
            }
            const std::string request =
                ReadRequest([&](char* p, int n) { return long(b.SSL_read(ssl, p, n)); });
            const Reply r = handler_(request);
            Send(r, [&](const char* p, int n) { return long(b.SSL_write(ssl, p, n)); });
            // One call sends close_notify and does not wait for the client's. Skipping it lets a
            // test see a stream that ends without notice.
            if (r.closeNotify) b.SSL_shutdown(ssl);
        }
        b.SSL_free(ssl);
        b.SSL_CTX_free(ctx);
    }

    Handler handler_;
    std::string cert_, key_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::vector<std::string> names_;
    std::thread thread_;
};

inline Reply Ok(const std::string& body) {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body};
}

}  // namespace pelkor::test
