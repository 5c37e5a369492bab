// The Debug Adapter Protocol server.
#include "debug/dap_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bytecode/chunk.h"
#include "bytecode/disasm.h"
#include "bytecode/opcodes.h"
#include "core/hashmap.h"
#include "debug/debugger.h"
#include "debug/inspect.h"
#include "vm/fiber.h"
#include "vm/frame.h"
#include "vm/vm.h"

namespace pelkor {

// Serves one debug client over a socket: it reads framed requests, answers them and holds the
// program while it is stopped. PollDapRequests takes requests while the program runs, and
// ServeUntilReleased blocks for them during a stop or the configuration wait; both go through
// ReadDapMessage, ParseDapJson and DispatchDapRequest. A handler opens a reply with BeginResponse,
// appends its body and passes the builder to SendDapMessage, which closes the object, sends it and
// frees it. The session, the two inboxes and the table of variable references are process-wide
// state without locks. References handed out during a stop end with it.
DapSession g_dapSession = {-1, DAP_POLL_EVERY, -1, 1, 1, 1, 0, 0};

namespace {

// Remembers a frame index and a textual path rather than a value, so ServeVariables evaluates the
// path afresh each time the client expands the entry.
struct VariableRef {
    int32_t frame;
    char path[192];
};

// One receive buffer and token pool for requests polled while the program
// runs, one for the stopped loop.
struct Inbox {
    // One byte more than the largest body, for the NUL that ReadDapMessage writes after it.
    char buffer[DAP_MAX_BODY + 1];
    DapJsonParser parser;
};

Inbox* g_running = nullptr;
// ServeUntilReleased uses this one in both its modes, so the configuration wait before the program
// runs reads into it too.
Inbox* g_stopped = nullptr;
VariableRef g_refs[DAP_MAX_VARIABLE_REFS];
// Entries in use. The client's reference for entry i is i + 1, because 0 means that there is
// nothing to expand.
int32_t g_refCount = 0;

// Allocates the inbox on first use and keeps it in the slot; closing or resetting the session does
// not free it, so a later client reuses it. Null when the allocation fails, which both callers
// check.
Inbox* InboxFor(Inbox** slot) {
    if (!*slot) *slot = static_cast<Inbox*>(std::calloc(1, sizeof(Inbox)));
    return *slot;
}

// A stream socket may deliver a body in pieces, so this loops until n bytes have arrived. False
// when the peer closes first or an error other than an interrupted call occurs.
bool ReceiveAll(int fd, char* out, size_t n) {
    size_t have = 0;
    while (have < n) {
        ssize_t got = recv(fd, out + have, n - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += size_t(got);
    }
    return true;
}

bool SendAll(int fd, const char* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE
        // could end the debugged program.
        ssize_t put = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        sent += size_t(put);
    }
    return true;
}

void Comma(StringBuilder* sb) { AppendBuilderChar(sb, ','); }

void Key(StringBuilder* sb, const char* key) {
    WriteJsonString(sb, key);
    AppendBuilderChar(sb, ':');
}

// {"seq":S,"type":"response","request_seq":R,"success":B,"command":C  (left open)
void BeginResponse(StringBuilder* sb, int64_t requestSeq, bool success, const char* command) {
    InitStringBuilder(sb, 256);
    AppendBuilderChar(sb, '{');
    // Responses and events draw on the same counter, so sequence numbers rise across both kinds of
    // message.
    WriteJsonNumberMember(sb, "seq", g_dapSession.seq++);
    Comma(sb);
    WriteJsonStringMember(sb, "type", "response");
    Comma(sb);
    WriteJsonNumberMember(sb, "request_seq", double(requestSeq));
    Comma(sb);
    WriteJsonBoolMember(sb, "success", success);
    Comma(sb);
    WriteJsonStringMember(sb, "command", command);
}

// Leaves the object open just as BeginResponse does, so the caller can add a body before
// SendDapMessage closes it.
void BeginEvent(StringBuilder* sb, const char* event) {
    InitStringBuilder(sb, 256);
    AppendBuilderChar(sb, '{');
    WriteJsonNumberMember(sb, "seq", g_dapSession.seq++);
    Comma(sb);
    WriteJsonStringMember(sb, "type", "event");
    Comma(sb);
    WriteJsonStringMember(sb, "event", event);
}

void Succeed(int64_t requestSeq, const char* command) {
    StringBuilder sb;
    BeginResponse(&sb, requestSeq, true, command);
    SendDapMessage(&sb);
}

// The reason goes into the message member; the reply has no body.
void Fail(int64_t requestSeq, const char* command, const char* message) {
    StringBuilder sb;
    BeginResponse(&sb, requestSeq, false, command);
    Comma(&sb);
    WriteJsonStringMember(&sb, "message", message);
    SendDapMessage(&sb);
}

// Packs the frame index into the top 8 bits and the bytecode offset into the lower 24: frame 2 at
// offset 0x1A gives 0x0200001A. ServeDisassemble takes the same layout apart, so the two must
// change together.
void InstructionReference(char* out, size_t size, int32_t frame, uint32_t offset) {
    std::snprintf(out, size, "0x%08X", (uint32_t(frame & 0xFF) << 24) | (offset & 0xFFFFFF));
}

// A line of ours (counted from 1) in the client's numbering.
int64_t ClientLine(int32_t line) { return g_dapSession.linesStartAt1 ? line : int64_t(line) - 1; }

// Paging of a variables request: entry i is sent when it lies in
// [start, start + count); a count of 0 (or none) means every entry from start.
struct Page {
    int64_t start;
    int64_t count;
    // With start 10 and count 5 this holds 10 to 14. Subtracting start from i, instead of adding
    // count to start, avoids overflow when the client sends a huge count.
    bool Holds(int64_t i) const { return i >= start && (count <= 0 || i - start < count); }
};

// Returns the 1-based number of the new entry, or 0 when the table is full; the client then sees
// the value but cannot expand it.
int32_t NewVariableRef(int32_t frame, const char* path) {
    if (g_refCount >= DAP_MAX_VARIABLE_REFS) return 0;
    VariableRef& r = g_refs[g_refCount++];
    r.frame = frame;
    std::snprintf(r.path, sizeof r.path, "%s", path);
    return g_refCount;
}

// {"name", "value", "type", "variablesReference"[, "indexedVariables"]}
void WriteVariable(StringBuilder* sb, const char* name, const DebugValue& v, int32_t frame,
                   const char* path) {
    char text[512];
    FormatDebugValue(text, sizeof text, v);
    AppendBuilderChar(sb, '{');
    WriteJsonStringMember(sb, "name", name);
    Comma(sb);
    WriteJsonStringMember(sb, "value", text);
    Comma(sb);
    WriteJsonStringMember(sb, "type", DebugValueTypeName(v));
    Comma(sb);
    int32_t children = DebugValueChildCount(v);
    // A value without children takes no table entry, which saves the limited table for values that
    // can be expanded.
    if (children == 0) {
        WriteJsonNumberMember(sb, "variablesReference", 0);
    } else {
        WriteJsonNumberMember(sb, "variablesReference", NewVariableRef(frame, path));
        Comma(sb);
        WriteJsonNumberMember(sb, "indexedVariables", children);
    }
    AppendBuilderChar(sb, '}');
}

void ServeInitialize(const DapJsonParser* p, int32_t args, int64_t seq, const char* command) {
    // A missing member counts as true. ServeSetBreakpoints and ClientLine depend on the line
    // setting, and stack frames on the column setting.
    g_dapSession.linesStartAt1 = GetJsonBool(p, args, "linesStartAt1", 1);
    g_dapSession.columnsStartAt1 = GetJsonBool(p, args, "columnsStartAt1", 1);
    StringBuilder sb;
    BeginResponse(&sb, seq, true, command);
    Comma(&sb);
    Key(&sb, "body");
    AppendBuilderChar(&sb, '{');
    WriteJsonBoolMember(&sb, "supportsConfigurationDoneRequest", 1);
    Comma(&sb);
    WriteJsonBoolMember(&sb, "supportsEvaluateForHovers", 1);
    Comma(&sb);
    WriteJsonBoolMember(&sb, "supportsTerminateRequest", 1);
    Comma(&sb);
    WriteJsonBoolMember(&sb, "supportsDisassembleRequest", 1);
    Comma(&sb);
    // ServeSetBreakpoints reads just the line of each entry, so conditions are declared
    // unsupported; setting variables and restarting have no branch in DispatchDapRequest.
    WriteJsonBoolMember(&sb, "supportsConditionalBreakpoints", 0);
    Comma(&sb);
    WriteJsonBoolMember(&sb, "supportsSetVariable", 0);
    Comma(&sb);
    WriteJsonBoolMember(&sb, "supportsRestartRequest", 0);
    AppendBuilderChar(&sb, '}');
    SendDapMessage(&sb);
    // Sent after the response: this event tells the client that it may now send its breakpoints
    // and finish with configurationDone.
    StringBuilder event;
    BeginEvent(&event, "initialized");
    SendDapMessage(&event);
}

void ServeSetBreakpoints(const DapJsonParser* p, int32_t args, int64_t seq, const char* command) {
    int32_t source = GetJsonMember(p, args, "source");
    // If source is missing, its index is -1 and the lookup returns the null fallback, so no
    // separate check is needed.
    const char* path = GetJsonString(p, source, "path", nullptr);
    int32_t list = GetJsonMember(p, args, "breakpoints");
    if (path) SetFileBreakpoints(path);
    StringBuilder sb;
    BeginResponse(&sb, seq, true, command);
    Comma(&sb);
    Key(&sb, "body");
    AppendBuilderChar(&sb, '{');
    Key(&sb, "breakpoints");
    AppendBuilderChar(&sb, '[');
    int32_t count = JsonArrayLength(p, list);
    for (int32_t i = 0; i < count; i++) {
        int32_t element = JsonArrayElement(p, list, i);
        int64_t line = GetJsonNumber(p, element, "line", 0);
        int64_t ours = g_dapSession.linesStartAt1 ? line : line + 1;
        char text[BREAKPOINT_FILE_BYTES + 32];
        std::snprintf(text, sizeof text, "%s:%lld", path ? path : "", static_cast<long long>(ours));
        int32_t id = AddBreakpoint(text);
        if (i > 0) Comma(&sb);
        AppendBuilderChar(&sb, '{');
        // An id of 0 from AddBreakpoint is reported as an unverified breakpoint; the entry is
        // still written, so the reply has one entry per requested line, in the same order.
        WriteJsonBoolMember(&sb, "verified", id != 0);
        Comma(&sb);
        WriteJsonNumberMember(&sb, "id", id);
        Comma(&sb);
        WriteJsonNumberMember(&sb, "line", double(line));
        AppendBuilderChar(&sb, '}');
    }
    AppendBuilderBytes(&sb, "]}", 2);
    SendDapMessage(&sb);
}

void WriteThread(StringBuilder* sb, uint32_t id, bool running) {
    char name[48];
    std::snprintf(name, sizeof name, running ? "fiber %u (running)" : "fiber %u", id);
    AppendBuilderChar(sb, '{');
    WriteJsonNumberMember(sb, "id", id);
    Comma(sb);
    WriteJsonStringMember(sb, "name", name);
    AppendBuilderChar(sb, '}');
}

void ServeThreads(int64_t seq, const char* command) {
    StringBuilder sb;
    BeginResponse(&sb, seq, true, command);
    Comma(&sb);
    Key(&sb, "body");
    AppendBuilderChar(&sb, '{');
    Key(&sb, "threads");
    AppendBuilderChar(&sb, '[');
    Fiber* current = g_rt.currentFiber;
    bool first = true;
    // The running fiber is written first and skipped in the table walk below, so it is listed once
    // even if the table holds it too.
    if (current) {
        WriteThread(&sb, current->id, true);
        first = false;
    }
    HashMap* table = GetFiberTable();
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(table, &cursor)) {
        Fiber* f = GetFiberRecord(e->value);
        if (!f || f == current) continue;
        if (!first) Comma(&sb);
        WriteThread(&sb, f->id, false);
        first = false;
    }
    AppendBuilderBytes(&sb, "]}", 2);
    SendDapMessage(&sb);
}

// Sends the whole stack in one reply, whatever range the client asked for. The id of a frame is
// its index, which the client gives back as frameId in scopes and evaluate requests.
void ServeStackTrace(int64_t seq, const char* command) {
    StringBuilder sb;
    BeginResponse(&sb, seq, true, command);
    Comma(&sb);
    Key(&sb, "body");
    AppendBuilderChar(&sb, '{');
    Key(&sb, "stackFrames");
    AppendBuilderChar(&sb, '[');
    int32_t depth = CurrentFrameDepth();
    for (int32_t i = 0; i < depth; i++) {
        const CallFrame* frame = GetDebugFrame(i);
        char reference[16];
        InstructionReference(reference, sizeof reference, i,
                             CurrentInstructionOffset(frame->chunk, frame->ip));
        if (i > 0) Comma(&sb);
        AppendBuilderChar(&sb, '{');
        WriteJsonNumberMember(&sb, "id", i);
        Comma(&sb);
        WriteJsonStringMember(&sb, "name", FrameFunctionName(frame));
        Comma(&sb);
        WriteJsonNumberMember(&sb, "line", double(ClientLine(frame->line)));
        Comma(&sb);
        // Frames carry no column here, so the first column is reported in the client's numbering.
        WriteJsonNumberMember(&sb, "column", g_dapSession.columnsStartAt1 ? 1 : 0);
        Comma(&sb);
        WriteJsonStringMember(&sb, "instructionPointerReference", reference);
        Comma(&sb);
        Key(&sb, "source");
        AppendBuilderChar(&sb, '{');
        WriteJsonStringMember(&sb, "path", FrameSourcePath(frame));
        AppendBuilderBytes(&sb, "}}", 2);
    }
    AppendBuilderBytes(&sb, "],", 2);
    WriteJsonNumberMember(&sb, "totalFrames", depth);
    AppendBuilderChar(&sb, '}');
    SendDapMessage(&sb);
}

void ServeScopes(const DapJsonParser* p, int32_t args, int64_t seq, const char* command) {
    int64_t frameId = GetJsonNumber(p, args, "frameId", 0);
    StringBuilder sb;
    BeginResponse(&sb, seq, true, command);
    Comma(&sb);
    Key(&sb, "body");
    AppendBuilderChar(&sb, '{');
    Key(&sb, "scopes");
    AppendBuilderBytes(&sb, "[{", 2);
    WriteJsonStringMember(&sb, "name", "Locals");
    Comma(&sb);
    // The frame index with the marker bit needs no table entry, and the bit keeps frame 0 from
    // becoming reference 0. Table numbers must stay below that bit, because ServeVariables tests
    // it first.
    WriteJsonNumberMember(&sb, "variablesReference", double(frameId | DAP_SCOPE_REF_BIT));
    Comma(&sb);
    WriteJsonBoolMember(&sb, "expensive", 0);
    AppendBuilderBytes(&sb, "}]}", 3);
    SendDapMessage(&sb);
}

void ServeVariables(const DapJsonParser* p, int32_t args, int64_t seq, const char* command) {
    int64_t ref = GetJsonNumber(p, args, "variablesReference", 0);
    int64_t start = GetJsonNumber(p, args, "start", 0);
    // A negative start is raised to 0, which Page::Holds relies on for its subtraction.
    Page page = {start > 0 ? start : 0, GetJsonNumber(p, args, "count", 0)};
    StringBuilder sb;
    BeginResponse(&sb, seq, true, command);
    Comma(&sb);
    Key(&sb, "body");
    AppendBuilderChar(&sb, '{');
    Key(&sb, "variables");
    AppendBuilderChar(&sb, '[');
    bool first = true;
    // The upper bound is checked before the index is narrowed to 32 bits, so a larger number
    // cannot wrap onto a valid frame.
    if (ref > 0 && ref <= INT32_MAX && (ref & DAP_SCOPE_REF_BIT)) {
        int32_t index = int32_t(ref & ~int64_t(DAP_SCOPE_REF_BIT));
        const CallFrame* frame = GetDebugFrame(index);
        int64_t position = 0;
        for (int32_t slot = 0; frame && slot < frame->slotsInUse; slot++) {
            Value v = frame->slots[slot];
            if (!v) continue;
            // The position counts the slots that hold a value, not slot numbers, and advances for
            // entries outside the page as well. With slots 0 and 2 filled, start 1 begins at slot
            // 2.
            if (!page.Holds(position++)) continue;
            char name[32];
            const char* local = FrameLocalName(frame, slot);
            if (!local) {
                std::snprintf(name, sizeof name, "slot%d", slot);
                local = name;
            }
            if (!first) Comma(&sb);
            first = false;
            // The name serves as the path too: expanding this variable later evaluates that name
            // in the same frame.
            WriteVariable(&sb, local, DebugValue{DEBUG_VALUE_VALUE, v, 0.0, 0}, index, local);
        }
    } else if (ref > 0 && ref <= g_refCount) {
        // References start at 1, so reference 1 is entry 0. Numbers above the current count, such
        // as those left from an earlier stop, match neither branch and give an empty list.
        VariableRef entry = g_refs[ref - 1];
        DebugValue parent;
        const char* error = nullptr;
        const CallFrame* frame = GetDebugFrame(entry.frame);
        EvaluateVariablePath(&parent, frame, entry.path, &error);
        // After an error the parent is not looked at, and the client gets an empty list rather
        // than a failed request.
        int32_t count = error ? 0 : DebugValueChildCount(parent);
        for (int32_t i = 0; i < count; i++) {
            if (!page.Holds(i)) continue;
            DebugValue child;
            char name[160];
            DebugValueChild(&child, i, name, sizeof name, parent);
            if (child.kind == DEBUG_VALUE_NONE) continue;
            char path[400];
            // An element name that starts with a bracket is appended directly and a field name
            // after a dot: items with [3] gives items[3], point with x gives point.x. The buffer
            // holds the longest case, 191 + 1 + 159 characters and the NUL.
            std::snprintf(path, sizeof path, name[0] == '[' ? "%s%s" : "%s.%s", entry.path, name);
            if (!first) Comma(&sb);
            first = false;
            WriteVariable(&sb, name, child, entry.frame, path);
        }
    }
    AppendBuilderBytes(&sb, "]}", 2);
    SendDapMessage(&sb);
}

void ServeEvaluate(const DapJsonParser* p, int32_t args, int64_t seq, const char* command) {
    const char* expression = GetJsonString(p, args, "expression", "");
    int64_t frameId = GetJsonNumber(p, args, "frameId", 0);
    // The range is tested on the 64-bit number before it is narrowed; a frame outside the stack
    // leads to the failure reply below.
    const CallFrame* frame =
        frameId >= 0 && frameId < CurrentFrameDepth() ? GetDebugFrame(int32_t(frameId)) : nullptr;
    DebugValue v = {DEBUG_VALUE_NONE, 0, 0.0, 0};
    const char* error = nullptr;
    if (frame) EvaluateVariablePath(&v, frame, expression, &error);
    if (!frame || error || v.kind == DEBUG_VALUE_NONE) {
        Fail(seq, command, error ? error : "cannot evaluate");
        return;
    }
    char text[512];
    FormatDebugValue(text, sizeof text, v);
    StringBuilder sb;
    BeginResponse(&sb, seq, true, command);
    Comma(&sb);
    Key(&sb, "body");
    AppendBuilderChar(&sb, '{');
    WriteJsonStringMember(&sb, "result", text);
    Comma(&sb);
    WriteJsonStringMember(&sb, "type", DebugValueTypeName(v));
    Comma(&sb);
    // The expression itself becomes the stored path, so expanding the result evaluates it again in
    // the same frame.
    int32_t reference =
        DebugValueChildCount(v) > 0 ? NewVariableRef(int32_t(frameId), expression) : 0;
    WriteJsonNumberMember(&sb, "variablesReference", reference);
    AppendBuilderChar(&sb, '}');
    SendDapMessage(&sb);
}

// One instruction's text without its offset column and trailing blanks.
void InstructionText(const Chunk* chunk, uint32_t offset, char* out, size_t size) {
    char* data = nullptr;
    size_t length = 0;
    out[0] = '\0';
    FILE* stream = open_memstream(&data, &length);
    if (!stream) return;
    DisasmOptions options = {1, 0, 0};
    DisassembleInstruction(chunk, int(offset), stream, &options);
    // The stream must be closed before data is read, because open_memstream updates the pointer
    // and length only on a flush or close.
    std::fclose(stream);
    const char* text = data ? data : "";
    const char* open = std::strchr(text, '[');
    const char* close = open ? std::strchr(open, ']') : nullptr;
    // Cuts out the first bracketed part and one blank after it: "ab [12] cd" becomes "ab cd". Text
    // without such a part is kept whole, and either result is cut to the size of out.
    if (close) {
        std::string rest(text, size_t(open - text));
        const char* after = close + 1;
        if (*after == ' ') after++;
        rest += after;
        std::snprintf(out, size, "%s", rest.c_str());
    } else {
        std::snprintf(out, size, "%s", text);
    }
    // The buffer belongs to the caller of open_memstream. It is freed after its text has been
    // copied to out, since text points into it.
    std::free(data);
    size_t n = std::strlen(out);
    while (n > 0 &&
           (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\r' || out[n - 1] == '\n')) {
        out[--n] = '\0';
    }
}

void ServeDisassemble(const DapJsonParser* p, int32_t args, int64_t seq, const char* command) {
    const char* memory = GetJsonString(p, args, "memoryReference", "");
    int64_t count = GetJsonNumber(p, args, "instructionCount", 32);
    int64_t shift = GetJsonNumber(p, args, "instructionOffset", 0);
    // A reference is 32 bits: a longer or signed one names no frame rather
    // than wrapping onto one.
    errno = 0;
    // Base 0 accepts the 0x prefix that InstructionReference writes. The function also takes a
    // minus sign and negates the value as unsigned, so the sign has to be looked for in the text
    // itself.
    unsigned long long wide = std::strtoull(memory, nullptr, 0);
    bool malformed = errno == ERANGE || wide > 0xFFFFFFFFull || std::strchr(memory, '-');
    uint32_t reference = uint32_t(wide);
    int32_t frameIndex = int32_t(reference >> 24);
    const CallFrame* frame = malformed ? nullptr : GetDebugFrame(frameIndex);
    const Chunk* chunk = frame ? frame->chunk : nullptr;
    if (!chunk || !chunk->code || chunk->length == 0 || count <= 0) {
        Fail(seq, command, "no bytecode for that frame");
        return;
    }
    // Instructions differ in length, so stepping back from the target is not possible directly.
    // The start offsets are listed from the beginning of the chunk, up to 4096 of them, and
    // instructionOffset then counts within this list.
    auto starts = std::make_unique<uint32_t[]>(4096);
    int32_t listed = 0;
    for (uint32_t offset = 0; offset < chunk->length && listed < 4096;) {
        uint32_t n = InstructionLength(chunk->code, chunk->length, offset);
        // A length of 0 would keep the offset where it is and fill the list with the same
        // instruction, so the walk ends.
        if (n == 0) break;
        starts[listed++] = offset;
        offset += n;
    }
    uint32_t target = reference & 0xFFFFFF;
    // A zero offset part selects the frame's current instruction rather than the first one of the
    // chunk.
    if (target == 0) target = CurrentInstructionOffset(chunk, frame->ip);
    // Stays 0 when the target is not the start of a listed instruction, so the listing is then
    // counted from the beginning.
    int64_t position = 0;
    for (int32_t i = 0; i < listed; i++) {
        if (starts[i] == target) {
            position = i;
            break;
        }
    }
    // With the target at position 10, an instructionOffset of -4 and a count of 8, entries 6 to 13
    // are sent. A start before the chunk is moved to 0, and the listing ends early where the list
    // does.
    int64_t first = position + shift;
    if (first < 0) first = 0;
    int64_t limit = count < 4096 ? count : 4096;
    StringBuilder sb;
    BeginResponse(&sb, seq, true, command);
    Comma(&sb);
    Key(&sb, "body");
    AppendBuilderChar(&sb, '{');
    Key(&sb, "instructions");
    AppendBuilderChar(&sb, '[');
    for (int64_t i = first; i < listed && i - first < limit; i++) {
        char address[16];
        InstructionReference(address, sizeof address, frameIndex, starts[i]);
        char text[512];
        InstructionText(chunk, starts[i], text, sizeof text);
        if (i > first) Comma(&sb);
        AppendBuilderChar(&sb, '{');
        WriteJsonStringMember(&sb, "address", address);
        Comma(&sb);
        WriteJsonStringMember(&sb, "instruction", text);
        Comma(&sb);
        Key(&sb, "location");
        AppendBuilderChar(&sb, '{');
        WriteJsonStringMember(&sb, "path", FrameSourcePath(frame));
        AppendBuilderBytes(&sb, "},", 2);
        WriteJsonNumberMember(&sb, "line", double(ClientLine(frame->line)));
        AppendBuilderChar(&sb, '}');
    }
    AppendBuilderBytes(&sb, "]}", 2);
    SendDapMessage(&sb);
}

}  // namespace

// Makes the client the current one and takes over both descriptors, which CloseDapSession closes.
// The hooks are recomputed last, when the session already describes the new client.
void AttachDapClient(int32_t client, int32_t listening) {
    g_dapSession.client = client;
    g_dapSession.listening = listening;
    g_dapSession.countdown = DAP_POLL_EVERY;
    // A new client numbers its messages afresh and states its own line base.
    g_dapSession.seq = 1;
    g_dapSession.linesStartAt1 = 1;
    g_dapSession.columnsStartAt1 = 1;
    g_dapSession.peerClosed = 0;
    g_dapSession.pauseRequested = 0;
    RecomputeDebugHooks();
}

// A client that has disconnected counts as detached even while its socket is still open for the
// last replies.
int IsDapAttached() { return g_dapSession.client >= 0 && !g_dapSession.peerClosed ? 1 : 0; }

// Reading the request clears it, so one pause from the client is reported once.
int TakePauseRequest() {
    int taken = g_dapSession.pauseRequested;
    g_dapSession.pauseRequested = 0;
    return taken;
}

uint32_t ReadDapMessage(char* buffer) {
    int fd = g_dapSession.client;
    if (fd < 0 || !buffer) return 0;
    char header[512];
    size_t n = 0;
    for (;;) {
        if (n >= 511) return 0;
        // Read one byte at a time so that nothing after the blank line is consumed; ReceiveAll can
        // then take the body from its first byte.
        ssize_t got = recv(fd, header + n, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        n++;
        if (n >= 4 && std::memcmp(header + n - 4, "\r\n\r\n", 4) == 0) break;
    }
    header[n] = '\0';
    const char* field = std::strstr(header, "Content-Length:");
    if (!field) return 0;
    const char* p = field + std::strlen("Content-Length:");
    while (*p == ' ' || *p == '\t') p++;
    uint64_t length = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
        digits = true;
        // Digits stop being added once the value passes the limit, so a very long number cannot
        // overflow and come back as a small one. The remaining digits are still skipped.
        if (length <= DAP_MAX_BODY) length = length * 10 + uint64_t(*p - '0');
        p++;
    }
    if (!digits || length < 1 || length > DAP_MAX_BODY) return 0;
    // The length has been checked against DAP_MAX_BODY, so buffer needs room for DAP_MAX_BODY + 1
    // bytes. Any failure returns 0, which both readers treat as the end of the connection.
    if (!ReceiveAll(fd, buffer, size_t(length))) return 0;
    buffer[length] = '\0';
    return uint32_t(length);
}

// Ends the object that BeginResponse or BeginEvent left open, sends it with its length header and
// frees the builder on every path. The caller must not write the last brace or use the builder
// afterwards.
void SendDapMessage(StringBuilder* text) {
    AppendBuilderChar(text, '}');
    if (g_dapSession.client >= 0 && text->data) {
        // The longest header is 16 characters of name, 20 digits and 4 line-end characters, 41
        // bytes with the NUL.
        char header[48];
        int n = std::snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n",
                              size_t(text->length));
        if (!SendAll(g_dapSession.client, header, size_t(n)) ||
            !SendAll(g_dapSession.client, text->data, size_t(text->length))) {
            // After a partial send the client could no longer tell where messages begin, so the
            // connection is given up. The -1 ends the serving loops and turns later sends into a
            // plain release of the builder.
            close(g_dapSession.client);
            g_dapSession.client = -1;
        }
    }
    FreeStringBuilder(text);
}

