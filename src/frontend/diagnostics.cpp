// The diagnostic sink: pelkor-ignore pragmas, recording findings within the
// limits, the sorted report on standard error, the summary and the result.
#include "frontend/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/log.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

// Counts the terminator, so a message is cut after 511 bytes.
constexpr size_t MESSAGE_BUFFER = 512;
constexpr size_t ESCAPED_BUFFER = 2048;  // every byte of a cut message may become four
constexpr size_t MAX_NAME = 63;
constexpr uint64_t MAX_ARRAY_BYTES = 0x7FFFFFFF;
constexpr int32_t FIRST_IGNORE_CAPACITY = 16;
constexpr uint32_t FIRST_DIAGNOSTIC_CAPACITY = 64;
constexpr std::string_view PRAGMA = "pelkor-ignore";

constexpr const char* COLOUR_ERROR = "\x1b[31m";
constexpr const char* COLOUR_WARNING = "\x1b[33m";
constexpr const char* COLOUR_RESET = "\x1b[0m";
constexpr const char* LABEL_ERROR = "\xE2\x9D\x8C Error: ";                  // U+274C
constexpr const char* LABEL_WARNING = "\xE2\x9A\xA0\xEF\xB8\x8F Warning: ";  // U+26A0 U+FE0F

// The state of diagnostics outside any compile, and the state in use.
DiagnosticState g_processState = {};
// The functions below without a state argument all work on this one, so their results depend on
// which state was entered last.
DiagnosticState* g_state = &g_processState;

// Room for one more element, doubling from the first capacity; false (the
// array untouched) when the larger array cannot be had.
template <typename T, typename N>
bool Reserve(T** array, N count, N* capacity, N firstCapacity) {
    // The slot at index `count` is free, so the caller may write it and then raise the count.
    if (count < *capacity) return true;
    uint64_t grown = *capacity > 0 ? uint64_t(*capacity) * 2 : uint64_t(firstCapacity);
    // Computed in 64 bits, so neither the doubling nor the byte size can wrap before it is
    // compared with the limits.
    if (grown > uint64_t(std::numeric_limits<N>::max()) || grown * sizeof(T) > MAX_ARRAY_BYTES)
        return false;
    // The result goes into a separate pointer first, so that a failure does not lose the old array
    // and its elements.
    void* block = ReallocMemory(*array, size_t(grown * sizeof(T)));
    if (!block) return false;
    *array = static_cast<T*>(block);
    *capacity = N(grown);
    return true;
}

// Control bytes and DEL as "\xNN", so that one finding stays one line.
// `out` must hold 4 * length + 1 bytes.
void EscapeText(const char* text, char* out) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (; *text; text++) {
        // Without the unsigned type, bytes from 0x80 up could be negative and pass the `< 0x20`
        // test, and UTF-8 text would be escaped. A tab, byte 9, becomes `\x09`.
        auto byte = static_cast<unsigned char>(*text);
        if (byte < 0x20 || byte == 0x7F) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = HEX[byte >> 4];
            *out++ = HEX[byte & 0xF];
        } else {
            *out++ = char(byte);
        }
    }
    *out = '\0';
}

// When no room can be had the entry is dropped, and the warning it was meant to hide is reported.
void AddIgnore(DiagnosticSink* sink, int32_t line, int32_t code) {
    if (!Reserve(&sink->ignores, sink->ignoreCount, &sink->ignoreCapacity, FIRST_IGNORE_CAPACITY))
        return;
    sink->ignores[sink->ignoreCount++] = {line, code};
}

bool IsPragmaLead(char c) { return c == '\t' || c == '\r' || c == ' ' || c == '/'; }

