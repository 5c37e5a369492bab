// The part of the debugger both front ends share: the line, breakpoint-
// statement and post-mortem hooks the interpreter calls, the breakpoint table,
// the step modes, the rule that decides whether the line hook runs at all,
// the stop handler that hands a stop to the protocol server or the prompt, and
// the readers of the current fiber's call frames.  VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct CallFrame;
struct Chunk;

constexpr int32_t MAX_BREAKPOINTS = 64;
constexpr int32_t BREAKPOINT_FILE_BYTES = 256;

struct Breakpoint {
    int32_t id;
    int32_t line;     // 1 to 65535
    int32_t enabled;  // 1 when added
    int32_t hits;
    char file[BREAKPOINT_FILE_BYTES];  // empty: any file
};

enum StepMode : int32_t {
    STEP_NONE = 0,
    STEP_INTO = 1,
    STEP_OVER = 2,
    STEP_OUT = 3,
};

enum StopReason : int32_t {
    STOP_ENTRY = 0,
    STOP_BREAKPOINT = 1,
    STOP_STEP = 2,
    STOP_EXCEPTION = 3,
    STOP_PAUSE = 4,
};

struct DebuggerState {
    uint8_t stopOnEntry;  // the first line event in Main stops with reason entry
    Breakpoint breakpoints[MAX_BREAKPOINTS];
    int32_t breakpointCount;
    int32_t nextBreakpointId;  // starts at 1; shared by both front ends
    int32_t stepMode;          // StepMode
    uint32_t stepFiber;        // id of the stepping fiber
    int32_t stepDepth;         // its frame depth when the step began
    uint8_t inPrompt;          // both hooks return at once while the prompt runs
    uint8_t jitNotePrinted;
};
extern DebuggerState g_debugger;

// The protocol name of a stop reason.
const char* StopReasonName(int32_t reason);

// Hooks of the interpreter.
void CheckLineStop(CallFrame* frame);
void StopAtBreakpointStatement(CallFrame* frame, uint16_t code);
void EnterPostMortemDebugger(CallFrame* frame, Value exception);

void StopInDebugger(CallFrame* frame, int32_t reason, const char* text);
void RecomputeDebugHooks();

// [file:]line; the new id, or 0 when refused.
int32_t AddBreakpoint(const char* text);
// Removes the breakpoints that match the file either way (every one for null).
void SetFileBreakpoints(const char* file);
// Removes the breakpoint with the id; 1 when there was one.
int RemoveBreakpoint(int32_t id);
int MatchBreakpointFile(const char* a, const char* b);

void BeginDapStep(int32_t kind);  // 1 step in, 2 next, 3 step out
void BeginCliStep(int32_t mode);  // 0 continue, 1 step, 2 next, 3 finish
void ClearStep();
void PrintJitNoteOnce();

// Frames of the current fiber, index 0 the innermost.
int32_t CurrentFrameDepth();
CallFrame* GetDebugFrame(int32_t index);
const char* FrameFunctionName(const CallFrame* frame);
const char* FrameSourcePath(const CallFrame* frame);
const char* FrameLocalName(const CallFrame* frame, int32_t slot);
uint32_t CurrentInstructionOffset(const Chunk* chunk, uint32_t savedOffset);
int FindChunkFirstLine(const Chunk* chunk, const char** file, int32_t* line);

// Back to the state of a fresh process; for tests.
void ResetDebugger();

}  // namespace pelkor
