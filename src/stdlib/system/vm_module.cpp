// The VM module: compiling and evaluating source at run time, importing
// modules with a version request and a pin, script signal handlers, function
// redirection, function and module descriptions, memory statistics, the host
// notification and the script's own exit.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "bytecode/chunk.h"
#include "bytecode/validate.h"
#include "compiler/compile.h"
#include "core/class.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/memreport.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/print.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "frontend/diagnostics.h"
#include "stdlib/system/vm_module.h"
#include "vm/bridge.h"
#include "vm/fiber.h"
#include "vm/ffi_call.h"
#include "vm/hooks.h"
#include "vm/signals.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// The program buffers in VmCompile and VmEval are sized from this limit plus the wrapper text, so
// raising it means enlarging both.
constexpr uint32_t MAX_SOURCE_BYTES = 10240;
constexpr int MAX_PARAMETERS = 16;
constexpr int64_t VM_VERSION = 0x01000300;

// Numbers the functions made by VmCompile, so that successive ones are named __anon__0, __anon__1
// and so on and hash to different keys.
uint32_t g_anonymousCounter = 0;

struct SignalRow {
    const char* name;
    int number;
};
// The numbers are those of Linux on x86 and ARM. Name and number lookups both scan this table, so
// a new row serves both directions.
constexpr SignalRow kSignals[] = {
    {"SIGHUP", 1},   {"SIGINT", 2},   {"SIGQUIT", 3},  {"SIGTERM", 15},
    {"SIGUSR1", 10}, {"SIGUSR2", 12}, {"SIGKILL", 9},  {"SIGSTOP", 19},
    {"SIGCONT", 18}, {"SIGPIPE", 13}, {"SIGALRM", 14}, {"SIGCHLD", 17},
};

bool IsIntArg(Value v) { return v && IsInt(v); }

// Never null: a missing or non-string value reads as the empty text, which callers cannot tell
// from a real empty string.
const char* TextOf(Value v) { return v && IsString(v) ? StringBytes(AsCell(v)) : ""; }

// A source text the compile members accept, or null.
const char* SourceArg(Value v) {
    // The limit is inclusive: 10240 bytes pass and 10241 are refused.
    if (!v || !IsString(v) || StringLength(AsCell(v)) > MAX_SOURCE_BYTES) return nullptr;
    return StringBytes(AsCell(v));
}

// "arg0,arg1,..." for n parameters.
void ParameterList(int n, char* out, size_t size) {
    // Terminated first, so that n = 0 yields an empty list.
    out[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < n; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "%sarg%d", i ? "," : "", i);
        int w = std::snprintf(out + used, size - used, "%s", name);
        // Stops at the first name that does not fit. Sixteen names take 70 characters and 15
        // commas, 85 in all, so the callers' buffers of 256 and 512 bytes do not reach this.
        if (w < 0 || size_t(w) >= size - used) break;
        used += size_t(w);
    }
}

// The text becomes the body of one wrapped function, so the analysis must not demand an entry
// point.
AnalysisOptions CompileOptionsForText() {
    AnalysisOptions options = DEFAULT_ANALYSIS_OPTIONS;
    options.requireEntryPoint = 0;
    return options;
}

// Compiles, validates and links; the function named key (one reference), or
// nil.  The top-level chunk is freed in every case.
Value CompileFunction(const char* program, const char* sourceName, uint64_t key) {
    AnalysisOptions options = CompileOptionsForText();
    Chunk* chunk = CompileSource(program, sourceName, COMPILE_MODULE, &options);
    if (!chunk) return NilValue();
    Value fn = NilValue();
    if (ValidateAndLinkChunk(chunk)) {
        Value found = FindFunctionByHash(chunk, key);
        if (found && IsFunction(found)) {
            // The reference is taken before FreeChunk below, so the function outlives the chunk it
            // was found in.
            RetainValue(found);
            fn = found;
        }
    }
    FreeChunk(chunk);
    return fn;
}

