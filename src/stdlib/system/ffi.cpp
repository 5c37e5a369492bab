// The Ffi module: loading native plug-ins (with an optional SHA-256 pin and the
// interface-version check), looking up and calling their functions on the VM
// thread or on a worker, and the dispatcher through which plug-ins call back
// into script functions.  Also the plug-in provider's record of the engine's
// hooks (the current library, the pins and the converters).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "crypto/sha256.h"
#include "ffi_object.h"
#include "stdlib/system/ffi.h"
#include "stdlib/system/ffi_convert.h"
#include "stdlib/system/path.h"
#include "stdlib/system/worker_job.h"
#include "vm/bridge.h"
#include "vm/fiber.h"
#include "vm/ffi_call.h"
#include "vm/hooks.h"
#include "vm/io_pool.h"
#include "vm/program.h"
#include "vm/reactor.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

constexpr size_t PATH_BYTES = 4096;
constexpr size_t ERROR_BYTES = 256;
constexpr int MAX_CALL_VALUES = 4;
constexpr int MAX_ASYNC_ARGUMENTS = 16;
constexpr int MAX_DISPATCH_ARGUMENTS = 16;

// These maps store raw addresses cast to Value, so code that removes an entry must itself close
// the handle or free the holder.
HashMap* g_libraries = nullptr;  // HashName(resolved path) -> handle
HashMap* g_symbols = nullptr;    // FFI key -> symbol address
HashMap* g_callbacks = nullptr;  // FFI key -> CallbackHolder*
// Set for the duration of a plug-in call, so that DispatchFfiCallback knows whose callbacks to
// search.
void* g_currentLibrary = nullptr;
char g_lastError[ERROR_BYTES] = "";
// Each thread has its own copy: AsyncWork sets it on the worker, and a call running on the VM
// thread at the same moment is not affected.
thread_local bool t_insideAsyncCall = false;

struct CallbackHolder {
    Value function;  // retained
};

// Keeps the first 255 bytes of the text.
void SetLastError(const char* text) {
    // Null text gives length 0 and so clears the message; FfiLastError reports an empty message as
    // nil.
    size_t n = text ? strnlen(text, ERROR_BYTES - 1) : 0;
    if (n) std::memcpy(g_lastError, text, n);
    g_lastError[n] = '\0';
}

// The name's hash seeds a hash of the handle's own bytes, so the same name in two libraries gets
// two keys. g_symbols and g_callbacks are both keyed this way.
uint64_t FfiKey(void* library, const char* name) {
    uint64_t seed = Xxh64(name, std::strlen(name), 0);
    return Xxh64(&library, sizeof library, seed);
}

// Either permission bit is enough. The running fiber's policy decides, and the default policy
// applies only when no fiber is running.
bool Permitted() {
    const Fiber* f = g_rt.currentFiber;
    const PermissionBits bits = f ? f->policy.permissions : g_rt.defaultPolicy.permissions;
    if (bits & (PERM_UNSAFE | PERM_FFI)) return true;
    RaiseError(ERR_UNSAFE_OPERATION);
    return false;
}

// The handle of a loaded library named by a Pointer argument, or null after
// raising RuntimeError.
void* LibraryOf(Value v) {
    // The pointer is compared with every loaded handle before it is used, so an unrelated Pointer
    // value does not reach dlsym.
    if (IsPointer(v)) {
        void* address = AsCell(v)->payloadA.p;
        uint32_t cursor = 0;
        while (HashMapEntry* e = NextHashMapEntry(g_libraries, &cursor)) {
            if (reinterpret_cast<void*>(e->value) == address) return address;
        }
    }
    RaiseError(ERR_RUNTIME);
    return nullptr;
}

// The bytes belong to the string cell, so the result is usable only while the argument is alive. A
// value that is not a string reads as "".
const char* Text(Value v) { return IsString(v) ? StringBytes(AsCell(v)) : ""; }

