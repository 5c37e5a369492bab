// The command-line debugger's prompt and commands.
#include "debug/prompt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytecode/chunk.h"
#include "bytecode/disasm.h"
#include "core/function.h"
#include "core/hashmap.h"
#include "core/print.h"
#include "core/string.h"
#include "debug/debugger.h"
#include "debug/inspect.h"
#include "jit/ir.h"
#include "vm/fiber.h"
#include "vm/frame.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// Reads debugger commands from standard input while the program is stopped, and returns when it
// should resume. RunDebuggerPrompt reads and splits a line, and RunCommand dispatches it to a
// helper that prints its answer; a true result ends the loop. The helpers share g_selected, the
// frame that commands act on, which is reset at each stop, and g_lastRepeat, the step that an
// empty line runs again, which lasts from one stop to the next. Values and paths are resolved by
// the inspection functions.
constexpr size_t LINE_BYTES = 512;

// Index as GetDebugFrame takes it, with 0 for the innermost frame. SelectFrame checks the range
// before changing it.
int32_t g_selected = 0;
// Empty until the first step. The longest text stored is "finish", which takes 7 of the 8 bytes
// with its terminator. Other commands leave it alone, so an empty line after a print still repeats
// the last step.
char g_lastRepeat[8] = "";

const char* const kHelp[] = {
    "  s / n              step into / step over one source line",
    "  finish             run until the selected frame returns",
    "  <enter>            repeat the last step",
    "  b [<file>:]<line>  set a line breakpoint",
    "  delete [<id>]      delete one breakpoint, or all of them",
    "  info               list breakpoints and their hit counts",
    "  bt                 backtrace, innermost frame first",
    "  frame <n>          select frame <n>",
    "  up / down [n]      move <n> frames outward / inward (default 1)",
    "  locals             locals of the selected frame",
    "  p <path>           print a value: name, name.field, name[0]",
    "  list               source around the selected frame",
    "  dis [n]            bytecode around the selected frame, n instructions either side",
    "  dis ir [fn]        JIT IR of the selected frame, or of a named function",
    "  stack              operand stack contents",
    "  fibers             every live fiber, its state and what it waits on",
    "  c                  continue execution",
    "  q                  quit the program",
    "  help               this list",
};

