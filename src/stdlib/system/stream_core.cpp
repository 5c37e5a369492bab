// The Stream members of files, pipes and the standard descriptors, and the
// byte and text transfers every kind shares.  They block the VM until the
// operating system returns.
#include "stdlib/system/stream_core.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "stdlib/system/stream_io.h"
#include "stdlib/system/path.h"
#include "vm/hooks.h"

namespace pelkor {

namespace {

constexpr uint64_t MAX_TEXT = 0x10000000;  // MAX_STRING_SIZE
constexpr uint64_t FIRST_LINE_BUFFER = 256;
constexpr uint64_t MAX_READ_BYTES = uint64_t(1) << 31;

// Negative once the Stream has been closed, because StreamClose stores -1.
int32_t Fd(Value* args) { return StreamDescriptor(args[0]); }
uint8_t Kind(Value* args) { return StreamKindOf(args[0]); }

// Callers keep n within MAX_TEXT, so narrowing the length to 32 bits loses nothing.
Value StringOfBytes(const char* bytes, uint64_t n) {
    return NewStringWithHash(bytes, uint32_t(n), Xxh64(bytes, n, 0));
}

// The Stream gets a duplicate, so closing it leaves the process's own descriptor 0, 1 or 2 open.
// Each call makes a new one that has to be closed separately.
Value DuplicateStd(int fd) {
    const int copy = dup(fd);
    if (copy < 0) return NilValue();
    return NewStream(copy, STREAM_STD);
}

}  // namespace

Value StreamOpen(Value* args, int) {
    // A mode that is not a String becomes "", matches none of the modes and ends in the same error
    // as an unknown one.
    const char* mode = IsString(args[1]) ? StringBytes(AsCell(args[1])) : "";
    int flags;
    if (std::strcmp(mode, "r") == 0) {
        flags = O_RDONLY;
    } else if (std::strcmp(mode, "w") == 0) {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (std::strcmp(mode, "rw") == 0) {
        // Unlike "w", this keeps the present content; writing starts at offset 0 and overwrites
        // it.
        flags = O_RDWR | O_CREAT;
    } else if (std::strcmp(mode, "a") == 0) {
        // With O_APPEND the system puts each write at the end of the file, wherever Seek has moved
        // the position.
        flags = O_WRONLY | O_CREAT | O_APPEND;
    } else {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    if (!IsString(args[0])) return NilValue();
    const Cell* path = AsCell(args[0]);
    // A path with a NUL inside would open some other file.
    if (HoldsNul(args[0])) return NilValue();
    // The permissions matter only when the file is created, and the process's umask still reduces
    // them.
    const int fd = open(StringBytes(path), flags, 0644);
    if (fd < 0) return NilValue();
    return NewStream(fd, STREAM_FILE);
}

Value StreamPipe(Value*, int) {
    int fds[2];
    if (pipe(fds) != 0) return NilValue();
    Value pair = NewArray(2);
    AppendToArray(pair, NewStream(fds[0], STREAM_PIPE), 0);
    AppendToArray(pair, NewStream(fds[1], STREAM_PIPE), 0);
    return pair;
}

Value StreamStdin(Value*, int) { return DuplicateStd(0); }
Value StreamStdout(Value*, int) { return DuplicateStd(1); }
Value StreamStderr(Value*, int) { return DuplicateStd(2); }

// Gives true in every case, also for a Stream that is already closed. A failed drain or fsync is
// not reported here; a script that needs to know calls Flush first.
Value StreamClose(Value* args, int) {
    const int32_t fd = Fd(args);
    const uint8_t kind = Kind(args);
    if (!IsStream(args[0])) return VALUE_TRUE;
    if (kind != STREAM_TLS && fd >= 0) {
        // Unsent serial output and unwritten file data are pushed out first.
        if (kind == STREAM_SERIAL) tcdrain(fd);
        if (kind == STREAM_FILE) fsync(fd);
    }
    if (kind == STREAM_TLS) {
        // For TLS the stored number is a handle for the hooks and not a system descriptor; passing
        // it to close() could hit an unrelated file.
        if (fd >= 0 && g_tlsHooks.closeTlsHandle) g_tlsHooks.closeTlsHandle(fd);
    } else if (fd >= 0) {
        close(fd);
    }
    // Marks the Stream closed. Without this a second Close would act on the old number, which the
    // system may have given to another file by then.
    SetStreamDescriptor(args[0], -1);
    return VALUE_TRUE;
}

// Serial ports wait until the output is sent and files until the data is stored. The other kinds
// have nothing to push out here, so they report true, as does a closed Stream.
Value StreamFlush(Value* args, int) {
    const int32_t fd = Fd(args);
    if (fd < 0) return VALUE_TRUE;
    switch (Kind(args)) {
        case STREAM_SERIAL:
            return MakeBool(tcdrain(fd) == 0);
        case STREAM_FILE:
            return MakeBool(fsync(fd) == 0);
        default:
            return VALUE_TRUE;
    }
}

Value StreamIsOpen(Value* args, int) { return MakeBool(Fd(args) >= 0); }

Value StreamReadByte(Value* args, int) {
    uint8_t byte = 0;
    if (StreamReadFull(Fd(args), Kind(args), &byte, 1) != 1) return NilValue();
    return MakeInt(byte);
}

Value StreamWriteByte(Value* args, int) {
    // Only the low eight bits are written: 256 goes out as 0 and -1 as 255.
    const uint8_t byte = uint8_t(ValueToInt(args[1]));
    return MakeBool(StreamWriteFull(Fd(args), Kind(args), &byte, 1));
}

Value StreamReadString(Value* args, int) {
    const int64_t n = ValueToInt(args[1]);
    // A length outside 1 to MAX_TEXT reads nothing and gives an empty String, which differs from
    // the nil that stands for the end of the stream.
    if (n < 1 || uint64_t(n) > MAX_TEXT) return EmptyStringValue();
    auto* buffer = static_cast<char*>(AllocMemory(size_t(n) + 1));
    if (!buffer) return NilValue();
    // Fewer bytes than asked for still make a String, just a shorter one; nil needs a read that
    // got nothing at all.
    const uint64_t got = StreamReadFull(Fd(args), Kind(args), buffer, uint64_t(n));
    Value result = got == 0 ? NilValue() : StringOfBytes(buffer, got);
    std::free(buffer);
    return result;
}

Value StreamWriteString(Value* args, int) {
    if (!IsString(args[1])) return VALUE_FALSE;
    const Cell* s = AsCell(args[1]);
    return MakeBool(StreamWriteFull(Fd(args), Kind(args), StringBytes(s), StringLength(s)));
}

Value StreamReadLine(Value* args, int) {
    const int32_t fd = Fd(args);
    const uint8_t kind = Kind(args);
    uint64_t capacity = FIRST_LINE_BUFFER, length = 0;
    auto* line = static_cast<char*>(std::malloc(capacity));
    if (!line) {
        RaiseError(ERR_OUT_OF_MEMORY);
        return NilValue();
    }
    Value result = VALUE_NONE;
    while (result == VALUE_NONE) {
        char byte = 0;
        // Reads one byte at a time because nothing is kept between calls: bytes taken from beyond
        // the newline would be lost to the next read.
        const int64_t r = StreamReadOnce(fd, kind, &byte, 1);
        if (r < 0) {
            if (errno == EINTR && !(kind == STREAM_TLS && r != -1)) continue;
            result = NilValue();
            break;
        }
        if (r == 0 || byte == '\n') {
            // The end before any byte is no line: nil, so that it differs
            // from an empty line and a loop until nil ends.
            if (r == 0 && length == 0) {
                result = NilValue();
                break;
            }
            // Drops one carriage return, so "ab\r\n" gives "ab". This also applies to a last line
            // that ends without a newline.
            if (length > 0 && line[length - 1] == '\r') length--;
            result = StringOfBytes(line, length);
            break;
        }
        // Reached only when a further byte arrives, so a line of exactly MAX_TEXT bytes is still
        // returned. For a longer one the bytes read so far are gone.
        if (length == MAX_TEXT) {
            result = NilValue();
            break;
        }
        // The capacity doubles from 256 and reaches 2^28, which is MAX_TEXT, after 20 steps; the
        // check above therefore stops it from growing past that.
        if (length == capacity) {
            char* grown = static_cast<char*>(std::realloc(line, size_t(capacity * 2)));
            if (!grown) {
                RaiseError(ERR_OUT_OF_MEMORY);
                result = NilValue();
                break;
            }
            line = grown;
            capacity *= 2;
        }
        line[length++] = byte;
    }
    std::free(line);
    return result;
}

Value StreamReadBytes(Value* args, int) {
    // Only the low 32 bits of the count are used: 0 gives nil, and -1 becomes 4294967295, which is
    // then cut to MAX_READ_BYTES.
    const uint32_t low = uint32_t(uint64_t(ValueToInt(args[1])));
    if (low == 0) return NilValue();
    uint64_t want = low;
    if (want > MAX_READ_BYTES) want = MAX_READ_BYTES;
    // 2^31 bytes is one more than an allocation may hold: NewBlock raises.
    Value block = NewBlock(uint32_t(want), 1);
    if (!IsBlock(block)) return NilValue();
    Cell* c = AsCell(block);
    const uint64_t got = StreamReadFull(Fd(args), Kind(args), c->payloadA.p, want);
    if (got == 0) {
        // The Block is not returned on this path, so it has to be released here.
        ReleaseValue(block);
        return NilValue();
    }
    // Sets the size to the bytes that arrived, so that the unfilled tail is not part of the
    // result.
    c->aux = uint32_t(got);
    return block;
}

Value StreamWriteBytes(Value* args, int) {
    if (!IsBlock(args[1])) return MakeInt(0);
    const Cell* b = AsCell(args[1]);
    const int64_t n = ValueToInt(args[2]);
    uint64_t length = BlockByteSize(b);
    // The count is held to what the Block contains: 20 asked from a Block of 10 bytes writes 10,
    // and a negative count writes none.
    if (n < 0) {
        length = 0;
    } else if (uint64_t(n) < length) {
        length = uint64_t(n);
    }
    const auto* data = static_cast<const uint8_t*>(b->payloadA.p);
    const int32_t fd = Fd(args);
    const uint8_t kind = Kind(args);
    uint64_t done = 0;
    while (done < length) {
        const int64_t w = StreamWriteOnce(fd, kind, data + done, length - done);
        if (w > 0) {
            done += uint64_t(w);
        } else if (w == 0) {
            break;
        } else if (errno != EINTR) {
            // An error gives nil even when some bytes have already gone out, while a write that
            // takes nothing ends the loop and reports the count so far.
            return NilValue();
        }
    }
    return MakeInt(int64_t(done));
}

Value StreamWriteAll(Value* args, int) {
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
    if (!BytesOfValue(args[1], &bytes, &length)) return VALUE_FALSE;
    return MakeBool(StreamWriteFull(Fd(args), Kind(args), bytes, length));
}

// Shows the next byte without consuming it. How that is done depends on the kind, and nil stands
// for the end, an error or a kind that cannot do it.
Value StreamPeek(Value* args, int) {
    const int32_t fd = Fd(args);
    if (fd < 0) return NilValue();
    switch (Kind(args)) {
        case STREAM_TLS: {
            TlsConnection* tls = LookupStreamTls(fd);
            const int byte = tls && g_tlsHooks.peekTlsByte ? g_tlsHooks.peekTlsByte(tls) : -1;
            return byte >= 0 ? MakeInt(byte) : NilValue();
        }
        case STREAM_SOCKET: {
            uint8_t byte = 0;
            ssize_t r;
            do {
                // MSG_PEEK leaves the byte in the socket's queue for the next read. The call waits
                // when nothing has arrived yet, unless the socket is non-blocking.
                r = recv(fd, &byte, 1, MSG_PEEK);
            } while (r < 0 && errno == EINTR);
            return r == 1 ? MakeInt(byte) : NilValue();
        }
        case STREAM_FILE: {
            uint8_t byte = 0;
            if (read(fd, &byte, 1) != 1) return NilValue();
            // A file has no peek, so the byte is read and the position is moved back by one.
            if (lseek(fd, -1, SEEK_CUR) < 0) return NilValue();
            return MakeInt(byte);
        }
        default:
            // Pipes, serial ports and the standard descriptors end here, since a byte read from
            // them could not be put back.
            return NilValue();
    }
}

Value StreamSeek(Value* args, int count) {
    // A TLS Stream holds a handle in place of a descriptor, so lseek must not see it; Tell, Size
    // and Truncate refuse TLS in the same way.
    if (Kind(args) == STREAM_TLS) return VALUE_FALSE;
    const int64_t whence = ArgGiven(args, count, 2) ? ValueToInt(args[2]) : 0;
    // Any value but 1 and 2 counts from the start. An offset of -10 with 2 lands ten bytes before
    // the end.
    const int how = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
    return MakeBool(lseek(Fd(args), off_t(ValueToInt(args[1])), how) >= 0);
}

Value StreamTell(Value* args, int) {
    if (Kind(args) == STREAM_TLS) return NilValue();
    // Moving by 0 from the current position changes nothing and returns it. Pipes and sockets have
    // no position, so they give nil.
    const off_t at = lseek(Fd(args), 0, SEEK_CUR);
    return at < 0 ? NilValue() : MakeInt(int64_t(at));
}

Value StreamSize(Value* args, int) {
    if (Kind(args) == STREAM_TLS) return NilValue();
    struct stat st;
    if (fstat(Fd(args), &st) != 0) return NilValue();
    return MakeInt(int64_t(st.st_size));
}

Value StreamTruncate(Value* args, int) {
    const int64_t length = ValueToInt(args[1]);
    if (Kind(args) == STREAM_TLS || length < 0) return VALUE_FALSE;
    // A length beyond the present end extends the file with zero bytes. The file position stays
    // where it was, even when it now lies past the end.
    return MakeBool(ftruncate(Fd(args), off_t(length)) == 0);
}

}  // namespace pelkor