// Handles one request and returns 1 when it should end a blocking wait, otherwise 0. Commands
// tested before the check of running are served in either state; those after it need a stopped
// program. PollDapRequests ignores the result because it has no wait to end.
int DispatchDapRequest(const DapJsonParser* p, int32_t root, int running) {
    const char* command = GetJsonString(p, root, "command", "");
    int64_t seq = GetJsonNumber(p, root, "seq", 0);
    int32_t args = GetJsonMember(p, root, "arguments");
    auto is = [&](const char* name) { return std::strcmp(command, name) == 0; };
    if (is("initialize")) {
        ServeInitialize(p, args, seq, command);
        return 0;
    }
    if (is("launch") || is("attach") || is("setExceptionBreakpoints")) {
        Succeed(seq, command);
        return 0;
    }
    if (is("setBreakpoints")) {
        ServeSetBreakpoints(p, args, seq, command);
        return 0;
    }
    if (is("threads")) {
        ServeThreads(seq, command);
        return 0;
    }
    if (is("configurationDone")) {
        Succeed(seq, command);
        return 1;
    }
    if (is("disconnect") || is("terminate")) {
        // SendDapMessage looks at the socket and not at this flag, so the reply below still goes
        // out while IsDapAttached already returns 0.
        g_dapSession.peerClosed = 1;
        ClearStep();
        SetFileBreakpoints(nullptr);
        Succeed(seq, command);
        return 1;
    }
    if (is("pause")) {
        g_dapSession.pauseRequested = 1;
        Succeed(seq, command);
        return 0;
    }
    // Stack, variables and stepping requests refer to the frames of a stopped program, so here
    // they get an error instead of an answer.
    if (running) {
        Fail(seq, command, "not available while the program is running");
        return 0;
    }
    if (is("stackTrace")) {
        ServeStackTrace(seq, command);
    } else if (is("scopes")) {
        ServeScopes(p, args, seq, command);
    } else if (is("variables")) {
        ServeVariables(p, args, seq, command);
    } else if (is("evaluate")) {
        ServeEvaluate(p, args, seq, command);
    } else if (is("disassemble")) {
        ServeDisassemble(p, args, seq, command);
    } else if (is("continue") || is("next") || is("stepIn") || is("stepOut")) {
        // The step is set or cleared before the reply is sent and the wait released, so it is in
        // place when the program moves on.
        if (is("continue")) ClearStep();
        if (is("next")) BeginDapStep(STEP_OVER);
        if (is("stepIn")) BeginDapStep(STEP_INTO);
        if (is("stepOut")) BeginDapStep(STEP_OUT);
        Succeed(seq, command);
        return 1;
    } else {
        Fail(seq, command, "not supported");
    }
    return 0;
}