// Matches whole words only, so a new abbreviation has to be listed at the call. Unused
// alternatives stay null and are skipped.
bool Is(const char* command, const char* a, const char* b = nullptr, const char* c = nullptr) {
    return std::strcmp(command, a) == 0 || (b && std::strcmp(command, b) == 0) ||
           (c && std::strcmp(command, c) == 0);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits a line into its command and argument, in place.
void SplitCommand(char* line, char** command, char** argument) {
    // Both results point into line, which must outlive them. "  p  a.b  " gives "p" and "a.b"; a
    // blank line gives two empty strings, never null.
    char* p = line;
    while (IsBlank(*p)) p++;
    *command = p;
    while (*p && !IsBlank(*p)) p++;
    // The pointer advances only if a blank ended the command. At the end of the string, stepping
    // on would pass the terminator and read beyond the text.
    if (*p) *p++ = '\0';
    while (IsBlank(*p)) p++;
    *argument = p;
    size_t n = std::strlen(p);
    while (n > 0 && IsBlank(p[n - 1])) p[--n] = '\0';
}

// A base-10 value, as atoi reads it (0 for none).
int32_t Number(const char* text) { return int32_t(std::strtol(text, nullptr, 10)); }

// The selected frame when the fiber has that many, else the stop's frame.
CallFrame* Selected(CallFrame* stopFrame) {
    // Looked up anew for each command, so a frame chosen by "up" applies from the next command on.
    CallFrame* f = GetDebugFrame(g_selected);
    return f ? f : stopFrame;
}

void PrintFrameLine(int32_t index, const char* marker) {
    const CallFrame* f = GetDebugFrame(index);
    std::printf("%s #%-2d %s (%s:%d)\n", marker, index, FrameFunctionName(f), FrameSourcePath(f),
                f ? f->line : 0);
}

void PrintTypedValue(Value v) {
    // Null is handled apart from real Values here and shown as nil, so neither GetTypeName nor
    // PrintValue is called with it.
    std::printf("(%s) ", v ? GetTypeName(v) : "nil");
    if (v) {
        PrintValue(v);
    } else {
        std::printf("nil");
    }
    std::printf("\n");
}

// Accepts three forms, tested in this order: text with a ':' is passed on as it is, a leading
// digit means a line in the selected frame's source, and anything else is resolved as a path to a
// function. The first two share the code at the end; the function form reports and returns by
// itself.
void Break(CallFrame* frame, const char* argument) {
    if (!*argument) {
        std::printf("usage: b [<file>:]<line> | b <function>\n");
        return;
    }
    std::string text;
    if (std::strchr(argument, ':')) {
        text = argument;
    } else if (*argument >= '0' && *argument <= '9') {
        // With a frame in main.src, "12" becomes "main.src:12".
        text = std::string(FrameSourcePath(frame)) + ":" + argument;
    } else {
        DebugValue v;
        const char* error = nullptr;
        // Using the path evaluator lets a function be named through an object, as in "obj.method",
        // and not only by a plain variable.
        EvaluateVariablePath(&v, frame, argument, &error);
        FunctionRecord* fn = !error && v.kind == DEBUG_VALUE_VALUE && v.value && IsFunction(v.value)
                                 ? GetFunctionRecord(v.value)
                                 : nullptr;
        // A function without a chunk has no bytecode to take a first line from, so it is refused
        // with the same message as a name that was not found.
        if (!fn || !fn->chunk) {
            std::printf("%s: not a function in scope\n", argument);
            return;
        }
        const char* file = nullptr;
        int32_t line = 0;
        if (!FindChunkFirstLine(fn->chunk, &file, &line)) {
            std::printf("%s: no line information (compiled with --strip)\n", argument);
            return;
        }
        char spot[BREAKPOINT_FILE_BYTES + 16];
        if (file) {
            std::snprintf(spot, sizeof spot, "%s:%d", file, line);
        } else {
            // Without a file name only the line is passed, and the message below then says "<any
            // file>".
            std::snprintf(spot, sizeof spot, "%d", line);
        }
        int32_t id = AddBreakpoint(spot);
        if (!id) {
            std::printf("cannot set a breakpoint in '%s'\n", argument);
            return;
        }
        std::printf("breakpoint %d at %s:%d (%s)\n", id, file && *file ? file : "<any file>", line,
                    argument);
        PrintJitNoteOnce();
        return;
    }
    int32_t id = AddBreakpoint(text.c_str());
    if (!id) {
        std::printf("cannot set a breakpoint at '%s'\n", argument);
        return;
    }
    const Breakpoint& b = g_debugger.breakpoints[g_debugger.breakpointCount - 1];
    std::printf("breakpoint %d at %s:%d\n", id, b.file[0] ? b.file : "<any file>", b.line);
    PrintJitNoteOnce();
}

void Delete(const char* argument) {
    // Only a missing argument clears everything. Text that is not a number becomes id 0, the value
    // AddBreakpoint returns for failure, and goes through the single-delete path.
    if (!*argument) {
        SetFileBreakpoints(nullptr);
        std::printf("all breakpoints deleted\n");
        return;
    }
    int32_t id = Number(argument);
    if (RemoveBreakpoint(id)) {
        std::printf("breakpoint %d deleted\n", id);
    } else {
        std::printf("no breakpoint %d\n", id);
    }
}

void Info() {
    if (g_debugger.breakpointCount == 0) {
        std::printf("no breakpoints\n");
        return;
    }
    for (int32_t i = 0; i < g_debugger.breakpointCount; i++) {
        const Breakpoint& b = g_debugger.breakpoints[i];
        std::printf("  %d  %s:%d  hits=%d%s\n", b.id, b.file[0] ? b.file : "<any file>", b.line,
                    b.hits, b.enabled ? "" : "  (disabled)");
    }
}

void Backtrace() {
    if (!g_rt.currentFiber) {
        std::printf("no active fiber\n");
        return;
    }
    int32_t depth = CurrentFrameDepth();
    // The loop index is the number that "frame <n>" accepts, so the marker lands on the selected
    // frame.
    for (int32_t i = 0; i < depth; i++) PrintFrameLine(i, i == g_selected ? "->" : "  ");
}

void SelectFrame(int32_t target) {
    int32_t count = g_rt.currentFiber ? CurrentFrameDepth() : 0;
    // A target out of range leaves the selection as it was. With 3 frames the valid targets are 0
    // to 2, so "up" from frame 2 prints the range and stays there.
    if (!g_rt.currentFiber || target < 0 || target >= count) {
        std::printf("no frame at that level (0-%d)\n", count > 0 ? count - 1 : 0);
        return;
    }
    g_selected = target;
    PrintFrameLine(target, "->");
}

void Locals(const CallFrame* frame) {
    if (!frame || frame->slotsInUse == 0) {
        std::printf("no locals in this frame\n");
        return;
    }
    for (int32_t i = 0; i < frame->slotsInUse; i++) {
        // Slots without a name are still listed, so the numbers shown match the frame's slot
        // indexes.
        const char* name = FrameLocalName(frame, i);
        std::printf("  [%d] %-16s = ", i, name ? name : "<unnamed>");
        Value v = frame->slots[i];
        if (v) {
            PrintTypedValue(v);
        } else {
            std::printf("<empty slot>\n");
        }
    }
    if (!frame->chunk || !frame->chunk->debugNames)
        std::printf("(no names: chunk compiled with --strip)\n");
}

void Print(const CallFrame* frame, const char* argument) {
    if (!*argument) {
        std::printf("usage: p <name>[.field][[index]]\n");
        return;
    }
    DebugValue v;
    const char* error = nullptr;
    EvaluateVariablePath(&v, frame, argument, &error);
    // The error pointer decides success, not the kind: a path that resolves leaves it null.
    if (error) {
        std::printf("%s: %s\n", argument, error);
        return;
    }
    std::printf("%s = ", argument);
    switch (v.kind) {
        case DEBUG_VALUE_VALUE:
            PrintTypedValue(v.value);
            break;
        case DEBUG_VALUE_BYTE:
            if (v.byte >= 32 && v.byte <= 126) {
                std::printf("(char) '%c'\n", char(v.byte));
            } else {
                std::printf("(char) \\u{%X}\n", v.byte);
            }
            break;
        case DEBUG_VALUE_FLOAT:
            std::printf("(float) %g\n", v.number);
            break;
        default:
            std::printf("<unavailable>");
            break;
    }
}

void List(const CallFrame* frame) {
    const char* path = FrameSourcePath(frame);
    FILE* file = std::fopen(path, "r");
    if (!file) {
        std::printf("source not available (%s)\n", path);
        return;
    }
    int64_t line = frame ? frame->line : 0;
    if (line >= -4 && line <= 2147483642) {
        int64_t first = line - 5 > 1 ? line - 5 : 1;
        char piece[1024];
        int64_t number = 0;
        while (number < line + 5 && std::fgets(piece, sizeof piece, file)) {
            number++;
            // Earlier lines must still be read, since counting them is how the position in the
            // file is known.
            if (number < first) continue;
            size_t n = std::strlen(piece);
            if (n > 0 && piece[n - 1] == '\n') piece[n - 1] = '\0';
            std::printf("%s %4lld  %s\n", number == line ? "->" : "  ",
                        static_cast<long long>(number), piece);
        }
    }
    std::fclose(file);
}

void Disassemble(const CallFrame* frame, const char* argument) {
    const Chunk* chunk = frame ? frame->chunk : nullptr;
    // This check comes before the "ir" form, so even "dis ir <fn>" needs a selected frame that has
    // bytecode.
    if (!chunk || !chunk->code || chunk->length == 0) {
        std::printf("no bytecode for this frame\n");
        return;
    }
    // The character after "ir" must end the word, so "irx" is not taken for this form. It falls
    // through to the number parser, gives 0 and prints the usage.
    if (std::strncmp(argument, "ir", 2) == 0 && (argument[2] == '\0' || IsBlank(argument[2]))) {
        const char* name = argument + 2;
        while (IsBlank(*name)) name++;
        const Chunk* target = chunk;
        const char* shown = FrameFunctionName(frame);
        if (*name) {
            // This is a plain name lookup, not a path, so a function held in an object's field
            // cannot be named here as it can in Break.
            Value fn = LookupDebugVariable(frame, name);
            FunctionRecord* record = fn && IsFunction(fn) ? GetFunctionRecord(fn) : nullptr;
            if (!record || !record->chunk) {
                std::printf("%s: no such function in scope\n", name);
                return;
            }
            target = record->chunk;
            shown = name;
        }
        if (target->jitIr && target->irLength > 0) {
            std::printf("JIT IR for %s:\n", shown);
            PrintJitIr(target->jitIr, target->irLength, target->jitRegisterCount, stdout, "  ");
        } else {
            std::printf(
                "%s has no JIT IR (not JIT-eligible - a function containing a breakpoint never "
                "is)\n",
                shown);
        }
        return;
    }
    // A total for both sides together: the default of 12 equals "dis 6", and "dis 3" gives 6.
    int32_t count = 12;
    if (*argument) {
        int32_t n = Number(argument);
        if (n < 1) {
            std::printf("usage: dis [<instructions>|ir]\n");
            return;
        }
        count = 2 * n;
    }
    uint32_t offset = CurrentInstructionOffset(chunk, frame->ip);
    std::printf("bytecode at ip=%u in %s:\n", offset, FrameFunctionName(frame));
    DisassembleAround(chunk, int(offset), count);
}

const char* StatusName(int32_t status) {
    switch (status) {
        case FIBER_STATUS_NEW:
            return "new";
        case FIBER_STATUS_RUNNING:
            return "running";
        case FIBER_STATUS_SUSPENDED:
            return "suspended";
        case FIBER_STATUS_FINISHED:
            return "finished";
        case FIBER_STATUS_WAIT_IO:
            return "wait-io";
        case FIBER_STATUS_YIELD:
            return "yielded";
        case FIBER_STATUS_WAIT_FIBER:
            return "wait-fiber";
        default:
            return "?";
    }
}

void PrintFiber(const Fiber* f, const char* marker) {
    std::printf("%s #%-3u %-11s frames=%-3d", marker, f->id, StatusName(f->status), f->depth);
    if (f->depth <= 0 || !f->frames) {
        std::printf("  <no frames>");
    } else {
        // Frames are stored outermost first, so the running one is at depth - 1. The test above
        // rules out index -1 for a fiber with no frames.
        const CallFrame* top = &f->frames[f->depth - 1];
        std::printf("  %s (%s:%d)", FrameFunctionName(top), FrameSourcePath(top), top->line);
    }
    // At most one reason for waiting is printed, and the first match wins: an awaited fiber, then
    // events, then a wake time.
    if (f->status == FIBER_STATUS_WAIT_FIBER && f->awaitedFiber) {
        std::printf("  waiting on fiber %u", f->awaitedFiber->id);
    } else if (f->awaitedEvents) {
        std::printf("  waiting on events 0x%llx",
                    static_cast<unsigned long long>(f->awaitedEvents));
    } else if (f->wakeMs > 0) {
        std::printf("  sleeping");
    }
    if (f->mailboxCount > 0) std::printf("  mailbox=%u", unsigned(f->mailboxCount));
    std::printf("\n");
}

void Fibers() {
    Fiber* current = g_rt.currentFiber;
    bool any = false;
    // The current fiber is printed first from the runtime state and skipped in the table walk, so
    // it is marked and appears once.
    if (current) {
        PrintFiber(current, "->");
        any = true;
    }
    HashMap* table = GetFiberTable();
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(table, &cursor)) {
        Fiber* f = GetFiberRecord(e->value);
        if (!f || f == current) continue;
        PrintFiber(f, "  ");
        any = true;
    }
    if (!any) std::printf("no live fibers\n");
}

