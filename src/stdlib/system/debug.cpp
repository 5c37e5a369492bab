// The Debug module: assertions that report their failure (to the log handler
// or standard error) and raise RuntimeError, and prints of the VM's internals
// (the operand stack, the slabs and live cells, one value with its reference
// counts, the current position) on the process's buffered standard output,
// plus the mem-guard watch address.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bytecode/chunk.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/memreport.h"
#include "core/modules.h"
#include "core/ops.h"
#include "core/print.h"
#include "core/slab.h"
#include "core/string.h"
#include "vm/fiber.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// The innermost call frame of the current fiber, or NULL.
CallFrame* CurrentFrame() {
    Fiber* f = g_rt.currentFiber;
    return f ? TopFrame(f) : nullptr;
}

// The type number of an assertion report: a tagged value's kind, a cell's
// type with every array kind as Array, -1 for a missing value.
int64_t ReportTypeNumber(Value v) {
    if (v == VALUE_NONE) return -1;
    if (IsTagged(v)) return TAG_KIND[v & TAG_MASK];
    const uint32_t type = AsCell(v)->type;
    return (type & TYPE_ARRAY) ? TYPE_ARRAY : type;
}

// The report of a failed assertion is a diagnostic, not the script's output:
// it goes line by line to the host's log handler, else to standard error,
// never to standard output.  The display forms are written to standard
// output by the printer, so while a line is built that stream is a buffer.
struct ReportLine {
    char* text = nullptr;
    size_t size = 0;
    FILE* sink = nullptr;
    FILE* saved = nullptr;
};

void BeginLine(ReportLine* line) {
    line->sink = open_memstream(&line->text, &line->size);
    if (!line->sink) return;
    line->saved = stdout;
    stdout = line->sink;
}

void EndLine(ReportLine* line) {
    if (line->sink) {
        stdout = line->saved;
        std::fclose(line->sink);
        LogReport(LOG_ERROR, "%s\n", line->text ? line->text : "");
    }
    std::free(line->text);
}

void ReportOperand(const char* label, Value v) {
    ReportLine line;
    BeginLine(&line);
    if (!line.sink) return;
    std::printf("  %s (%lld): ", label, static_cast<long long>(ReportTypeNumber(v)));
    if (v != VALUE_NONE) PrintValue(v);
    EndLine(&line);
}

// The report's heading, then the operands (reported by the caller).  The
// symbol follows the rule of the log lines: only on a terminal.
void BeginReport() {
    const char* symbol = LogSymbolsEnabled() ? "\xE2\x9D\x8C " : "";
    const CallFrame* frame = CurrentFrame();
    if (frame && frame->line > 0) {
        LogReport(LOG_ERROR, "%sAssertion failed on line %d:\n", symbol, frame->line);
    } else {
        LogReport(LOG_ERROR, "%sAssertion failed:\n", symbol);
    }
}

// The message, the stack trace and the raise that end every report.
Value EndReport(Value* args, int count, int messageAt) {
    if (count > messageAt && IsString(args[messageAt]))
        LogReport(LOG_ERROR, "  Message: %s\n", StringBytes(AsCell(args[messageAt])));
    Value trace = BuildStackTrace();
    ReportLine line;
    BeginLine(&line);
    if (line.sink) {
        PrintArray(trace);
        EndLine(&line);
    }
    ReleaseValue(trace);
    ThrowError(ERR_RUNTIME, "assertion failed");
    return NilValue();
}

Value DebugAssert(Value* args, int count) {
    const int equal = CompareValues(args[0], args[1], 0);
    if (CurrentFiberHasException()) return NilValue();
    if (equal) return VALUE_TRUE;
    BeginReport();
    ReportOperand("Left ", args[0]);
    ReportOperand("Right", args[1]);
    return EndReport(args, count, 2);
}

Value DebugAssertTrue(Value* args, int count) {
    if (IsTruthy(args[0])) return VALUE_TRUE;
    BeginReport();
    ReportOperand("Condition", args[0]);
    return EndReport(args, count, 1);
}

Value DebugStack(Value*, int) {
    DumpOperandStack();
    return NilValue();
}

Value DebugStackPtr(Value*, int) { return MakeInt(g_rt.stack.top); }

Value DebugRefs(Value* args, int) {
    if (IsTagged(args[0]) || args[0] == VALUE_NONE) return MakeInt(-1);
    return MakeInt(int64_t(AsCell(args[0])->refCount) - 1);
}

Value DebugPool(Value*, int) {
    PrintSlabs();
    DumpLiveCells();
    return NilValue();
}

Value DebugValue(Value* args, int) {
    const OptionBits previous = g_rt.options ? CurrentOptions() : GetLogOptionBits();
    SetVmOptions(previous | OPT_VERBOSE2);
    DebugDumpValue(args[0]);
    SetVmOptions(previous);
    return NilValue();
}

Value DebugGuardAddress(Value* args, int) {
    // nil clears the watch.
    if (g_allocator) g_allocator->watchAddress = IsNil(args[0]) ? -1 : ValueToInt(args[0]);
    return NilValue();
}

Value DebugHere(Value* args, int count) {
    if (count > 0 && IsString(args[0])) {
        std::printf("[Here] %s | ", StringBytes(AsCell(args[0])));
    } else {
        std::fputs("[Here] ", stdout);
    }
    const CallFrame* frame = CurrentFrame();
    if (frame && frame->chunk) {
        const char* source = frame->chunk->sourceName;
        std::printf("%s:%d in %s\n", source ? source : "<unknown>", frame->line,
                    frame->name ? frame->name : "<anon>");
    } else {
        std::fputs("<no active frame>\n", stdout);
    }
    return NilValue();
}

constexpr uint32_t ANY = TYPE_ANY, STR = TYPE_STRING, IN = TYPE_INT;
constexpr BuiltinSignature SigAssert = {0, {ANY, ANY, STR, 0, 0, 0}, 0};
constexpr BuiltinSignature SigAssertTrue = {0, {ANY, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInspect = {ANY, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigOfValue = {0, {ANY, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigGuard = {0, {IN, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigHere = {ANY, {STR, 0, 0, 0, 0, 0}, 0};

constexpr BuiltinMemberRow kDebugRows[] = {
    {"Assert", BuiltinFn(DebugAssert, 2, 1, SigAssert)},
    {"AssertTrue", BuiltinFn(DebugAssertTrue, 1, 1, SigAssertTrue)},
    {"Stack", BuiltinFn(DebugStack, 0, 0, SigInspect)},
    {"StackPtr", BuiltinFn(DebugStackPtr, 0, 0, SigInspect)},
    {"Refs", BuiltinFn(DebugRefs, 1, 0, SigOfValue)},
    {"Pool", BuiltinFn(DebugPool, 0, 0, SigInspect)},
    {"Value", BuiltinFn(DebugValue, 1, 0, SigOfValue)},
    {"GuardAddress", BuiltinFn(DebugGuardAddress, 1, 0, SigGuard)},
    {"Here", BuiltinFn(DebugHere, 0, 1, SigHere)},
};
constexpr auto kDebugTable = MakeBuiltinMemberTable(kDebugRows);

}  // namespace

extern const BuiltinModule kDebugModule = MakeBuiltinModule(MOD_DEBUG, kDebugTable);

}  // namespace pelkor