bool Readable(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The file a load names: as given, else in the plug-in directory, else as given
// for the dynamic loader's own search.
void ResolvePath(const char* p, char* out) {
    // The given path is stored first, so it remains the answer when none of the candidates below
    // can be read.
    std::snprintf(out, PATH_BYTES, "%s", p);
    if (Readable(p)) return;
    char dir[2048] = "";
    const char* env = std::getenv("PELKOR_FFI");
    const char* home = std::getenv("HOME");
    bool haveDir = false;
    if (env && *env) {
        // snprintf returns the length it needed, so a directory too long for the buffer leaves
        // haveDir false instead of a shortened path being searched.
        haveDir = std::snprintf(dir, sizeof dir, "%s", env) < int(sizeof dir);
    } else if (home && *home) {
        haveDir = std::snprintf(dir, sizeof dir, "%s/.pelkor/%s", home, "ffi") < int(sizeof dir);
    }
    char candidate[PATH_BYTES];
    auto tryPath = [&](const char* text) {
        if (!Readable(text)) return false;
        std::snprintf(out, PATH_BYTES, "%s", text);
        return true;
    };
    // For the bare name "foo" and directory "/d" the order is "/d/foo", "/d/foo.so", then
    // "foo.so"; the first readable one wins.
    if (!std::strchr(p, '/') && !std::strchr(p, '\\')) {
        if (haveDir) {
            std::snprintf(candidate, sizeof candidate, "%s/%s", dir, p);
            if (tryPath(candidate)) return;
            std::snprintf(candidate, sizeof candidate, "%s/%s%s", dir, p, ".so");
            if (tryPath(candidate)) return;
        }
        std::snprintf(candidate, sizeof candidate, "%s%s", p, ".so");
        if (tryPath(candidate)) return;
    } else if (haveDir) {
        // A path with directories falls back to its last component inside the plug-in directory.
        // Both separators count: "a/b\c.so" is cut to "b\c.so" and then to "c.so".
        const char* base = std::strrchr(p, '/');
        base = base ? base + 1 : p;
        const char* back = std::strrchr(base, '\\');
        base = back ? back + 1 : base;
        std::snprintf(candidate, sizeof candidate, "%s/%s", dir, base);
        if (tryPath(candidate)) return;
    }
}

bool IsIntValue(Value v) { return v && IsInt(v); }

// The SHA-256 of an open descriptor's whole content as lower-case hex; false
// when it cannot be read.
bool DigestOfDescriptor(int fd, char hex[65]) {
    Sha256Context ctx;
    Sha256Init(&ctx);
    uint8_t piece[4096];
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    for (;;) {
        // read may return fewer bytes than asked for, so only a return of 0 ends the loop, and
        // each round hashes just the bytes it got.
        ssize_t got = read(fd, piece, sizeof piece);
        if (got < 0) return false;
        if (got == 0) break;
        Sha256Update(&ctx, piece, uint64_t(got));
    }
    uint8_t digest[SHA256_DIGEST_BYTES];
    Sha256Final(&ctx, digest);
    std::memcpy(hex, DigestToHex(digest), 64);
    hex[64] = '\0';
    return true;
}

// Reads 64 characters of both texts, so the caller must check the pin's length first. Only the pin
// is folded to lower case, because the digest already is.
bool SameHex(const char* pin, const char* digest) {
    for (int i = 0; i < 64; i++) {
        char a = pin[i];
        if (a >= 'A' && a <= 'F') a = char(a - 'A' + 'a');
        if (a != digest[i]) return false;
    }
    return true;
}

// Closes a library that failed its checks and raises ChecksumError.
Value Refuse(uint64_t key, void* handle) {
    // The entry goes before the handle is closed, so LibraryOf can't accept a closed handle.
    RemoveHashMapEntry(g_libraries, key, 0);
    dlclose(handle);
    RaiseError(ERR_CHECKSUM);
    return NilValue();
}

Value FfiLoad(Value* args, int count) {
    // The C file functions stop at the first zero byte, so a name containing one would stand for a
    // different, shorter path.
    if (!Permitted() || HoldsNul(args[0])) return NilValue();
    char path[PATH_BYTES];
    ResolvePath(Text(args[0]), path);
    Value pin = count > 1 ? args[1] : VALUE_NONE;
    // The default of 1 equals the module's LAZY constant; the number goes to dlopen unchanged.
    int flags = count > 2 && IsIntValue(args[2]) ? int(ValueToInt(args[2])) : 1;
    SetLastError(nullptr);
    // A pinned library is hashed and loaded through one descriptor, so the file
    // checked is the file whose code runs (no path search, no swap between).
    int pinnedFd = -1;
    // A nil or absent pin skips the hashing. A malformed or mismatched pin raises ChecksumError,
    // while an unreadable file only sets the last error and returns nil.
    if (pin && IsString(pin)) {
        const char* pinText = StringBytes(AsCell(pin));
        if (StringLength(AsCell(pin)) != 64) {
            LogInfo("[FFI] Malformed SHA-256 pin for %s (expected 64 hex chars)\n", path);
            RaiseError(ERR_CHECKSUM);
            return NilValue();
        }
        pinnedFd = open(path, O_RDONLY | O_CLOEXEC);
        char digest[65];
        if (pinnedFd < 0 || !DigestOfDescriptor(pinnedFd, digest)) {
            if (pinnedFd >= 0) close(pinnedFd);
            SetLastError("cannot read library file for checksum");
            return NilValue();
        }
        // The counted length can be 64 while a zero byte sits inside the text; strlen catches that
        // case.
        if (std::strlen(pinText) != 64 || !SameHex(pinText, digest)) {
            LogInfo("[FFI] Checksum mismatch for %s! Expected: %s, Actual: %s\n", path, pinText,
                    digest);
            close(pinnedFd);
            RaiseError(ERR_CHECKSUM);
            return NilValue();
        }
    }
    const uint64_t key = HashName(path);
    if (!g_libraries) g_libraries = NewHashMap();
    // A path that is already loaded returns its existing handle without another dlopen, so each
    // map entry stands for one dlopen and needs one dlclose. The pin, if given, has been checked
    // by now.
    Value known = GetHashMapValue(g_libraries, key);
    if (known) {
        if (pinnedFd >= 0) close(pinnedFd);
        return NewPointerValue(reinterpret_cast<void*>(known), 0);
    }
    char opened[64];
    const char* loadPath = path;
    if (pinnedFd >= 0) {
        std::snprintf(opened, sizeof opened, "/proc/self/fd/%d", pinnedFd);
        loadPath = opened;
    }
    void* handle = dlopen(loadPath, flags);
    // The descriptor must stay open until dlopen returns, because the /proc path stops resolving
    // once it is closed.
    if (pinnedFd >= 0) close(pinnedFd);
    if (!handle) {
        const char* why = dlerror();
        SetLastError(why ? why : "dlopen failed");
        return NilValue();
    }
    // A handle that can't be recorded is closed again, since LibraryOf would reject it in later
    // calls.
    if (!PutHashMapEntry(g_libraries, 0, key, Value(reinterpret_cast<uintptr_t>(handle)), 0)) {
        dlclose(handle);
        return NilValue();
    }
    auto version = reinterpret_cast<unsigned (*)()>(dlsym(handle, "pelkor_abi_version"));
    if (version) {
        unsigned v = version();
        // Plug-ins built for the same or a lower interface version pass and only a higher one is
        // refused. A library without the export still loads, with a warning.
        if (v > FFI_ABI_VERSION) {
            char text[PATH_BYTES + 128];
            std::snprintf(text, sizeof text,
                          "%s targets FFI ABI %u, this runtime speaks %u - upgrade the runtime",
                          path, v, FFI_ABI_VERSION);
            SetLastError(text);
            LogInfo("[FFI] %s\n", text);
            return Refuse(key, handle);
        }
    } else {
        LogWarning(
            "[FFI] %s exports no pelkor_abi_version - add PELKOR_PLUGIN_ABI() from ffi_object so "
            "the runtime can verify it\n",
            path);
    }
    return NewPointerValue(handle, 0);
}

// The symbol's address, looked up through the loader; null with the last error set.
void* FindSymbol(void* library, const char* name) {
    // This call clears any older loader error, so the text read after a failed dlsym belongs to
    // this lookup.
    dlerror();
    void* address = dlsym(library, name);
    if (!address) {
        const char* why = dlerror();
        SetLastError(why ? why : "symbol not found");
    }
    return address;
}

// --- signatures of GetFunction ---

struct SignatureCursor {
    // The parse helpers share and advance this position. None of them rewinds on failure, so a
    // false result ends the whole parse.
    const char* p;
};

void SkipSpace(SignatureCursor* c) {
    while (*c->p == ' ' || *c->p == '\t' || *c->p == '\r' || *c->p == '\n') c->p++;
}

bool IsNameByte(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

struct TypeNameRow {
    const char* name;
    uint32_t mask;
};
// All integer widths map to the same TYPE_INT mask, so a declared "u8" is not told apart from
// "i64".
constexpr TypeNameRow kTypeNames[] = {
    {"nil", TYPE_NIL},
    {"any", 0xFFFFFFFFu},
    {"bool", TYPE_BOOL},
    {"int", TYPE_INT},
    {"u8", TYPE_INT},
    {"u16", TYPE_INT},
    {"u32", TYPE_INT},
    {"u64", TYPE_INT},
    {"i8", TYPE_INT},
    {"i16", TYPE_INT},
    {"i32", TYPE_INT},
    {"i64", TYPE_INT},
    {"float", TYPE_FLOAT},
    {"char", TYPE_CHAR},
    {"string", TYPE_STRING},
    {"array", TYPE_ARRAY},
    {"object", TYPE_OBJECT},
    {"block", TYPE_BLOCK},
    {"pointer", TYPE_POINTER},
    {"ptr", TYPE_POINTER},
    {"function", TYPE_FUNCTION},
    {"fn", TYPE_FUNCTION},
    {"builtin", TYPE_BUILTIN},
    {"ffi", TYPE_FFI_FUNCTION},
    {"number", TYPE_INT | TYPE_FLOAT},
    {"numeric", TYPE_INT | TYPE_FLOAT},
    {"callable", TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION},
};

// One type name; false when there is none or it is unknown.
bool ParseFfiTypeName(SignatureCursor* c, uint32_t* mask) {
    SkipSpace(c);
    char name[64];
    size_t n = 0;
    while (IsNameByte(*c->p)) {
        // A longer name is cut to 63 characters but consumed to its end. No row is that long, so
        // it is rejected as unknown.
        if (n < sizeof name - 1) name[n++] = *c->p;
        c->p++;
    }
    name[n] = '\0';
    if (n == 0) return false;
    for (const TypeNameRow& row : kTypeNames) {
        if (std::strcmp(row.name, name) == 0) {
            *mask = row.mask;
            return true;
        }
    }
    return false;
}

// type = name { "|" name }
bool ParseType(SignatureCursor* c, uint32_t* mask) {
    // "int|nil" gives TYPE_INT | TYPE_NIL. The caller's mask is written only after the whole union
    // has parsed.
    uint32_t m = 0;
    for (;;) {
        uint32_t one = 0;
        if (!ParseFfiTypeName(c, &one)) return false;
        m |= one;
        SkipSpace(c);
        if (*c->p != '|') break;
        c->p++;
    }
    *mask = m;
    return true;
}

bool ParseSignature(const char* text, FfiFunctionRecord* record) {
    SignatureCursor c = {text};
    SkipSpace(&c);
    // The byte after "fn" must not continue a name, so "fnx(" is refused. It is read only once
    // both letters have matched, so it is at worst the terminator.
    if (std::strncmp(c.p, "fn", 2) != 0 || IsNameByte(c.p[2])) return false;
    c.p += 2;
    SkipSpace(&c);
    if (*c.p++ != '(') return false;
    SkipSpace(&c);
    uint8_t count = 0;
    // "fn(int, string|nil): bool" gives argCount 2, and "fn(): nil" gives 0. A comma must be
    // followed by a type, so "fn(int,)" fails in ParseType.
    if (*c.p != ')') {
        for (;;) {
            // Checked before the write below, which would otherwise run past the end of argMasks.
            if (count >= FFI_MAX_DECLARED_ARGUMENTS) return false;
            if (!ParseType(&c, &record->argMasks[count])) return false;
            count++;
            SkipSpace(&c);
            if (*c.p == ',') {
                c.p++;
                continue;
            }
            break;
        }
    }
    if (*c.p++ != ')') return false;
    SkipSpace(&c);
    if (*c.p++ != ':') return false;
    uint32_t result = 0;
    if (!ParseType(&c, &result)) return false;
    SkipSpace(&c);
    // Anything left after the return type makes the signature invalid. argMasks may be partly
    // filled on failure, so the caller discards the record.
    if (*c.p) return false;
    record->argCount = count;
    record->returnMask = result;
    return true;
}

Value FfiGetFunction(Value* args, int count) {
    if (!Permitted()) return NilValue();
    void* library = LibraryOf(args[0]);
    if (!library) return NilValue();
    SetLastError(nullptr);
    const char* name = Text(args[1]);
    void* address = FindSymbol(library, name);
    if (!address) return NilValue();
    FfiFunctionRecord* record = NewFfiFunctionRecord(library, name);
    if (!record) return NilValue();
    record->function = reinterpret_cast<FfiFunctionAddress>(address);
    Value fn = NewFfiFunctionValue(record);
    if (count > 1 && IsString(args[2])) {
        // The record is reset before parsing, so slots beyond the declared arguments keep mask 0.
        // Without a signature it keeps the values NewFfiFunctionRecord gave it.
        record->argCount = 0;
        record->returnMask = 0xFFFFFFFFu;
        for (uint32_t& m : record->argMasks) m = 0;
        if (!ParseSignature(StringBytes(AsCell(args[2])), record)) {
            ReleaseValue(fn);
            return NilValue();
        }
    }
    return fn;
}

Value FfiSetCallback(Value* args, int) {
    if (!Permitted()) return NilValue();
    void* library = LibraryOf(args[0]);
    if (!library) return NilValue();
    // A value that is not a function gives false without an error; a missing permission or an
    // unknown library gives nil after raising one.
    if (!IsFunction(args[2])) return MakeBool(0);
    if (!g_callbacks && !(g_callbacks = NewHashMap())) return MakeBool(0);
    const uint64_t key = FfiKey(library, Text(args[1]));
    // The old callback is dropped before the new one is stored, so a failed allocation below
    // leaves the name with no callback at all.
    if (Value old = GetHashMapValue(g_callbacks, key)) {
        auto* holder = reinterpret_cast<CallbackHolder*>(old);
        ReleaseValue(holder->function);
        std::free(holder);
        RemoveHashMapEntry(g_callbacks, key, 0);
    }
    auto* holder = static_cast<CallbackHolder*>(std::malloc(sizeof(CallbackHolder)));
    if (!holder) return MakeBool(0);
    // The holder keeps its own reference, which RemoveCallback, a replacement or ShutdownFfi gives
    // back.
    RetainValue(args[2]);
    holder->function = args[2];
    if (!PutHashMapEntry(g_callbacks, 0, key, Value(reinterpret_cast<uintptr_t>(holder)), 0)) {
        ReleaseValue(holder->function);
        std::free(holder);
        return MakeBool(0);
    }
    // The export is optional. A plug-in that has it receives the dispatcher again on each
    // successful registration.
    auto set = reinterpret_cast<void (*)(FfiDispatchFn)>(dlsym(library, "pelkor_set_callback"));
    if (set) set(DispatchFfiCallback);
    return MakeBool(1);
}

Value FfiRemoveCallback(Value* args, int) {
    if (!Permitted()) return NilValue();
    if (!g_callbacks) return MakeBool(0);
    void* library = LibraryOf(args[0]);
    if (!library) return NilValue();
    const uint64_t key = FfiKey(library, Text(args[1]));
    Value old = GetHashMapValue(g_callbacks, key);
    if (!old) return MakeBool(0);
    auto* holder = reinterpret_cast<CallbackHolder*>(old);
    // The entry is removed before the function is released, so nothing that runs on release can
    // find a dying holder.
    RemoveHashMapEntry(g_callbacks, key, 0);
    ReleaseValue(holder->function);
    std::free(holder);
    return MakeBool(1);
}

Value FfiHasFunction(Value* args, int) {
    if (!Permitted()) return NilValue();
    void* library = LibraryOf(args[0]);
    if (!library) return NilValue();
    return MakeBool(dlsym(library, Text(args[1])) != nullptr);
}

Value FfiGetVersion(Value* args, int) {
    if (!Permitted()) return NilValue();
    void* library = LibraryOf(args[0]);
    if (!library) return NilValue();
    auto version = reinterpret_cast<unsigned (*)()>(dlsym(library, "pelkor_version"));
    // A library without the export reports 0, the same as one whose version is 0.
    return MakeInt(version ? int64_t(version()) : 0);
}

Value FfiCall(Value* args, int count) {
    if (!Permitted()) return NilValue();
    void* library = LibraryOf(args[0]);
    if (!library) return NilValue();
    SetLastError(nullptr);
    const char* name = Text(args[1]);
    const uint64_t key = FfiKey(library, name);
    // Later calls by the same name skip dlsym. Cached addresses stay valid because a library that
    // loaded successfully is closed only in ShutdownFfi, which drops this map first.
    void* address = reinterpret_cast<void*>(GetHashMapValue(g_symbols, key));
    if (!address) {
        address = FindSymbol(library, name);
        if (!address) return NilValue();
        if (!g_symbols) g_symbols = NewHashMap();
        PutHashMapEntry(g_symbols, 0, key, Value(reinterpret_cast<uintptr_t>(address)), 0);
    }
    int n = count - 2;
    if (n > MAX_CALL_VALUES) n = MAX_CALL_VALUES;
    FfiValue converted[MAX_CALL_VALUES] = {};
    // The final 1 asks for a borrowed conversion: the script's arguments outlive this synchronous
    // call. FfiCallAsync passes 0 because its worker runs on after the call.
    for (int i = 0; i < n; i++) ConvertValueToFfi(args[2 + i], &converted[i], 1);
    FfiValue result = {};
    // Calls can nest, since a callback may itself call into another plug-in. Saving the previous
    // library lets the outer call's callbacks resolve again afterwards.
    void* previous = SwapFfiLibrary(library);
    bool returned =
        CallUnderGuard(reinterpret_cast<FfiFunctionAddress>(address), &result, converted, n);
    Value r = NilValue();
    // CallUnderGuard returns false when the call was abandoned, as when a script callback raised
    // and DispatchFfiCallback jumped out. The result is then ignored and nil returned.
    if (returned) {
        // The pins must be set before the result is converted, and they are cleared straight after
        // so that they don't carry over into the next call.
        PinFfiBlockArgs(args + 2, uint32_t(n));
        r = ConvertFfiToValue(&result);
        ClearFfiPins();
    }
    SetFfiLibrary(previous);
    // The arguments are freed only after the result has been converted, because a plug-in may
    // return memory that belongs to one of them.
    for (int i = 0; i < n; i++) FreeFfiValue(&converted[i]);
    return r;
}

// Everything the worker needs, with no script values in it. The VM thread fills the job, the
// worker writes the result, and AsyncFinish converts it and frees the job.
struct AsyncJob {
    FfiPluginFn entry;
    uint32_t returnMask;
    char* name;
    int count;
    FfiValue result;
    FfiValue args[MAX_ASYNC_ARGUMENTS];
};

void FreeJob(AsyncJob* job) {
    for (int i = 0; i < job->count; i++) FreeFfiValue(&job->args[i]);
    std::free(job->name);
    std::free(job);
}

long AsyncWork(void* arg, void** result) {
    auto* job = static_cast<AsyncJob*>(arg);
    // Set only around the plug-in's code, and cleared afterwards because the thread may run other
    // jobs later.
    t_insideAsyncCall = true;
    std::memset(&job->result, 0, sizeof job->result);
    job->entry(&job->result, job->args, job->count);
    t_insideAsyncCall = false;
    *result = job;
    return 0;
}

Value AsyncFinish(void* arg) {
    auto* job = static_cast<AsyncJob*>(arg);
    Value r = ConvertFfiToValue(&job->result);
    // A mask of 0 or all ones means that no type was declared. A nil result passes whatever was
    // declared; a string returned for a declared "int" is logged and becomes nil.
    if (job->returnMask != 0 && job->returnMask != 0xFFFFFFFFu && r && !IsNil(r)) {
        // Arrays are tested apart from KindOf so that they are all matched against the one
        // TYPE_ARRAY bit.
        uint32_t kind = IsArray(r) ? TYPE_ARRAY : KindOf(r);
        if (!(kind & job->returnMask)) {
            LogInfo("[FFI] async '%s': declared return type does not match plugin result\n",
                    job->name ? job->name : "?");
            ReleaseValue(r);
            r = NilValue();
        }
    }
    FreeJob(job);
    return r;
}

Value FfiCallAsync(Value* args, int) {
    if (!Permitted()) return NilValue();
    const FfiFunctionRecord* record = GetFfiFunctionRecord(args[0]);
    Value list = args[1];
    // A declared argument count must match exactly: three items for a two-argument function raise
    // InvalidArguments. A variadic record is limited only by the 16 slots of the job.
    if (!record || !record->function || !IsArray(list) || AsCell(list)->aux > MAX_ASYNC_ARGUMENTS ||
        (record->argCount != FFI_VARIADIC && AsCell(list)->aux != record->argCount)) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    auto* job = static_cast<AsyncJob*>(std::calloc(1, sizeof(AsyncJob)));
    if (!job) {
        RaiseError(ERR_OUT_OF_MEMORY);
        return NilValue();
    }
    job->entry = reinterpret_cast<FfiPluginFn>(record->function);
    job->returnMask = record->returnMask;
    // The name is copied because the script may release the function value while the worker is
    // still running.
    job->name = record->name ? strdup(record->name) : nullptr;
    const Cell* c = AsCell(list);
    uint32_t n = c->aux;
    for (uint32_t i = 0; i < n; i++) {
        FfiValue* out = &job->args[i];
        // Raised before the slot is filled, so that FreeJob covers it on an early return. calloc
        // zeroed the slot, so freeing it unfilled finds no payload.
        job->count = int(i + 1);
        // Typed arrays hold plain int64_t or double elements, so these are copied directly without
        // creating a Value for each.
        if (c->flags & CELL_INT_ARRAY) {
            out->tag = FFI_INT;
            out->payload.i = static_cast<const int64_t*>(c->payloadB.p)[i];
        } else if (c->flags & CELL_FLOAT_ARRAY) {
            out->tag = FFI_FLOAT;
            out->payload.f = static_cast<const double*>(c->payloadB.p)[i];
        } else {
            Value item = static_cast<const Value*>(c->payloadB.p)[i];
            if (item && IsBlock(item)) {
                // The worker must not share a Block's storage with the VM thread.
                FreeJob(job);
                RaiseError(ERR_INVALID_ARGUMENTS);
                return NilValue();
            }
            ConvertValueToFfi(item, out, 0);
        }
    }
    job->count = int(n);
    // From here the job belongs to the submitted work, and AsyncFinish frees it.
    return SubmitFiberJob(AsyncWork, AsyncFinish, job);
}

Value FfiLastError(Value*, int) {
    if (!Permitted()) return NilValue();
    return g_lastError[0] ? NewString(g_lastError) : NilValue();
}

constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t P = TYPE_POINTER;
constexpr uint32_t ANY = 0xFFFFFFFFu;
constexpr BuiltinSignature SigLoad = {P, {S, S | TYPE_NIL, TYPE_INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigGetFunction = {TYPE_FFI_FUNCTION, {P, S, S, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSetCallback = {TYPE_BOOL, {P, S, TYPE_FUNCTION, 0, 0, 0}, 0};
constexpr BuiltinSignature SigLibraryName = {TYPE_BOOL, {P, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigVersion = {TYPE_INT, {P, 0, 0, 0, 0, 0}, 0};
// The four ANY slots match MAX_CALL_VALUES and the optional count in the Call row; the three must
// change together.
constexpr BuiltinSignature SigCall = {ANY, {P, S, ANY, ANY, ANY, ANY}, 0};
constexpr BuiltinSignature SigCallAsync = {ANY, {TYPE_FFI_FUNCTION, TYPE_ARRAY, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigLastError = {S | TYPE_NIL, {0, 0, 0, 0, 0, 0}, 0};

// The constants are dlopen flags and may be combined: NOW | GLOBAL is 0x102.
constexpr BuiltinMemberRow kFfiRows[] = {
    {"LAZY", BuiltinIntConstant(1)},
    {"NOW", BuiltinIntConstant(2)},
    {"GLOBAL", BuiltinIntConstant(0x100)},
    {"Load", BuiltinFn(FfiLoad, 2, 1, SigLoad)},
    {"GetFunction", BuiltinFn(FfiGetFunction, 2, 1, SigGetFunction)},
    {"SetCallback", BuiltinFn(FfiSetCallback, 3, 0, SigSetCallback)},
    {"RemoveCallback", BuiltinFn(FfiRemoveCallback, 2, 0, SigLibraryName)},
    {"HasFunction", BuiltinFn(FfiHasFunction, 2, 0, SigLibraryName)},
    {"GetVersion", BuiltinFn(FfiGetVersion, 1, 0, SigVersion)},
    {"Call", BuiltinFn(FfiCall, 2, 4, SigCall)},
    {"CallAsync", BuiltinFn(FfiCallAsync, 2, 0, SigCallAsync)},
    {"LastError", BuiltinFn(FfiLastError, 0, 0, SigLastError)},
};
constexpr auto kFfiTable = MakeBuiltinMemberTable(kFfiRows);

}  // namespace

extern const BuiltinModule kFfiModule = MakeBuiltinModule(MOD_FFI, kFfiTable);

void* SwapFfiLibrary(void* library) {
    void* previous = g_currentLibrary;
    g_currentLibrary = library;
    return previous;
}

void SetFfiLibrary(void* library) { g_currentLibrary = library; }

// The arguments a plug-in hands the dispatcher are the runtime's from then
// on; those not converted are freed here (from index first on).
void DropDispatchArguments(FfiValue* args, int first, int argc) {
    if (!args) return;
    // A negative first counts as 0, and first >= argc frees nothing. Freed slots are zeroed so
    // that the plug-in does not see stale pointers in its array.
    for (int i = first < 0 ? 0 : first; i < argc; i++) {
        FreeFfiValue(&args[i]);
        std::memset(&args[i], 0, sizeof args[i]);
    }
}

FfiValue* DispatchFfiCallback(FfiValue* out, const char* name, FfiValue* args, int argc) {
    LogInfo("[FFI] Dispatching callback: %s\n", name ? name : "?");
    if (!out) {
        DropDispatchArguments(args, 0, argc);
        return out;
    }
    // Tested before g_callbacks or any value is touched, because those belong to the VM thread and
    // this code may be on a worker.
    if (t_insideAsyncCall) {
        DropDispatchArguments(args, 0, argc);
        LogWarning(
            "[FFI] '%s' called back from an Ffi.CallAsync body - only pure functions may run "
            "there; the callback was not dispatched\n",
            name ? name : "?");
        std::memset(out, 0, sizeof *out);
        return out;
    }
    // Without a name, or outside a plug-in call when no library is current, nothing is looked up
    // and the plug-in gets a zeroed result.
    Value stored = name && g_callbacks && g_currentLibrary
                       ? GetHashMapValue(g_callbacks, FfiKey(g_currentLibrary, name))
                       : VALUE_NONE;
    auto* holder = reinterpret_cast<CallbackHolder*>(stored);
    if (!holder || !IsFunction(holder->function)) {
        DropDispatchArguments(args, 0, argc);
        std::memset(out, 0, sizeof *out);
        return out;
    }
    // Of 20 arguments the first 16 are passed on and the last four are freed below. A negative
    // count becomes 0.
    int n = argc < 0 ? 0 : (argc > MAX_DISPATCH_ARGUMENTS ? MAX_DISPATCH_ARGUMENTS : argc);
    Value values[MAX_DISPATCH_ARGUMENTS];
    for (int i = 0; i < n; i++) values[i] = ConvertFfiToValue(args ? &args[i] : nullptr);
    // Starts at n because the arguments before it were taken over by the conversion.
    DropDispatchArguments(args, n, argc);
    int raised = 0;
    Value result = CallValueCatching(holder->function, values, n, name, &raised);
    // Converted without borrowing, since the script's result is released on the next line while
    // the plug-in still reads out.
    if (!raised) ConvertValueToFfi(result, out, 0);
    ReleaseValue(result);
    ReleaseValues(values, n);
    // The jump goes back to CallUnderGuard and does not return here, so every value must be
    // released before it.
    if (raised) {
        std::memset(out, 0, sizeof *out);
        JumpToFfiGuard();
    }
    return out;
}

void ShutdownFfi() {
    uint32_t cursor = 0;
    // Callbacks go first, then the cached symbols, and the libraries last, so no address outlives
    // the code it points into.
    while (HashMapEntry* e = NextHashMapEntry(g_callbacks, &cursor)) {
        auto* holder = reinterpret_cast<CallbackHolder*>(e->value);
        ReleaseValue(holder->function);
        std::free(holder);
    }
    FreeHashMap(g_callbacks);
    g_callbacks = nullptr;
    FreeHashMap(g_symbols);
    g_symbols = nullptr;
    // The cursor is shared by both walks and must restart at 0, or the second could skip
    // libraries.
    cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(g_libraries, &cursor)) {
        dlclose(reinterpret_cast<void*>(e->value));
    }
    FreeHashMap(g_libraries);
    // With the pointer null, a later FfiLoad creates a fresh map.
    g_libraries = nullptr;
    g_currentLibrary = nullptr;
    g_lastError[0] = '\0';
}

namespace {

void ConvertForCall(Value v, FfiValue* out, int borrow) { ConvertValueToFfi(v, out, borrow); }
void PinForCall(const Value* args, uint32_t count) { PinFfiBlockArgs(args, count); }

}  // namespace

// The entries are matched by position, so their order must follow the fields of FfiHooks.
const FfiHooks kFfiHooks = {SwapFfiLibrary, SetFfiLibrary,  PinForCall,
                            ClearFfiPins,   ConvertForCall, ConvertFfiToValue,
                            FreeFfiValue,   ShutdownFfi,    FinalizeFfiFunction};

}  // namespace pelkor
