// Analyser diagnostics: the catalogue of codes and names, the analysis options,
// the sink that records findings (with its limits and the pelkor-ignore
// pragmas), and the sorted report printed at the end of an analysis.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "frontend/ast.h"

namespace pelkor {

// Codes below 2000 are errors, codes from 2000 up warnings.
enum DiagnosticCode : int32_t {
    DIAG_TYPE_ERROR = 1000,
    DIAG_ARG_COUNT = 1001,
    DIAG_INVALID_RETURN = 1002,
    DIAG_UNDEFINED_SYMBOL = 1003,
    DIAG_REDECLARATION = 1004,
    DIAG_CONST_ASSIGN = 1005,
    DIAG_INVALID_CONTROL_FLOW = 1006,
    DIAG_INVALID_THROW = 1007,
    DIAG_IMPORT_RESOLUTION = 1009,
    DIAG_CLASS_THIS_USAGE = 1010,
    DIAG_ASYNC_AWAIT_MISUSE = 1011,
    DIAG_MISSING_ENTRY = 1012,
    DIAG_INVALID_ASSIGN = 1013,
    DIAG_UNDECLARED_FIELD = 1014,
    DIAG_CIRCULAR_INHERITANCE = 1015,
    DIAG_MISSING_RECEIVER = 1016,
    DIAG_DIVISION_BY_ZERO = 1017,
    DIAG_UNUSED_SYMBOL = 2000,
    DIAG_POSSIBLE_NIL_FLOW = 2001,
    DIAG_FLOAT_EQ = 2002,
    DIAG_OOB_INDEX = 2003,
    DIAG_INFINITE_LOOP = 2004,
    DIAG_UNREACHABLE_CODE = 2006,
    DIAG_SHADOWED_VARIABLE = 2008,
    DIAG_EMPTY_BLOCK = 2009,
    DIAG_NO_EFFECT = 2011,
    DIAG_DUPLICATE_KEY = 2013,
    DIAG_DUPLICATE_CASE = 2014,
    DIAG_OVERRIDE_MISMATCH = 2015,
    DIAG_CLASS_SHADOWS_MODULE = 2016,
    DIAG_NIL_ARGUMENT = 2017,
    DIAG_MISMATCHED_COMPARE = 2018,
    DIAG_SELF_ASSIGN = 2019,
    DIAG_SELF_COMPARE = 2020,
};

constexpr int32_t FIRST_WARNING_CODE = 2000;
constexpr int32_t MAX_RECORDED_ERRORS = 100;
constexpr int32_t MAX_RECORDED_WARNINGS = 200;

enum DiagnosticSeverity : int32_t { SEVERITY_ERROR = 0, SEVERITY_WARNING = 1 };

struct DiagnosticName {
    const char* name;
    uint32_t code;
};

constexpr int32_t DIAGNOSTIC_CODE_COUNT = 34;
// In catalogue order (import-resolution stands before redeclaration).
constexpr DiagnosticName DIAGNOSTIC_CATALOGUE[DIAGNOSTIC_CODE_COUNT] = {
    {"type-error", 1000},
    {"arg-count", 1001},
    {"invalid-return", 1002},
    {"undefined-symbol", 1003},
    {"import-resolution", 1009},
    {"redeclaration", 1004},
    {"const-assign", 1005},
    {"invalid-control-flow", 1006},
    {"invalid-throw", 1007},
    {"class-this-usage", 1010},
    {"async-await-misuse", 1011},
    {"missing-entry", 1012},
    {"invalid-assign", 1013},
    {"undeclared-field", 1014},
    {"circular-inheritance", 1015},
    {"missing-receiver", 1016},
    {"division-by-zero", 1017},
    {"unused-symbol", 2000},
    {"possible-nil-flow", 2001},
    {"float-eq", 2002},
    {"oob-index", 2003},
    {"infinite-loop", 2004},
    {"unreachable-code", 2006},
    {"shadowed-variable", 2008},
    {"empty-block", 2009},
    {"no-effect", 2011},
    {"duplicate-key", 2013},
    {"duplicate-case", 2014},
    {"override-mismatch", 2015},
    {"class-shadows-module", 2016},
    {"nil-argument", 2017},
    {"mismatched-compare", 2018},
    {"self-assign", 2019},
    {"self-compare", 2020},
};

// What a caller of the compile driver asks of the analysis.
struct AnalysisOptions {
    int32_t warningsEnabled;     // 0 drops every warning
    int32_t floatCompareChecks;  // 0 turns off float-eq
    int32_t requireEntryPoint;   // no Main and no export is an error
    int32_t warningsAreErrors;   // any warning fails the analysis
    uint64_t disabledWarnings;   // bit n drops warning 2000 + n
    uint64_t errorWarnings;      // bit n makes warning 2000 + n fail the analysis
};

constexpr AnalysisOptions DEFAULT_ANALYSIS_OPTIONS = {1, 1, 1, 0, 0, 0};

struct Diagnostic {
    int32_t severity;  // DiagnosticSeverity
    int32_t code;
    int32_t line;  // the node's positions, all 0 without a node
    int32_t column;
    int32_t endLine;
    int32_t endColumn;
    int32_t sequence;  // diagnostics recorded before this one
    char* message;     // owned, escaped
};

// One pelkor-ignore target: the warnings of a line (code 0: all of them).
struct IgnoreEntry {
    int32_t line;
    int32_t code;
};

struct DiagnosticSink {
    const char* sourceName;          // borrowed
    const AnalysisOptions* options;  // borrowed: the analysis' own copy
    IgnoreEntry* ignores;
    int32_t ignoreCount;
    int32_t ignoreCapacity;
    Diagnostic* diagnostics;
    uint32_t count;
    uint32_t capacity;
    int32_t suppressedErrors;  // beyond the recording limits
    int32_t suppressedWarnings;
    int32_t warningErrorHits;  // warnings whose code is in errorWarnings
};

AnalysisOptions* InitAnalysisOptions(AnalysisOptions* options);
// A diagnostic name or decimal code of a warning; false (nothing changed) otherwise.
bool DisableWarningByName(AnalysisOptions* options, const char* text);
// The code of a catalogue name or of a decimal catalogue code, else -1.
int32_t DiagnosticCodeFromName(const char* text);
// Null for a code not in the catalogue.
const char* DiagnosticCodeName(int32_t code);

// The diagnostics of one compile: the counters, the sink of the analysis that
// is running and the pragma source.  The functions below act on the state in
// use: the one the innermost running compile entered, or a process-wide one
// when no compile runs.  A compile started while another runs (an import, a
// host callback) counts into its own and gives the outer one back when it ends.
struct DiagnosticState {
    int32_t errorCount;  // every finding since the analysis began, recorded or not
    int32_t warningCount;
    DiagnosticSink* sink;      // the running analysis' sink, null between analyses
    const char* pragmaSource;  // borrowed; scanned by the next BeginDiagnostics
    DiagnosticState* outer;    // the state in use before this one was entered
};
// Zeroes the state and puts it in use; LeaveDiagnosticState gives the previous
// one back.  Calls nest in stack order.
void EnterDiagnosticState(DiagnosticState* state);
void LeaveDiagnosticState(DiagnosticState* state);

// The text the next analysis scans for pragmas; it must stay alive until cleared (null).
void SetPragmaSource(const char* text);

// Start of an analysis: zeroes the counters, initialises and publishes the sink
// (a null name becomes "<source>") and scans the pragma source when one is set.
void BeginDiagnostics(DiagnosticSink* sink, const char* sourceName, const AnalysisOptions* options);
// End of an analysis: no sink is current any more.
void EndDiagnostics();

// printf-style; the node may be null.  Used only while a sink is current.
void ReportError(const AstNode* node, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ReportWarning(const AstNode* node, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void RecordDiagnostic(int32_t severity, int32_t code, const AstNode* node, const char* format,
                      va_list args) __attribute__((format(printf, 4, 0)));

// Every finding reported since the analysis began, recorded or not.
int32_t DiagnosticErrorCount();
int32_t DiagnosticWarningCount();

// Sorts, prints and frees the recorded diagnostics and the pragma entries;
// the warnings-as-errors hits stay for the result.
void FlushDiagnostics(DiagnosticSink* sink);
// "Errors detected" and "Warnings detected" on standard output.
void PrintDiagnosticSummary();
// Whether compiling may go on; prints the warnings-as-errors line when
// warnings alone make the analysis fail.
bool DiagnosticsPassed(const DiagnosticSink* sink);

}  // namespace pelkor