// Runs one command; true when the program resumes.
bool RunCommand(CallFrame* stopFrame, const char* command, const char* argument) {
    // Resolved before dispatch, so "frame", "up" and "down" change only what later commands see.
    CallFrame* frame = Selected(stopFrame);
    if (Is(command, "c", "cont", "continue")) return true;
    if (Is(command, "q", "quit")) {
        // ExitVm is called from inside the prompt loop, so the flag is cleared and the output
        // flushed here rather than by the code after the loop.
        g_debugger.inPrompt = 0;
        std::fflush(stdout);
        ExitVm(5);
    }
    if (Is(command, "s", "step") || Is(command, "n", "next")) {
        bool into = Is(command, "s", "step");
        BeginDapStep(into ? STEP_INTO : STEP_OVER);
        // The short form is stored, so an empty line runs the same kind of step whether "s" or
        // "step" was typed.
        std::snprintf(g_lastRepeat, sizeof g_lastRepeat, "%s", into ? "s" : "n");
        return true;
    }
    if (Is(command, "finish", "fin")) {
        BeginCliStep(STEP_OUT);
        std::snprintf(g_lastRepeat, sizeof g_lastRepeat, "finish");
        return true;
    }
    if (Is(command, "help", "h", "?")) {
        for (const char* line : kHelp) std::printf("%s\n", line);
    } else if (Is(command, "b", "break")) {
        Break(frame, argument);
    } else if (Is(command, "delete", "d")) {
        Delete(argument);
    } else if (Is(command, "info")) {
        Info();
    } else if (Is(command, "bt", "backtrace", "where")) {
        Backtrace();
    } else if (Is(command, "frame", "f")) {
        // Without a number the current selection is chosen again, which just prints its line.
        SelectFrame(*argument ? Number(argument) : g_selected);
    } else if (Is(command, "up")) {
        // Outward means a higher index: from frame 1, "up 2" selects frame 4 - 1 = 3, and "down"
        // selects frame 0.
        SelectFrame(g_selected + (*argument ? Number(argument) : 1));
    } else if (Is(command, "down")) {
        SelectFrame(g_selected - (*argument ? Number(argument) : 1));
    } else if (Is(command, "locals")) {
        Locals(frame);
    } else if (Is(command, "p", "print")) {
        Print(frame, argument);
    } else if (Is(command, "l", "list")) {
        List(frame);
    } else if (Is(command, "dis", "disas")) {
        Disassemble(frame, argument);
    } else if (Is(command, "stack")) {
        std::printf("operand stack (depth %u):\n", g_rt.stack.top);
        // The depth line is printed even for an empty stack; only the dump is skipped.
        if (g_rt.stack.top != 0) DumpOperandStack();
    } else if (Is(command, "fibers")) {
        Fibers();
    } else {
        std::printf("unknown command '%s' (try 'help')\n", command);
    }
    return false;
}

