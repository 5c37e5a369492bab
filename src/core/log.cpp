// Log output: error, warning and information lines on standard error with the
// optional colour, symbol and script location, or the host's log handler; the
// quiet, colour and symbol switches; the compile-error flag; the arch name.
#include "core/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/sysmem.h"

namespace pelkor {

namespace {

constexpr uint32_t OPT_VERBOSE = 0x800;
constexpr uint32_t OPT_VERBOSE2 = 0x1000;
constexpr size_t HANDLER_BUFFER = 2048;

constexpr const char* COLOUR_RED = "\x1b[31m";
constexpr const char* COLOUR_YELLOW = "\x1b[33m";
constexpr const char* COLOUR_CYAN = "\x1b[96m";
constexpr const char* COLOUR_RESET = "\x1b[0m";
constexpr const char* SYMBOL_ERROR = "\xE2\x9D\x8C ";                // U+274C and a blank
constexpr const char* SYMBOL_WARNING = "\xE2\x9A\xA0\xEF\xB8\x8F ";  // U+26A0 U+FE0F and a blank

PelkorLogHandler g_handler = nullptr;
void* g_handlerUser = nullptr;
bool g_quiet = false;
bool g_colour = true;
uint32_t g_optionBits = 0;
bool g_compileError = false;

// Colour and symbols only for a terminal, and never when NO_COLOR is set:
// a file or pipe that stderr goes to gets plain text.
int g_styledOverride = -1;

// Asked at each line: a host may point standard error elsewhere at any time.
bool StderrStyled() {
    if (g_styledOverride >= 0) return g_styledOverride != 0;
    const char* noColour = std::getenv("NO_COLOR");
    return isatty(STDERR_FILENO) && !(noColour && noColour[0] != '\0');
}

// "[%s:%d] " or "[Line %d] " from the current fiber's top frame, else "".
// Returns the snprintf result (negative or >= size means it did not fit).
int FormatLocation(char* out, size_t size) {
    if (size) out[0] = '\0';
    const char* function = nullptr;
    const char* source = nullptr;
    int line = -1;
    if (!g_currentFrameHook || !g_currentFrameHook(&function, &source, &line)) return 0;
    if (source && *source) return std::snprintf(out, size, "[%s:%d] ", source, line);
    if (line != -1) return std::snprintf(out, size, "[Line %d] ", line);
    return 0;
}

void WriteProblemLine(const char* colour, const char* symbol, const char* label, const char* format,
                      va_list args) {
    char location[512];
    int n = FormatLocation(location, sizeof location);
    const bool styled = LogColourEnabled();
    flockfile(stderr);
    std::fputs(styled ? colour : "", stderr);
    std::fputs(LogSymbolsEnabled() ? symbol : "", stderr);
    std::fputs(label, stderr);
    if (n > 0 && size_t(n) < sizeof location) {
        std::fputs(location, stderr);
    } else if (n > 0) {
        // A long source name: format again without the bound.
        const char* function = nullptr;
        const char* source = nullptr;
        int line = -1;
        if (g_currentFrameHook && g_currentFrameHook(&function, &source, &line) && source)
            std::fprintf(stderr, "[%s:%d] ", source, line);
    }
    if (styled) std::fputs(COLOUR_RESET, stderr);
    std::vfprintf(stderr, format, args);
    funlockfile(stderr);
}

void WriteInfoLine(const char* format, va_list args) {
    const bool styled = LogColourEnabled();
    flockfile(stderr);
    std::fputs(styled ? COLOUR_CYAN : "", stderr);
    std::fputs("Info: ", stderr);
    std::fputs(styled ? COLOUR_RESET : "", stderr);
    std::vfprintf(stderr, format, args);
    funlockfile(stderr);
}

}  // namespace

namespace {

void SendLine(unsigned level, bool located, const char* format, va_list args) {
    PelkorLogHandler handler = g_handler;
    if (!handler) return;
    char buffer[HANDLER_BUFFER];
    int n = located ? FormatLocation(buffer, sizeof buffer) : 0;
    size_t used = (n > 0 && size_t(n) < sizeof buffer) ? size_t(n) : 0;
    buffer[used] = '\0';
    int m = std::vsnprintf(buffer + used, sizeof buffer - used, format, args);
    if (m > 0) used += size_t(m) < sizeof buffer - used ? size_t(m) : sizeof buffer - used - 1;
    while (used > 0 && (buffer[used - 1] == '\n' || buffer[used - 1] == '\r'))
        buffer[--used] = '\0';
    handler(level, buffer, g_handlerUser);
}

}  // namespace

void SendToLogHandler(unsigned level, const char* format, va_list args) {
    SendLine(level, true, format, args);
}

void LogReport(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (g_handler) {
        SendLine(level, false, format, args);
    } else {
        std::vfprintf(stderr, format, args);
    }
    va_end(args);
}

bool LogHandlerInstalled() { return g_handler != nullptr; }

void LogError(const char* format, ...) {
    if (g_quiet) return;
    va_list args;
    va_start(args, format);
    if (g_handler) {
        SendToLogHandler(LOG_ERROR, format, args);
    } else {
        WriteProblemLine(COLOUR_RED, SYMBOL_ERROR, "Error: ", format, args);
    }
    va_end(args);
}

void LogWarning(const char* format, ...) {
    if (g_quiet) return;
    va_list args;
    va_start(args, format);
    if (g_handler) {
        SendToLogHandler(LOG_WARNING, format, args);
    } else {
        WriteProblemLine(COLOUR_YELLOW, SYMBOL_WARNING, "Warning: ", format, args);
    }
    va_end(args);
}

void LogInfo(const char* format, ...) {
    if (!(g_optionBits & OPT_VERBOSE)) return;
    va_list args;
    va_start(args, format);
    if (g_handler) {
        SendToLogHandler(LOG_INFO, format, args);
    } else {
        WriteInfoLine(format, args);
    }
    va_end(args);
}

void LogDebug(const char* format, ...) {
    if (!(g_optionBits & OPT_VERBOSE2)) return;
    va_list args;
    va_start(args, format);
    if (g_handler) {
        SendToLogHandler(LOG_DEBUG, format, args);
    } else {
        WriteInfoLine(format, args);
    }
    va_end(args);
}

void SetLogHandler(PelkorLogHandler handler, void* user) {
    g_handler = handler;
    g_handlerUser = user;
}

bool SetLogQuiet(bool quiet) {
    bool previous = g_quiet;
    g_quiet = quiet;
    return previous;
}
bool IsLogQuiet() { return g_quiet; }
void SetLogColour(bool on) { g_colour = on; }
bool LogColourEnabled() { return g_colour && !g_handler && StderrStyled(); }
bool LogColourSetting() { return g_colour; }
void SetLogStreamStyled(int styled) { g_styledOverride = styled < 0 ? -1 : styled != 0; }
bool LogSymbolsEnabled() { return !g_handler && StderrStyled(); }
void SetLogOptionBits(uint32_t bits) { g_optionBits = bits; }
uint32_t GetLogOptionBits() { return g_optionBits; }

const char* GetArchName() { return "x86_64"; }

void MarkCompileError() { g_compileError = true; }
bool HasCompileError() { return g_compileError; }
void ClearCompileError() { g_compileError = false; }

}  // namespace pelkor
