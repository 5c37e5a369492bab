// Log lines: prefixes, colours, symbols and location forms on standard error,
// the level switches, the quiet switch and the host handler path.
#include <string>
#include <vector>

#include "core/log.h"
#include "core/sysmem.h"
#include "test_support.h"

// These tests read the styled forms of the log from a captured stream, which
// is no terminal: it is taken as one.
static const bool kStreamStyled = (pelkor::SetLogStreamStyled(1), true);

namespace pelkor {
namespace {

struct Frame {
    bool present;
    const char* source;
    int line;
};
Frame g_frame;

// SetUp installs this as g_currentFrameHook, so the location in a log line follows whatever
// g_frame holds at the moment of the call. On false the three outputs stay unwritten and the
// caller must not read them.
bool FakeFrame(const char** function, const char** source, int* line) {
    if (!g_frame.present) return false;
    *function = "Main";
    *source = g_frame.source;
    *line = g_frame.line;
    return true;
}

struct Record {
    unsigned level;
    std::string message;
    void* user;
};
std::vector<Record> g_records;
// Copies the message into a std::string, so the tests can check it after the logging call has
// returned. The user pointer is kept as it came, to be compared by address.
void RecordLine(unsigned level, const char* message, void* user) {
    g_records.push_back({level, message, user});
}

// The hook, handler, colour, quiet switch and option bits are process-wide, so each test starts
// from a fixed state. SetUp does not touch the handler or the quiet switch; it relies on the
// TearDown of the test before.
struct LogTest : ::testing::Test {
    void SetUp() override {
        g_records.clear();
        g_frame = {false, nullptr, -1};
        g_currentFrameHook = FakeFrame;
        SetLogColour(false);
        SetLogOptionBits(0);
    }
    void TearDown() override {
        g_currentFrameHook = nullptr;
        SetLogHandler(nullptr, nullptr);
        // QuietDropsErrorsAndWarningsOnly ends with quiet still on; without this reset the error
        // and warning tests after it would see empty output.
        SetLogQuiet(false);
        SetLogColour(true);
        SetLogOptionBits(0);
    }
    // Runs the callable between the start and the end of a capture and returns what it wrote. Only
    // one capture of standard error can be open at a time, so emit must not call Stderr itself.
    template <typename F>
    static std::string Stderr(F emit) {
        ::testing::internal::CaptureStderr();
        emit();
        return ::testing::internal::GetCapturedStderr();
    }
};

// The trailing space belongs to the symbol, which is why the expected lines join "Error:" or
// "Warning:" straight onto it.
const std::string kErrorSymbol = "\xE2\x9D\x8C ";
const std::string kWarningSymbol = "\xE2\x9A\xA0\xEF\xB8\x8F ";

TEST_F(LogTest, StandardErrorForms) {
    // In the coloured cases the reset code stands before the message, so symbol, level and
    // location are coloured and the text is not. The "no fiber" case sets a source and a line on
    // purpose: both must be ignored when the hook answers false.
    struct Case {
        const char* name;
        bool colour;
        Frame frame;
        bool warning;
        std::string expected;
    } cases[] = {
        {"warning with source",
         false,
         {true, "main.pk", 12},
         true,
         kWarningSymbol + "Warning: [main.pk:12] disk low 5%\n"},
        {"error with line only",
         false,
         {true, nullptr, 7},
         false,
         kErrorSymbol + "Error: [Line 7] disk low 5%\n"},
        {"frame without line",
         false,
         {true, nullptr, -1},
         false,
         kErrorSymbol + "Error: disk low 5%\n"},
        {"no fiber", false, {false, "main.pk", 3}, true, kWarningSymbol + "Warning: disk low 5%\n"},
        {"coloured error",
         true,
         {true, "a.pk", 1},
         false,
         "\x1b[31m" + kErrorSymbol + "Error: [a.pk:1] \x1b[0mdisk low 5%\n"},
        {"coloured warning",
         true,
         {false, nullptr, 0},
         true,
         "\x1b[33m" + kWarningSymbol + "Warning: \x1b[0mdisk low 5%\n"},
    };
    for (const Case& c : cases) {
        SetLogColour(c.colour);
        g_frame = c.frame;
        std::string out = Stderr([&] {
            if (c.warning) {
                // The doubled percent sign shows that the text goes through printf formatting
                // once: "%d%%" with 5 becomes "5%".
                LogWarning("disk low %d%%\n", 5);
            } else {
                LogError("disk low %d%%\n", 5);
            }
        });
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST_F(LogTest, InformationLevelsNeedTheirOptionBits) {
    // A location is available here, yet the expected "Info:" lines carry none: on standard error
    // only errors and warnings show it. The handler does get it for information lines.
    g_frame = {true, "main.pk", 4};
    EXPECT_EQ(Stderr([] { LogInfo("x\n"); }), "");
    // The option bits gate the handler path as well, so nothing may be recorded while they are 0.
    SetLogHandler(RecordLine, nullptr);
    LogInfo("x\n");
    LogDebug("y\n");
    EXPECT_TRUE(g_records.empty());
    SetLogHandler(nullptr, nullptr);

    // The two bits are independent: 0x800 opens LogInfo alone and 0x1000 opens LogDebug alone.
    // Debug lines also print under the "Info:" prefix.
    SetLogOptionBits(0x800);
    SetLogColour(true);
    EXPECT_EQ(Stderr([] { LogInfo("opt %s\n", "done"); }), "\x1b[96mInfo: \x1b[0mopt done\n");
    EXPECT_EQ(Stderr([] { LogDebug("hidden\n"); }), "");
    SetLogColour(false);
    SetLogOptionBits(0x1000);
    EXPECT_EQ(Stderr([] { LogDebug("deep\n"); }), "Info: deep\n");
    EXPECT_EQ(Stderr([] { LogInfo("hidden\n"); }), "");
}

TEST_F(LogTest, QuietDropsErrorsAndWarningsOnly) {
    SetLogHandler(RecordLine, nullptr);
    SetLogOptionBits(0x800);
    // SetLogQuiet returns the state it replaces: false on the first call, true on the second.
    EXPECT_FALSE(SetLogQuiet(true));
    EXPECT_TRUE(SetLogQuiet(true));  // nested users get the previous state back
    LogError("dropped\n");
    LogWarning("dropped\n");
    LogInfo("kept\n");
    // Only the LogInfo line arrives. Quiet acts before the handler is called, not just on standard
    // error.
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].message, "kept");
    SetLogHandler(nullptr, nullptr);
    EXPECT_EQ(Stderr([] { LogError("dropped\n"); }), "");
}

TEST_F(LogTest, HandlerGetsLevelLocationAndTrimmedMessage) {
    int user = 0;
    SetLogHandler(RecordLine, &user);
    SetLogColour(true);  // colour never reaches the handler
    // 0x1800 is 0x800 | 0x1000, so both the information and the debug level are open.
    SetLogOptionBits(0x1800);
    g_frame = {true, "lib.pk", 30};
    LogError("bad %s\r\n", "100%s");  // outside text as an argument stays literal
    // Every line break at the end is trimmed, not just one: "careful\n\n" arrives as "careful", as
    // "\r\n" was cut from the error.
    LogWarning("careful\n\n");
    g_frame = {true, nullptr, 8};
    LogInfo("info line\n");
    g_frame = {false, nullptr, 0};
    LogDebug("debug line");
    ASSERT_EQ(g_records.size(), 4u);
    EXPECT_EQ(g_records[0].level, 0u);
    EXPECT_EQ(g_records[0].message, "[lib.pk:30] bad 100%s");
    EXPECT_EQ(g_records[0].user, &user);
    EXPECT_EQ(g_records[1].level, 1u);
    EXPECT_EQ(g_records[1].message, "[lib.pk:30] careful");
    EXPECT_EQ(g_records[2].level, 2u);
    EXPECT_EQ(g_records[2].message, "[Line 8] info line");
    EXPECT_EQ(g_records[3].level, 3u);
    EXPECT_EQ(g_records[3].message, "debug line");
    // An installed handler replaces standard error; the line is not written to both.
    EXPECT_EQ(Stderr([] { LogError("to the handler\n"); }), "");
}

TEST_F(LogTest, HandlerMessagesAreCutAt2047Bytes) {
    SetLogHandler(RecordLine, nullptr);
    std::string longText(5000, 'x');
    g_frame = {true, "m.pk", 1};
    LogError("%s\n", longText.c_str());
    ASSERT_EQ(g_records.size(), 1u);
    // The limit covers prefix and text together: "[m.pk:1] " takes 9 bytes, so 2038 of the 5000
    // letters remain.
    EXPECT_EQ(g_records[0].message.size(), 2047u);
    EXPECT_EQ(g_records[0].message.substr(0, 10), "[m.pk:1] x");

    // A location prefix that cannot fit is dropped; the message keeps the room.
    g_records.clear();
    // The prefix would be "[" + 3000 letters + ":1] ", 3005 bytes against a limit of 2047.
    std::string longSource(3000, 's');
    g_frame = {true, longSource.c_str(), 1};
    LogWarning("short\n");
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].message, "short");
    SetLogHandler(nullptr, nullptr);
    // Standard error prints the long location in full.
    EXPECT_EQ(Stderr([] { LogWarning("w\n"); }),
              kWarningSymbol + "Warning: [" + longSource + ":1] w\n");
}

TEST_F(LogTest, CompileErrorFlagAndArchName) {
    // The flag is global and stays set until cleared, so the test clears it first instead of
    // relying on the state left by earlier code.
    ClearCompileError();
    EXPECT_FALSE(HasCompileError());
    MarkCompileError();
    EXPECT_TRUE(HasCompileError());
    ClearCompileError();
    EXPECT_FALSE(HasCompileError());
    EXPECT_STREQ(GetArchName(), "x86_64");
    EXPECT_TRUE(LogSymbolsEnabled());
}

}  // namespace
}  // namespace pelkor
