// The debugger core: breakpoint texts and files, the hook rule, steps and
// stops through the line hook, and the frame readers.
#include "debug/debugger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../vm/vm_test_support.h"
#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"
#include "core/string.h"
#include "vm/fiber.h"
#include "vm/frame.h"
#include "vm/hooks.h"
#include "vm/vm.h"

namespace pelkor {
namespace {

// Tests the debugger core without running bytecode. Fake frames are handed to the line hook as if
// the program had reached a line, and the headers it prints on standard output show whether it
// stopped and why. Breakpoints, the current step, the hook flag and the current fiber are global
// state, so the fixture clears them between tests. The last test builds a chunk to check how
// instruction offsets and the first source line are read back from its bytes.
struct DebuggerCore : ::testing::Test {
    void SetUp() override { ResetDebugger(); }
    void TearDown() override {
        ResetDebugger();
        // The current fiber may point into a FakeFiber local to the test, which is gone by now.
        g_rt.currentFiber = nullptr;
    }
};

TEST_F(DebuggerCore, BreakpointTexts) {
    struct Case {
        const char* text;
        bool accepted;
        const char* file;
        int32_t line;
    };
    // The text is split at its last colon, so a drive letter or another colon stays in the file
    // part. What follows must be digits giving 1 to 65535, with no space or suffix. A bare number
    // is a line in any file, stored with an empty file name.
    const Case cases[] = {
        {"main:0", false, "", 0},
        {"main:65536", false, "", 0},
        {"main:12x", false, "", 0},
        {"", false, "", 0},
        {"12", true, "", 12},
        {"C:\\src\\main:7", true, "C:\\src\\main", 7},
        {"a:b:65535", true, "a:b", 65535},
        {"main: 3", false, "", 0},
    };
    for (const Case& c : cases) {
        int32_t before = g_debugger.breakpointCount;
        int32_t id = AddBreakpoint(c.text);
        EXPECT_EQ(id != 0, c.accepted) << c.text;
        if (!c.accepted) continue;
        ASSERT_EQ(g_debugger.breakpointCount, before + 1);
        const Breakpoint& b = g_debugger.breakpoints[before];
        EXPECT_EQ(b.id, id);
        EXPECT_STREQ(b.file, c.file);
        EXPECT_EQ(b.line, c.line);
        EXPECT_EQ(b.enabled, 1);
    }
    EXPECT_EQ(AddBreakpoint(nullptr), 0);
}

TEST_F(DebuggerCore, IdsAreUsedByATooLongFileAndTheTableHoldsSixtyFour) {
    EXPECT_EQ(AddBreakpoint("a:1"), 1);
    std::string longFile(256, 'f');
    EXPECT_EQ(AddBreakpoint((longFile + ":2").c_str()), 0);  // takes id 2
    EXPECT_EQ(AddBreakpoint("b:3"), 3);
    while (g_debugger.breakpointCount < MAX_BREAKPOINTS) ASSERT_NE(AddBreakpoint("c:4"), 0);
    EXPECT_EQ(AddBreakpoint("d:5"), 0);
}

TEST_F(DebuggerCore, BreakpointFilesMatchAtPathSeparators) {
    struct Case {
        const char* a;
        const char* b;
        int match;
    };
    // Two names match when one is the other's tail and that tail starts at a separator: app/main
    // fits /x/app/main, but in /x/myapp/main the byte before it is y. Leading dot-and-separator
    // pairs are dropped first, even several in a row. An empty first name matches anything, null
    // included, but an empty second name does not match "app".
    const Case cases[] = {
        {"app/main", "./app/main", 1},
        {"app/main", "/x/app/main", 1},
        {"app/main", "/x/myapp/main", 0},
        {"src/app", "/home/u/src/app", 1},
        {"pp", "app", 0},
        {"", "anything", 1},
        {"", nullptr, 1},
        {"a", nullptr, 0},
        {"/x/app/main", "app/main", 1},
        {"./.\\app", "app", 1},
        {"win\\dir\\f", "dir\\f", 1},
        {"app", "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchBreakpointFile(c.a, c.b), c.match) << c.a << " / " << (c.b ? c.b : "null");
    }
}

TEST_F(DebuggerCore, SetFileBreakpointsRemovesThatFileAndTheAnyFileOnes) {
    AddBreakpoint("app/main:1");
    AddBreakpoint("other:2");
    AddBreakpoint("3");
    AddBreakpoint("/x/app/main:4");
    AddBreakpoint("other:5");
    SetFileBreakpoints("./app/main");
    ASSERT_EQ(g_debugger.breakpointCount, 2);
    EXPECT_EQ(g_debugger.breakpoints[0].line, 2);
    EXPECT_EQ(g_debugger.breakpoints[1].line, 5);
    SetFileBreakpoints(nullptr);
    EXPECT_EQ(g_debugger.breakpointCount, 0);
}

TEST_F(DebuggerCore, TheLineHookRunsOnlyWhileSomethingNeedsIt) {
    EXPECT_EQ(DebugHooksActive, 0);
    int32_t id = AddBreakpoint("f:1");
    EXPECT_EQ(DebugHooksActive, 1);
    RemoveBreakpoint(id);
    EXPECT_EQ(DebugHooksActive, 0);
    BeginCliStep(STEP_INTO);
    EXPECT_EQ(DebugHooksActive, 1);
    ClearStep();
    EXPECT_EQ(DebugHooksActive, 0);
    // Writing the field directly does not touch the hook flag, so RecomputeDebugHooks must follow;
    // the calls above update the flag themselves.
    g_debugger.stopOnEntry = 1;
    RecomputeDebugHooks();
    EXPECT_EQ(DebugHooksActive, 1);
}

// A fiber with a frame per level; the line hook sees the innermost one.
struct FakeFiber {
    Chunk chunk = {};
    CallFrame frames[8] = {};
    Fiber fiber = {};
    // The fiber and the frames hold pointers into this same object, so a copy would still refer to
    // the original's frames and chunk.
    explicit FakeFiber(uint32_t id) {
        chunk.sourceName = "/src/app/main.pk";
        fiber.id = id;
        fiber.frames = frames;
        for (CallFrame& f : frames) {
            f.chunk = &chunk;
            f.name = "Work";
        }
    }
    // Makes this the current fiber at the given depth, 1 to 8, so using it as an argument also
    // sets the state that the hook reads.
    CallFrame* At(int32_t depth, int32_t line) {
        fiber.depth = depth;
        g_rt.currentFiber = &fiber;
        frames[depth - 1].line = line;
        return &frames[depth - 1];
    }
};

// The stop headers that the line hook printed (standard input is no terminal
// under the test, so every stop goes on at once).
std::string Stops(const std::function<void()>& run) {
    ::testing::internal::CaptureStdout();
    run();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string headers;
    size_t at = 0;
    // A header is a line that starts with a bracket. The search resumes at the newline that ended
    // the last header, since that same newline may begin the next match.
    while ((at = out.find("\n[", at)) != std::string::npos) {
        size_t end = out.find('\n', at + 1);
        headers += out.substr(at + 1, end - at - 1) + "\n";
        at = end;
    }
    return headers;
}

TEST_F(DebuggerCore, StepOverAndOutStopAtTheirDepthsInTheSteppingFiberOnly) {
    FakeFiber a(1);
    FakeFiber b(2);
    a.At(3, 10);
    // The step starts from the current fiber and its depth, so At has to come first. Stepping over
    // from depth 3 stops at depth 3 in fiber 1; stepping out from there waits for depth 2.
    BeginCliStep(STEP_OVER);
    std::string stops = Stops([&] {
        CheckLineStop(a.At(4, 20));  // inside a call: no stop
        CheckLineStop(b.At(3, 30));  // another fiber: no stop
        CheckLineStop(a.At(3, 11));  // same depth: stops, ends the step
        CheckLineStop(a.At(3, 12));
    });
    EXPECT_EQ(stops, "[Step] Work (/src/app/main.pk:11) [fiber 1]\n");
    a.At(3, 12);
    BeginCliStep(STEP_OUT);
    stops = Stops([&] {
        CheckLineStop(a.At(3, 13));
        CheckLineStop(a.At(4, 14));
        CheckLineStop(a.At(2, 15));
    });
    EXPECT_EQ(stops, "[Step] Work (/src/app/main.pk:15) [fiber 1]\n");
    EXPECT_EQ(g_debugger.stepMode, STEP_NONE);
    EXPECT_EQ(DebugHooksActive, 0);
}

TEST_F(DebuggerCore, ABreakpointDuringAStepStopsAsABreakpointAndEndsTheStep) {
    FakeFiber a(1);
    int32_t first = AddBreakpoint("app/main.pk:40");
    AddBreakpoint("main.pk:40");
    AddBreakpoint("/x/myapp/main.pk:41");
    a.At(2, 39);
    BeginCliStep(STEP_OVER);
    std::string stops = Stops([&] {
        CheckLineStop(a.At(3, 40));  // deeper, but a breakpoint
        CheckLineStop(a.At(2, 41));  // the step is over and the file does not match
    });
    EXPECT_EQ(stops,
              "[Breakpoint " + std::to_string(first) + "] Work (/src/app/main.pk:40) [fiber 1]\n");
    EXPECT_EQ(g_debugger.breakpoints[0].hits, 1);
    EXPECT_EQ(g_debugger.breakpoints[1].hits, 0);  // only the first match counts
    EXPECT_EQ(g_debugger.stepMode, STEP_NONE);
    EXPECT_EQ(DebugHooksActive, 1);  // breakpoints stay
}

TEST_F(DebuggerCore, EntryBreakpointStatementAndPostMortemTexts) {
    FakeFiber a(4);
    g_debugger.stopOnEntry = 1;
    std::string stops = Stops([&] {
        CallFrame* f = a.At(1, 3);
        CheckLineStop(f);  // not Main
        f->name = "Main";
        CheckLineStop(f);
        CheckLineStop(f);  // entry is stopped at once only
        StopAtBreakpointStatement(f, 7);
        EnterPostMortemDebugger(f, 0);
        // With no frame the header falls back to placeholders, but the fiber id still comes from
        // the current fiber.
        StopInDebugger(nullptr, STOP_PAUSE, "Paused");
    });
    EXPECT_EQ(stops,
              "[Entry] Main (/src/app/main.pk:3) [fiber 4]\n"
              "[Breakpoint:7] Main (/src/app/main.pk:3) [fiber 4]\n"
              "[Unhandled exception] Main (/src/app/main.pk:3) [fiber 4]\n"
              "[Paused] <anon> (<unknown>:0) [fiber 4]\n");
    EXPECT_EQ(g_debugger.stopOnEntry, 0);
}

TEST_F(DebuggerCore, HooksReturnAtOnceWhileThePromptRuns) {
    FakeFiber a(1);
    AddBreakpoint("5");
    g_debugger.inPrompt = 1;
    EXPECT_EQ(Stops([&] { CheckLineStop(a.At(1, 5)); }), "");
    EXPECT_EQ(g_debugger.breakpoints[0].hits, 0);
    g_debugger.inPrompt = 0;
}

struct DebuggerFrames : test::VmFixture {
    Chunk* chunk = nullptr;
    void SetUp() override {
        test::VmFixture::SetUp();
        chunk = NewChunk();
    }
    void TearDown() override {
        FreeChunk(chunk);
        test::VmFixture::TearDown();
    }
};

TEST_F(DebuggerFrames, InstructionOffsetsSkipBackOverLineMarkers) {
    int name = AddConstant(chunk, NewString("lib/util.pk"));
    // FILENAME and LINE take three bytes each, so the NOPs are at 0, 7 and 11. The offset wanted
    // is that of the last instruction before ip that is not a marker: ip 7 goes back over the
    // markers at 4 and 1 to the NOP at 0, and ip 0 has nothing before it and stays 0.
    test::SetCode(chunk, {OP_NOP, uint8_t(OP_FILENAME), uint8_t(name), 0, OP_LINE, 9, 0, OP_NOP,
                          OP_LINE, 10, 0, OP_NOP});
    EXPECT_EQ(CurrentInstructionOffset(chunk, 0), 0u);
    EXPECT_EQ(CurrentInstructionOffset(chunk, 1), 0u);
    EXPECT_EQ(CurrentInstructionOffset(chunk, 7), 0u);  // the markers after NOP at 0
    EXPECT_EQ(CurrentInstructionOffset(chunk, 8), 7u);
    EXPECT_EQ(CurrentInstructionOffset(chunk, 12), 11u);
    const char* file = nullptr;
    int32_t line = 0;
    ASSERT_EQ(FindChunkFirstLine(chunk, &file, &line), 1);
    EXPECT_STREQ(file, "lib/util.pk");
    EXPECT_EQ(line, 9);
    test::SetCode(chunk, {OP_NOP, OP_NOP});
    EXPECT_EQ(FindChunkFirstLine(chunk, &file, &line), 0);
    // LINE needs two operand bytes and just one is left, so the search reports no line and does
    // not read past the end.
    test::SetCode(chunk, {OP_NOP, OP_LINE, 9});  // operand past the end
    EXPECT_EQ(FindChunkFirstLine(chunk, &file, &line), 0);
}

}  // namespace
}  // namespace pelkor