// Wraps the source as the body of a new function and returns that function without calling it.
// With a count of 2, the first accepted source "return arg0;" becomes "fn __anon__0(arg0,arg1) {
// return arg0;", a newline and the closing brace. An oversized source, a non-integer count or one
// outside 0 to 16 gives nil; arguments after the count are not looked at.
Value VmCompile(Value* args, int count) {
    const char* source = SourceArg(args[0]);
    if (!source) return NilValue();
    int64_t n = 0;
    if (count > 1) {
        if (!IsIntArg(args[1])) return NilValue();
        n = ValueToInt(args[1]);
        if (n < 0 || n > MAX_PARAMETERS) return NilValue();
    }
    char params[256];
    ParameterList(int(n), params, sizeof params);
    char name[32];
    std::snprintf(name, sizeof name, "%s%u", "__anon__", g_anonymousCounter++);
    // Room for the worst case: 10240 source bytes, 85 of parameters, an 18-character name and 11
    // of fixed text make 10354, plus the terminator. A truncated program would lose its closing
    // brace.
    static char program[10752];
    std::snprintf(program, sizeof program, "fn %s(%s) { %s\n }", name, params, source);
    // The key must be hashed from the same name that was printed into the program, with seed 0, or
    // the lookup finds nothing.
    return CompileFunction(program, "<compile>", Xxh64(name, std::strlen(name), 0));
}

// Compiles the text and runs it at once. The arguments after the text become arg0, arg1 and so on,
// so Eval("arg0 + 1", 4) compiles a body of "return arg0 + 1" and calls it with 4.
Value VmEval(Value* args, int count) {
    const char* text = SourceArg(args[0]);
    int extra = count - 1;
    if (!text || extra > MAX_PARAMETERS) return NilValue();
    char params[512];
    ParameterList(extra, params, sizeof params);
    // A fixed name is enough here, unlike in VmCompile, because the function is looked up in its
    // own chunk and called straight away.
    const char* name = "__anon__";
    const uint64_t key = Xxh64(name, std::strlen(name), 0);
    static char program[10752 + 64];
    AnalysisOptions options = CompileOptionsForText();
    // First as an expression, quietly; then as statements, with messages.
    std::snprintf(program, sizeof program, "fn %s(%s) { return %s\n; }", name, params, text);
    // The expression attempt is expected to fail for statements, so its messages are suppressed.
    // The previous quiet state is put back, not simply false, so a caller that was already quiet
    // stays so.
    bool quiet = SetLogQuiet(true);
    Chunk* chunk = CompileSource(program, "<eval>", COMPILE_MODULE, &options);
    SetLogQuiet(quiet);
    // Only a failed compile leads to the second form. A chunk that compiles but does not validate
    // gives nil below without another attempt.
    if (!chunk) {
        std::snprintf(program, sizeof program, "fn %s(%s) { %s\n }", name, params, text);
        chunk = CompileSource(program, "<eval>", COMPILE_MODULE, &options);
        if (!chunk) return NilValue();
    }
    Value fn = VALUE_NONE;
    if (ValidateAndLinkChunk(chunk)) fn = FindFunctionByHash(chunk, key);
    if (!fn || !IsFunction(fn)) {
        FreeChunk(chunk);
        return NilValue();
    }
    // The call convention is arguments first, in order, then the function on top; the count passed
    // to the call leaves the function out.
    for (int i = 0; i < extra; i++) PushOperand(args[1 + i]);
    PushOperand(fn);
    Value result = CallWithStackArgs(uint32_t(extra));
    // Freed only after the call, since fn is borrowed from the chunk and no reference of its own
    // was taken.
    FreeChunk(chunk);
    return result ? result : NilValue();
}

// The path rules of VM.Import: relative, inside the library tree.
bool AcceptableModulePath(const char* p) {
    // The checks run from the start of the path inwards. An empty path is refused first, which
    // also makes reading p[1] below valid, as it is at worst the terminator.
    if (!*p) return false;
    // Refuses a drive prefix such as "C:", even when no slash follows it.
    if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') return false;
    if (p[0] == '/' || p[0] == '\\') return false;
    // A leading dot is accepted only as "./" or ".\", so ".hidden" and "../x" both fail here.
    if (p[0] == '.' && p[1] != '/' && p[1] != '\\') return false;
    const char* segment = p;
    // Walks through the terminator as well, so the last segment is tested like the others.
    // "a/../b" and "a/.." are refused, while "a/..b" passes because that segment is three
    // characters long.
    for (const char* q = p;; q++) {
        if (*q == '/' || *q == '\\' || *q == '\0') {
            if (q - segment == 2 && segment[0] == '.' && segment[1] == '.') return false;
            if (!*q) break;
            segment = q + 1;
        }
    }
    return true;
}

