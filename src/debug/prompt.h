// The command-line debugger: the "(qdb) " prompt the stop handler runs when no
// protocol client is attached, reading commands from standard input and
// writing to standard output.
#pragma once

namespace pelkor {

struct CallFrame;

// Runs the prompt for a stop in frame; returns when the program is to resume.
void RunDebuggerPrompt(CallFrame* frame);

}  // namespace pelkor
