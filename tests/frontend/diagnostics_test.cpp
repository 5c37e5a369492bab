// Analyser diagnostics: catalogue look-ups, the print format, sorting, the
// recording limits, pelkor-ignore pragmas, warnings as errors and findings
// that cannot be stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/log.h"
#include "frontend/diagnostics.h"

// These tests read the styled forms of the log from a captured stream, which
// is no terminal: it is taken as one.
static const bool kStreamStyled = (pelkor::SetLogStreamStyled(1), true);

namespace pelkor {
namespace {

// The mark is spelled as its UTF-8 bytes. The space after \x8C also ends the hex escape, which
// would otherwise swallow the E of Error as another digit.
const std::string kError = "\xE2\x9D\x8C Error: ";
// The warning sign is followed by the three bytes of the variation selector U+FE0F, so an expected
// string needs six bytes before the space.
const std::string kWarning = "\xE2\x9A\xA0\xEF\xB8\x8F Warning: ";

// The node is zeroed apart from its position. Callers keep it in a local variable and pass its
// address to the report functions, where a null pointer stands for a finding without a position.
AstNode At(int32_t line, int32_t column) {
    AstNode node{};
    node.line = line;
    node.column = column;
    return node;
}

struct DiagnosticsTest : ::testing::Test {
    DiagnosticSink sink{};
    AnalysisOptions options{};