// Checks the path, lets the host's module hooks load it, then compares the digest if a pin was
// given. Each failure raises a runtime error and returns nil; on success the caller receives the
// module reference.
Value VmImport(Value* args, int count) {
    const char* path = TextOf(args[0]);
    if (!AcceptableModulePath(path)) {
        LogError("Invalid module path: %s\n", path);
        RaiseError(ERR_RUNTIME);
        return NilValue();
    }
    const char* version = TextOf(args[1]);
    // An absent or non-string pin becomes the empty text, which skips the digest comparison below.
    const char* fingerprint = count > 2 && args[2] && IsString(args[2]) ? TextOf(args[2]) : "";
    // The loader indexes the library path once per VM.
    if (g_moduleHooks.indexLibraryPaths) g_moduleHooks.indexLibraryPaths();
    Value module = g_moduleHooks.importModule
                       ? g_moduleHooks.importModule(path, version, fingerprint)
                       : VALUE_NONE;
    if (!module || !IsModule(module)) {
        // A result of another type still carries a reference, which has to be dropped before
        // failing.
        if (module) ReleaseValue(module);
        // An exception the module's own top level raised is the one to see.
        if (!CurrentFiberHasException()) RaiseError(ERR_RUNTIME);
        return NilValue();
    }
    if (*fingerprint) {
        // The "sha256:" prefix is optional, and both it and the digits are compared without regard
        // to case: "SHA256:AB12" matches a digest of "ab12".
        const char* wanted =
            strncasecmp(fingerprint, "sha256:", 7) == 0 ? fingerprint + 7 : fingerprint;
        const char* digest =
            g_moduleHooks.moduleDigest ? g_moduleHooks.moduleDigest(module) : nullptr;
        // A pin that cannot be checked, because there is no hook or no digest, counts as a
        // mismatch.
        if (!digest || strcasecmp(wanted, digest) != 0) {
            LogError("Fingerprint mismatch for module '%s': expected %s got %s\n", path,
                     fingerprint, digest ? digest : "");
            ReleaseValue(module);
            RaiseError(ERR_RUNTIME);
            return NilValue();
        }
    }
    return module;
}

// Does not end the process itself: it throws a runtime error whose message carries the code, so
// Exit(3) gives "script called Vm.Exit(3)". A non-integer code is reported as 0.
Value VmExit(Value* args, int count) {
    char message[64];
    std::snprintf(message, sizeof message, "script called Vm.Exit(%d)",
                  count > 0 && IsIntArg(args[0]) ? int(ValueToInt(args[0])) : 0);
    ThrowError(ERR_RUNTIME, message);
    return NilValue();
}

Value VmCompactMemory(Value*, int) {
    CompactSlabs();
    return NilValue();
}

Value VmPeakAllocations(Value*, int) {
    return MakeInt(g_allocator ? g_allocator->peakLiveCells : 0);
}

Value VmCurrentAllocations(Value*, int) {
    return MakeInt(g_allocator ? g_allocator->liveCells : 0);
}

// The running fiber's own policy decides; the runtime default applies only when no fiber is
// current.
bool HasUnsafe() {
    const Fiber* f = g_rt.currentFiber;
    const PermissionBits bits = f ? f->policy.permissions : g_rt.defaultPolicy.permissions;
    return (bits & PERM_UNSAFE) != 0;
}

// SIGHUP, SIGINT, SIGUSR1, SIGUSR2 and SIGTERM. VmOnSignal accepts handlers for just these, and
// VmRaiseSignal lets them through without the unsafe permission.
bool IsHandledSignal(int64_t n) { return n == 1 || n == 2 || n == 10 || n == 12 || n == 15; }

