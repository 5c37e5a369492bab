// The Exception class (its record, methods and constants), exception instances,
// stack traces, the raising path onto the current fiber and the reports of
// uncaught exceptions.
#include "core/exception.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/class.h"
#include "core/function.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/print.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"

namespace pelkor {

FiberView g_fiberView = {};

const ExceptionName kExceptionNames[EXCEPTION_NAME_COUNT] = {
    {"NullPtr", 0},
    {"DivByZero", 1},
    {"ModByZero", 2},
    {"InvalidArguments", 3},
    {"OutOfBounds", 4},
    {"IOError", 5},
    {"RuntimeError", 6},
    {"InvalidState", 7},
    {"OutOfMemory", 8},
    {"InvalidMemoryAccess", 9},
    {"SizeLimit", 10},
    {"GuardCheck", 11},
    {"StackError", 12},
    {"UnsafeOperation", 14},
    {"ModuleDenied", 25},
    {"NestingError", 15},
    {"IllegalInstruction", 16},
    {"ExecOutOfMemory", 17},
    {"OutOfFibers", 18},
    {"ConstAssign", 19},
    {"ChecksumError", 20},
    {"ClassNonStaticCall", 21},
    {"TypeMismatch", 22},
    {"AssertionFailed", 23},
    {"FieldUndeclared", 24},
    {"Cancelled", 26},
    {"Interrupted", 27},
};

namespace {

ClassRecord g_exceptionRecord;
Cell g_exceptionClass = {CELL_STATIC, 0, TYPE_CLASS, 0, {0}, {0}};
bool g_exceptionFilled = false;

// The traces of recent raises, kept for the next raise from the same places: a
// raise in a loop makes the same few lines over and over.  A kept trace is
// handed out again only while this table is its one holder, it and its lines
// are as they were made and each line is held by the trace alone, so no two
// holders ever share an array or a line; and only between VM start and
// shutdown, since its cells belong to the VM's allocator.
constexpr int KEPT_TRACE_FRAMES = 8;
constexpr uint32_t KEPT_TRACES = 32;
// What a kept line was made from besides the frame's name and source texts,
// which are compared with the line itself: its numbers and their text.
struct KeptLine {
    int64_t ip;
    int32_t line;
    uint32_t tailLength;
    char tail[48];  // " [ip=N, line=L]"
};
// The longest tail: " [ip=" and 20 characters, ", line=" and 11, "]".
static_assert(5 + 20 + 7 + 11 + 1 <= sizeof(KeptLine::tail), "a kept tail always fits");
struct KeptTrace {
    Value trace;         // owned; 0 when the entry is empty
    uint32_t flags;      // the array's flags when made
    uint32_t lineFlags;  // every line's flags when made, the hash state aside
    uint64_t capacity;   // the array's capacity when made
    KeptLine lines[KEPT_TRACE_FRAMES];
};
KeptTrace g_keptTraces[KEPT_TRACES];
bool g_keepTraces = false;
// The allocator of the VM the kept cells belong to: another VM selected
// meanwhile neither takes nor releases them.
SlabAllocator* g_keptFor = nullptr;

Value ExceptionConstructor(Value* args, int count);
Value ExceptionToString(Value* args, int count);
Value ExceptionNameMethod(Value* args, int count);
Value ExceptionStackTraceString(Value* args, int count);

constexpr BuiltinSignature kConstructorSig = {
    TYPE_NIL, {TYPE_INT, TYPE_STRING, 0, 0, 0, 0}, FN_METHOD};
constexpr BuiltinSignature kStringSig = {TYPE_STRING, {0, 0, 0, 0, 0, 0}, FN_METHOD};

Cell MethodCell(BuiltinHandler h, uint32_t required, const BuiltinSignature* sig) {
    Cell c = {CELL_STATIC, 0, TYPE_BUILTIN, required, {0}, {0}};
    c.payloadA.p = reinterpret_cast<void*>(h);
    c.payloadB.p = const_cast<BuiltinSignature*>(sig);
    return c;
}

Cell g_methods[4] = {
    MethodCell(ExceptionConstructor, 2, &kConstructorSig),
    MethodCell(ExceptionToString, 0, &kStringSig),
    MethodCell(ExceptionNameMethod, 0, &kStringSig),
    MethodCell(ExceptionStackTraceString, 0, &kStringSig),
};

// The class's names live in process data, pointing at constant text, so that
// they outlive every VM and need no release.
constexpr int NAME_CELLS = 4 + EXCEPTION_NAME_COUNT + 3 + 1;
Cell g_nameCells[NAME_CELLS];
int g_nameCellsUsed = 0;

Value StaticString(const char* text) {
    if (g_nameCellsUsed == NAME_CELLS) g_nameCellsUsed = 0;
    Cell& c = g_nameCells[g_nameCellsUsed++];
    size_t len = std::strlen(text);
    c = Cell{CELL_STATIC | CELL_CONST, 0, TYPE_STRING, uint32_t(len), {0}, {0}};
    c.payloadA.u = Xxh64(text, len, 0);
    if (len <= STRING_INLINE_MAX) {
        c.flags |= CELL_INLINE;
        std::memcpy(c.payloadB.bytes, text, len);
    } else {
        c.payloadB.p = const_cast<char*>(text);
    }
    return FromCell(&c);
}

void FillExceptionClass() {
    // A record left by an earlier VM points at cells that VM freed: drop it whole,
    // and the trace lines it kept with it.
    for (KeptTrace& k : g_keptTraces) k.trace = 0;
    g_keepTraces = false;
    std::free(g_exceptionRecord.declared);
    std::free(g_exceptionRecord.resolved);
    g_exceptionRecord = ClassRecord{};
    g_nameCellsUsed = 0;
    g_exceptionClass.payloadB.p = &g_exceptionRecord;
    g_exceptionRecord.name = StaticString("Exception");
    g_exceptionFilled = true;
    Value cls = FromCell(&g_exceptionClass);
    struct Method {
        const char* key;
        const char* display;
    } methods[4] = {{"Constructor", "constructor"},
                    {"ToString", "toString"},
                    {"Name", "Name"},
                    {"StackTraceString", "StackTraceString"}};
    for (int i = 0; i < 4; i++) {
        DefineClassMember(cls, HashName(methods[i].key), MEMBER_METHOD, FromCell(&g_methods[i]),
                          StaticString(methods[i].display));
    }
    for (const ExceptionName& e : kExceptionNames) {
        DefineClassMember(cls, HashName(e.name), MEMBER_CONST, MakeInt(e.code),
                          StaticString(e.name));
    }
    DefineClassMember(cls, HashName("Code"), MEMBER_FIELD, MakeInt(0), StaticString("Code"));
    DefineClassMember(cls, HashName("Error"), MEMBER_FIELD, NilValue(), StaticString("Error"));
    DefineClassMember(cls, HashName("StackTrace"), MEMBER_FIELD, NilValue(),
                      StaticString("StackTrace"));
}

// Name of the receiver's class when it is an instance with a named class.
const char* ClassNameOf(Value receiver) {
    if (IsInstance(receiver)) {
        Cell* cls = ClassById(InstanceClassId(AsCell(receiver)));
        ClassRecord* record = cls ? GetClassRecord(FromCell(cls)) : nullptr;
        if (record && IsString(record->name)) return StringBytes(AsCell(record->name));
    }
    return "Exception";
}

Value FieldOf(Value exception, const char* name) {
    if (!IsObjectLike(exception)) return 0;
    return GetMember(exception, HashName(name));
}

Value ExceptionConstructor(Value* args, int count) {
    Value self = args[0];
    static const uint64_t kCode = HashName("Code"), kError = HashName("Error"),
                          kStackTrace = HashName("StackTrace");
    // The receiver is nearly always an instance: its fields are set directly
    // (SetMemberByHash would reach SetInstanceField through its kind tests,
    // some 40 instructions a raise).
    void (*set)(Value, uint64_t, Value) = IsInstance(self) ? SetInstanceField : SetMemberByHash;
    if (count > 1 && args[1]) {
        RetainValue(args[1]);
        set(self, kCode, args[1]);
    }
    if (count > 2 && args[2]) {
        RetainValue(args[2]);
        set(self, kError, args[2]);
    }
    set(self, kStackTrace, BuildStackTrace());
    return 0;
}

Value ExceptionToString(Value* args, int count) {
    Value self = count > 0 ? args[0] : NilValue();
    Value code = FieldOf(self, "Code");
    Value error = FieldOf(self, "Error");
    char text[320];
    std::snprintf(text, sizeof text, "%s (code %lld): %s", ClassNameOf(self),
                  static_cast<long long>(code ? ValueToInt(code) : 0),
                  IsString(error) ? StringBytes(AsCell(error)) : "");
    return NewString(text);
}

Value ExceptionNameMethod(Value* args, int count) {
    return NewString(ClassNameOf(count > 0 ? args[0] : NilValue()));
}

Value ExceptionStackTraceString(Value* args, int count) {
    Value trace = FieldOf(count > 0 ? args[0] : NilValue(), "StackTrace");
    if (!IsArray(trace) || AsCell(trace)->aux == 0 || IsTypedArray(AsCell(trace))) {
        return NewString("");
    }
    StringBuilder sb;
    InitStringBuilder(&sb, 256);
    bool first = true;
    const Value* items = static_cast<const Value*>(AsCell(trace)->payloadB.p);
    for (uint32_t i = 0; i < AsCell(trace)->aux; i++) {
        if (!IsString(items[i])) continue;
        if (!first) AppendBuilderChar(&sb, '\n');
        AppendBuilderBytes(&sb, StringBytes(AsCell(items[i])), StringLength(AsCell(items[i])));
        first = false;
    }
    Value result = sb.data ? NewStringLazyHash(sb.data, uint32_t(sb.length)) : NewString("");
    FreeStringBuilder(&sb);
    return result;
}

// Characters of n in decimal, its sign included.
int DecimalWidth(int64_t n) {
    uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    int width = n < 0 ? 2 : 1;
    for (; u >= 10; u /= 10) width++;
    return width;
}

// Writes n in decimal, DecimalWidth(n) characters; the end.
char* PutDecimal(char* p, int64_t n, int width) {
    uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    if (n < 0) *p = '-';
    char* end = p + width;
    char* q = end;
    do {
        *--q = char('0' + u % 10);
        u /= 10;
    } while (u);
    return end;
}

// Bytes of a trace line after the frame's name and source, " [ip=N, line=L]",
// given the widths of N and L.
size_t TraceTailLength(int ipWidth, int lineWidth) {
    return 5 + size_t(ipWidth) + 7 + size_t(lineWidth) + 1;
}

// Appends text to the line being written into out[0..size), keeping room for
// the closing NUL: what does not fit is cut, as a formatted print cuts it.
struct TraceLineWriter {
    char* out;
    size_t size;
    size_t used;
    void Bytes(const char* text, size_t n) {
        const size_t room = size - 1 - used;
        if (n > room) n = room;
        std::memcpy(out + used, text, n);
        used += n;
    }
    void Text(const char* text) { Bytes(text, std::strlen(text)); }
    // A literal: copied with its length known when it fits whole.
    template <size_t N>
    void Literal(const char (&text)[N]) {
        if (used + N <= size) {
            std::memcpy(out + used, text, N - 1);
            used += N - 1;
        } else {
            Bytes(text, N - 1);
        }
    }
    void Number(int64_t n) {
        char digits[24];
        const int width = DecimalWidth(n);
        PutDecimal(digits, n, width);
        Bytes(digits, size_t(width));
    }
};

// "at NAME (SOURCE) [ip=N, line=L]" (without the source part when there is
// none), cut to size - 1 bytes; its length.  Written by hand: a raise in a
// loop makes one per frame, and a formatted print was most of its cost.  A
// line that fits whole, as nearly all do, is measured first and written
// without further bounds checks.
size_t FormatTraceLine(char* out, size_t size, const StackFrameView& f, const char* name) {
    if (size == 0) return 0;
    const size_t nameLength = std::strlen(name);
    const size_t sourceLength = f.sourceName ? std::strlen(f.sourceName) : 0;
    const int ipWidth = DecimalWidth(f.ip), lineWidth = DecimalWidth(f.line);
    const size_t whole = 3 + nameLength + (f.sourceName ? sourceLength + 3 : 0) +
                         TraceTailLength(ipWidth, lineWidth);
    if (whole < size) {
        char* p = out;
        std::memcpy(p, "at ", 3);
        p += 3;
        std::memcpy(p, name, nameLength);
        p += nameLength;
        if (f.sourceName) {
            *p++ = ' ';
            *p++ = '(';
            std::memcpy(p, f.sourceName, sourceLength);
            p += sourceLength;
            *p++ = ')';
        }
        std::memcpy(p, " [ip=", 5);
        p = PutDecimal(p + 5, f.ip, ipWidth);
        std::memcpy(p, ", line=", 7);
        p = PutDecimal(p + 7, f.line, lineWidth);
        *p++ = ']';
        *p = '\0';
        return size_t(p - out);
    }
    TraceLineWriter w = {out, size, 0};
    w.Literal("at ");
    w.Text(name);
    if (f.sourceName) {
        w.Literal(" (");
        w.Text(f.sourceName);
        w.Literal(")");
    }
    w.Literal(" [ip=");
    w.Number(f.ip);
    w.Literal(", line=");
    w.Number(f.line);
    w.Literal("]");
    out[w.used] = '\0';
    return w.used;
}

const char* FrameName(const StackFrameView& f) {
    const char* name = f.functionName;
    if (!name && g_fiberView.nameOfChunk && f.chunk) name = g_fiberView.nameOfChunk(f.chunk);
    return name ? name : "<anon>";
}

// The frame with its name, as a trace line is made from it.
struct TraceFrame {
    StackFrameView view;
    const char* name;
};

// Bytes of the line before its numbers: "at NAME" and " (SOURCE)".
size_t LineHeadLength(const TraceFrame& t) {
    return 3 + std::strlen(t.name) + (t.view.sourceName ? std::strlen(t.view.sourceName) + 3 : 0);
}

// Whether the line's text is what the frame makes, knowing the kept numbers'
// text: the head is compared with the frame's own texts, the rest with the kept text.
bool LineFits(const Cell* s, const TraceFrame& t, const KeptLine& kept) {
    if (t.view.ip != kept.ip || t.view.line != kept.line) return false;
    const char* bytes = StringBytes(s);
    const size_t nameLength = std::strlen(t.name);
    const size_t sourceLength = t.view.sourceName ? std::strlen(t.view.sourceName) : 0;
    const size_t head = 3 + nameLength + (t.view.sourceName ? sourceLength + 3 : 0);
    if (s->aux != head + kept.tailLength) return false;
    if (std::memcmp(bytes, "at ", 3) != 0 || std::memcmp(bytes + 3, t.name, nameLength) != 0)
        return false;
    if (t.view.sourceName) {
        const char* source = bytes + 3 + nameLength;
        if (source[0] != ' ' || source[1] != '(' ||
            std::memcmp(source + 2, t.view.sourceName, sourceLength) != 0 ||
            source[2 + sourceLength] != ')')
            return false;
    }
    return std::memcmp(bytes + head, kept.tail, kept.tailLength) == 0;
}

bool KeptTraceFits(const KeptTrace& k, const TraceFrame* frames, int count) {
    if (!k.trace) return false;
    const Cell* a = AsCell(k.trace);
    if (a->refCount != 1 || a->flags != k.flags || a->type != TYPE_ARRAY ||
        a->aux != uint32_t(count) || a->payloadA.u != k.capacity)
        return false;
    const Value* items = static_cast<const Value*>(a->payloadB.p);
    for (int i = 0; i < count; i++) {
        if (!IsCellValue(items[i])) return false;
        const Cell* s = AsCell(items[i]);
        if (s->type != TYPE_STRING || s->refCount != 1 ||
            (s->flags | CELL_HASH_STALE) != k.lineFlags || !LineFits(s, frames[i], k.lines[i]))
            return false;
    }
    return true;
}

// Keeps a trace just made from the frames, when all its lines were made
// (memory may have run out) and none was cut.
void KeepTrace(KeptTrace& k, Value trace, const TraceFrame* frames, int count) {
    if (!IsArray(trace) || AsCell(trace)->aux != uint32_t(count)) return;
    const Cell* a = AsCell(trace);
    const Value* items = static_cast<const Value*>(a->payloadB.p);
    KeptLine lines[KEPT_TRACE_FRAMES];
    uint32_t lineFlags = 0;
    for (int i = 0; i < count; i++) {
        if (!IsString(items[i])) return;
        const Cell* s = AsCell(items[i]);
        const uint32_t flags = s->flags | CELL_HASH_STALE;
        if (i == 0) lineFlags = flags;
        if (flags != lineFlags) return;
        const size_t head = LineHeadLength(frames[i]);
        const size_t tail =
            TraceTailLength(DecimalWidth(frames[i].view.ip), DecimalWidth(frames[i].view.line));
        if (head + tail != s->aux) return;
        lines[i].ip = frames[i].view.ip;
        lines[i].line = frames[i].view.line;
        lines[i].tailLength = uint32_t(tail);
        std::memcpy(lines[i].tail, StringBytes(s) + head, tail);
    }
    Value old = k.trace;
    RetainValue(trace);
    k.trace = trace;
    k.flags = a->flags;
    k.lineFlags = lineFlags;
    k.capacity = a->payloadA.u;
    std::memcpy(k.lines, lines, sizeof(KeptLine) * size_t(count));
    ReleaseValue(old);
}

void ReleaseKeptTraces() {
    for (KeptTrace& k : g_keptTraces) {
        Value trace = k.trace;
        k.trace = 0;
        ReleaseValue(trace);
    }
}

// The trace of a shallow stack: a kept one when it fits, else a new one, kept.
Value ShortStackTrace(int frames) {
    TraceFrame views[KEPT_TRACE_FRAMES];
    int count = 0;
    uint64_t place = uint64_t(frames);
    for (int i = 0; i < frames; i++) {
        TraceFrame& t = views[count];
        t.view = StackFrameView{};
        if (!g_fiberView.frame(i, &t.view)) continue;
        t.name = FrameName(t.view);
        place = place * 0x9E3779B97F4A7C15ull + uint64_t(t.view.ip) * 31u + uint32_t(t.view.line);
        count++;
    }
    KeptTrace& k = g_keptTraces[((place >> 32) ^ place) & (KEPT_TRACES - 1)];
    if (KeptTraceFits(k, views, count)) {
        RetainValue(k.trace);
        return k.trace;
    }
    Value trace = NewArray(uint32_t(frames));
    for (int i = 0; i < count; i++) {
        char line[256];
        const size_t length = FormatTraceLine(line, sizeof line, views[i].view, views[i].name);
        // Most traces are never read: the hash waits for a use.
        AppendToArray(trace, NewStringLazyHash(line, uint32_t(length)), 0);
    }
    KeepTrace(k, trace, views, count);
    return trace;
}

}  // namespace

bool HaveCurrentFiber(uint32_t* id) {
    uint32_t ignored;
    return g_fiberView.current && g_fiberView.current(id ? id : &ignored);
}

Value ExceptionClassValue() {
    if (!g_exceptionFilled) FillExceptionClass();
    return FromCell(&g_exceptionClass);
}

void RegisterExceptionClass(Scope* root) {
    FillExceptionClass();
    DefineInScope(root, HashName("Exception"), FromCell(&g_exceptionClass));
}

Value BuildStackTrace() {
    if (!HaveCurrentFiber() || !g_fiberView.frameCount || !g_fiberView.frame) return NilValue();
    int frames = g_fiberView.frameCount();
    if (g_keepTraces && g_allocator == g_keptFor && frames > 0 && frames <= KEPT_TRACE_FRAMES)
        return ShortStackTrace(frames);
    Value trace = NewArray(uint32_t(frames > 0 ? frames : 0));
    for (int i = 0; i < frames; i++) {
        StackFrameView f = {};
        if (!g_fiberView.frame(i, &f)) continue;
        char line[256];
        const size_t length = FormatTraceLine(line, sizeof line, f, FrameName(f));
        // Most traces are never read: the hash waits for a use.
        AppendToArray(trace, NewStringLazyHash(line, uint32_t(length)), 0);
    }
    return trace;
}

namespace {
// The exception every out-of-memory raise uses, made while memory is there,
// and its message: raising must not need the memory that has run out.
Value g_outOfMemory = VALUE_NONE;
Value g_outOfMemoryText = VALUE_NONE;
}  // namespace

void PrepareOutOfMemoryException() {
    ReleasePreparedException();
    Value text = NewString(ErrorMessage(ERR_OUT_OF_MEMORY));
    Value e = NewInstance(ExceptionClassValue());
    if (!IsInstance(e) || !IsString(text)) {
        ReleaseValue(e);
        ReleaseValue(text);
        return;
    }
    g_outOfMemory = e;
    g_outOfMemoryText = text;
    g_keepTraces = true;
    g_keptFor = g_allocator;
}

void ReleasePreparedException() {
    g_keepTraces = false;
    if (g_allocator == g_keptFor) {
        ReleaseKeptTraces();
    } else {
        for (KeptTrace& k : g_keptTraces) k.trace = 0;  // another allocator's cells
    }
    Value e = g_outOfMemory, text = g_outOfMemoryText;
    g_outOfMemory = g_outOfMemoryText = VALUE_NONE;
    ReleaseValue(e);
    ReleaseValue(text);
}

Value PreparedOutOfMemoryException() {
    if (g_outOfMemory == VALUE_NONE) return VALUE_NONE;
    // A catch may have changed the fields: they are put back first.
    SetInstanceField(g_outOfMemory, HashName("Code"), MakeInt(ERR_OUT_OF_MEMORY));
    RetainValue(g_outOfMemoryText);
    SetInstanceField(g_outOfMemory, HashName("Error"), g_outOfMemoryText);
    SetInstanceField(g_outOfMemory, HashName("StackTrace"), NilValue());
    RetainValue(g_outOfMemory);
    return g_outOfMemory;
}

Value NewException(int code, const char* message) {
    Value e = NewInstance(ExceptionClassValue());
    if (!IsInstance(e)) return e;
    static const uint64_t kCode = HashName("Code"), kError = HashName("Error"),
                          kStackTrace = HashName("StackTrace");
    SetMemberByHash(e, kCode, MakeInt(code));
    SetMemberByHash(e, kError, message ? NewString(message) : NilValue());
    SetMemberByHash(e, kStackTrace, BuildStackTrace());
    return e;
}

void PrintException(Value exception) {
    Value code = FieldOf(exception, "Code");
    Value error = FieldOf(exception, "Error");
    std::printf("Exception (code %lld): %s\n", static_cast<long long>(code ? ValueToInt(code) : 0),
                error ? ValueToCString(error) : "nil");
}

void ReportException(Value exception) {
    Value code = FieldOf(exception, "Code");
    Value error = FieldOf(exception, "Error");
    // For whoever runs the program, never on standard output (the script's).
    LogReport(LOG_ERROR, "Exception (code %lld): %s\n",
              static_cast<long long>(code ? ValueToInt(code) : 0),
              error ? ValueToCString(error) : "nil");
}

void ReportUnhandledException() {
    uint32_t id = 0;
    bool fiber = HaveCurrentFiber(&id);
    Value pending = fiber && g_fiberView.pending ? g_fiberView.pending() : 0;
    if (pending) {
        Value code = FieldOf(pending, "Code");
        Value error = FieldOf(pending, "Error");
        Value trace = FieldOf(pending, "StackTrace");
        LogReport(LOG_ERROR, "Unhandled exception (code %lld): %s\n",
                  static_cast<long long>(code ? ValueToInt(code) : -1),
                  IsString(error) ? StringBytes(AsCell(error)) : "<no message>");
        bool list = IsArray(trace) && !IsTypedArray(AsCell(trace));
        uint32_t depth = list ? AsCell(trace)->aux : 0;
        LogReport(LOG_ERROR, "Stack trace (depth: %d):\n", int(depth));
        for (uint32_t i = 0; i < depth; i++) {
            Value item = static_cast<const Value*>(AsCell(trace)->payloadB.p)[i];
            LogReport(LOG_ERROR, "  %s\n", ValueToCString(item));
        }
    } else {
        LogReport(LOG_ERROR, "Unhandled exception in fiber %u\n", fiber ? id : 0u);
    }
    if (!fiber) return;
    if (g_fiberView.postMortem && g_fiberView.frameCount && g_fiberView.frameCount() > 0) {
        g_fiberView.postMortem(pending);
    }
    if (g_fiberView.unwindAndFinish) g_fiberView.unwindAndFinish();
}

}  // namespace pelkor