void ScanPragmaLine(DiagnosticSink* sink, std::string_view line, int32_t number) {
    size_t at = line.find(PRAGMA);
    if (at == std::string_view::npos) return;
    // A pragma alone on its line (after a comment lead) covers the next line.
    bool alone = std::all_of(line.begin(), line.begin() + at, IsPragmaLead);
    int32_t target = alone ? number + 1 : number;
    size_t p = at + PRAGMA.size();
    // The bracket must follow the word directly. Without it the entry gets code 0, which IsIgnored
    // matches against every code.
    if (p >= line.size() || line[p] != '[') {
        AddIgnore(sink, target, 0);
        return;
    }
    p++;
    while (p < line.size()) {
        while (p < line.size() && (line[p] == ',' || line[p] == ' ')) p++;
        // An empty list `[]` ends here without an entry, so it hides nothing. A list without a
        // closing bracket runs to the end of the line.
        if (p >= line.size() || line[p] == ']') break;
        size_t start = p;
        while (p < line.size() && line[p] != ' ' && line[p] != ',' && line[p] != ']') p++;
        char name[MAX_NAME + 1];
        // A longer name is cut to 63 bytes to fit the buffer with its terminator.
        size_t length = std::min(p - start, MAX_NAME);
        std::memcpy(name, line.data() + start, length);
        name[length] = '\0';
        int32_t code = DiagnosticCodeFromName(name);
        if (code >= FIRST_WARNING_CODE) AddIgnore(sink, target, code);
    }
}

void ScanPragmas(DiagnosticSink* sink, const char* text) {
    // Lines count from 1, which must agree with the line numbers in the nodes that IsIgnored is
    // asked about.
    int32_t number = 1;
    for (;;) {
        const char* end = std::strchr(text, '\n');
        size_t length = end ? size_t(end - text) : std::strlen(text);
        ScanPragmaLine(sink, std::string_view(text, length), number);
        if (!end) return;
        text = end + 1;
        number++;
    }
}

bool IsIgnored(const DiagnosticSink* sink, int32_t line, int32_t code) {
    for (int32_t i = 0; i < sink->ignoreCount; i++) {
        const IgnoreEntry& entry = sink->ignores[i];
        if (entry.line == line && (entry.code == 0 || entry.code == code)) return true;
    }
    return false;
}

// The option bit of a warning code; 0 for codes outside the 64 warning bits.
uint64_t WarningBit(int32_t code) {
    int32_t n = code - FIRST_WARNING_CODE;
    return n >= 0 && n < 64 ? uint64_t(1) << n : 0;
}

// Falls back to the defaults both without a sink and for a sink begun without options, so callers
// can use the result untested.
const AnalysisOptions* SinkOptions(const DiagnosticSink* sink) {
    return sink && sink->options ? sink->options : &DEFAULT_ANALYSIS_OPTIONS;
}

bool ReportsBefore(const Diagnostic& a, const Diagnostic& b) {
    if (a.line != b.line) return a.line < b.line;
    if (a.column != b.column) return a.column < b.column;
    if (a.code != b.code) return a.code < b.code;
    int order = std::strcmp(a.message, b.message);
    if (order != 0) return order < 0;
    // std::sort is not stable, so the order of recording settles full ties and keeps the report
    // the same from run to run.
    return a.sequence < b.sequence;
}

}  // namespace

void EnterDiagnosticState(DiagnosticState* state) {
    *state = {};
    state->outer = g_state;
    g_state = state;
}

void LeaveDiagnosticState(DiagnosticState* state) {
    // Only the innermost state can be left this way; for another one the state in use stays,
    // though its link is still cleared.
    if (g_state == state && state->outer != nullptr) g_state = state->outer;
    state->outer = nullptr;
}

void SetPragmaSource(const char* text) { g_state->pragmaSource = text; }

void BeginDiagnostics(DiagnosticSink* sink, const char* sourceName,
                      const AnalysisOptions* options) {
    g_state->errorCount = 0;
    g_state->warningCount = 0;
    g_state->sink = sink;
    if (!sink) return;
    *sink = {};
    sink->sourceName = sourceName ? sourceName : "<source>";
    sink->options = options;
    if (g_state->pragmaSource) ScanPragmas(sink, g_state->pragmaSource);
}