// Bad arguments give false, not an error. A signal outside the handled set, such as 9, is refused
// before the callable is looked at.
Value VmOnSignal(Value* args, int) {
    if (!IsIntArg(args[0])) return MakeBool(0);
    int64_t n = ValueToInt(args[0]);
    if (!IsHandledSignal(n)) return MakeBool(0);
    if (!IsCallable(args[1])) return MakeBool(0);
    return MakeBool(SetSignalHandler(int(n), args[1]));
}

// Redirects a function by storing a replacement in its forward field, which holds one reference.
// The permission is tested before the arguments, so a script without it learns nothing about them.
Value VmPatchFunction(Value* args, int) {
    if (!HasUnsafe()) {
        RaiseError(ERR_UNSAFE_OPERATION);
        return NilValue();
    }
    FunctionRecord* target = GetFunctionRecord(args[0]);
    if (!target) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    Value replacement = args[1];
    // Nil or no value removes the redirection; doing so when none is set still returns true.
    if (!replacement || IsNil(replacement)) {
        if (target->forward) ReleaseValue(target->forward);
        target->forward = VALUE_NONE;
        return MakeBool(1);
    }
    // Setting the same replacement again is a success that leaves the reference counts alone.
    if (replacement == target->forward) return MakeBool(1);
    bool fits = false;
    if (const FunctionRecord* r = GetFunctionRecord(replacement)) {
        // Existing callers pass arguments and treat the result as the target's shape demands, so
        // the arity and the async and method flags must agree.
        const uint32_t bits = FN_ASYNC | FN_METHOD;
        fits = r->arity == target->arity && (r->flags & bits) == (target->flags & bits);
    } else if (IsBuiltinFunction(replacement)) {
        // Only the required count is compared; a builtin with two required arguments and one
        // optional fits a target of arity 2.
        fits =
            reinterpret_cast<const BuiltinMember*>(AsCell(replacement))->required == target->arity;
    } else if (const FfiFunctionRecord* f = GetFfiFunctionRecord(replacement)) {
        fits = f->argCount == target->arity;
    }
    if (!fits) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    // Retained before the old forward is released, as that release could otherwise drop the last
    // reference keeping the replacement alive.
    RetainValue(replacement);
    if (target->forward) ReleaseValue(target->forward);
    target->forward = replacement;
    return MakeBool(1);
}

// The VM start is on the monotonic clock, so the elapsed time is subtracted from the real time.
// With monotonic 5000, start 2000 and real time 1700000003000, the result is 1700000000000.
// Adjusting the system clock therefore shifts later answers. Without a current VM the start equals
// now and the result is the present time.
Value VmGetStartTimeMs(Value*, int) {
    const double monotonicNow = GetMonotonicMs();
    const double start = g_rt.currentVm ? double(g_rt.currentVm->startMs) : monotonicNow;
    return MakeInt(int64_t(GetRealtimeMs() - (monotonicNow - start)));
}

// Takes over the caller's reference to value: it is released once the object has it. Callers pass
// fresh values, or retain borrowed ones first, and must not release them again.
void SetStringMember(Value object, const char* key, Value value) {
    SetObjectStringKey(object, NewString(key), value);
    ReleaseValue(value);
}

// The size caps the text length, and the local buffer caps the size, so a request above 256 is cut
// to 256.
Value MaskText(uint32_t mask, size_t size) {
    char text[256];
    FormatTypeMask(mask, text, size < sizeof text ? size : sizeof text);
    return NewString(text);
}

// The module and member name of a builtin member record, or false.
bool BuiltinName(const BuiltinMember* member, char* out, size_t size) {
    // Members are matched by address, not by content, so only a record that lives in a registered
    // module's table is found. Empty module slots are skipped.
    for (uint32_t m = 0; m < g_builtinModuleCount; m++) {
        const BuiltinModule* module = g_builtinModules[m];
        if (!module) continue;
        for (uint64_t i = 0; i < module->memberCount; i++) {
            if (&module->members[i] == member) {
                std::snprintf(out, size, "%s.%s", module->name, module->memberNames[i]);
                return true;
            }
        }
    }
    return false;
}

