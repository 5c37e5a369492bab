// Log lines: error, warning and information output with colour, symbol and the
// location of the current script line, or the host's log handler; the quiet,
// colour and symbol switches; the compile-error flag; the architecture name.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace pelkor {

enum LogLevel : unsigned { LOG_ERROR = 0, LOG_WARNING = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

// printf-style; outside text is always passed as an argument, never as the format.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Level 2, only with OPT_VERBOSE (0x800) in the option bits.
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Level 3, only with OPT_VERBOSE2 (0x1000) in the option bits.
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The host's log callback: level, message (at most 2047 bytes, no trailing line
// break) and the user pointer given with it.
using PelkorLogHandler = void (*)(unsigned level, const char* message, void* user);

// Installs the handler (NULL restores standard error); the embedding
// interface's PelkorSetLogHandler calls this.
void SetLogHandler(PelkorLogHandler handler, void* user);
// A report line that is not a log line of its own (diagnostic lines and
// counts, syntax errors, exception reports): to the handler at that level,
// without location and trailing line breaks, else to standard error as given.
// Never standard output, which is the script's.
void LogReport(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool LogHandlerInstalled();
// Formats the location prefix and the message and hands them to the handler.
void SendToLogHandler(unsigned level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// While set, error and warning lines are dropped.  Returns the previous state,
// so nested users restore rather than clear it.
bool SetLogQuiet(bool quiet);
bool IsLogQuiet();
// Colour escape sequences on log lines (the setting is on at load; they are
// written only while standard error is a terminal, NO_COLOR is unset or empty
// and no handler is installed).
void SetLogColour(bool on);
bool LogColourEnabled();
// The setting alone, whatever the stream (saved and restored around a VM).
bool LogColourSetting();
// Symbols before "Error: " and "Warning: ", under the same terminal rule.
bool LogSymbolsEnabled();
// Whether standard error counts as a terminal: -1 asks the stream (the
// default), 1 or 0 says so for tests that capture it.
void SetLogStreamStyled(int styled);
// The Vm's option bits as far as logging reads them (verbose levels).
void SetLogOptionBits(uint32_t bits);
uint32_t GetLogOptionBits();

// "x86_64".
const char* GetArchName();

// Process-wide compile-error flag: set by the parser and the code generator,
// cleared by the compile driver at the start of each compile.
void MarkCompileError();
bool HasCompileError();
void ClearCompileError();

}  // namespace pelkor
