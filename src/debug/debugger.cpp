// The debugger core shared by the command-line prompt and the protocol server.
#include "debug/debugger.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "debug/dap_server.h"
#include "debug/prompt.h"
#include "vm/fiber.h"
#include "vm/frame.h"
#include "vm/hooks.h"
#include "vm/vm.h"

namespace pelkor {

// Decides at each line event whether the program should stop, and passes a stop to whichever front
// end is in use. Breakpoints, the step in progress and the pending entry stop all live in one
// global record, which the front ends change and CheckLineStop reads. The three hook entries meet
// in StopInDebugger, which sends an event to an attached client or else reports on stdout and may
// open the prompt. Code that changes a reason to watch lines must also refresh the hook switch, or
// line events stay off or run needlessly. The remaining functions read frames and bytecode without
// changing them.
DebuggerState g_debugger = {0, {}, 0, 1, STEP_NONE, 0, 0, 0, 0};

namespace {

bool AnyBreakpointEnabled() {
    for (int32_t i = 0; i < g_debugger.breakpointCount; i++) {
        if (g_debugger.breakpoints[i].enabled) return true;
    }
    return false;
}

Fiber* CurrentFiber() { return g_rt.currentFiber; }

// Records where the step starts, because CheckLineStop later compares the fiber id and depth with
// these values. Without a current fiber both become 0.
void BeginStep(int32_t mode) {
    Fiber* f = CurrentFiber();
    g_debugger.stepMode = mode;
    g_debugger.stepFiber = f ? f->id : 0;
    g_debugger.stepDepth = f ? f->depth : 0;
}

// A base-10 number that is the whole text, in 1..65535; 0 otherwise.
int32_t ParseLine(const char* text) {
    if (!*text) return 0;
    int32_t n = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        // Leaving inside the loop keeps n from overflowing on a long digit string: the largest
        // value ever computed is 65535 * 10 + 9.
        if (n > 65535) return 0;
    }
    return n;
}

const char* SkipDotSlashes(const char* p) {
    while ((p[0] == '.' && (p[1] == '/' || p[1] == '\\'))) p += 2;
    return p;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsMarker(uint8_t op) { return op == OP_LINE || op == OP_FUNCNAME || op == OP_FILENAME; }

}  // namespace

const char* StopReasonName(int32_t reason) {
    switch (reason) {
        case STOP_ENTRY:
            return "entry";
        case STOP_BREAKPOINT:
            return "breakpoint";
        case STOP_STEP:
            return "step";
        case STOP_EXCEPTION:
            return "exception";
        case STOP_PAUSE:
            return "pause";
        default:
            return "";
    }
}

// Line events are needed while a step, a pending entry stop, an attached client or an enabled
// breakpoint exists. Call this after changing one of these inputs, since the switch is not derived
// anywhere else on its own; disabled breakpoints do not keep it on.
void RecomputeDebugHooks() {
    SetDebugHooksActive((g_debugger.stepMode != STEP_NONE || g_debugger.stopOnEntry ||
                         IsDapAttached() || AnyBreakpointEnabled())
                            ? 1
                            : 0);
}

int MatchBreakpointFile(const char* a, const char* b) {
    // Tested before b, so that a breakpoint without a file also matches a chunk that has no source
    // name.
    if (a && !*a) return 1;
    if (!b) return 0;
    if (!a) return 0;
    a = SkipDotSlashes(a);
    b = SkipDotSlashes(b);
    size_t la = std::strlen(a);
    size_t lb = std::strlen(b);
    // The shorter path must be a tail of the longer one and begin at a separator. With a =
    // "main.x" (6) and b = "src/main.x" (10), the tail starts at 4 and b[3] is '/', so they match;
    // "xmain.x" fails because b[0] is 'x'. Testing la == lb first avoids reading before the start
    // of the string.
    if (la <= lb && std::strcmp(b + (lb - la), a) == 0) {
        return la == lb || IsSeparator(b[lb - la - 1]) ? 1 : 0;
    }
    if (lb > 0 && lb <= la && std::strcmp(a + (la - lb), b) == 0) {
        return la == lb || IsSeparator(a[la - lb - 1]) ? 1 : 0;
    }
    return 0;
}

int32_t AddBreakpoint(const char* text) {
    if (!text || !*text || g_debugger.breakpointCount >= MAX_BREAKPOINTS) return 0;
    const char* colon = std::strrchr(text, ':');
    int32_t line = ParseLine(colon ? colon + 1 : text);
    if (line == 0) return 0;
    int32_t id = g_debugger.nextBreakpointId++;
    size_t fileLength = colon ? size_t(colon - text) : 0;
    if (fileLength >= size_t(BREAKPOINT_FILE_BYTES)) return 0;
    Breakpoint& b = g_debugger.breakpoints[g_debugger.breakpointCount++];
    b.id = id;
    b.line = line;
    b.enabled = 1;
    b.hits = 0;
    std::memcpy(b.file, text, fileLength);
    b.file[fileLength] = '\0';
    RecomputeDebugHooks();
    return id;
}

void SetFileBreakpoints(const char* file) {
    int32_t kept = 0;
    for (int32_t i = 0; i < g_debugger.breakpointCount; i++) {
        const Breakpoint& b = g_debugger.breakpoints[i];
        // The match accepts a tail in either direction, so the second call matters when the given
        // file is empty, which then removes everything. Breakpoints without a file are removed for
        // every file, through the first call.
        bool remove =
            !file || MatchBreakpointFile(b.file, file) || MatchBreakpointFile(file, b.file);
        // Compacts in place and keeps the order; kept never passes i, so no unread entry is
        // overwritten.
        if (!remove) g_debugger.breakpoints[kept++] = b;
    }
    g_debugger.breakpointCount = kept;
    RecomputeDebugHooks();
}

int RemoveBreakpoint(int32_t id) {
    for (int32_t i = 0; i < g_debugger.breakpointCount; i++) {
        if (g_debugger.breakpoints[i].id != id) continue;
        std::memmove(&g_debugger.breakpoints[i], &g_debugger.breakpoints[i + 1],
                     sizeof(Breakpoint) * size_t(g_debugger.breakpointCount - i - 1));
        g_debugger.breakpointCount--;
        RecomputeDebugHooks();
        return 1;
    }
    return 0;
}

void PrintJitNoteOnce() {
    if (g_debugger.jitNotePrinted || !(CurrentOptions() & OPT_JIT)) return;
    g_debugger.jitNotePrinted = 1;
    std::printf(
        "note: --jit is on, so stepping and line breakpoints do not reach JIT-compiled "
        "functions (run with --debug to disable the JIT)\n");
}

void BeginDapStep(int32_t kind) {
    BeginStep(kind);
    SetDebugHooksActive(1);
    PrintJitNoteOnce();
}

// Mode 0 is STEP_NONE, so continuing goes through here too, and the recompute may then switch line
// events off. BeginDapStep receives only real steps and can switch them on directly.
void BeginCliStep(int32_t mode) {
    BeginStep(mode);
    RecomputeDebugHooks();
    PrintJitNoteOnce();
}

// The stored fiber and depth may stay stale, because they are read only while a step mode is set.
void ClearStep() {
    g_debugger.stepMode = STEP_NONE;
    RecomputeDebugHooks();
}

void CheckLineStop(CallFrame* frame) {
    if (!frame || g_debugger.inPrompt) return;
    if (IsDapAttached()) {
        // Polling comes before the breakpoint scan, so requests handled here can already affect
        // this same line.
        PollDapRequests();
        if (TakePauseRequest()) {
            ClearStep();
            StopInDebugger(frame, STOP_PAUSE, "Paused");
            return;
        }
    }
    const char* file = frame->chunk ? frame->chunk->sourceName : nullptr;
    Breakpoint* hit = nullptr;
    for (int32_t i = 0; i < g_debugger.breakpointCount; i++) {
        Breakpoint& b = g_debugger.breakpoints[i];
        if (b.enabled && b.line == frame->line && MatchBreakpointFile(b.file, file)) {
            b.hits++;
            hit = &b;
            // Only the first enabled match in table order counts a hit and is named in the stop
            // text.
            break;
        }
    }
    // A pending entry stop takes precedence over a breakpoint or step on the same line. The flag
    // has to drop before ClearStep, which recomputes the hook switch from it.
    if (g_debugger.stopOnEntry && frame->name && std::strcmp(frame->name, "Main") == 0) {
        g_debugger.stopOnEntry = 0;
        ClearStep();
        StopInDebugger(frame, STOP_ENTRY, "Entry");
        return;
    }
    char text[32];
    int32_t reason;
    if (!hit) {
        Fiber* f = CurrentFiber();
        // A step belongs to the fiber it began on, so lines run by other fibers pass without
        // stopping. Breakpoints have no such limit.
        if (g_debugger.stepMode == STEP_NONE || !f || f->id != g_debugger.stepFiber) return;
        switch (g_debugger.stepMode) {
            case STEP_INTO:
                break;
            // With a step begun at depth 3, lines at depth 4 or more are inside a call and are
            // skipped; depth 3 stops, and so does depth 2 after a return.
            case STEP_OVER:
                if (f->depth > g_debugger.stepDepth) return;
                break;
            // Begun at depth 3, this waits for depth 2 or less, so further lines of the same
            // function do not stop.
            case STEP_OUT:
                if (f->depth >= g_debugger.stepDepth) return;
                break;
            default:
                return;
        }
        reason = STOP_STEP;
        std::snprintf(text, sizeof text, "Step");
    } else {
        reason = STOP_BREAKPOINT;
        std::snprintf(text, sizeof text, "Breakpoint %d", hit->id);
    }
    // The step ends before the stop is handed over, since the front end may begin a new one during
    // it, and clearing afterwards would cancel that.
    g_debugger.stepMode = STEP_NONE;
    // A breakpoint can hit before Main is reached; the line hook must then stay on for the entry
    // stop to happen.
    if (g_debugger.stopOnEntry) {
        SetDebugHooksActive(1);
    } else {
        SetDebugHooksActive((IsDapAttached() || AnyBreakpointEnabled()) ? 1 : 0);
    }
    StopInDebugger(frame, reason, text);
}

// Cancels a running step, so that it does not cause another stop once the program continues.
void StopAtBreakpointStatement(CallFrame* frame, uint16_t code) {
    ClearStep();
    char text[32];
    std::snprintf(text, sizeof text, "Breakpoint:%d", int(code));
    StopInDebugger(frame, STOP_BREAKPOINT, text);
}

void EnterPostMortemDebugger(CallFrame* frame, Value exception) {
    // Both are dropped before the recompute, so neither a leftover step nor a pending entry stop
    // keeps line events on.
    g_debugger.stepMode = STEP_NONE;
    g_debugger.stopOnEntry = 0;
    RecomputeDebugHooks();
    char text[64];
    if (exception && IsObjectLike(exception)) {
        Value code = GetMember(exception, HashName("Code"));
        // An exception whose Code is missing or not a number reports -1, like one that is not an
        // object.
        long long n = code && IsNumber(code) ? static_cast<long long>(ValueToInt(code)) : -1;
        std::snprintf(text, sizeof text, "Unhandled exception: code %lld", n);
    } else if (exception) {
        std::snprintf(text, sizeof text, "Unhandled exception: code %lld", -1LL);
    } else {
        std::snprintf(text, sizeof text, "Unhandled exception");
    }
    if (!IsDapAttached())
        std::printf("(post-mortem: the program cannot resume; `c` and `q` both exit)\n");
    StopInDebugger(frame, STOP_EXCEPTION, text);
}

void StopInDebugger(CallFrame* frame, int32_t reason, const char* text) {
    // A stop raised while the prompt is open is dropped, so prompts never nest.
    if (g_debugger.inPrompt) return;
    if (IsDapAttached()) {
        SendDapStoppedEvent(reason, text);
        return;
    }
    std::printf("\n[%s] %s (%s:%d)", text ? text : "", FrameFunctionName(frame),
                FrameSourcePath(frame), frame ? frame->line : 0);
    if (Fiber* f = CurrentFiber()) std::printf(" [fiber %u]", f->id);
    std::printf("\n");
    // Without a terminal the prompt opens only when the debug option is set; otherwise the stop is
    // just printed and the program goes on.
    if ((CurrentOptions() & OPT_DEBUG) || isatty(STDIN_FILENO)) {
        g_debugger.inPrompt = 1;
        RunDebuggerPrompt(frame);
        g_debugger.inPrompt = 0;
    } else {
        std::printf("(not a terminal - continuing; use --debug to open the prompt)\n");
    }
    std::fflush(stdout);
}

int32_t CurrentFrameDepth() {
    Fiber* f = CurrentFiber();
    return f ? f->depth : 0;
}

CallFrame* GetDebugFrame(int32_t index) {
    Fiber* f = CurrentFiber();
    if (!f || !f->frames || index < 0 || index >= f->depth) return nullptr;
    // Frames are stored outermost first, so the index is reversed: at depth 5, index 0 is
    // frames[4] and index 4 is frames[0].
    return &f->frames[f->depth - 1 - index];
}

const char* FrameFunctionName(const CallFrame* frame) {
    return frame && frame->name ? frame->name : "<anon>";
}

const char* FrameSourcePath(const CallFrame* frame) {
    return frame && frame->chunk && frame->chunk->sourceName ? frame->chunk->sourceName
                                                             : "<unknown>";
}

const char* FrameLocalName(const CallFrame* frame, int32_t slot) {
    if (!frame || !frame->chunk || !frame->chunk->debugNames || slot < 0) return nullptr;
    const ChunkDebugNames* names = frame->chunk->debugNames;
    return slot < names->count ? names->names[slot] : nullptr;
}

// Walks from the start of the code to find the last instruction that begins before the saved
// offset, because lengths vary and the code cannot be read backwards. Markers are passed over in
// favour of the plain instruction before them: with a plain one at 0, a marker at 3 and saved 4,
// the result is 0.
uint32_t CurrentInstructionOffset(const Chunk* chunk, uint32_t saved) {
    if (!chunk || !chunk->code || chunk->length == 0) return saved;
    uint32_t offset = 0;
    uint32_t last = 0;
    uint32_t lastPlain = 0;
    bool sawPlain = false;
    while (offset < saved && offset < chunk->length) {
        uint32_t n = InstructionLength(chunk->code, chunk->length, offset);
        // A zero length would keep the walk from advancing, so the saved offset is returned
        // unchanged.
        if (n == 0) return saved;
        last = offset;
        if (!IsMarker(chunk->code[offset])) {
            lastPlain = offset;
            sawPlain = true;
        }
        offset += n;
    }
    if (IsMarker(chunk->code[last]) && sawPlain) return lastPlain;
    return last;
}

// Stops at the first line marker, so a file is reported only if its marker comes earlier. The file
// may therefore be set even when the result is 0, and stays untouched when no usable name is
// found. Either output pointer may be null.
int FindChunkFirstLine(const Chunk* chunk, const char** file, int32_t* line) {
    if (!chunk || !chunk->code) return 0;
    uint32_t offset = 0;
    while (offset < chunk->length) {
        uint8_t op = chunk->code[offset];
        uint32_t n = InstructionLength(chunk->code, chunk->length, offset);
        if (n == 0) return 0;
        if (op == OP_FILENAME || op == OP_LINE) {
            if (offset + 3 > chunk->length) return 0;
            uint16_t operand = ReadU16(chunk->code + offset + 1);
            if (op == OP_LINE) {
                if (line) *line = operand;
                return 1;
            }
            if (operand < chunk->constantCount && IsString(chunk->constants[operand]) && file) {
                *file = StringBytes(AsCell(chunk->constants[operand]));
            }
        }
        offset += n;
    }
    return 0;
}

// Ids start again at 1, which leaves 0 free to mean a refused breakpoint. Line events go off
// directly, even if a client is still attached.
void ResetDebugger() {
    g_debugger = {0, {}, 0, 1, STEP_NONE, 0, 0, 0, 0};
    SetDebugHooksActive(0);
}

}  // namespace pelkor