// Describes any callable. Each branch below fills the same set of locals from its own record type,
// and the object is built once at the end. A value that is no known callable still gives an
// object, with the kind "unknown" and the defaults.
Value VmGetFunctionInfo(Value* args, int) {
    Value v = args[0];
    if (v && IsBoundMethod(v)) {
        // A bound method is described by the callable it wraps. An empty pair leaves no value,
        // which ends up as "unknown".
        auto* pair = static_cast<BoundMethodPair*>(AsCell(v)->payloadB.p);
        v = pair ? pair->callable : VALUE_NONE;
    }
    const char* kind = "unknown";
    Value name = NilValue();
    int arity = 0, optional = 0, limit = MAX_CALL_ARGUMENTS;
    // As an unsigned mask, -1 has all bits set, the same pattern as ANY; it stands until a record
    // supplies a type.
    int32_t returnType = -1;
    uint32_t masks[MAX_CALL_ARGUMENTS] = {};
    int maskCount = 0;
    uint32_t flags = 0;
    Value owner = NilValue();
    char builtinName[256] = "";
    const char* signatureName = nullptr;
    if (const FunctionRecord* fn = GetFunctionRecord(v)) {
        kind = "function";
        if (fn->name && IsString(fn->name)) {
            // The name is borrowed from the record, and SetStringMember releases what it is given,
            // so a reference is added here. The owner name below needs the same.
            RetainValue(fn->name);
            name = fn->name;
            signatureName = StringBytes(AsCell(fn->name));
        }
        arity = fn->arity;
        returnType = fn->resultType;
        // Clamped to the size of masks, while the reported arity keeps the full count.
        maskCount = arity < MAX_CALL_ARGUMENTS ? arity : MAX_CALL_ARGUMENTS;
        for (int i = 0; i < maskCount; i++) masks[i] = fn->paramTypes[i];
        flags = fn->flags;
        if (fn->ownerClass && IsClass(fn->ownerClass)) {
            ClassRecord* r = GetClassRecord(fn->ownerClass);
            if (r && IsString(r->name)) {
                RetainValue(r->name);
                owner = r->name;
            }
        }
    } else if (v && IsBuiltinFunction(v)) {
        const auto* member = reinterpret_cast<const BuiltinMember*>(AsCell(v));
        kind = "builtin";
        if (!BuiltinName(member, builtinName, sizeof builtinName))
            std::snprintf(builtinName, sizeof builtinName, "<unknown builtin>");
        name = NewString(builtinName);
        signatureName = builtinName;
        arity = member->required;
        optional = member->optional;
        // A builtin signature holds six argument masks, so neither the copy below nor the
        // formatted text may go past six. Two required and one optional argument copy three masks.
        limit = 6;
        if (member->signature) {
            returnType = int32_t(member->signature->result);
            maskCount = arity + optional < 6 ? arity + optional : 6;
            for (int i = 0; i < maskCount; i++) masks[i] = member->signature->args[i];
            flags = member->signature->flags & 0xFF;
        }
    } else if (const FfiFunctionRecord* f = GetFfiFunctionRecord(v)) {
        kind = "ffi";
        if (f->name) {
            name = NewString(f->name);
            signatureName = f->name;
        }
        arity = f->argCount;
        returnType = int32_t(f->returnMask);
        maskCount = arity < MAX_CALL_ARGUMENTS ? arity : MAX_CALL_ARGUMENTS;
        for (int i = 0; i < maskCount; i++) masks[i] = f->argMasks[i];
    }
    Value info = NewObject();
    SetStringMember(info, "Kind", NewString(kind));
    SetStringMember(info, "Name", name);
    SetStringMember(info, "Arity", MakeInt(arity));
    SetStringMember(info, "Optional", MakeInt(optional));
    SetStringMember(info, "ReturnType", MakeInt(returnType));
    // Wider than the 64 used for arguments, since a result mask may name many types.
    SetStringMember(info, "Returns", MaskText(uint32_t(returnType), 256));
    Value types = NewArray(uint32_t(maskCount));
    Value typeNames = NewArray(uint32_t(maskCount));
    for (int i = 0; i < maskCount; i++) {
        AppendToArray(types, MakeInt(int64_t(masks[i])), 0);
        AppendToArray(typeNames, MaskText(masks[i], 64), 0);
    }
    SetStringMember(info, "ArgTypes", types);
    SetStringMember(info, "ArgTypeNames", typeNames);
    SetStringMember(info, "IsStatic", MakeBool((flags & 0x4) != 0));
    SetStringMember(info, "IsAsync", MakeBool((flags & 0x1) != 0));
    SetStringMember(info, "IsMethod", MakeBool((flags & 0x2) != 0));
    SetStringMember(info, "Owner", owner);
    char signature[512];
    // Without any masks a null pointer is passed, and the formatter then shows each argument with
    // the all-bits mask. A null name is left out of the text.
    FormatBuiltinSignature(signatureName, arity, optional, maskCount ? masks : nullptr, limit,
                           uint32_t(returnType), signature);
    SetStringMember(info, "Signature", NewString(signature));
    return info;
}