// Detaches the sink but leaves its findings and the counts, which FlushDiagnostics and
// DiagnosticsPassed still need.
void EndDiagnostics() { g_state->sink = nullptr; }

int32_t DiagnosticErrorCount() { return g_state->errorCount; }
int32_t DiagnosticWarningCount() { return g_state->warningCount; }

void RecordDiagnostic(int32_t severity, int32_t code, const AstNode* node, const char* format,
                      va_list args) {
    bool isError = severity == SEVERITY_ERROR;
    // Counted first: a finding that cannot be stored must still fail the analysis.
    DiagnosticState* state = g_state;
    if (isError) {
        state->errorCount++;
    } else {
        state->warningCount++;
    }
    // Quiet logging skips the storing as well as the printing; the counts above are already
    // raised.
    if (IsLogQuiet() || !state->sink) return;

    char raw[MESSAGE_BUFFER];
    if (std::vsnprintf(raw, sizeof raw, format ? format : "", args) < 0) raw[0] = '\0';
    // Trailing line ends go before escaping, otherwise the `\n` that callers put at the end of a
    // format would show up as `\x0A`.
    size_t length = std::strlen(raw);
    while (length > 0 && (raw[length - 1] == '\n' || raw[length - 1] == '\r')) raw[--length] = '\0';
    char escaped[ESCAPED_BUFFER];
    EscapeText(raw, escaped);

    DiagnosticSink* sink = state->sink;
    if (!Reserve(&sink->diagnostics, sink->count, &sink->capacity, FIRST_DIAGNOSTIC_CAPACITY))
        return;
    // The text is copied before the slot is filled and the count raised, so a failed copy leaves
    // no entry without a message.
    char* message = DupCString(escaped);
    if (!message) return;
    Diagnostic& d = sink->diagnostics[sink->count];
    d.severity = isError ? SEVERITY_ERROR : SEVERITY_WARNING;
    d.code = code;
    d.line = node ? node->line : 0;
    d.column = node ? node->column : 0;
    d.endLine = node ? node->endLine : 0;
    d.endColumn = node ? node->endColumn : 0;
    d.sequence = int32_t(sink->count);
    d.message = message;
    sink->count++;
}

void ReportError(const AstNode* node, int32_t code, const char* format, ...) {
    DiagnosticState* state = g_state;
    // Past the limit an error is still counted, so the analysis fails all the same, but its text
    // is replaced by one line giving the number left out.
    if (state->errorCount < MAX_RECORDED_ERRORS) {
        va_list args;
        va_start(args, format);
        RecordDiagnostic(SEVERITY_ERROR, code, node, format, args);
        va_end(args);
        return;
    }
    state->errorCount++;
    if (state->sink) state->sink->suppressedErrors++;
}

void ReportWarning(const AstNode* node, int32_t code, const char* format, ...) {
    DiagnosticState* state = g_state;
    DiagnosticSink* sink = state->sink;
    const AnalysisOptions* options = SinkOptions(sink);
    uint64_t bit = WarningBit(code);
    if (!options->warningsEnabled || (options->disabledWarnings & bit)) return;
    // Only findings with a position can be matched against a pragma's line.
    if (node && sink && IsIgnored(sink, node->line, code)) return;
    // Counted before the limit is looked at, so a warning chosen as an error fails the analysis
    // even when it is not recorded.
    if ((options->errorWarnings & bit) && sink) sink->warningErrorHits++;
    if (state->warningCount < MAX_RECORDED_WARNINGS) {
        va_list args;
        va_start(args, format);
        RecordDiagnostic(SEVERITY_WARNING, code, node, format, args);
        va_end(args);
        return;
    }
    state->warningCount++;
    if (sink) sink->suppressedWarnings++;
}

