// What every Stream member shares: reading the descriptor and kind out of a
// Stream cell, the one-call reads and writes that route TLS streams through
// the TLS layer, and the two loops every blocking transfer passes through.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct TlsConnection;

// The descriptor of a Stream value; -1 for a closed Stream and for anything
// that is not a Stream (nil passes every signature mask).
int32_t StreamDescriptor(Value stream);
// The StreamKind of a Stream value; 0 for anything else.
uint8_t StreamKindOf(Value stream);
// Sets the descriptor of a Stream cell (-1 once it is closed or handed on).
void SetStreamDescriptor(Value stream, int32_t descriptor);

// The TLS connection behind a handle, NULL without a TLS layer or a live handle.
TlsConnection* LookupStreamTls(int32_t handle);
// The socket a Stream's socket calls act on: the descriptor itself, or for a
// TLS stream the socket under its connection (-1 when there is none).
int SocketDescriptor(Value stream);

// One read or write call: ReadTls / WriteTls for a TLS stream (-1 without a
// TLS layer), a plain read or write otherwise; errno as the call left it.
int64_t StreamReadOnce(int32_t descriptor, uint8_t kind, void* into, uint64_t n);
int64_t StreamWriteOnce(int32_t descriptor, uint8_t kind, const void* data, uint64_t n);

// Reads until n bytes are in the buffer, end of stream or an error other than
// an interrupted call; the bytes read (0 to n).
uint64_t StreamReadFull(int32_t descriptor, uint8_t kind, void* buffer, uint64_t n);
// 1 when all n bytes were written (n 0 included), 0 otherwise.
int StreamWriteFull(int32_t descriptor, uint8_t kind, const void* bytes, uint64_t n);

// Whether optional argument i was given: present and not nil.
inline bool ArgGiven(const Value* args, int count, int i) { return i < count && !IsNil(args[i]); }

// The bytes of a String or Block value and their count; false for other kinds.
bool BytesOfValue(Value v, const uint8_t** bytes, uint64_t* length);

}  // namespace pelkor