// Looks up a builtin module by its exact, case-sensitive name and splits its table into callable
// members and constants.
Value VmGetModuleInfo(Value* args, int) {
    const char* wanted = TextOf(args[0]);
    const BuiltinModule* module = nullptr;
    int id = -1;
    for (uint32_t m = 0; m < g_builtinModuleCount; m++) {
        if (g_builtinModules[m] && std::strcmp(g_builtinModules[m]->name, wanted) == 0) {
            module = g_builtinModules[m];
            id = int(m);
            break;
        }
    }
    if (!module) return NilValue();
    const Fiber* f = g_rt.currentFiber;
    const ModuleDisableMask mask = f ? f->policy.moduleMask : g_rt.defaultPolicy.moduleMask;
    // The table index doubles as the bit number in the disable mask. A disabled module gives nil
    // just like an unknown name, so a script cannot tell the two apart.
    if (mask & (ModuleDisableMask(1) << id)) return NilValue();
    Value members = NewArray(0);
    Value constants = NewArray(0);
    for (uint64_t i = 0; i < module->memberCount; i++) {
        const BuiltinMember& m = module->members[i];
        Value entry = NewObject();
        SetStringMember(entry, "Name", NewString(module->memberNames[i]));
        // Builtin records are listed with a signature; other entries are constants and are listed
        // with a type and a value.
        if (m.type == TYPE_BUILTIN) {
            char name[128];
            std::snprintf(name, sizeof name, "%s.%s", module->name, module->memberNames[i]);
            char signature[512];
            FormatBuiltinSignature(name, m.required, m.optional,
                                   m.signature ? m.signature->args : nullptr, 6,
                                   m.signature ? m.signature->result : 0xFFFFFFFFu, signature);
            SetStringMember(entry, "Signature", NewString(signature));
            AppendToArray(members, entry, 0);
        } else {
            // For an array only the array bit is kept, so other bits stored in the type word do
            // not show up in the text.
            uint32_t type = (m.type & TYPE_ARRAY) ? uint32_t(TYPE_ARRAY) : m.type;
            SetStringMember(entry, "Type", MaskText(type, 64));
            // The table record is constant and shared, and SetStringMember releases its argument,
            // so the entry is given a clone.
            SetStringMember(entry, "Value",
                            CloneValue(FromCell(reinterpret_cast<const Cell*>(&m))));
            AppendToArray(constants, entry, 0);
        }
    }
    Value info = NewObject();
    SetStringMember(info, "Module", NewString(module->name));
    SetStringMember(info, "Members", members);
    SetStringMember(info, "Constants", constants);
    return info;
}

// Reads the allocator's counters as they stand; without an allocator each figure is 0.
Value VmMemoryStats(Value*, int) {
    const SlabAllocator* a = g_allocator;
    Value stats = NewObject();
    SetStringMember(stats, "Current", MakeInt(a ? a->liveCells : 0));
    SetStringMember(stats, "Peak", MakeInt(a ? a->peakLiveCells : 0));
    SetStringMember(stats, "HeapBytes", MakeInt(a ? int64_t(a->heapBytes) : 0));
    SetStringMember(stats, "BlockRegions", MakeInt(a ? int64_t(a->blockRegionCount) : 0));
    SetStringMember(stats, "BlockBytes", MakeInt(a ? int64_t(a->blockBytes) : 0));
    SetStringMember(stats, "SlabCacheFree", MakeInt(a ? int64_t(a->ringCapacity) : 0));
    return stats;
}

