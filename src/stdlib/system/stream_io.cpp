// The Stream cell's fields, the TLS routing of single reads and writes, and
// the full-read and full-write loops.
#include "stdlib/system/stream_io.h"

#include <unistd.h>

#include <cerrno>

#include "core/object.h"
#include "core/string.h"
#include "vm/hooks.h"

namespace pelkor {

// A Stream cell keeps the descriptor in the low 32 bits of its first payload
// word and the kind in the byte above.
int32_t StreamDescriptor(Value stream) {
    if (!IsStream(stream)) return -1;
    // The cut to 32 bits drops the kind, and the signed cast restores a stored 0xFFFFFFFF to -1.
    return int32_t(uint32_t(AsCell(stream)->payloadA.u));
}

uint8_t StreamKindOf(Value stream) {
    if (!IsStream(stream)) return 0;
    return uint8_t(AsCell(stream)->payloadA.u >> 32);
}

void SetStreamDescriptor(Value stream, int32_t descriptor) {
    if (!IsStream(stream)) return;
    Cell* c = AsCell(stream);
    // Casting through uint32_t first matters for -1: widened directly it would set all 64 bits and
    // wipe out the kind. With kind 2, storing -1 gives 0x2FFFFFFFF.
    c->payloadA.u = uint64_t(uint32_t(descriptor)) | (c->payloadA.u & ~uint64_t(0xFFFFFFFF));
}

TlsConnection* LookupStreamTls(int32_t handle) {
    return g_tlsHooks.lookupTlsHandle ? g_tlsHooks.lookupTlsHandle(handle) : nullptr;
}

int SocketDescriptor(Value stream) {
    const int32_t fd = StreamDescriptor(stream);
    // For a TLS stream the stored number is a handle of the TLS layer, not a descriptor, so it
    // must not reach a socket call.
    if (StreamKindOf(stream) != STREAM_TLS) return fd;
    TlsConnection* tls = LookupStreamTls(fd);
    return tls && g_tlsHooks.getTlsSocket ? g_tlsHooks.getTlsSocket(tls) : -1;
}

int64_t StreamReadOnce(int32_t descriptor, uint8_t kind, void* into, uint64_t n) {
    if (kind == STREAM_TLS) {
        TlsConnection* tls = LookupStreamTls(descriptor);
        if (!tls || !g_tlsHooks.readTls) {
            // Setting errno here keeps StreamReadFull from seeing a stale EINTR and retrying
            // forever.
            errno = EBADF;
            return -1;
        }
        return g_tlsHooks.readTls(tls, into, n);
    }
    return int64_t(read(descriptor, into, size_t(n)));
}

int64_t StreamWriteOnce(int32_t descriptor, uint8_t kind, const void* data, uint64_t n) {
    if (kind == STREAM_TLS) {
        TlsConnection* tls = LookupStreamTls(descriptor);
        if (!tls || !g_tlsHooks.writeTls) {
            errno = EBADF;
            return -1;
        }
        return g_tlsHooks.writeTls(tls, data, n);
    }
    return int64_t(write(descriptor, data, size_t(n)));
}

uint64_t StreamReadFull(int32_t descriptor, uint8_t kind, void* buffer, uint64_t n) {
    auto* at = static_cast<uint8_t*>(buffer);
    uint64_t got = 0;
    while (got < n) {
        const int64_t r = StreamReadOnce(descriptor, kind, at + got, n - got);
        if (r > 0) {
            got += uint64_t(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR || (kind == STREAM_TLS && r != -1)) {
            break;
        }
    }
    return got;
}

// Reports no partial count: after a 0 the caller can't tell how many bytes went out.
int StreamWriteFull(int32_t descriptor, uint8_t kind, const void* bytes, uint64_t n) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    uint64_t done = 0;
    while (done < n) {
        const int64_t w = StreamWriteOnce(descriptor, kind, at + done, n - done);
        if (w > 0) {
            // A write that takes nothing counts as failure, since repeating it could spin without
            // progress.
            done += uint64_t(w);
        } else if (w == 0 || errno != EINTR) {
            return 0;
        }
    }
    return 1;
}

// Copies nothing: the pointer leads to the value's own bytes, so it is good only while they stay
// in place. Both outputs are left untouched when the result is false.
bool BytesOfValue(Value v, const uint8_t** bytes, uint64_t* length) {
    if (IsString(v)) {
        const Cell* c = AsCell(v);
        *bytes = reinterpret_cast<const uint8_t*>(StringBytes(c));
        *length = StringLength(c);
        return true;
    }
    if (IsBlock(v)) {
        const Cell* c = AsCell(v);
        *bytes = static_cast<const uint8_t*>(c->payloadA.p);
        *length = BlockByteSize(c);
        return true;
    }
    return false;
}

}  // namespace pelkor
