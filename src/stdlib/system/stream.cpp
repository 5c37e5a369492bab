// The Stream module: its member table.  The members live by concern in
// stream_core.cpp (files, pipes, standard descriptors, bytes and text),
// stream_serial.cpp, stream_socket.cpp, stream_async.cpp (the reactor's
// operations), stream_bulk.cpp, stream_binary.cpp and tls_stream.cpp (TLS
// connections).  No member is pure:
// every one of them moves bytes or changes a descriptor.
#include "core/modules.h"
#include "stdlib/system/stream_async.h"
#include "stdlib/system/stream_binary.h"
#include "stdlib/system/stream_bulk.h"
#include "stdlib/system/stream_core.h"
#include "stdlib/system/stream_serial.h"
#include "stdlib/system/stream_socket.h"
#include "stdlib/system/tls_stream.h"

namespace pelkor {

namespace {

// Short names for the type bits, so that a signature fits on one line. They are masks that can be
// joined with |, as S | BL does below for a parameter that takes a String or a Block.
constexpr uint32_t ST = TYPE_STREAM, S = TYPE_STRING, I = TYPE_INT, B = TYPE_BOOL, BL = TYPE_BLOCK,
                   AR = TYPE_ARRAY, FB = TYPE_FIBER, FN = TYPE_FUNCTION, F = TYPE_FLOAT,
                   O = TYPE_OBJECT;

// A signature gives the result type, then six parameter slots in call order, with 0 in the slots
// that are not used. The Stream a member works on takes the first slot; Open has none yet and
// starts with the path and the mode.
constexpr BuiltinSignature SigOpen = {ST, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigOpenSerial = {ST, {S, I, S, S, 0, 0}, 0};
// The Array holds two Streams, the reading end at index 0 and the writing end at index 1.
constexpr BuiltinSignature SigPipe = {AR, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigStd = {ST, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBoolOf = {B, {ST, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigIntOf = {I, {ST, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigStringOf = {S, {ST, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigStreamOf = {ST, {ST, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFloatOf = {F, {ST, B, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBoolInt = {B, {ST, I, 0, 0, 0, 0}, 0};
// Seek and SetTimeout share this signature; the last number is optional in both of their rows.
constexpr BuiltinSignature SigBoolIntInt = {B, {ST, I, I, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBoolBool = {B, {ST, B, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBoolString = {B, {ST, S, 0, 0, 0, 0}, 0};
// WriteAll takes either type because it fetches the bytes through BytesOfValue, while WriteString,
// under SigBoolString, refuses all but a String.
constexpr BuiltinSignature SigBoolText = {B, {ST, S | BL, 0, 0, 0, 0}, 0};
// The result type names the value of a successful read. StreamReadString also gives nil when the
// stream ends before the first byte.
constexpr BuiltinSignature SigReadString = {S, {ST, I, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReadBytes = {BL, {ST, I, 0, 0, 0, 0}, 0};
// The result is the number of bytes written, which may be less than the count asked for; a write
// error gives nil instead.
constexpr BuiltinSignature SigWriteBytes = {I, {ST, BL, I, 0, 0, 0}, 0};
constexpr BuiltinSignature SigConnect = {ST, {S, S, I, 0, 0, 0}, 0};
// Takes the same arguments as SigConnect, but the result is a Fiber in place of the Stream.
constexpr BuiltinSignature SigConnectAsync = {FB, {S, S, I, 0, 0, 0}, 0};
constexpr BuiltinSignature SigListen = {ST, {S, I, I, 0, 0, 0}, 0};
// The slots after the Stream are the byte count, the timeout in ms and the callback, read by
// StreamReadAsync as args[1] to args[3]. Changing their order here means changing those indexes
// too.
constexpr BuiltinSignature SigReadAsync = {FB, {ST, I, I, FN, 0, 0}, 0};
// A line read has no byte count, so the timeout and the callback sit one slot earlier than in
// SigReadAsync, at args[1] and args[2].
constexpr BuiltinSignature SigReadLineAsync = {FB, {ST, I, FN, 0, 0, 0}, 0};
// The row below requires the Stream alone, so a call without data does reach StreamWriteAsync,
// which raises ERR_INVALID_ARGUMENTS itself.
constexpr BuiltinSignature SigWriteAsync = {FB, {ST, S | BL, I, 0, 0, 0}, 0};
constexpr BuiltinSignature SigLastError = {I, {0, 0, 0, 0, 0, 0}, 0};
// The two numbers are the byte limit and the receive timeout in seconds, not in ms as for the
// asynchronous members.
constexpr BuiltinSignature SigReadAll = {BL, {ST, I, I, 0, 0, 0}, 0};
// The source comes first, then the destination, then the buffer size in bytes.
constexpr BuiltinSignature SigCopy = {B, {ST, ST, I, 0, 0, 0}, 0};
// After the Stream come the path of the file, the offset to start at and the number of bytes to
// send.
constexpr BuiltinSignature SigSendFile = {I, {ST, S, I, I, 0, 0}, 0};
// The Bool picks the byte order: true reads big-endian, false or no argument little-endian.
constexpr BuiltinSignature SigReadOrdered = {I, {ST, B, 0, 0, 0, 0}, 0};
// Here the byte order is the third argument, since the value to write takes the second. BigEndian
// is therefore asked for index 2 on writes and index 1 on reads.
constexpr BuiltinSignature SigWriteOrdered = {B, {ST, I, B, 0, 0, 0}, 0};
constexpr BuiltinSignature SigConnectTls = {ST, {S, I, O, 0, 0, 0}, 0};
constexpr BuiltinSignature SigConnectTlsAsync = {FB, {S, I, O, 0, 0, 0}, 0};
constexpr BuiltinSignature SigAcceptTls = {ST, {ST, O, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTlsPeerCert = {O, {ST, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTlsServerAvailable = {B, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTlsLastError = {S, {0, 0, 0, 0, 0, 0}, 0};
// An Int is accepted as well as a Float; the members turn either into a double with ValueToFloat
// before they take its bits.
constexpr BuiltinSignature SigWriteFloat = {B, {ST, F | I, B, 0, 0, 0}, 0};

// A row holds the script name, the function, the number of required arguments, the number of
// optional ones and the signature. The two numbers add up to the filled parameter slots: Seek has
// 2 and 1, and SigBoolIntInt fills three. A new optional argument needs both its slot and a higher
// second number.
constexpr BuiltinMemberRow kStreamRows[] = {
    // Files, pipes, standard descriptors, bytes and text.
    {"Open", BuiltinFn(StreamOpen, 2, 0, SigOpen)},
    {"OpenSerial", BuiltinFn(StreamOpenSerial, 2, 2, SigOpenSerial)},
    {"Pipe", BuiltinFn(StreamPipe, 0, 0, SigPipe)},
    {"Stdin", BuiltinFn(StreamStdin, 0, 0, SigStd)},
    {"Stdout", BuiltinFn(StreamStdout, 0, 0, SigStd)},
    {"Stderr", BuiltinFn(StreamStderr, 0, 0, SigStd)},
    {"Close", BuiltinFn(StreamClose, 1, 0, SigBoolOf)},
    {"Flush", BuiltinFn(StreamFlush, 1, 0, SigBoolOf)},
    {"IsOpen", BuiltinFn(StreamIsOpen, 1, 0, SigBoolOf)},
    {"ReadByte", BuiltinFn(StreamReadByte, 1, 0, SigIntOf)},
    {"WriteByte", BuiltinFn(StreamWriteByte, 2, 0, SigBoolInt)},
    {"ReadString", BuiltinFn(StreamReadString, 2, 0, SigReadString)},
    {"WriteString", BuiltinFn(StreamWriteString, 2, 0, SigBoolString)},
    {"ReadLine", BuiltinFn(StreamReadLine, 1, 0, SigStringOf)},
    {"ReadBytes", BuiltinFn(StreamReadBytes, 2, 0, SigReadBytes)},
    {"WriteBytes", BuiltinFn(StreamWriteBytes, 3, 0, SigWriteBytes)},
    {"WriteAll", BuiltinFn(StreamWriteAll, 2, 0, SigBoolText)},
    {"Peek", BuiltinFn(StreamPeek, 1, 0, SigIntOf)},
    {"Seek", BuiltinFn(StreamSeek, 2, 1, SigBoolIntInt)},
    {"Tell", BuiltinFn(StreamTell, 1, 0, SigIntOf)},
    {"Size", BuiltinFn(StreamSize, 1, 0, SigIntOf)},
    {"Truncate", BuiltinFn(StreamTruncate, 2, 0, SigBoolInt)},
    // Sockets, asynchronous I/O and bulk transfers.
    {"Connect", BuiltinFn(StreamConnect, 3, 0, SigConnect)},
    {"ConnectAsync", BuiltinFn(StreamConnectAsync, 3, 0, SigConnectAsync)},
    {"Listen", BuiltinFn(StreamListen, 2, 1, SigListen)},
    {"Accept", BuiltinFn(StreamAccept, 1, 0, SigStreamOf)},
    {"SetTimeout", BuiltinFn(StreamSetTimeout, 2, 1, SigBoolIntInt)},
    {"SetNoDelay", BuiltinFn(StreamSetNoDelay, 2, 0, SigBoolBool)},
    {"SetKeepAlive", BuiltinFn(StreamSetKeepAlive, 2, 0, SigBoolBool)},
    {"Shutdown", BuiltinFn(StreamShutdown, 2, 0, SigBoolString)},
    {"PeerAddr", BuiltinFn(StreamPeerAddr, 1, 0, SigStringOf)},
    {"LocalAddr", BuiltinFn(StreamLocalAddr, 1, 0, SigStringOf)},
    {"WaitReadable", BuiltinFn(StreamWaitReadable, 1, 1, SigBoolInt)},
    {"ReadAsync", BuiltinFn(StreamReadAsync, 1, 3, SigReadAsync)},
    {"ReadLineAsync", BuiltinFn(StreamReadLineAsync, 1, 2, SigReadLineAsync)},
    {"WriteAsync", BuiltinFn(StreamWriteAsync, 1, 2, SigWriteAsync)},
    {"LastError", BuiltinFn(StreamLastError, 0, 0, SigLastError)},
    {"ReadAll", BuiltinFn(StreamReadAll, 1, 2, SigReadAll)},
    {"Copy", BuiltinFn(StreamCopy, 2, 1, SigCopy)},
    {"SendFile", BuiltinFn(StreamSendFile, 2, 2, SigSendFile)},
    // TLS connections.
    {"ConnectTls", BuiltinFn(StreamConnectTls, 2, 1, SigConnectTls)},
    {"ConnectTlsAsync", BuiltinFn(StreamConnectTlsAsync, 2, 1, SigConnectTlsAsync)},
    {"AcceptTls", BuiltinFn(StreamAcceptTls, 2, 0, SigAcceptTls)},
    {"TlsPeerCert", BuiltinFn(StreamTlsPeerCert, 1, 0, SigTlsPeerCert)},
    {"TlsServerAvailable", BuiltinFn(StreamTlsServerAvailable, 0, 0, SigTlsServerAvailable)},
    {"TlsLastError", BuiltinFn(StreamTlsLastError, 0, 0, SigTlsLastError)},
    // Typed binary reads and writes.
    {"ReadU8", BuiltinFn(StreamReadU8, 1, 0, SigIntOf)},
    {"ReadU16", BuiltinFn(StreamReadU16, 1, 1, SigReadOrdered)},
    {"ReadU32", BuiltinFn(StreamReadU32, 1, 1, SigReadOrdered)},
    {"ReadU64", BuiltinFn(StreamReadU64, 1, 1, SigReadOrdered)},
    {"ReadI8", BuiltinFn(StreamReadI8, 1, 0, SigIntOf)},
    {"ReadI16", BuiltinFn(StreamReadI16, 1, 1, SigReadOrdered)},
    {"ReadI32", BuiltinFn(StreamReadI32, 1, 1, SigReadOrdered)},
    {"ReadI64", BuiltinFn(StreamReadI64, 1, 1, SigReadOrdered)},
    {"ReadF32", BuiltinFn(StreamReadF32, 1, 1, SigFloatOf)},
    {"ReadF64", BuiltinFn(StreamReadF64, 1, 1, SigFloatOf)},
    {"WriteU8", BuiltinFn(StreamWriteU8, 2, 0, SigBoolInt)},
    {"WriteU16", BuiltinFn(StreamWriteU16, 2, 1, SigWriteOrdered)},
    {"WriteU32", BuiltinFn(StreamWriteU32, 2, 1, SigWriteOrdered)},
    {"WriteU64", BuiltinFn(StreamWriteU64, 2, 1, SigWriteOrdered)},
    {"WriteF32", BuiltinFn(StreamWriteF32, 2, 1, SigWriteFloat)},
    {"WriteF64", BuiltinFn(StreamWriteF64, 2, 1, SigWriteFloat)},
    {"ReadVarint", BuiltinFn(StreamReadVarint, 1, 0, SigIntOf)},
    {"WriteVarint", BuiltinFn(StreamWriteVarint, 2, 0, SigBoolInt)},
};
// Stops the build when a row is added or lost without this count being changed: 22 basic members,
// 18 for sockets, asynchronous and bulk work, 6 for TLS and 18 binary ones.
static_assert(sizeof kStreamRows / sizeof kStreamRows[0] == 64);
constexpr auto kStreamTable = MakeBuiltinMemberTable(kStreamRows);

}  // namespace

// Without extern this const would have internal linkage and no other source file could refer to
// the module.
extern const BuiltinModule kStreamModule = MakeBuiltinModule(MOD_STREAM, kStreamTable);

}  // namespace pelkor