// Accepts the name in any case, with or without the prefix: "term", "SIGTERM" and "sigterm" all
// give 15.
Value VmSignalNumber(Value* args, int) {
    if (!args[0] || !IsString(args[0])) return NilValue();
    const char* given = StringBytes(AsCell(args[0]));
    // A longer input is cut to 15 characters and then matches nothing, as the longest table name
    // has seven.
    char name[16];
    if (strncasecmp(given, "SIG", 3) == 0) {
        std::snprintf(name, sizeof name, "%s", given);
    } else {
        std::snprintf(name, sizeof name, "SIG%s", given);
    }
    for (const SignalRow& row : kSignals) {
        if (strcasecmp(row.name, name) == 0) return MakeInt(row.number);
    }
    return NilValue();
}

Value VmSignalName(Value* args, int) {
    if (!IsIntArg(args[0])) return NilValue();
    int64_t n = ValueToInt(args[0]);
    // Compared as 64-bit numbers, with no narrowing that could turn a large argument into a valid
    // signal.
    for (const SignalRow& row : kSignals) {
        if (row.number == n) return NewString(row.name);
    }
    return NilValue();
}

// Any signal could stop or kill the host; without the unsafe permission only
// the five the engine handles may be sent.
Value VmRaiseSignal(Value* args, int) {
    if (!IsIntArg(args[0])) return MakeBool(0);
    int64_t n = ValueToInt(args[0]);
    // Leaves out 0 and the signals above 31, whatever the permissions.
    if (n < 1 || n > 31) return MakeBool(0);
    if (!IsHandledSignal(n) && !HasUnsafe()) return MakeBool(0);
    // raise signals the calling thread and returns 0 on success.
    return MakeBool(raise(int(n)) == 0);
}

// False when the host installed no hook, otherwise the hook's own answer. A non-integer code is
// sent as 0 and a missing payload as nil.
Value VmNotifyHost(Value* args, int count) {
    if (!g_hostHooks.notifyHost) return MakeBool(0);
    int32_t code = IsIntArg(args[0]) ? int32_t(ValueToInt(args[0])) : 0;
    Value payload = count > 1 && args[1] ? args[1] : NilValue();
    return MakeBool(g_hostHooks.notifyHost(code, payload));
}

Value VmVersion(Value*, int) { return MakeInt(VM_VERSION); }