void FlushDiagnostics(DiagnosticSink* sink) {
    if (!sink) return;
    const char* name = sink->sourceName ? sink->sourceName : "<source>";
    size_t nameLength = std::strlen(name);
    // Four output bytes for each input byte is the worst case of EscapeText. If the block cannot
    // be had, the name is printed unescaped.
    char* escapedName = nameLength < MAX_ARRAY_BYTES / 4
                            ? static_cast<char*>(AllocMemory(nameLength * 4 + 1))
                            : nullptr;
    if (escapedName) {
        EscapeText(name, escapedName);
        name = escapedName;
    }

    std::sort(sink->diagnostics, sink->diagnostics + sink->count, ReportsBefore);
    bool colour = LogColourEnabled();
    for (uint32_t i = 0; i < sink->count; i++) {
        const Diagnostic& d = sink->diagnostics[i];
        bool isError = d.severity == SEVERITY_ERROR;
        // The handler gets the plain label; standard error keeps its symbol.
        const char* label = isError ? LABEL_ERROR : LABEL_WARNING;
        if (LogHandlerInstalled()) label = isError ? "Error: " : "Warning: ";
        LogReport(isError ? LOG_ERROR : LOG_WARNING, "%s%s%s%s:%d:%d: %d: %s\n",
                  colour ? (isError ? COLOUR_ERROR : COLOUR_WARNING) : "", label,
                  colour ? COLOUR_RESET : "", name, d.line, d.column, d.code, d.message);
    }
    if (sink->suppressedErrors)
        LogReport(LOG_ERROR, "Too many errors; %d further diagnostic(s) suppressed.\n",
                  sink->suppressedErrors);
    if (sink->suppressedWarnings)
        LogReport(LOG_WARNING, "Too many warnings; %d further warning(s) suppressed.\n",
                  sink->suppressedWarnings);

    // Freeing a null pointer does nothing, so the failed allocation above needs no case of its
    // own.
    std::free(escapedName);
    for (uint32_t i = 0; i < sink->count; i++) std::free(sink->diagnostics[i].message);
    std::free(sink->diagnostics);
    std::free(sink->ignores);
    // The reset makes a second flush print nothing and free nothing twice. warningErrorHits and
    // the options stay, because DiagnosticsPassed reads them and may run after the flush.
    sink->diagnostics = nullptr;
    sink->count = 0;
    sink->capacity = 0;
    sink->ignores = nullptr;
    sink->ignoreCount = 0;
    sink->ignoreCapacity = 0;
    sink->suppressedErrors = 0;
    sink->suppressedWarnings = 0;
}

void PrintDiagnosticSummary() {
    if (IsLogQuiet()) return;
    if (g_state->errorCount) LogReport(LOG_ERROR, "Errors detected: %d\n", g_state->errorCount);
    if (g_state->warningCount)
        LogReport(LOG_WARNING, "Warnings detected: %d\n", g_state->warningCount);
}

// The counts come from the state in use, so call this before that state is left or
// BeginDiagnostics runs again. Two warnings with no hits pass, unless warningsAreErrors is set.
bool DiagnosticsPassed(const DiagnosticSink* sink) {
    const AnalysisOptions* options = SinkOptions(sink);
    int32_t hits = sink ? sink->warningErrorHits : 0;
    int32_t errors = g_state->errorCount, warnings = g_state->warningCount;
    bool passed = errors == 0 && hits == 0 && (warnings == 0 || !options->warningsAreErrors);
    // With real errors present the reason is plain, so the note appears only when warnings alone
    // cause the failure.
    if (!passed && errors == 0 && !IsLogQuiet()) {
        if (options->warningsAreErrors) {
            LogReport(LOG_ERROR, "%d warning(s) treated as errors (-Werror).\n", warnings);
        } else {
            LogReport(LOG_ERROR, "%d warning(s) treated as errors (-Werror=<name>).\n", hits);
        }
    }
    return passed;
}

}  // namespace pelkor