// Cheap enough to call often: it just counts down, and only every DAP_POLL_EVERY calls does it ask
// the socket.
void PollDapRequests() {
    if (g_dapSession.client < 0 || g_dapSession.peerClosed) return;
    if (--g_dapSession.countdown > 0) return;
    g_dapSession.countdown = DAP_POLL_EVERY;
    Inbox* inbox = InboxFor(&g_running);
    if (!inbox) return;
    while (g_dapSession.client >= 0) {
        pollfd waiting = {g_dapSession.client, POLLIN, 0};
        // A timeout of 0 returns at once when nothing is waiting. Once a message has begun,
        // though, ReadDapMessage blocks until it is complete. The loop goes on until no input is
        // left.
        int ready = poll(&waiting, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        uint32_t length = ReadDapMessage(inbox->buffer);
        if (length == 0) {
            g_dapSession.peerClosed = 1;
            return;
        }
        int32_t root = ParseDapJson(&inbox->parser, inbox->buffer, length);
        // A message that does not parse is dropped without a reply, and the connection stays open.
        if (root >= 0) DispatchDapRequest(&inbox->parser, root, 1);
    }
}

namespace {

// Blocks serving requests until one releases the wait (1) or the client is
// gone (0).
int ServeUntilReleased(int running) {
    Inbox* inbox = InboxFor(&g_stopped);
    // Without an inbox the wait ends at once with 0, so a failed allocation lets the program go on
    // instead of hanging it.
    while (inbox && IsDapAttached()) {
        uint32_t length = ReadDapMessage(inbox->buffer);
        if (length == 0) {
            g_dapSession.peerClosed = 1;
            return 0;
        }
        int32_t root = ParseDapJson(&inbox->parser, inbox->buffer, length);
        if (root >= 0 && DispatchDapRequest(&inbox->parser, root, running)) return 1;
    }
    return 0;
}

}  // namespace

// Reports the stop and does not return until the client resumes the program or is gone, so the
// caller's frames stay in place while they are inspected.
void SendDapStoppedEvent(int32_t reason, const char* text) {
    if (g_dapSession.client < 0) return;
    // Numbering starts afresh for each stop and is cleared again on leaving, because stored frame
    // indexes mean nothing once the program has moved on.
    g_refCount = 0;
    StringBuilder sb;
    BeginEvent(&sb, "stopped");
    Comma(&sb);
    Key(&sb, "body");
    AppendBuilderChar(&sb, '{');
    WriteJsonStringMember(&sb, "reason", StopReasonName(reason));
    Comma(&sb);
    WriteJsonStringMember(&sb, "description", text ? text : "");
    Comma(&sb);
    // The same number that ServeThreads lists for the current fiber, so the client can match the
    // two; 0 when no fiber is running.
    WriteJsonNumberMember(&sb, "threadId", g_rt.currentFiber ? g_rt.currentFiber->id : 0);
    Comma(&sb);
    WriteJsonBoolMember(&sb, "allThreadsStopped", 1);
    if (reason == STOP_EXCEPTION) {
        Comma(&sb);
        WriteJsonStringMember(&sb, "text", text ? text : "unhandled exception");
    }
    AppendBuilderChar(&sb, '}');
    SendDapMessage(&sb);
    // The response to the request that resumes is all the client hears of it.
    ServeUntilReleased(0);
    g_refCount = 0;
}

// Blocks until the client has finished its setup. Returns 1 if it is still attached afterwards,
// and 0 if it disconnected or the connection failed during the wait.
int AwaitDapConfiguration() {
    // Served as while running; configurationDone (or a disconnect) ends it.
    ServeUntilReleased(1);
    return IsDapAttached();
}

// Reports the exit code, then the end of the session, and closes both sockets. Without a client it
// does nothing, so a second call after a completed one is harmless.
void CloseDapSession(int exitCode) {
    if (g_dapSession.client < 0) return;
    StringBuilder exited;
    BeginEvent(&exited, "exited");
    Comma(&exited);
    Key(&exited, "body");
    AppendBuilderChar(&exited, '{');
    WriteJsonNumberMember(&exited, "exitCode", exitCode);
    AppendBuilderChar(&exited, '}');
    SendDapMessage(&exited);
    StringBuilder terminated;
    BeginEvent(&terminated, "terminated");
    SendDapMessage(&terminated);
    // Either send may have failed and already closed the socket; testing again avoids closing the
    // same descriptor number twice, which could by then belong to another file.
    if (g_dapSession.client >= 0) close(g_dapSession.client);
    g_dapSession.client = -1;
    if (g_dapSession.listening >= 0) close(g_dapSession.listening);
    g_dapSession.listening = -1;
}

// Puts the session back to its starting values and drops the variable references. It closes no
// socket, and the values must match the initializer of g_dapSession.
void ResetDapSession() {
    g_dapSession = {-1, DAP_POLL_EVERY, -1, 1, 1, 1, 0, 0};
    g_refCount = 0;
}

}  // namespace pelkor