// After a read that stopped short of a line feed: true when the line ends here (at
// its line feed, which is taken, or at the end of input).
bool LineEndsHere() {
    // Matters when a line exactly fills the buffer: 511 characters leave the line feed unread, and
    // taking it here makes that line valid. Another character is put back for DiscardRestOfLine. A
    // last line without a line feed also counts as complete.
    int c = std::getc(stdin);
    if (c == '\n' || c == EOF) return true;
    std::ungetc(c, stdin);
    return false;
}

void DiscardRestOfLine() {
    // Stops at end of input too, which would otherwise loop forever on an unfinished last line.
    for (int c = std::getc(stdin); c != '\n' && c != EOF; c = std::getc(stdin)) {
    }
}

}  // namespace

void RunDebuggerPrompt(CallFrame* frame) {
    // Frame numbers belong to one stop, so a selection from the previous stop must not carry over.
    g_selected = 0;
    char line[LINE_BYTES];
    for (;;) {
        std::printf("(qdb) ");
        std::fflush(stdout);
        // End of input leaves the loop, so the program resumes instead of prompting forever.
        if (!std::fgets(line, sizeof line, stdin)) {
            std::printf("\n");
            break;
        }
        size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] == '\n') {
            // The line feed has to go before splitting, since SplitCommand treats only spaces and
            // tabs as blanks and would keep it in the command.
            line[n - 1] = '\0';
        } else if (!LineEndsHere()) {
            // The rest of an over-long line must not run as a command of its
            // own: the whole line is refused.
            DiscardRestOfLine();
            std::printf("line too long (at most %zu bytes); ignored\n", LINE_BYTES - 1);
            std::fflush(stdout);
            continue;
        }
        char* command;
        char* argument;
        SplitCommand(line, &command, &argument);
        char repeat[sizeof g_lastRepeat];
        if (!*command) {
            if (!g_lastRepeat[0]) continue;
            // Splitting a copy keeps command from pointing into g_lastRepeat, which RunCommand
            // rewrites when it handles a step.
            std::snprintf(repeat, sizeof repeat, "%s", g_lastRepeat);
            SplitCommand(repeat, &command, &argument);
        }
        if (RunCommand(frame, command, argument)) break;
        std::fflush(stdout);
    }
    // Reached both when a command resumes the program and at end of input, so the flag is cleared
    // on either way out.
    g_debugger.inPrompt = 0;
}

}  // namespace pelkor