    void SetUp() override {
        SetLogColour(false);
        SetLogQuiet(false);
        InitAnalysisOptions(&options);
    }
    // Flushing comes first because it empties the sink, which the fixture is about to destroy. The
    // output is captured and dropped so that findings a test left behind do not clutter the log.
    // It also runs after tests that have flushed or ended the run themselves, so both calls have
    // to bear repetition.
    void TearDown() override {
        ::testing::internal::CaptureStderr();
        FlushDiagnostics(&sink);
        ::testing::internal::GetCapturedStderr();
        EndDiagnostics();
        SetPragmaSource(nullptr);
        SetLogQuiet(false);
        SetLogColour(true);
    }
    void Begin(const char* name = "main.pk") { BeginDiagnostics(&sink, name, &options); }
    // Returns exactly what the flush printed. The sink is empty afterwards, so anything read from
    // sink.diagnostics has to be read before this.
    std::string Flush() {
        ::testing::internal::CaptureStderr();
        FlushDiagnostics(&sink);
        return ::testing::internal::GetCapturedStderr();
    }
    // The counts go to standard error, with the diagnostics; standard output
    // stays the script's.
    std::string Summary() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        PrintDiagnosticSummary();
        std::string err = ::testing::internal::GetCapturedStderr();
        // A non-fatal check is needed here: the ASSERT forms return without a value and do not
        // compile in a function that returns a string.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        return err;
    }
    // The (line, code) pairs recorded so far.
    std::set<std::pair<int, int>> Recorded() const {
        // A set drops the order and folds repeats of one code on one line into a single entry, so
        // tests that care about the number of findings check sink.count or the counters as well.
        std::set<std::pair<int, int>> found;
        for (uint32_t i = 0; i < sink.count; i++)
            found.insert({sink.diagnostics[i].line, sink.diagnostics[i].code});
        return found;
    }
};

// Row 5 holds code 1004, so a code cannot be turned into a row index by subtracting 1000. The
// look-ups have to go through the table.
TEST(DiagnosticCatalogue, NamesAndCodes) {
    EXPECT_STREQ(DIAGNOSTIC_CATALOGUE[4].name, "import-resolution");
    EXPECT_EQ(DIAGNOSTIC_CATALOGUE[5].code, 1004u);
    int errors = 0;
    // The round trip also catches duplicates: if two rows shared a name but not a code, or a code
    // but not a name, one of them would fail.
    for (const DiagnosticName& row : DIAGNOSTIC_CATALOGUE) {
        EXPECT_EQ(DiagnosticCodeFromName(row.name), int32_t(row.code));
        EXPECT_STREQ(DiagnosticCodeName(int32_t(row.code)), row.name);
        // Codes below 2000 are errors and the rest are warnings; the comparison adds 0 or 1.
        errors += row.code < 2000;
    }
    // Adding or removing an error in the catalogue means changing this number.
    EXPECT_EQ(errors, 17);
    // Numbers without a row give null: gaps within the two ranges, zero, a negative value, and
    // 2021, one past self-compare at 2020.
    for (int32_t missing : {1008, 2005, 2007, 2010, 2012, 0, 2021, -1})
        EXPECT_EQ(DiagnosticCodeName(missing), nullptr) << missing;
}

// The text may be a name or a decimal number, and -1 means no match. Names are case-sensitive. A
// number may have leading blanks and a plus sign, but one trailing character spoils it, and it
// must belong to a catalogue row: 2005 is well formed yet gives -1. The long run of nines does not
// fit in 64 bits and must not wrap round to a valid code.
TEST(DiagnosticCatalogue, CodeFromName) {
    struct Case {
        const char* text;
        int32_t code;
    } cases[] = {
        {nullptr, -1},
        {"", -1},
        {"self-compare", 2020},
        {"Self-Compare", -1},
        {"2000", 2000},
        {"+2000", 2000},
        {" \t2019", 2019},
        {"1003", 1003},
        {"2000x", -1},
        {"2000 ", -1},
        {"2005", -1},
        {"-2000", -1},
        {"+", -1},
        {"0", -1},
        {"99999999999999999999", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DiagnosticCodeFromName(c.text), c.code) << (c.text ? c.text : "(null)");
}

// The 77 is there to show that initialising overwrites old contents, rather than relying on a
// struct that was already zeroed.
TEST(DiagnosticCatalogue, OptionsAndDisabling) {
    AnalysisOptions options{};
    options.disabledWarnings = 77;
    EXPECT_EQ(InitAnalysisOptions(&options), &options);
    EXPECT_EQ(options.warningsEnabled, 1);
    EXPECT_EQ(options.floatCompareChecks, 1);
    EXPECT_EQ(options.requireEntryPoint, 1);
    EXPECT_EQ(options.warningsAreErrors, 0);
    EXPECT_EQ(options.disabledWarnings, 0u);
    EXPECT_EQ(options.errorWarnings, 0u);

    struct Case {
        const char* text;
        bool result;
        uint64_t bits;
    } cases[] = {
        {"2000", true, 1},          {"unused-symbol", true, 1}, {"self-compare", true, 1u << 20},
        {"1003", false, 0},         {"type-error", false, 0},   {"2005", false, 0},
        {"no-such-name", false, 0},
    };
    // Warning 2000 + n owns bit n of the mask: 2000 sets bit 0, giving 1, and self-compare, 2020,
    // sets bit 20. Errors and unknown names are refused and leave the mask at 0. The options are
    // initialised again for each case because the bits would otherwise add up.
    for (const Case& c : cases) {
        InitAnalysisOptions(&options);
        EXPECT_EQ(DisableWarningByName(&options, c.text), c.result) << c.text;
        EXPECT_EQ(options.disabledWarnings, c.bits) << c.text;
    }
}

// A line is made of the label, name:line:column, the code and the message. Colour wraps the label
// alone, a null name prints as <source>, and a control character in the name is escaped, so a tab
// becomes the four characters \x09.
TEST_F(DiagnosticsTest, PrintFormat) {
    struct Case {
        bool colour;
        const char* name;
        bool warning;
        std::string expected;
    } cases[] = {
        {false, "name", false, kError + "name:3:7: 1003: 'x' is not defined.\n"},
        {false, nullptr, true, kWarning + "<source>:3:7: 2019: 'x' is assigned to itself.\n"},
        {true, "a.pk", false, "\x1b[31m" + kError + "\x1b[0ma.pk:3:7: 1003: 'x' is not defined.\n"},
        {true, "a.pk", true,
         "\x1b[33m" + kWarning + "\x1b[0ma.pk:3:7: 2019: 'x' is assigned to itself.\n"},
        {false, "tab\there", false, kError + "tab\\x09here:3:7: 1003: 'x' is not defined.\n"},
    };
    AstNode node = At(3, 7);
    for (const Case& c : cases) {
        SetLogColour(c.colour);
        Begin(c.name);
        if (c.warning) {
            ReportWarning(&node, 2019, "'%s' is assigned to itself.\n", "x");
        } else {
            // This message format has a second %s after the full stop, so an empty string has to
            // be passed for it.
            ReportError(&node, 1003, "'%s' is not defined.%s\n", "x", "");
        }
        EXPECT_EQ(Flush(), c.expected);
    }
}

// Line ends at the end of a message are stripped, while those inside it are escaped, as are other
// control characters and DEL; UTF-8 text passes through. The cut to 511 bytes comes before
// escaping: 600 bytes of \x01 print as 511 escapes, 2044 characters. The first text is split into
// two literals because the d would otherwise be read as part of the \x7F escape.
TEST_F(DiagnosticsTest, MessagesAreEscapedAndCut) {
    struct Case {
        std::string text;
        std::string printed;
    } cases[] = {
        {"a\tb\nc\x7F"
         "d\r\n\n",
         "a\\x09b\\x0Ac\\x7Fd"},
        {"Exact float == comparison; use (\xE2\x89\x88).",
         "Exact float == comparison; use (\xE2\x89\x88)."},
        {std::string(600, 'm'), std::string(511, 'm')},
        {std::string(600, '\x01'),
         [] {
             std::string s;
             for (int i = 0; i < 511; i++) s += "\\x01";
             return s;
         }()},
    };
    AstNode node = At(1, 1);
    for (const Case& c : cases) {
        Begin("s");
        // The text goes in as an argument, not as the format, so a percent sign in a new case
        // would not be interpreted.
        ReportError(&node, 1000, "%s", c.text.c_str());
        EXPECT_EQ(Flush(), kError + "s:1:1: 1000: " + c.printed + "\n");
    }
}

// The order is line, column, code and then message text, with errors and warnings mixed. Nodes a
// and d share 5:2, so their findings fall back on the code, 1003, 1005, 2019, and the two 1003s on
// their text: alpha precedes zeta although it was reported later. A finding without a node prints
// as 0:0 and so comes first.
TEST_F(DiagnosticsTest, SortedByPosition) {
    Begin("s");
    AstNode a = At(5, 2), b = At(2, 9), c = At(2, 3), d = At(5, 2);
    ReportWarning(&a, 2019, "'%s' is assigned to itself.\n", "k");
    ReportError(&d, 1005, "Cannot modify const '%s' or its properties.\n", "k");
    ReportError(&a, 1003, "'%s' is not defined.%s\n", "zeta", "");
    ReportError(&a, 1003, "'%s' is not defined.%s\n", "alpha", "");
    ReportError(&b, 1000, "'%s' requires an lvalue.\n", "++");
    ReportError(nullptr, 1012, "no entry");
    ReportWarning(&c, 2006, "Unreachable code.\n");
    EXPECT_EQ(Flush(), kError + "s:0:0: 1012: no entry\n" + kWarning +
                           "s:2:3: 2006: Unreachable code.\n" + kError +
                           "s:2:9: 1000: '++' requires an lvalue.\n" + kError +
                           "s:5:2: 1003: 'alpha' is not defined.\n" + kError +
                           "s:5:2: 1003: 'zeta' is not defined.\n" + kError +
                           "s:5:2: 1005: Cannot modify const 'k' or its properties.\n" + kWarning +
                           "s:5:2: 2019: 'k' is assigned to itself.\n");
}

// Errors and warnings have separate limits, 100 and 200 stored findings, but the counters go on
// past them. With 103 errors and 202 warnings, 300 are stored, the flush prints 302 lines
// including the two notes on suppressed findings, and the summary still says 103 and 202.
TEST_F(DiagnosticsTest, RecordingLimits) {
    struct Case {
        int errors;
        int warnings;
        std::string tail;
        std::string summary;
    } cases[] = {
        {100, 200, "", "Errors detected: 100\nWarnings detected: 200\n"},
        {101, 0, "Too many errors; 1 further diagnostic(s) suppressed.\n",
         "Errors detected: 101\n"},
        {0, 205, "Too many warnings; 5 further warning(s) suppressed.\n",
         "Warnings detected: 205\n"},
        {103, 202,
         "Too many errors; 3 further diagnostic(s) suppressed.\n"
         "Too many warnings; 2 further warning(s) suppressed.\n",
         "Errors detected: 103\nWarnings detected: 202\n"},
    };
    for (const Case& c : cases) {
        Begin("s");
        for (int i = 0; i < c.errors; i++) {
            AstNode node = At(i + 1, 1);
            ReportError(&node, 1004, "Redeclaration of '%s'.\n", "v");
        }
        for (int i = 0; i < c.warnings; i++) {
            AstNode node = At(i + 1, 2);
            ReportWarning(&node, 2000, "Global '%s' is never read.\n", "g");
        }
        uint32_t recorded = uint32_t(std::min(c.errors, 100) + std::min(c.warnings, 200));
        EXPECT_EQ(sink.count, recorded);
        EXPECT_EQ(DiagnosticErrorCount(), c.errors);
        EXPECT_EQ(DiagnosticWarningCount(), c.warnings);
        std::string out = Flush();
        size_t lines = 0;
        for (char ch : out) lines += ch == '\n';
        // Each comparison adds one line when its limit was exceeded, for the closing note.
        EXPECT_EQ(lines, recorded + (c.errors > 100) + (c.warnings > 200));
        // This check must be fatal: if the output were shorter than the tail, the subtraction
        // below would wrap round and substr would throw.
        ASSERT_GE(out.size(), c.tail.size());
        EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail);
        // The summary is asked for after the flush, so the totals have to outlive the sink's
        // contents, which the next checks show to be gone.
        EXPECT_EQ(Summary(), c.summary);
        EXPECT_EQ(sink.count, 0u);
        EXPECT_EQ(sink.diagnostics, nullptr);
        EXPECT_EQ(sink.suppressedErrors, 0);
        EXPECT_EQ(sink.suppressedWarnings, 0);
    }
}

TEST_F(DiagnosticsTest, IgnorePragmas) {
    // Each source covers lines 1 to 3; warnings 2000, 2011 and 2019 and one
    // error are reported on each line, and the survivors are compared.
    using Found = std::set<std::pair<int, int>>;
    Found all;
    for (int line = 1; line <= 3; line++)
        for (int code : {1003, 2000, 2011, 2019}) all.insert({line, code});
    auto without = [&](Found drop) {
        Found kept;
        for (const auto& entry : all)
            if (!drop.count(entry)) kept.insert(entry);
        return kept;
    };
    struct Case {
        const char* source;
        Found silenced;
    } cases[] = {
        {"// pelkor-ignore\nx\ny", {{2, 2000}, {2, 2011}, {2, 2019}}},
        {"pelkor-ignore\nx\ny", {{2, 2000}, {2, 2011}, {2, 2019}}},
        {" \t\r//// pelkor-ignore\nx\ny", {{2, 2000}, {2, 2011}, {2, 2019}}},
        {"x\ny = y; // pelkor-ignore\nz", {{2, 2000}, {2, 2011}, {2, 2019}}},
        {"x\n\"pelkor-ignore\"\nz", {{2, 2000}, {2, 2011}, {2, 2019}}},
        {"// pelkor-ignore[unused-symbol, 2019]\nx\ny", {{2, 2000}, {2, 2019}}},
        {"x\ny\nz; //pelkor-ignore[,,self-assign]", {{3, 2019}}},
        {"// pelkor-ignore[type-error]\nx\ny", {}},
        {"// pelkor-ignore[no-such-name]\nx\ny", {}},
        {"// pelkor-ignore[]\nx\ny", {}},
        {"// pelkor-ignore[unused-symbol\t]\nx\ny", {}},
        {"// pelkor-ignore[no-effect\nx\ny", {{2, 2011}}},
        {"// pelkor-ignore [unused-symbol]\nx\ny", {{2, 2000}, {2, 2011}, {2, 2019}}},
        {"x; // pelkor-ignore[2011] pelkor-ignore\ny\nz", {{1, 2011}}},
        {"x\ny\nz\n// pelkor-ignore", {}},
    };
    for (const Case& c : cases) {
        SetPragmaSource(c.source);
        Begin("s");
        for (int line = 1; line <= 3; line++) {
            AstNode node = At(line, 1);
            ReportError(&node, 1003, "'%s' is not defined.%s\n", "q", "");
            ReportWarning(&node, 2000, "Local '%s' is never read (prefix with '_' to suppress).\n",
                          "q");
            ReportWarning(&node, 2011, "Expression has no effect.\n");
            ReportWarning(&node, 2019, "'%s' is assigned to itself.\n", "q");
        }
        EXPECT_EQ(Recorded(), without(c.silenced)) << c.source;
        EXPECT_EQ(DiagnosticWarningCount(), int32_t(9 - c.silenced.size())) << c.source;
        Flush();
        EXPECT_EQ(sink.ignores, nullptr);
        EXPECT_EQ(sink.ignoreCount, 0);
    }
    // A finding without a node has no line a pragma could cover.
    SetPragmaSource("pelkor-ignore\n");
    Begin("s");
    ReportWarning(nullptr, 2011, "Expression has no effect.\n");
    EXPECT_EQ(sink.count, 1u);
}

// Dropped warnings are neither stored nor counted, whether they are switched off together, by name
// or by number. The error stays even with warnings off, hence the one extra entry in sink.count.
TEST_F(DiagnosticsTest, OptionsDropWarningsNotErrors) {
    struct Case {
        int32_t enabled;
        const char* disabled;
        int warnings;
    } cases[] = {{1, nullptr, 2}, {0, nullptr, 0}, {1, "no-effect", 1}, {1, "2000", 1}};
    AstNode node = At(4, 4);
    for (const Case& c : cases) {
        InitAnalysisOptions(&options);
        options.warningsEnabled = c.enabled;
        if (c.disabled) DisableWarningByName(&options, c.disabled);
        Begin("s");
        ReportWarning(&node, 2011, "Expression has no effect.\n");
        ReportWarning(&node, 2000, "Import '%s' is never used.\n", "m");
        ReportError(&node, 1007, "throw requires an Exception (or subclass) instance.\n");
        EXPECT_EQ(DiagnosticWarningCount(), c.warnings);
        EXPECT_EQ(DiagnosticErrorCount(), 1);
        EXPECT_EQ(sink.count, uint32_t(c.warnings + 1));
        Flush();
    }
}

// The mask in errorWarnings uses the same bits as the disabled one, so 1u << 19 picks 2019: two of
// those and one 2011 report 2, not 3. Real errors fail the run without this line, and quiet mode
// fails it silently. The case with 210 is above the 200 that can be stored, so the figure has to
// come from counting at report time and not from the stored findings.
TEST_F(DiagnosticsTest, WarningsAsErrors) {
    struct Case {
        int32_t allAreErrors;
        uint64_t errorWarnings;
        int selfAssigns;  // warnings 2019
        int noEffects;    // warnings 2011
        int errors;
        bool quiet;
        bool passed;
        std::string line;
    } cases[] = {
        {0, 0, 2, 1, 0, false, true, ""},
        {1, 0, 2, 1, 0, false, false, "3 warning(s) treated as errors (-Werror).\n"},
        {1, 0, 0, 0, 0, false, true, ""},
        {1, 0, 1, 0, 1, false, false, ""},
        {1, 0, 1, 0, 0, true, false, ""},
        {0, 1u << 19, 2, 1, 0, false, false, "2 warning(s) treated as errors (-Werror=<name>).\n"},
        {0, 1u << 19, 0, 3, 0, false, true, ""},
        {0, 1u << 19, 210, 0, 0, false, false,
         "210 warning(s) treated as errors (-Werror=<name>).\n"},
    };
    for (const Case& c : cases) {
        InitAnalysisOptions(&options);
        options.warningsAreErrors = c.allAreErrors;
        options.errorWarnings = c.errorWarnings;
        SetLogQuiet(c.quiet);
        Begin("s");
        for (int i = 0; i < c.selfAssigns; i++) {
            AstNode node = At(i + 1, 1);
            ReportWarning(&node, 2019, "'%s' is assigned to itself.\n", "v");
        }
        for (int i = 0; i < c.noEffects; i++)
            ReportWarning(nullptr, 2011, "Expression has no effect.\n");
        for (int i = 0; i < c.errors; i++)
            ReportError(nullptr, 1010, "`this` is not available here.\n");
        Flush();
        ::testing::internal::CaptureStderr();
        // The verdict is asked for after the flush has emptied the sink, so it cannot depend on
        // findings still being there.
        EXPECT_EQ(DiagnosticsPassed(&sink), c.passed) << c.selfAssigns << " " << c.noEffects;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        SetLogQuiet(false);
    }
}

TEST_F(DiagnosticsTest, ANestedStateCountsApartAndGivesTheOuterOneBack) {
    DiagnosticState outer = {}, inner = {};
    EnterDiagnosticState(&outer);
    SetPragmaSource("x = 1; // pelkor-ignore\n");
    Begin();
    AstNode line1 = At(1, 1);
    ReportError(&line1, DIAG_UNDEFINED_SYMBOL, "outer");
    ReportWarning(&line1, DIAG_NO_EFFECT, "silenced by the outer pragma");

    EnterDiagnosticState(&inner);
    DiagnosticSink innerSink{};
    BeginDiagnostics(&innerSink, "inner.pk", &options);
    // The outer error is not visible here: the nested state starts counting from zero.
    EXPECT_EQ(DiagnosticErrorCount(), 0);
    ReportWarning(&line1, DIAG_NO_EFFECT, "inner");  // no pragma source here
    EXPECT_EQ(innerSink.count, 1u);
    ::testing::internal::CaptureStderr();
    FlushDiagnostics(&innerSink);
    ::testing::internal::GetCapturedStderr();
    // The inner run is flushed and ended while its state is still the current one; after the state
    // is left, these calls would act on the outer run.
    EndDiagnostics();
    LeaveDiagnosticState(&inner);

    EXPECT_EQ(DiagnosticErrorCount(), 1);
    EXPECT_EQ(DiagnosticWarningCount(), 0);
    // Reported without another Begin, this has to land in the outer sink as its second entry.
    ReportError(&line1, DIAG_REDECLARATION, "outer again");
    EXPECT_EQ(sink.count, 2u);
    EXPECT_EQ(Recorded(), (std::set<std::pair<int, int>>{{1, 1003}, {1, 1004}}));
    Flush();
    EndDiagnostics();
    SetPragmaSource(nullptr);
    LeaveDiagnosticState(&outer);
}

// In quiet mode findings are counted but not stored, so the flush and the summary print nothing,
// yet the run still fails because of its three errors.
TEST_F(DiagnosticsTest, QuietSwitchOnlyCounts) {
    SetLogQuiet(true);
    Begin("s");
    AstNode node = At(1, 1);
    for (int i = 0; i < 3; i++) ReportError(&node, 1011, "`await` used outside async function.\n");
    ReportWarning(&node, 2006, "Unreachable code.\n");
    EXPECT_EQ(sink.count, 0u);
    EXPECT_EQ(DiagnosticErrorCount(), 3);
    EXPECT_EQ(DiagnosticWarningCount(), 1);
    EXPECT_EQ(Flush(), "");
    EXPECT_EQ(Summary(), "");
    EXPECT_FALSE(DiagnosticsPassed(&sink));
}

TEST_F(DiagnosticsTest, UnstorableFindingsAreCounted) {
    // A capacity whose doubling cannot be allocated makes growing the array
    // fail, as running out of memory would; the lost finding is the only one.
    struct Case {
        int32_t severity;
        int32_t allAreErrors;
        std::string summary;
        std::string resultLine;
    } cases[] = {
        {SEVERITY_ERROR, 0, "Errors detected: 1\n", ""},
        {SEVERITY_WARNING, 1, "Warnings detected: 1\n",
         "1 warning(s) treated as errors (-Werror).\n"},
    };
    AstNode node = At(2, 5);
    for (const Case& c : cases) {
        InitAnalysisOptions(&options);
        options.warningsAreErrors = c.allAreErrors;
        Begin("s");
        // Count equal to capacity forces the next report to grow the array. The array itself is
        // still null, so the two fields claim entries that do not exist.
        sink.count = sink.capacity = 0x40000000;
        if (c.severity == SEVERITY_ERROR) {
            ReportError(&node, 1003, "'%s' is not defined.%s\n", "lost", "");
        } else {
            ReportWarning(&node, 2006, "Unreachable code.\n");
        }
        EXPECT_EQ(sink.count, 0x40000000u);
        EXPECT_EQ(sink.diagnostics, nullptr);
        // Both fields must go back to zero before the flush, which would otherwise walk 0x40000000
        // entries through a null pointer.
        sink.count = sink.capacity = 0;
        EXPECT_EQ(Flush(), "");
        EXPECT_EQ(Summary(), c.summary);
        ::testing::internal::CaptureStderr();
        // The lost finding still decides the result: an error fails the run as such, and a warning
        // does so because warnings count as errors in that case.
        EXPECT_FALSE(DiagnosticsPassed(&sink));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.resultLine);
    }
}

}  // namespace
}  // namespace pelkor