// Short names for the type masks in the signatures below; a value may combine several types by
// or-ing them.
constexpr uint32_t S = TYPE_STRING, I = TYPE_INT, B = TYPE_BOOL, O = TYPE_OBJECT, ANY = 0xFFFFFFFFu;
constexpr uint32_t CALLABLE = TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION;
// Each signature is the result mask, six argument masks and the flags; unused argument places are
// 0.
constexpr BuiltinSignature SigImport = {TYPE_MODULE, {S, S, ANY, 0, 0, 0}, 0};
constexpr BuiltinSignature SigCompile = {TYPE_FUNCTION, {S, ANY, ANY, ANY, ANY, ANY}, 0};
constexpr BuiltinSignature SigEval = {ANY, {S, ANY, ANY, ANY, ANY, ANY}, 0};
constexpr BuiltinSignature SigExit = {TYPE_NIL, {I, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigNil = {TYPE_NIL, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInt = {I, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigOnSignal = {B, {I, CALLABLE, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigPatch = {
    B, {TYPE_FUNCTION, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFunctionInfo = {O, {CALLABLE, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigModuleInfo = {O | TYPE_NIL, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigObject = {O, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSignalNumber = {I | TYPE_NIL, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSignalName = {S | TYPE_NIL, {I, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigRaiseSignal = {B, {I, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigNotify = {B, {I, ANY, 0, 0, 0, 0}, 0};

// The two numbers are the required and optional argument counts. The functions index their
// required arguments without testing count, so lowering the first number means adding a test:
// VmImport reads args[1] directly but checks count before args[2].
constexpr BuiltinMemberRow kVmRows[] = {
    {"Import", BuiltinFn(VmImport, 2, 1, SigImport)},
    {"Compile", BuiltinFn(VmCompile, 1, ARGS_VARIADIC, SigCompile)},
    {"Eval", BuiltinFn(VmEval, 1, ARGS_VARIADIC, SigEval)},
    {"Exit", BuiltinFn(VmExit, 1, 0, SigExit)},
    {"CompactMemory", BuiltinFn(VmCompactMemory, 0, 0, SigNil)},
    {"PeakAllocations", BuiltinFn(VmPeakAllocations, 0, 0, SigInt)},
    {"CurrentAllocations", BuiltinFn(VmCurrentAllocations, 0, 0, SigInt)},
    {"OnSignal", BuiltinFn(VmOnSignal, 2, 0, SigOnSignal)},
    {"PatchFunction", BuiltinFn(VmPatchFunction, 2, 0, SigPatch)},
    {"GetStartTimeMs", BuiltinFn(VmGetStartTimeMs, 0, 0, SigInt)},
    {"GetFunctionInfo", BuiltinFn(VmGetFunctionInfo, 1, 0, SigFunctionInfo)},
    {"GetModuleInfo", BuiltinFn(VmGetModuleInfo, 1, 0, SigModuleInfo)},
    {"MemoryStats", BuiltinFn(VmMemoryStats, 0, 0, SigObject)},
    {"SignalNumber", BuiltinFn(VmSignalNumber, 1, 0, SigSignalNumber)},
    {"SignalName", BuiltinFn(VmSignalName, 1, 0, SigSignalName)},
    {"RaiseSignal", BuiltinFn(VmRaiseSignal, 1, 0, SigRaiseSignal)},
    {"NotifyHost", BuiltinFn(VmNotifyHost, 1, 1, SigNotify)},
    {"Version", BuiltinFn(VmVersion, 0, 0, SigInt)},
};
constexpr auto kVmTable = MakeBuiltinMemberTable(kVmRows);

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes the table
// visible to other source files.
extern const BuiltinModule kVMModule = MakeBuiltinModule(MOD_VM, kVmTable);

// Writes "fn name(T0, T1?) - R" into out, which must hold 512 bytes. Shared by the function and
// module descriptions above.
void FormatBuiltinSignature(const char* name, int required, int optional, const uint32_t* masks,
                            int limit, uint32_t result, char out[512]) {
    size_t used = 0;
    auto put = [&](const char* text) {
        int w = std::snprintf(out + used, 512 - used, "%s", text);
        // snprintf returns the length it wanted, not what it wrote, so used is held at 511. That
        // keeps 512 - used at 1 or more and the text terminated, and further puts then add
        // nothing.
        if (w > 0) used = used + size_t(w) < 511 ? used + size_t(w) : 511;
    };
    out[0] = '\0';
    put("fn");
    if (name) {
        put(" ");
        put(name);
    }
    put("(");
    int total = required + optional;
    // Arguments beyond the limit are dropped without a mark, which also keeps the mask reads
    // inside the caller's array.
    int shown = total < limit ? total : limit;
    for (int i = 0; i < shown; i++) {
        // Stops adding arguments once the buffer is nearly full; the index only changes the
        // threshold by the separator.
        if (used >= (i == 0 ? 507u : 508u)) break;
        if (i) put(", ");
        char type[64];
        FormatTypeMask(masks ? masks[i] : 0xFFFFFFFFu, type, sizeof type);
        put(type);
        // Arguments from index required onwards are the optional ones: with 2 required and 1
        // optional, only the third gets the mark.
        if (i >= required) put("?");
    }
    char tail[280];
    char resultText[256];
    FormatTypeMask(result, resultText, sizeof resultText);
    // The result text is at most 255 characters and the lead-in four, so the tail fits its 280
    // bytes.
    std::snprintf(tail, sizeof tail, ") - %s", resultText);
    put(tail);
}

}  // namespace pelkor
