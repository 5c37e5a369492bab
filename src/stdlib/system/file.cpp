// The File module: reading, writing, copying, moving, linking and inspecting
// files by path.  Synchronous members run on the VM thread and open files
// through the table of tracked files, so that a file an error leaves open is
// still closed at shutdown.  The Async members hand the blocking work to the
// I/O worker pool (file_async.cpp, file_sha256.cpp).  Paths are the arguments'
// text, passed to the system unchanged; no shell is ever involved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/modules.h"
#include "core/object.h"
#include "core/print.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "stdlib/system/file_async.h"
#include "stdlib/system/file_bulk_read.h"
#include "stdlib/system/file_io.h"
#include "stdlib/system/file_sha256.h"
#include "stdlib/system/path.h"
#include "stdlib/data/block_storage.h"
#include "stdlib/data/script_call.h"

namespace pelkor {

namespace {

// Members check their arguments, copy the path if it must outlive another text conversion, and
// then work through a stdio stream or a direct system call. Failures come back as nil or false,
// without the system's reason. Text and byte writers share BytesOf for the source bytes and count
// as successful only when write, flush and close all went well. Line readers share EachLine, which
// hands each line to a function that may stop the loop. TrackedFile closes the stream on every
// early return.
constexpr size_t LINE_PIECE = 65536;  // lines of at most 65,535 bytes per read
constexpr size_t LINK_TARGET_MAX = 4095;
constexpr size_t ATOMIC_PREFIX_MAX = 4077;
constexpr int64_t BYTES_READ_LIMIT = 2147483647;
constexpr int64_t MODE_BITS = 07777;

// The path argument, copied out of the shared text buffer.
std::string PathOf(Value v) { return ValueToCString(v); }

// The bytes of a String or Block argument; false for anything else.
bool BytesOf(Value v, const char** bytes, uint64_t* length) {
    // The pointer handed out belongs to the Value, so it is good only while that Value lives and
    // its bytes stay in place.
    if (IsString(v)) {
        *bytes = StringBytes(AsCell(v));
        *length = StringLength(AsCell(v));
        return true;
    }
    if (IsBlock(v)) {
        const Cell* b = AsCell(v);
        *bytes = static_cast<const char*>(b->payloadA.p);
        *length = BlockByteSize(b);
        // An empty Block may have no storage and still counts as valid, so callers must be ready
        // for a null pointer with length 0.
        return *bytes != nullptr || *length == 0;
    }
    return false;
}

// The text of any argument: a String's own bytes, else its display text.
void TextOf(Value v, const char** bytes, uint64_t* length) {
    // A Block passes BytesOf but is still sent through ValueToCString, so text writers store its
    // display text and not its raw bytes. Display text ends at its first NUL, while a String keeps
    // its full length.
    if (!BytesOf(v, bytes, length) || IsBlock(v)) {
        *bytes = ValueToCString(v);
        *length = std::strlen(*bytes);
    }
}

// Closes a tracked file when the scope ends, unless released first.
struct TrackedFile {
    // Null when the open failed and again after Close, so each user tests it before the first read
    // or write.
    FILE* file;
    TrackedFile(const char* path, const char* mode) : file(OpenTrackedFile(path, mode)) {}
    ~TrackedFile() { Close(); }
    // A copy would close the same stream a second time.
    TrackedFile(const TrackedFile&) = delete;
    TrackedFile& operator=(const TrackedFile&) = delete;
    // 0 on success, as fclose.
    int Close() {
        // Makes a second call harmless, so a member can close early to learn the result and the
        // destructor then does nothing.
        if (!file) return 0;
        FILE* f = file;
        file = nullptr;
        // The error flag has to be read before the stream is gone. It covers only errors that have
        // already happened, which is why writers call fflush first to push out what is still
        // buffered.
        const bool failed = std::ferror(f) != 0;
        CloseTrackedFile(f);
        return failed ? EOF : 0;
    }
};

Value FileReadText(Value* args, int) {
    // The C calls below end a name at its first NUL, so such a path would reach a different file
    // than the one the script named.
    if (HoldsNul(args[0])) return NilValue();
    const std::string path = PathOf(args[0]);
    TrackedFile f(path.c_str(), "rb");
    if (!f.file) return NilValue();
    uint64_t length = 0;
    char* data = ReadToEnd(f.file, MAX_STRING_SIZE, true, &length);
    if (!data) return NilValue();
    // The text is already in memory, so the stream is closed before the String is made. data is
    // not freed here, as AdoptText takes it over.
    f.Close();
    return AdoptText(data);
}

// Shared by WriteText, whose mode empties an existing file, and AppendText, whose mode keeps its
// content and writes at the end.
Value WriteTextIn(Value* args, const char* mode) {
    if (HoldsNul(args[0])) return NilValue();
    // The copy matters here: TextOf may call ValueToCString again and overwrite the shared buffer
    // that the path came from.
    const std::string path = PathOf(args[0]);
    const char* bytes;
    uint64_t length;
    TrackedFile f(path.c_str(), mode);
    if (!f.file) return NilValue();
    TextOf(args[1], &bytes, &length);
    const bool written = std::fwrite(bytes, 1, size_t(length), f.file) == size_t(length);
    const bool flushed = std::fflush(f.file) == 0;
    const bool closed = f.Close() == 0;
    return written && flushed && closed ? VALUE_TRUE : NilValue();
}

Value FileWriteText(Value* args, int) { return WriteTextIn(args, "wb"); }
Value FileAppendText(Value* args, int) { return WriteTextIn(args, "ab"); }

Value FileWriteAllBytes(Value* args, int) {
    const char* bytes;
    uint64_t length;
    // Tested before the open, because mode "wb" empties the file: a value of the wrong type must
    // not cost the script its old content.
    if (!BytesOf(args[1], &bytes, &length) || HoldsNul(args[0])) return VALUE_FALSE;
    const std::string path = PathOf(args[0]);
    TrackedFile f(path.c_str(), "wb");
    if (!f.file) return VALUE_FALSE;
    // With length 0 the pointer may be null, so fwrite is not called; the open alone has already
    // made the file empty.
    const bool written =
        length == 0 || std::fwrite(bytes, 1, size_t(length), f.file) == size_t(length);
    const bool flushed = std::fflush(f.file) == 0;
    const bool closed = f.Close() == 0;
    return MakeBool(written && flushed && closed);
}

// Reads exactly size bytes from the start of the file, which must end there.
// A regular file is read by its descriptor without the stdio buffer; others
// (a block device) through the stream.
bool ReadSizedFile(FILE* f, uint8_t* storage, uint64_t size) {
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
        return ReadRegularFileInto(fileno(f), storage, size);
    // Asking for one more byte shows that the file ends where expected. fgetc returns EOF for a
    // read error too, so ferror has to rule that out.
    return std::fread(storage, 1, size_t(size), f) == size_t(size) && std::fgetc(f) == EOF &&
           !std::ferror(f);
}

Value FileReadAllBytes(Value* args, int) {
    if (HoldsNul(args[0])) return NilValue();
    const std::string path = PathOf(args[0]);
    TrackedFile f(path.c_str(), "rb");
    if (!f.file) return NilValue();
    // A file whose size is what a seek reports is read straight into its
    // Block; anything else (size 0 from /proc, no seeking, a short or longer
    // read) is read to its end and copied.
    const int64_t size = IsDirectoryFile(f.file) ? -1 : SizeBySeek(f.file);
    if (size > 0 && size <= BYTES_READ_LIMIT) {
        Value block = BlockOfBytes(nullptr, uint64_t(size));
        // Without a Block to read into, the result of BlockOfBytes is handed on as it is.
        if (!IsBlock(block)) return block;
        if (ReadSizedFile(f.file, BlockData(AsCell(block)), uint64_t(size))) return block;
        // The sized read failed or did not fit, so the half-filled Block is dropped. The
        // end-of-file or error flag is cleared and the stream rewound, so that the general read
        // below starts from the first byte.
        ReleaseValue(block);
        std::clearerr(f.file);
        if (std::fseek(f.file, 0, SEEK_SET) != 0) return NilValue();
    }
    uint64_t length = 0;
    char* data = ReadToEnd(f.file, BYTES_READ_LIMIT, false, &length);
    if (!data) return NilValue();
    f.Close();
    Value block = BlockOfBytes(data, length);
    // The Block holds its own copy, so the buffer from ReadToEnd is freed whether or not the Block
    // could be made.
    std::free(data);
    return block;
}

Value FileExists(Value* args, int) {
    struct stat st;
    if (HoldsNul(args[0])) return VALUE_FALSE;
    // stat follows symbolic links: a link to a regular file counts as existing, while a dangling
    // link, a directory or a device gives false.
    return MakeBool(stat(ValueToCString(args[0]), &st) == 0 && S_ISREG(st.st_mode));
}

Value FileDelete(Value* args, int) {
    if (HoldsNul(args[0])) return VALUE_FALSE;
    // The C function remove also deletes an empty directory on POSIX systems, not just files.
    return MakeBool(remove(ValueToCString(args[0])) == 0);
}

Value FileCopy(Value* args, int) {
    if (HoldsNul(args[0]) || HoldsNul(args[1])) return NilValue();
    const std::string source = PathOf(args[0]);
    const std::string destination = PathOf(args[1]);
    // Must come before the destination is opened: mode "wb" would empty the file, and if both
    // paths name the same one, the source would be lost.
    if (IsSameFile(source.c_str(), destination.c_str())) return NilValue();
    TrackedFile in(source.c_str(), "rb");
    if (!in.file) return NilValue();
    TrackedFile out(destination.c_str(), "wb");
    if (!out.file) return NilValue();
    const bool clean = CopyStream(in.file, out.file);
    // Only the output is closed by hand, because only its result decides success. The input is
    // left to the destructor.
    const bool closed = out.Close() == 0;
    return clean && closed ? VALUE_TRUE : NilValue();
}

Value FileMove(Value* args, int) {
    if (HoldsNul(args[0]) || HoldsNul(args[1])) return VALUE_FALSE;
    const std::string source = PathOf(args[0]);
    const std::string destination = PathOf(args[1]);
    // rename replaces an existing destination file in one step. It fails between different file
    // systems, and there is no fallback to copy and delete.
    return MakeBool(rename(source.c_str(), destination.c_str()) == 0);
}

Value FileSize(Value* args, int) {
    if (HoldsNul(args[0])) return NilValue();
    const std::string path = PathOf(args[0]);
    TrackedFile f(path.c_str(), "rb");
    // A directory opens, but its end is no size.
    if (!f.file || IsDirectoryFile(f.file)) return NilValue();
    // The size is the position of the file's end, so the file must be readable; something that
    // cannot seek gives nil.
    if (std::fseek(f.file, 0, SEEK_END) != 0) return NilValue();
    const long size = std::ftell(f.file);
    return size < 0 ? NilValue() : MakeInt(int64_t(size));
}

Value FileGetModifiedTime(Value* args, int) {
    struct stat st;
    if (HoldsNul(args[0]) || stat(ValueToCString(args[0]), &st) != 0) return NilValue();
    return MakeInt(int64_t(st.st_mtime));
}

Value FileTouch(Value* args, int) {
    if (HoldsNul(args[0])) return NilValue();
    const std::string path = PathOf(args[0]);
    {
        // Append mode creates a missing file but leaves the content of an existing one alone. The
        // inner scope closes the stream before the times are set.
        TrackedFile f(path.c_str(), "a");
        if (!f.file) return NilValue();
    }
    // A null time array sets both access and modification time to now, which the open alone would
    // not do for an existing file.
    return utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0 ? VALUE_TRUE : NilValue();
}

Value FileSetModifiedTime(Value* args, int) {
    if (HoldsNul(args[0])) return NilValue();
    const std::string path = PathOf(args[0]);
    timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is, and tv_sec of that entry is then ignored. Only
    // the modification time changes, in whole seconds.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(ValueToInt(args[1]));
    times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? VALUE_TRUE : NilValue();
}

Value FileSetMode(Value* args, int) {
    // Taking the low bits of any number would turn -1 into set-user-ID,
    // set-group-ID, sticky and writable by all: only real modes pass.
    const int64_t mode = ValueToInt(args[1]);
    // The number must be an Int, so a float is refused even if it is whole. Octal 0644, which is
    // 420, passes; 4096 is one above the limit of 4095 and gives nil.
    if (!IsInt(args[1]) || mode < 0 || mode > MODE_BITS || HoldsNul(args[0])) return NilValue();
    const std::string path = PathOf(args[0]);
    return chmod(path.c_str(), mode_t(mode)) == 0 ? VALUE_TRUE : NilValue();
}

void SetField(Value object, const char* name, Value v) { SetMember(object, NewString(name), v); }

Value FileStat(Value* args, int) {
    if (HoldsNul(args[0])) return NilValue();
    const std::string path = PathOf(args[0]);
    struct stat linkStatus, status;
    // lstat looks at the path itself and stat at what a link leads to. Both are needed: the record
    // describes the target, while IsSymlink tells about the path. A link to a directory has IsDir
    // and IsSymlink both true.
    const bool haveLink = lstat(path.c_str(), &linkStatus) == 0;
    const bool haveTarget = stat(path.c_str(), &status) == 0;
    if (!haveTarget) {
        if (!haveLink) return NilValue();
        status = linkStatus;  // a dangling link describes itself
    }
    Value record = NewObject();
    // If no object could be made, that result is returned before a field is set on it.
    if (!IsObject(record)) return record;
    SetField(record, "Size", MakeInt(int64_t(status.st_size)));
    SetField(record, "Modified", MakeInt(int64_t(status.st_mtime)));
    SetField(record, "Accessed", MakeInt(int64_t(status.st_atime)));
    SetField(record, "Created", MakeInt(int64_t(status.st_ctime)));
    SetField(record, "IsDir", MakeBool(S_ISDIR(status.st_mode)));
    SetField(record, "IsFile", MakeBool(S_ISREG(status.st_mode)));
    SetField(record, "IsSymlink", MakeBool(haveLink && S_ISLNK(linkStatus.st_mode)));
    // The mask removes the file type bits, which IsDir and IsFile already report: 0100644 becomes
    // 0644, or 420.
    SetField(record, "Mode", MakeInt(int64_t(status.st_mode & 07777)));
    return record;
}

// Reads the file line by line, each cut at its first CR or LF; calls take(line)
// until it returns false.  false when the file cannot be opened.
template <typename Take>
bool EachLine(const char* path, Take take) {
    TrackedFile f(path, "r");
    // A directory opens, but holds no lines: a failure, not an empty file.
    if (!f.file || IsDirectoryFile(f.file)) return false;
    std::unique_ptr<char[]> piece(new char[LINE_PIECE]);
    bool midLine = false;
    // fgets stores at most 65,535 bytes and a NUL, so longer lines arrive in pieces. A line of
    // 70,000 bytes calls take twice, with 65,535 and then 4,465 bytes.
    while (std::fgets(piece.get(), int(LINE_PIECE), f.file)) {
        const size_t n = std::strlen(piece.get());
        const bool ended = n > 0 && piece[n - 1] == '\n';
        // A line that filled a whole piece ends with a piece holding only its
        // terminator, which is no line of its own.
        const bool onlyTerminator =
            std::strcmp(piece.get(), "\n") == 0 || std::strcmp(piece.get(), "\r\n") == 0;
        const bool skip = midLine && onlyTerminator;
        // Updated before the skip, so that only the leftover terminator is dropped. A line of
        // exactly 65,535 bytes followed by an empty line still gives two lines, the second one
        // empty.
        midLine = !ended;
        if (skip) continue;
        piece[std::strcspn(piece.get(), "\r\n")] = '\0';
        if (!take(piece.get())) break;
    }
    // True also when take stopped the loop early, so a caller that needs to know must keep its own
    // note, as FileLines does with stopped.
    return true;
}

Value FileReadLines(Value* args, int) {
    if (HoldsNul(args[0])) return NilValue();
    const std::string path = PathOf(args[0]);
    Value lines = NewArray(8);
    const bool opened = EachLine(path.c_str(), [&](const char* line) {
        AppendToArray(lines, NewString(line), 0);
        return true;
    });
    // The array was made before the open was tried, so it has to be released when there is nothing
    // to return.
    if (!opened) {
        ReleaseValue(lines);
        return NilValue();
    }
    return lines;
}

Value FileLines(Value* args, int) {
    if (HoldsNul(args[0])) return NilValue();
    const std::string path = PathOf(args[0]);
    Value callback = args[1];
    // Checked before the file is opened, so a wrong second argument never touches the disk.
    if (!IsCallable(callback)) return NilValue();
    int64_t calls = 0;
    bool stopped = false;
    const bool opened = EachLine(path.c_str(), [&](const char* line) {
        Value text = NewString(line);
        Value r = CallScriptValue(callback, &text, 1);
        // text belongs to this function and is released as soon as the call returns, before the
        // result is examined, so no path leaks it.
        ReleaseValue(text);
        if (r == VALUE_NONE) {
            // An exception or a yield: the file closes and the count is lost.
            stopped = true;
            return false;
        }
        // Counted before the result is tested, so the line that stops the loop is included: a
        // callback that returns false on the third line gives 3. Only false stops; nil and other
        // results go on.
        calls++;
        const bool more = r != VALUE_FALSE;
        ReleaseValue(r);
        return more;
    });
    if (!opened || stopped) return NilValue();
    return MakeInt(calls);
}

Value WriteLinesIn(Value* args, const char* mode) {
    Value list = args[1];
    // Typed arrays are refused too. All checks run before the open, which would empty the file in
    // mode "w".
    if (!IsArray(list) || IsTypedArray(AsCell(list)) || HoldsNul(args[0])) return NilValue();
    const std::string path = PathOf(args[0]);
    TrackedFile f(path.c_str(), mode);
    if (!f.file) return NilValue();
    bool ok = true;
    for (uint32_t i = 0; i < AsCell(list)->aux; i++) {
        Value item = GetArrayItem(list, i);
        // An item that is not a String is passed over: it writes no line and does not make the
        // call fail.
        if (IsString(item)) {
            const Cell* s = AsCell(item);
            // A failed write is remembered but does not end the loop, so each item is still
            // released and the stream is still flushed and closed.
            if (std::fwrite(StringBytes(s), 1, StringLength(s), f.file) != StringLength(s) ||
                std::fputc('\n', f.file) == EOF)
                ok = false;
        }
        ReleaseValue(item);
    }
    if (std::fflush(f.file) != 0) ok = false;
    if (f.Close() != 0) ok = false;
    return ok ? VALUE_TRUE : NilValue();
}

Value FileWriteLines(Value* args, int) { return WriteLinesIn(args, "w"); }
Value FileAppendLines(Value* args, int) { return WriteLinesIn(args, "a"); }

// Writes everything, continuing after partial writes.
bool WriteAll(int fd, const char* bytes, uint64_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, size_t(length));
        if (n < 0) {
            // A signal that arrives before a byte was written is no error; the same write is tried
            // again.
            if (errno == EINTR) continue;
            return false;
        }
        // write may accept only part of the bytes. If it takes 4,096 of 10,000, the next round
        // goes on with the remaining 5,904.
        bytes += n;
        length -= uint64_t(n);
    }
    return true;
}

