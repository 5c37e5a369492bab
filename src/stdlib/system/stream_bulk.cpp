// Bulk transfers: ReadAll with its byte limit and quiet timeout, Copy through
// one buffer, and SendFile by the kernel (or chunk by chunk over TLS).
#include "stdlib/system/stream_bulk.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/object.h"
#include "core/string.h"
#include "stdlib/system/stream_io.h"
#include "stdlib/system/path.h"

namespace pelkor {

namespace {

constexpr uint64_t READ_CHUNK = 8192;
// 2^31 - 1, the upper bound both for what ReadAll gathers and for the buffer Copy may ask for.
constexpr uint64_t MAX_BUFFER = 0x7FFFFFFF;
constexpr int64_t DEFAULT_COPY_BUFFER = 65536;
constexpr uint64_t COPY_TOTAL_MAX = 0x80000000;
constexpr uint64_t SEND_CHUNK = 65536;
constexpr int DEFAULT_READ_ALL_SECONDS = 3;

// The size is narrowed to 32 bits, which holds because ReadAll never gathers more than MAX_BUFFER.
// When NewBlock gives no Block, its result is handed on as it is.
Value BlockOfBytes(const uint8_t* bytes, uint64_t n) {
    Value b = NewBlock(uint32_t(n), 1);
    if (IsBlock(b) && n > 0) std::memcpy(AsCell(b)->payloadA.p, bytes, size_t(n));
    return b;
}

// How one failed read ends ReadAll: retry (interrupted), stop (nothing more
// for now: the receive timeout passed or no data waits), or fail.
enum class AfterFailure { RETRY, STOP, FAIL };

// The TLS result -2 is judged before errno, so errno plays no part in it. For the other failures
// errno decides, so no call that could change it may come between the read and this one.
AfterFailure ClassifyReadFailure(int64_t r, uint8_t kind) {
    if (kind == STREAM_TLS && r == -2) return AfterFailure::STOP;
    if (errno == EINTR) return AfterFailure::RETRY;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return AfterFailure::STOP;
    return AfterFailure::FAIL;
}

}  // namespace

Value StreamReadAll(Value* args, int count) {
    // No limit means MAX_BUFFER, and a negative one counts as 0.
    int64_t limit = ArgGiven(args, count, 1) ? ValueToInt(args[1]) : int64_t(MAX_BUFFER);
    if (limit < 0) limit = 0;
    if (uint64_t(limit) > MAX_BUFFER) limit = int64_t(MAX_BUFFER);
    const int seconds = ArgGiven(args, count, 2)
                            ? int(int16_t(uint16_t(uint64_t(ValueToInt(args[2])))))
                            : DEFAULT_READ_ALL_SECONDS;
    timeval tv = {seconds, 0};
    // The result is ignored on purpose of the flow: where the descriptor is no socket the option
    // fails and reading goes on without this timeout. It bounds each receive, not the whole
    // ReadAll, and it stays set on the socket after the call.
    setsockopt(SocketDescriptor(args[0]), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (limit == 0) return NewBlock(0, 1);

    const int32_t fd = StreamDescriptor(args[0]);
    const uint8_t kind = StreamKindOf(args[0]);
    uint64_t capacity = READ_CHUNK, filled = 0;
    auto* buffer = static_cast<uint8_t*>(std::malloc(size_t(capacity)));
    if (!buffer) {
        RaiseError(ERR_OUT_OF_MEMORY);
        return NilValue();
    }
    bool failed = false;
    while (filled < uint64_t(limit)) {
        uint64_t chunk = uint64_t(limit) - filled;
        if (chunk > READ_CHUNK) chunk = READ_CHUNK;
        if (filled + chunk > capacity) {
            // Doubling keeps the number of reallocations low. From 8192 full bytes the next chunk
            // needs 16384, which is also the doubled size. The cap applies when 2^30 doubles to
            // 2^31, and it still leaves enough room because filled + chunk never passes the limit.
            uint64_t grown = capacity * 2 > filled + chunk ? capacity * 2 : filled + chunk;
            if (grown > MAX_BUFFER) grown = MAX_BUFFER;
            // The result goes into its own variable because a failed realloc leaves the old buffer
            // allocated; buffer must still point to it for the free at the end.
            auto* bigger = static_cast<uint8_t*>(std::realloc(buffer, size_t(grown)));
            if (!bigger) {
                RaiseError(ERR_OUT_OF_MEMORY);
                failed = true;
                break;
            }
            buffer = bigger;
            capacity = grown;
        }
        const int64_t r = StreamReadOnce(fd, kind, buffer + filled, chunk);
        if (r == 0) break;
        if (r < 0) {
            const AfterFailure next = ClassifyReadFailure(r, kind);
            if (next == AfterFailure::RETRY) continue;
            // STOP keeps what has arrived and returns it as a normal result; FAIL throws it away
            // and gives nil.
            failed = next == AfterFailure::FAIL;
            break;
        }
        filled += uint64_t(r);
        // A file read that falls short of a full chunk is taken as the end, which saves one more
        // read. Pipes and sockets often deliver less while more is still to come, so they go on
        // until 0, a timeout or the limit.
        if (kind == STREAM_FILE && uint64_t(r) < READ_CHUNK) break;
    }
    // A stream that ends at once gives an empty Block, not nil; nil is left for failures.
    Value result = failed ? NilValue() : BlockOfBytes(buffer, filled);
    std::free(buffer);
    return result;
}

// True means that the source was read to its end and every chunk was written. After false, the
// chunks copied so far remain in the destination.
Value StreamCopy(Value* args, int count) {
    const int64_t asked = count > 2 ? ValueToInt(args[2]) : 0;
    // A buffer beyond one allocation is refused like a failed one.
    const int64_t size = asked > 0 ? asked : DEFAULT_COPY_BUFFER;
    if (uint64_t(size) > MAX_BUFFER) {
        RaiseError(ERR_RUNTIME);
        return VALUE_FALSE;
    }
    auto* buffer = static_cast<uint8_t*>(std::malloc(size_t(size)));
    if (!buffer) {
        RaiseError(ERR_OUT_OF_MEMORY);
        return VALUE_FALSE;
    }
    const int32_t from = StreamDescriptor(args[0]), to = StreamDescriptor(args[1]);
    const uint8_t fromKind = StreamKindOf(args[0]), toKind = StreamKindOf(args[1]);
    uint64_t total = 0;
    bool ok = false;
    for (;;) {
        const int64_t r = StreamReadOnce(from, fromKind, buffer, uint64_t(size));
        if (r == 0) {
            ok = true;
            break;
        }
        if (r < 0) {
            // For TLS, errno is consulted only when the result is -1; any other negative result
            // ends the copy, whatever errno holds.
            if (errno == EINTR && !(fromKind == STREAM_TLS && r != -1)) continue;
            break;
        }
        total += uint64_t(r);
        // The total is checked before the write, so a chunk that would pass 2^31 bytes is not
        // written and the result is false; exactly 2^31 still succeeds.
        if (total > COPY_TOTAL_MAX) break;
        if (!StreamWriteFull(to, toKind, buffer, uint64_t(r))) break;
    }
    std::free(buffer);
    return MakeBool(ok);
}

// Gives nil when the file cannot be opened, else the number of bytes counted as sent, which may be
// below the number asked for.
Value StreamSendFile(Value* args, int count) {
    if (!IsString(args[1])) return NilValue();
    const Cell* path = AsCell(args[1]);
    if (HoldsNul(args[1])) return NilValue();
    const int file = open(StringBytes(path), O_RDONLY);
    if (file < 0) return NilValue();
    const int64_t offset = count > 2 ? ValueToInt(args[2]) : 0;
    int64_t n = ArgGiven(args, count, 3) ? ValueToInt(args[3]) : -1;
    // A missing or negative count means the rest of the file: 1000 bytes with offset 400 gives
    // 600. An offset past the end gives 0.
    if (n < 0) {
        struct stat st;
        n = fstat(file, &st) == 0 ? int64_t(st.st_size) - offset : 0;
        if (n < 0) n = 0;
    }
    const int32_t fd = StreamDescriptor(args[0]);
    int64_t sent = 0;
    if (StreamKindOf(args[0]) == STREAM_TLS) {
        // The kernel's sendfile would put plain file bytes on the connection, so for TLS the file
        // is read here and passed through StreamWriteOnce. These reads follow the file position,
        // which must be moved to the offset first.
        if (lseek(file, off_t(offset), SEEK_SET) < 0) {
            close(file);
            return NilValue();
        }
        uint8_t* chunk = static_cast<uint8_t*>(std::malloc(SEND_CHUNK));
        if (!chunk) {
            close(file);
            RaiseError(ERR_OUT_OF_MEMORY);
            return NilValue();
        }
        int64_t remaining = n;
        bool broken = false;
        while (remaining > 0 && !broken) {
            const uint64_t want =
                uint64_t(remaining) < SEND_CHUNK ? uint64_t(remaining) : SEND_CHUNK;
            const ssize_t got = read(file, chunk, want);
            if (got < 0 && errno == EINTR) continue;
            // The file may be shorter than the count asked for; what was sent up to here is still
            // reported.
            if (got <= 0) break;
            ssize_t done = 0;
            // One TLS write may take only part of the chunk, so the rest is offered again from
            // where it stopped.
            while (done < got) {
                const int64_t w =
                    StreamWriteOnce(fd, STREAM_TLS, chunk + done, uint64_t(got - done));
                if (w > 0) {
                    done += w;
                } else if (w < 0 && errno == EINTR) {
                    continue;
                } else {
                    broken = true;
                    break;
                }
            }
            if (broken) break;
            // Counted by whole chunks: one that breaks off midway adds nothing to the result.
            sent += got;
            remaining -= got;
        }
        std::free(chunk);
    } else {
        off_t at = off_t(offset);
        // A single call, which may move fewer than n bytes; the caller can go on from the offset
        // plus the returned count. A failure is reported as 0.
        const ssize_t moved = sendfile(fd, file, &at, size_t(n));
        sent = moved > 0 ? int64_t(moved) : 0;
    }
    close(file);
    return MakeInt(sent);
}

}  // namespace pelkor
