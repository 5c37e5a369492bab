// Script-facing TLS: reading the option objects and wrapping handles into
// Streams of the TLS kind.  No member raises; failures are nil with the
// reason in Stream.TlsLastError.
#include "stdlib/system/tls_stream.h"

#include <climits>

#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "stdlib/system/stream_io.h"
#include "stdlib/system/tls_backend.h"
#include "stdlib/system/tls_connect.h"

namespace pelkor {

namespace {

// A member of a plain Object options argument (borrowed), or 0.
Value Option(Value options, const char* name) {
    // Anything but a plain object, including the 0 that callers pass when no options argument was
    // given, reads as having no members. Each reader below therefore falls back to its own default
    // without a separate test.
    if (!IsObject(options)) return 0;
    return GetMember(options, HashName(name));
}

// A flag option read as 0 or 1. A missing member gives 0, so certificate verification stays on
// unless the script asks for insecure.
int32_t IntOption(Value options, const char* name) {
    const Value v = Option(options, name);
    if (!v) return 0;
    if (IsBool(v)) return IsTruthy(v) ? 1 : 0;
    const int64_t n = ValueToInt(v);
    return n != 0 ? 1 : 0;  // only zero or non-zero matters to the callers
}

// A timeout in whole milliseconds from 1 to INT_MAX; a missing or non-numeric member gives the
// fallback.
int32_t PositiveMsOption(Value options, const char* name, int32_t fallback) {
    const Value v = Option(options, name);
    if (!v || !IsNumber(v)) return fallback;
    const double ms = ValueToFloat(v);
    // Written as a negated comparison so that NaN takes the fallback too, along with zero and
    // negative values.
    if (!(ms > 0)) return fallback;
    // The range is tested before the cast, because converting an out-of-range double to int32_t is
    // undefined. So 0.4 becomes 1, 2500.9 becomes 2500 and 1e12 becomes INT_MAX.
    return ms >= double(INT_MAX) ? INT_MAX : ms < 1 ? 1 : int32_t(ms);
}

// The pointer leads into the script string itself, so it is good only while that string lives.
const char* StringOption(Value options, const char* name) {
    const Value v = Option(options, name);
    return v && IsString(v) ? StringBytes(AsCell(v)) : nullptr;
}

struct ClientArgs {
    const char* host;
    int32_t port;
    int32_t insecure;
    int32_t timeoutMs;
    const char* sni;  // NULL or empty: the host
};

// Reads args[0] and args[1] without testing count, so both must be present; only the options are
// optional.
ClientArgs ReadClientArgs(Value* args, int count) {
    ClientArgs a;
    a.host = IsString(args[0]) ? StringBytes(AsCell(args[0])) : nullptr;
    const int64_t port = ValueToInt(args[1]);
    // Out-of-range ports become 0 instead of wrapping in the narrowing cast: 65537 gives 0, not 1.
    a.port = port < 0 || port > 65535 ? 0 : int32_t(port);
    const Value options = count > 2 ? args[2] : 0;
    a.insecure = IntOption(options, "insecure");
    a.timeoutMs = PositiveMsOption(options, "timeoutMs", TLS_DEFAULT_TIMEOUT_MS);
    a.sni = StringOption(options, "sni");
    return a;
}

}  // namespace

Value StreamConnectTls(Value* args, int count) {
    const ClientArgs a = ReadClientArgs(args, count);
    const int32_t handle = ConnectTlsClient(a.host, a.port, a.insecure, a.timeoutMs, a.sni);
    return handle ? NewStream(handle, STREAM_TLS) : NilValue();
}

Value StreamConnectTlsAsync(Value* args, int count) {
    const ClientArgs a = ReadClientArgs(args, count);
    return StartTlsConnectJob(a.host, a.port, a.insecure, a.timeoutMs, a.sni);
}

Value StreamAcceptTls(Value* args, int count) {
    const int32_t fd = StreamDescriptor(args[0]);
    // A TLS Stream keeps a session handle where other kinds keep a socket, so its number must not
    // reach the handshake as a descriptor.
    if (fd < 0 || StreamKindOf(args[0]) == STREAM_TLS) return NilValue();
    const Value options = count > 1 ? args[1] : 0;
    TlsServerOptions o = {};
    o.pkcs12File = StringOption(options, "pkcs12File");
    o.password = StringOption(options, "password");
    o.certFile = StringOption(options, "certFile");
    o.keyFile = StringOption(options, "keyFile");
    o.handshakeTimeoutMs =
        PositiveMsOption(options, "handshakeTimeoutMs", TLS_DEFAULT_HANDSHAKE_TIMEOUT_MS);
    o.requireClientCert = IntOption(options, "requireClientCert");
    // Detached before the handshake because AcceptTlsSession consumes the descriptor even when it
    // fails. The original Stream is left at -1 in both outcomes and no longer names a socket it
    // does not own.
    SetStreamDescriptor(args[0], -1);  // the TLS layer owns the socket from here on
    const int32_t handle = AcceptTlsSession(fd, &o);
    return handle ? NewStream(handle, STREAM_TLS) : NilValue();
}

Value StreamTlsPeerCert(Value* args, int) {
    const int32_t handle = StreamDescriptor(args[0]);
    // The kind decides what the stored number means: only for STREAM_TLS is it a handle that
    // GetTlsPeerCert can look up.
    if (handle < 0 || StreamKindOf(args[0]) != STREAM_TLS) return NilValue();
    return GetTlsPeerCert(handle);
}

Value StreamTlsServerAvailable(Value*, int) { return MakeBool(IsTlsServerAvailable()); }

Value StreamTlsLastError(Value*, int) {
    const char* text = GetTlsLastError();
    return text ? NewString(text) : NilValue();
}

}  // namespace pelkor