Value FileWriteAtomic(Value* args, int) {
    const char* bytes;
    uint64_t length;
    if (!BytesOf(args[1], &bytes, &length) || HoldsNul(args[0])) return VALUE_FALSE;
    const std::string path = PathOf(args[0]);
    const size_t sep = path.find_last_of("/\\");
    // The temporary file is put in the target's own directory, because rename cannot cross file
    // systems. Without a separator the prefix is empty and the current directory is used.
    const size_t prefix = sep == std::string::npos ? 0 : sep + 1;
    // Keeps the name whole: 4,077 bytes of prefix, 17 of suffix and the NUL make 4,095, which fits
    // the 4,109 bytes of temp. A cut name would lose the six X characters that mkstemp requires.
    if (prefix > ATOMIC_PREFIX_MAX) return VALUE_FALSE;
    char temp[ATOMIC_PREFIX_MAX + 32];
    std::snprintf(temp, sizeof temp, "%.*s.pelkortmp_XXXXXX", int(prefix), path.c_str());
    // Replaces the X characters in temp and creates the file itself, so two writers at the same
    // time cannot get the same name.
    const int fd = mkstemp(temp);
    if (fd < 0) return VALUE_FALSE;
    if (!WriteAll(fd, bytes, length)) {
        close(fd);
        unlink(temp);
        return VALUE_FALSE;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on a file with missing content.
    const bool synced = fsync(fd) == 0;
    close(fd);
    // Readers of the path see either the old file or the complete new one. From mkstemp on, each
    // failure removes the temporary file and leaves the target as it was.
    if (synced && rename(temp, path.c_str()) == 0) return VALUE_TRUE;
    unlink(temp);
    return VALUE_FALSE;
}

Value FileCreateSymlink(Value* args, int) {
    if (HoldsNul(args[0]) || HoldsNul(args[1])) return VALUE_FALSE;
    const std::string target = PathOf(args[0]);
    const std::string link = PathOf(args[1]);
    // The target is stored as plain text and need not exist. A relative one is later resolved from
    // the link's directory, not from the current one.
    return MakeBool(symlink(target.c_str(), link.c_str()) == 0);
}

Value FileCreateHardLink(Value* args, int) {
    if (HoldsNul(args[0]) || HoldsNul(args[1])) return VALUE_FALSE;
    const std::string target = PathOf(args[0]);
    const std::string link = PathOf(args[1]);
    // The leading :: is needed because the local string named link hides the system function.
    // Unlike a symbolic link, this needs an existing target on the same file system.
    return MakeBool(::link(target.c_str(), link.c_str()) == 0);
}

Value FileReadLink(Value* args, int) {
    char target[LINK_TARGET_MAX + 1];
    if (HoldsNul(args[0])) return NilValue();
    const ssize_t n = readlink(ValueToCString(args[0]), target, LINK_TARGET_MAX);
    if (n < 0) return NilValue();
    // readlink does not end its text with a NUL. It is given one byte less than the array holds,
    // so there is room even when n is 4,095.
    target[n] = '\0';
    return NewString(target);
}

Value FileTruncate(Value* args, int) {
    const int64_t length = ValueToInt(args[1]);
    if (length < 0 || HoldsNul(args[0])) return VALUE_FALSE;
    // Works in both directions: a shorter length cuts the file, a longer one extends it with zero
    // bytes. A missing file is not created.
    return MakeBool(truncate(ValueToCString(args[0]), off_t(length)) == 0);
}

// Type names for the signatures below, which give the result type first and then the arguments.
// Types can be joined with |, as in K | S for a Block or a String.
constexpr uint32_t S = TYPE_STRING, B = TYPE_BOOL, I = TYPE_INT, K = TYPE_BLOCK, A = TYPE_ARRAY,
                   O = TYPE_OBJECT, F = TYPE_FIBER, FN = TYPE_FUNCTION;
constexpr BuiltinSignature SigReadText = {S, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWriteText = {B, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWriteBytes = {B, {S, K | S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReadBytes = {K, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigAsyncOne = {F, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigAsyncTwo = {F, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigAsyncDigest = {F, {S, B, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTest = {B, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTwoPaths = {B, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInt = {I, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigPathInt = {B, {S, I, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigStat = {O, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReadLines = {A, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWriteLines = {B, {S, A, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigDigest = {S, {S, B, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigLines = {I, {S, FN, 0, 0, 0, 0}, 0};

// The numbers after each function are its required and optional arguments. The Async rows and both
// Sha256 rows point to functions declared in the included headers, and members with the same shape
// share a signature.
constexpr BuiltinMemberRow kFileRows[] = {
    {"ReadText", BuiltinFn(FileReadText, 1, 0, SigReadText)},
    {"WriteText", BuiltinFn(FileWriteText, 2, 0, SigWriteText)},
    {"AppendText", BuiltinFn(FileAppendText, 2, 0, SigWriteText)},
    {"WriteAllBytes", BuiltinFn(FileWriteAllBytes, 2, 0, SigWriteBytes)},
    {"ReadAllBytes", BuiltinFn(FileReadAllBytes, 1, 0, SigReadBytes)},
    {"ReadTextAsync", BuiltinFn(FileReadTextAsync, 1, 0, SigAsyncOne)},
    {"ReadAllBytesAsync", BuiltinFn(FileReadAllBytesAsync, 1, 0, SigAsyncOne)},
    {"WriteTextAsync", BuiltinFn(FileWriteTextAsync, 2, 0, SigAsyncTwo)},
    {"CopyAsync", BuiltinFn(FileCopyAsync, 2, 0, SigAsyncTwo)},
    {"Sha256Async", BuiltinFn(FileSha256Async, 1, 1, SigAsyncDigest)},
    {"Exists", BuiltinFn(FileExists, 1, 0, SigTest)},
    {"Delete", BuiltinFn(FileDelete, 1, 0, SigTest)},
    {"Copy", BuiltinFn(FileCopy, 2, 0, SigTwoPaths)},
    {"Move", BuiltinFn(FileMove, 2, 0, SigTwoPaths)},
    {"Size", BuiltinFn(FileSize, 1, 0, SigInt)},
    {"GetModifiedTime", BuiltinFn(FileGetModifiedTime, 1, 0, SigInt)},
    {"Touch", BuiltinFn(FileTouch, 1, 0, SigTest)},
    {"SetModifiedTime", BuiltinFn(FileSetModifiedTime, 2, 0, SigPathInt)},
    {"SetMode", BuiltinFn(FileSetMode, 2, 0, SigPathInt)},
    {"Stat", BuiltinFn(FileStat, 1, 0, SigStat)},
    {"ReadLines", BuiltinFn(FileReadLines, 1, 0, SigReadLines)},
    {"WriteLines", BuiltinFn(FileWriteLines, 2, 0, SigWriteLines)},
    {"AppendLines", BuiltinFn(FileAppendLines, 2, 0, SigWriteLines)},
    {"WriteAtomic", BuiltinFn(FileWriteAtomic, 2, 0, SigWriteBytes)},
    {"CreateSymlink", BuiltinFn(FileCreateSymlink, 2, 0, SigTwoPaths)},
    {"CreateHardLink", BuiltinFn(FileCreateHardLink, 2, 0, SigTwoPaths)},
    {"ReadLink", BuiltinFn(FileReadLink, 1, 0, SigReadText)},
    {"Truncate", BuiltinFn(FileTruncate, 2, 0, SigPathInt)},
    {"Sha256", BuiltinFn(FileSha256, 1, 1, SigDigest)},
    {"Lines", BuiltinFn(FileLines, 2, 0, SigLines)},
};
constexpr auto kFileTable = MakeBuiltinMemberTable(kFileRows);

}  // namespace

extern const BuiltinModule kFileModule = MakeBuiltinModule(MOD_FILE, kFileTable);

}  // namespace pelkor
