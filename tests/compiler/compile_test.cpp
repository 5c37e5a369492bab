// The compile driver and the source loader: every failure message, the size
// limits at their edges, the UTF-8 test, script mode, the order of the passes
// and which of them the option bits switch on.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/log.h"
#include "codegen/harness.h"
#include "compiler/compile.h"
#include "compiler/source.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/sysmem.h"
#include "frontend/diagnostics.h"

// These tests read the styled forms of the log from a captured stream, which
// is no terminal: it is taken as one.
static const bool kStreamStyled = (pelkor::SetLogStreamStyled(1), true);

namespace pelkor::test {
namespace {

// The sources declare no entry point: compiled as VM.Compile would.
AnalysisOptions NoEntryOptions() {
    AnalysisOptions options = DEFAULT_ANALYSIS_OPTIONS;
    options.requireEntryPoint = 0;
    return options;
}
const AnalysisOptions NO_ENTRY = NoEntryOptions();

struct CompileFixture : CodegenFixture {
    std::string dir;
    void SetUp() override {
        CodegenFixture::SetUp();
        SetLogOptionBits(0);
        SetLogColour(false);
        g_compilePassHooks = {};
        g_jitCompileHooks = {};
        SetDefaultCompileOptions(COMPILE_DEFAULT_OPTIONS);
        CapturedLog().clear();
        char pattern[] = "/tmp/pelkor_compile_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        g_compilePassHooks = {};
        g_jitCompileHooks = {};
        g_compileOptionsHook = nullptr;
        SetDefaultCompileOptions(COMPILE_DEFAULT_OPTIONS);
        SetLogColour(true);
        ClearCompileError();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        CodegenFixture::TearDown();
    }
    std::string WriteFile(const char* name, const std::string& bytes) {
        std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    // Compiles, keeping standard error and what reached the log handler
    // meanwhile (where diagnostics and syntax errors go while one is set);
    // true when a chunk came back.
    bool Compile(const std::string& source, int32_t mode, std::string* err = nullptr,
                 const AnalysisOptions* options = nullptr) {
        const size_t logged = CapturedLog().size();
        testing::internal::CaptureStderr();
        Chunk* chunk = CompileSource(source.c_str(), "t.pk", mode, options);
        std::string text = testing::internal::GetCapturedStderr();
        text += CapturedLog().substr(logged);
        if (err != nullptr) *err = text;
        bool ok = chunk != nullptr;
        FreeChunk(chunk);
        return ok;
    }
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(IsValidUtf8Test, AcceptsWellFormedAndRefusesEveryMalformedForm) {
    struct Case {
        const char* bytes;
        uint64_t length;
        int valid;
    } cases[] = {
        {"", 0, 1},
        {"plain ascii", 11, 1},
        {"a\0b", 3, 1},      // NUL is an ordinary character
        {"\xC2\x80", 2, 1},  // smallest two-byte form
        {"\xDF\xBF", 2, 1},
        {"\xE0\xA0\x80", 3, 1},  // smallest three-byte form
        {"\xEF\xBF\xBF", 3, 1},
        {"\xF0\x90\x80\x80", 4, 1},  // smallest four-byte form
        {"\xF4\x8F\xBF\xBF", 4, 1},  // U+10FFFF
        {"\xC0\x80", 2, 0},          // overlong
        {"\xC1\xBF", 2, 0},
        {"\xE0\x80\x80", 3, 0},  // overlong
        {"\xE0\x9F\xBF", 3, 0},
        {"\xED\xA0\x80", 3, 0},  // surrogate
        {"\xED\xBF\xBF", 3, 0},
        {"\xF0\x8F\xBF\xBF", 4, 0},  // overlong
        {"\xF4\x90\x80\x80", 4, 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 4, 0},
        {"\x80", 1, 0},  // stray continuation
        {"\xF8\x88\x80\x80\x80", 5, 0},
        {"\xFF", 1, 0},
        {"\xE2\x82", 2, 0},      // cut off by the end of the range
        {"\xE2\x82\xAC", 2, 0},  // the same, with the byte outside the range
        {"\xC3\x28", 2, 0},      // not a continuation byte
        {"ok \xE2\x82\xAC ok", 9, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.bytes, c.length), c.valid)
            << testing::PrintToString(std::string(c.bytes, c.length));
    }
}

TEST_F(CompileFixture, RefusalsBeforeParsingHaveTheirMessages) {
    EXPECT_EQ(CompileSource(nullptr, "t.pk", COMPILE_MODULE, nullptr), nullptr);
    EXPECT_EQ(CapturedLog(), "error: No source provided\n");

    // Invalid UTF-8 is refused silently: the file loader reports its own.
    CapturedLog().clear();
    std::string err;
    EXPECT_FALSE(Compile("fn Main() { return \"\xC0\x80\"; }", COMPILE_MODULE, &err));
    EXPECT_EQ(CapturedLog(), "");
    EXPECT_EQ(err, "");

    CapturedLog().clear();
    std::string big = "fn Main() {}\n//";
    big.resize(MAX_CODE_SIZE, 'x');
    EXPECT_FALSE(Compile(big, COMPILE_MODULE));
    EXPECT_EQ(CapturedLog(), "error: Source file too large (10485760 > 10485760)\n");

    CapturedLog().clear();
    big.resize(MAX_CODE_SIZE - 1);
    EXPECT_TRUE(Compile(big, COMPILE_MODULE));
    EXPECT_EQ(CapturedLog(),
              "warning: Warning: t.pk:1:1: 2009: Empty function body.\n"
              "warning: Warnings detected: 1\n");
}

TEST_F(CompileFixture, SyntaxErrorsStopTheCompile) {
    std::string err;
    EXPECT_FALSE(Compile("fn Main() { let x = ; }", COMPILE_MODULE, &err));
    EXPECT_TRUE(Contains(err, "t.pk:1:")) << err;
    EXPECT_EQ(CapturedLog(),
              "error: Error: t.pk:1:21: Unexpected ';' in expression.\n"
              "error: Compilation stopped due to non-recoverable errors\n");

    // An empty module has no statements; an empty script is a valid program.
    CapturedLog().clear();
    EXPECT_FALSE(Compile("", COMPILE_MODULE, &err));
    EXPECT_TRUE(Contains(err, "Code contains no valid statements")) << err;
    CapturedLog().clear();
    EXPECT_TRUE(Compile("", COMPILE_SCRIPT, nullptr, &NO_ENTRY));
    EXPECT_EQ(CapturedLog(), "");
    // It has no Main, which a program run as a file needs.
    EXPECT_FALSE(Compile("", COMPILE_SCRIPT, &err));
    EXPECT_TRUE(Contains(err, "t.pk:0:0: 1012: The program has no Main-function")) << err;
}

TEST_F(CompileFixture, CodeGenerationErrorsAbortTheCompile) {
    struct Case {
        const char* source;
        const char* message;
    } cases[] = {
        {"fn F() { break; }", "'break' not inside breakable context on line 1"},
        {"fn F(a) { return len(); }", "[Compiler] 'len' expects 1 argument (line 1)."},
        {"fn F() { return G(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17); }",
         "[Compiler] Too many call arguments (17) on line 1. Maximum is 16."},
        {"fn F() { return new C(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17); }",
         "[Compiler] Too many constructor arguments (17) on line 1. Maximum is 16."},
        {"class C { fn M() {} fn M() {} }", "Duplicate method 'C.M'."},
        {"class C { fn M() {} let M = 1; }",
         "Class field 'C.M' conflicts with an existing method."},
        {"class C { let a = 1; let a = 2; }", "Duplicate class field 'C.a'."},
        {"class C { const K = G; }",
         "Class constant 'C.K' initializer must be a constant expression."},
        {"class C { let f = G; }", "Class field 'C.f' initializer must be a constant expression."},
        {"fn F(a1,a2,a3,a4,a5,a6,a7,a8,a9,b1,b2,b3,b4,b5,b6,b7,b8) { return 1; }",
         "[Compiler] Function 'F' declares 17 parameters on line 1. Maximum is 16."},
        {"inline fn I() { if (true) { return 1; } return 2; } fn F() { return I(); }",
         "[Compiler] inline function 'I' has a 'return' inside a nested block (line 1)"},
    };
    for (const Case& c : cases) {
        CapturedLog().clear();
        // The calls of `inline` functions need the analyser's binding.
        g_compilePassHooks.analyse = [](AstNode* root, const char*, const AnalysisOptions*) {
            for (int32_t i = 0; i < root->block.count; i++) {
                AstNode* s = root->block.statements[i];
                if (s->type != AST_FUNCTION || std::strcmp(s->function.name, "F") != 0) continue;
                AstNode* ret = s->function.body->block.statements[0];
                AstNode* call = ret->type == AST_RETURN ? ret->returnStmt.value : nullptr;
                AstNode* first = root->block.statements[0];
                if (call != nullptr && call->type == AST_CALL && first->type == AST_FUNCTION &&
                    IsIdentifierNamed(call->call.callee, first->function.name)) {
                    call->call.target = first;
                }
            }
            return true;
        };
        EXPECT_FALSE(Compile(c.source, COMPILE_MODULE)) << c.source;
        EXPECT_TRUE(Contains(CapturedLog(), c.message)) << c.source << "\n" << CapturedLog();
        EXPECT_TRUE(Contains(CapturedLog(), "error: Compilation aborted\n")) << c.source;
    }
}

TEST_F(CompileFixture, UnknownBuiltinMemberListsTheModule) {
    std::string err;
    EXPECT_FALSE(Compile("fn F() { return VM.Nope(1); }", COMPILE_MODULE, &err, &NO_ENTRY));
    EXPECT_TRUE(Contains(err, "t.pk:1:20: 1003: Module 'VM' has no member 'Nope'.")) << err;
    // The code generator's own message, behind an analysis that lets it through.
    CapturedLog().clear();
    g_compilePassHooks.analyse = [](AstNode*, const char*, const AnalysisOptions*) { return true; };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Compile("fn F() { return VM.Nope(1); }", COMPILE_MODULE));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(CapturedLog(), "Built-in property 'Nope' not found in module 'VM'. "))
        << CapturedLog();
    EXPECT_EQ(out, "Members exported: Import\n");
}

TEST_F(CompileFixture, ClosureCaptureLimit) {
    // Without optimisation: with it, the never-assigned locals are propagated
    // into the closure as constants and it captures nothing.
    SetDefaultCompileOptions(COMPILE_DEFAULT_OPTIONS & ~COMPILE_OPT_OPTIMIZE);
    std::string source = "fn F() {\n";
    std::string sum = "0";
    for (int i = 0; i < 65; i++) {
        source += "let v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
        sum += " + v" + std::to_string(i);
    }
    std::string at64 = source + "let f = fn() => " + sum.substr(0, sum.rfind(" + v64")) + ";\n}\n";
    EXPECT_TRUE(Compile(at64, COMPILE_MODULE, nullptr, &NO_ENTRY)) << CapturedLog();
    source += "let f = fn() => " + sum + ";\n}\n";
    EXPECT_FALSE(Compile(source, COMPILE_MODULE, nullptr, &NO_ENTRY));
    EXPECT_TRUE(Contains(CapturedLog(),
                         "[Compiler] closure at line 67 references or declares too many variables "
                         "in one scope (limit: 64 captures, 128 locals). Split it into smaller "
                         "functions."))
        << CapturedLog();
}

TEST_F(CompileFixture, AnalysisFailuresStopTheCompile) {
    g_compilePassHooks.analyse = [](AstNode*, const char*, const AnalysisOptions*) {
        return false;
    };
    EXPECT_FALSE(Compile("fn Main() {}", COMPILE_MODULE));
    EXPECT_EQ(CapturedLog(), "error: Compilation stopped due to non-recoverable errors\n");

    // A finding the analysis could not store (here: no sink at all) is still
    // counted, and the compile fails although the analysis said it passed.
    CapturedLog().clear();
    g_compilePassHooks.analyse = [](AstNode* root, const char*, const AnalysisOptions*) {
        ReportError(root, DIAG_TYPE_ERROR, "lost");
        return true;
    };
    EXPECT_FALSE(Compile("fn Main() {}", COMPILE_MODULE));
    EXPECT_EQ(CapturedLog(), "error: Compilation stopped due to non-recoverable errors\n");

    // The counters start from zero for every compile.
    CapturedLog().clear();
    g_compilePassHooks.analyse = nullptr;
    EXPECT_TRUE(Compile("fn Main() {}", COMPILE_MODULE)) << CapturedLog();
}

// Which passes ran, in order, read from the verbose log: the driver announces
// each of its own passes, and the stand-ins of the other sides log theirs.
bool TraceAnalyse(AstNode*, const char*, const AnalysisOptions*) {
    LogInfo("trace: analyse\n");
    return true;
}
void TraceMark(AstNode*) { LogInfo("trace: mark\n"); }
void TraceLowerQueued() { LogInfo("trace: lower\n"); }
void TraceReport() { LogInfo("trace: report\n"); }

std::string PassTrace(const std::string& log) {
    static const char* const kLines[][2] = {
        {"trace: analyse", "analyse"},
        {" - [Optimization] Folding constants", "fold"},
        {" - [Optimization] Dead Code Elimination (DCE)", "dce"},
        {" - [Optimization] Canonicalizing self-assignments", "canon"},
        {" - [Optimization] Loop Invariant Code Motion (LICM)", "licm"},
        {" - [Optimization] Marking functions for inlining", "inline"},
        {"trace: mark", "mark"},
        {"trace: lower", "lower"},
        {"trace: report", "report"},
        {"Running post-compile optimizations", "post"},
        {"  - Analyzing tail-call optimizations", "tail"},
        {"  - Running peephole optimizations", "peephole"},
    };
    std::string trace;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        for (const auto& row : kLines)
            if (line == std::string("info: ") + row[0]) trace += std::string(row[1]) + " ";
        at = end + 1;
    }
    return trace;
}

TEST_F(CompileFixture, PassesRunInOrderAsTheOptionsSay) {
    SetLogOptionBits(0x800);
    g_compilePassHooks.analyse = TraceAnalyse;
    g_jitCompileHooks.markSignatures = TraceMark;
    g_jitCompileHooks.lowerQueued = TraceLowerQueued;
    g_jitCompileHooks.printEligibility = TraceReport;
    struct Case {
        uint32_t options;
        const char* trace;
    } cases[] = {
        {0x35, "analyse fold dce canon licm inline mark lower post tail peephole "},
        {0x0, "analyse fold mark "},
        {0x8, "analyse fold mark report "},  // the report also without OPT_JIT
        {0xD, "analyse fold dce canon licm inline mark lower report post tail peephole "},
    };
    for (const Case& c : cases) {
        CapturedLog().clear();
        SetDefaultCompileOptions(c.options);
        EXPECT_TRUE(Compile("fn Main() { return 1; }", COMPILE_MODULE)) << CapturedLog();
        EXPECT_EQ(PassTrace(CapturedLog()), c.trace) << std::hex << c.options;
        EXPECT_EQ(Contains(CapturedLog(), "info: Done in "), (c.options & 1) != 0);
        EXPECT_TRUE(Contains(CapturedLog(), "info: Compiling...\n"));
    }
    // The engine's option word wins over the default.
    g_compileOptionsHook = []() -> uint32_t { return 0; };
    CapturedLog().clear();
    EXPECT_TRUE(Compile("fn Main() { return 1; }", COMPILE_MODULE));
    EXPECT_EQ(PassTrace(CapturedLog()), "analyse fold mark ");
}

TEST_F(CompileFixture, InvalidBytecodeIsAnInternalError) {
    // A lowering stand-in that breaks the body it is handed.
    g_jitCompileHooks.markSignatures = [](AstNode* root) {
        for (int32_t i = 0; i < root->block.count; i++)
            if (root->block.statements[i]->type == AST_FUNCTION)
                root->block.statements[i]->function.jitEligible = 1;
    };
    g_jitCompileHooks.lowerFunction = [](AstNode*, Chunk* chunk, const LocalScope*) {
        chunk->code[0] = 0xFF;
    };
    SetDefaultCompileOptions(COMPILE_OPT_OPTIMIZE | COMPILE_OPT_JIT);
    EXPECT_FALSE(Compile("fn Main() { return 1; }", COMPILE_MODULE));
    EXPECT_TRUE(Contains(CapturedLog(),
                         "error: Internal compiler error: generated invalid "
                         "bytecode\n"))
        << CapturedLog();
}

TEST_F(CompileFixture, LoaderFailuresHaveTheirMessages) {
    int32_t mode = 7;
    testing::internal::CaptureStderr();
    std::string missing = dir + "/missing.pk";
    EXPECT_EQ(LoadSourceFile(missing.c_str(), &mode), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open file: " + missing + ": No such file or directory\n");

    // A path that is no regular readable file names the path and the reason;
    // a pipe is refused without waiting for a writer.
    std::string plain = WriteFile("plain.pk", "fn Main() {}\n");
    std::string pipe = dir + "/pipe.pk";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* reason;
    } refused[] = {
        {dir, "is a directory"},
        {pipe, "not a regular file"},
        {"/dev/null", "not a regular file"},
        {plain + "/inner.pk", "Not a directory"},
    };
    for (const auto& r : refused) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(LoadSourceFile(r.path.c_str(), &mode), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Could not open file: " + r.path + ": " + r.reason + "\n");
    }
    unlink(pipe.c_str());

    std::string bad = WriteFile("bad.pk", "fn Main() {}\n\xED\xA0\x80\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadSourceFile(bad.c_str(), &mode), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: " + bad + ":2:1: Input is not valid UTF-8 text (byte 0xED at offset 13).\n");

    std::string large = WriteFile("large.pk", "");
    ASSERT_EQ(truncate(large.c_str(), MAX_CODE_SIZE), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadSourceFile(large.c_str(), &mode), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Source file too large (10485760 > 10485760)\n");
    EXPECT_EQ(mode, 7);  // untouched by every failure
    EXPECT_EQ(TrackedFileCount(), 0);

    // The largest accepted size, of blanks: a NUL byte is refused (below).
    large = WriteFile("large.pk", std::string(MAX_CODE_SIZE - 1, ' '));
    char* text = LoadSourceFile(large.c_str(), &mode);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(mode, 0);
    std::free(text);
    EXPECT_EQ(TrackedFileCount(), 0);

    // A NUL byte would end the text early: refused where it stands, counted as
    // the lexer counts (after a "#!" line, and without a byte-order mark).
    struct NulCase {
        std::string bytes;
        const char* where;
    } nulCases[] = {
        {std::string("fn Main() {\n  return 1;\0 }\n", 27), ":2:12: "},
        {std::string("\xEF\xBB\xBF\0", 4), ":1:1: "},
        {std::string("#!/usr/bin/env pelkor\nlet x\0", 28), ":1:6: "},
    };
    for (const NulCase& c : nulCases) {
        std::string path = WriteFile("nul.pk", c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(LoadSourceFile(path.c_str(), &mode), nullptr);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find(path + c.where + "unexpected NUL byte in source text\n"),
                  std::string::npos)
            << printed;
    }
    EXPECT_EQ(TrackedFileCount(), 0);
}

TEST_F(CompileFixture, ScriptModeFromTheFirstLine) {
    struct Case {
        const char* bytes;
        const char* text;
        int32_t mode;
    } cases[] = {
        {"#!/usr/bin/env pelkor\nlet x = 1;\n", "let x = 1;\n", 1},
        {"#!/usr/bin/env pelkor", "", 1},  // no line feed: nothing left
        {"#!\n", "", 1},
        {"#", "#", 0},  // one byte is never tested
        {"# !x\n", "# !x\n", 0},
        {"fn Main() {}\n", "fn Main() {}\n", 0},
    };
    for (const Case& c : cases) {
        std::string path = WriteFile("s.pk", c.bytes);
        int32_t mode = -1;
        char* text = LoadSourceFile(path.c_str(), &mode);
        ASSERT_NE(text, nullptr) << c.bytes;
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(mode, c.mode) << c.bytes;
        std::free(text);
    }

    // Loose statements need script mode; the file's second line is line 1.
    std::string path = WriteFile("s.pk", "#!pelkor\nlet x = 1;\nlet y = ;\n");
    int32_t mode = -1;
    char* text = LoadSourceFile(path.c_str(), &mode);
    ASSERT_NE(text, nullptr);
    std::string err;
    EXPECT_FALSE(Compile(text, mode, &err));
    EXPECT_TRUE(Contains(err, "t.pk:2:")) << err;
    std::free(text);

    CapturedLog().clear();
    EXPECT_TRUE(Compile("let x = 1;\nlet y = x + 1;\n", COMPILE_SCRIPT)) << CapturedLog();
    EXPECT_FALSE(Compile("let x = 1;\n", COMPILE_MODULE, &err));
    EXPECT_TRUE(Contains(err, "Unexpected top-level statement")) << err;
}

TEST_F(CompileFixture, ScriptModeCompilesAGeneratedMain) {
    Chunk* chunk = CompileSource("let x = 2;\nlet y = x + 1;\n", "t.pk", COMPILE_SCRIPT, nullptr);
    ASSERT_NE(chunk, nullptr) << CapturedLog();
    EXPECT_TRUE(chunk->validated);
    Value main = FindFunctionByHash(chunk, HashName("Main"));
    ASSERT_TRUE(IsFunction(main));
    const FunctionRecord* record = GetFunctionRecord(main);
    EXPECT_EQ(record->arity, 0);
    EXPECT_EQ(record->localSlots, 2);
    EXPECT_EQ(chunk->code[chunk->length - 1], OP_RETURN_NONE);
    FreeChunk(chunk);
}

// ---- a compile started while another runs ----

// The full listing of a compiled chunk with its nested chunks.
std::string FullListing(Chunk* chunk) {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    DisasmOptions options = DISASM_DEFAULTS;
    options.descend = 1;
    DisassembleChunk(chunk, -1, stream, &options);
    std::fclose(stream);
    std::string listing(text != nullptr ? text : "");
    std::free(text);
    return listing;
}

// Classes, inline expansion, loops with temporaries, `?.` chains and
// closures: everything code generation keeps while it runs.
constexpr const char* OUTER_SOURCE =
    "class Pair { let a: int = 0; let b: int = 0;\n"
    "    fn Constructor(a, b) { this.a = a; this.b = b; }\n"
    "    fn Sum() { return a + b; } }\n"
    "fn After(o) {\n"
    "    let p = new Pair(1, 2);\n"
    "    var t = 0;\n"
    "    foreach (k in [1, 2, 3]) { t += k; }\n"
    "    for (var i = 0; i < 3; i++) { o.list[i] += 1; }\n"
    "    let f = fn (x) => x + t;\n"
    "    return p.Sum() + (o?.q.r) + f(t);\n"
    "}\n";
constexpr const char* INNER_SOURCE =
    "class Other { let z = 1; fn Get() { return z; } }\n"
    "fn Inner(o) { var s = 0; iter (j from 0 to 3) { s += j; } return o?.a.b ?? s; }\n";

std::string g_nestedListing;
const char* g_nestedTrigger = nullptr;

void CompileInsideTheLog(unsigned level, const char* message, void* user) {
    CaptureLog(level, message, user);
    if (g_nestedTrigger == nullptr || std::strstr(message, g_nestedTrigger) == nullptr) return;
    g_nestedTrigger = nullptr;
    Chunk* inner = CompileSource(INNER_SOURCE, "inner.pk", COMPILE_MODULE, &NO_ENTRY);
    g_nestedListing = inner != nullptr ? FullListing(inner) : "inner compile failed";
    FreeChunk(inner);
}

TEST_F(CompileFixture, ACompileFromTheLogHandlerLeavesTheOuterCompileAlone) {
    SetLogOptionBits(0x800);  // the information lines reach the handler
    Chunk* alone = CompileSource(INNER_SOURCE, "inner.pk", COMPILE_MODULE, &NO_ENTRY);
    ASSERT_NE(alone, nullptr);
    std::string innerAlone = FullListing(alone);
    FreeChunk(alone);
    Chunk* outer = CompileSource(OUTER_SOURCE, "outer.pk", COMPILE_MODULE, &NO_ENTRY);
    ASSERT_NE(outer, nullptr);
    std::string outerAlone = FullListing(outer);
    FreeChunk(outer);

    // Between the two methods of Pair: the class context, the registry, the
    // temporaries and the node budget of the outer compile are all in use.
    SetLogHandler(CompileInsideTheLog, nullptr);
    g_nestedTrigger = "Compiled method 'Pair:Constructor'";
    g_nestedListing.clear();
    outer = CompileSource(OUTER_SOURCE, "outer.pk", COMPILE_MODULE, &NO_ENTRY);
    SetLogHandler(CaptureLog, nullptr);
    ASSERT_NE(outer, nullptr) << CapturedLog();
    EXPECT_EQ(g_nestedTrigger, nullptr);
    EXPECT_EQ(FullListing(outer), outerAlone);
    EXPECT_EQ(g_nestedListing, innerAlone);
    FreeChunk(outer);
}

TEST_F(CompileFixture, ACompileDuringTheAnalysisKeepsTheOuterFindings) {
    // The outer analysis has one error; a clean compile started from inside
    // it must neither pass it nor fail itself.
    static int depth = 0;
    static bool innerCompiled = false;
    depth = 0;
    innerCompiled = false;
    g_compilePassHooks.analyse = [](AstNode*, const char*, const AnalysisOptions*) {
        if (depth > 0) return true;
        ReportError(nullptr, DIAG_UNDEFINED_SYMBOL, "outer finding");
        depth++;
        Chunk* inner = CompileSource("fn G() { return 2; }", "inner.pk", COMPILE_MODULE, nullptr);
        depth--;
        innerCompiled = inner != nullptr;
        FreeChunk(inner);
        return true;
    };
    EXPECT_FALSE(Compile("fn F() { return 1; }", COMPILE_MODULE));
    EXPECT_TRUE(innerCompiled);
    EXPECT_TRUE(
        Contains(CapturedLog(), "error: Compilation stopped due to non-recoverable errors\n"))
        << CapturedLog();
}

TEST_F(CompileFixture, ALiteralBeyondTheConstantLimitIsReportedOnceWithItsLine) {
    // Keys with computed values, and float elements beside a computed one:
    // neither is a table of literals, so every key and float needs a constant.
    std::string keys = "fn F(x) {\n    return {";
    std::string floats = "fn F(x) {\n    return [x";
    for (int i = 0; i < 20000; i++) {
        keys += (i ? ", k" : "k") + std::to_string(i) + ": x";
        floats += ", " + std::to_string(i) + ".5";
    }
    keys += "};\n}\n";
    floats += "];\n}\n";
    for (const std::string& source : {keys, floats}) {
        CapturedLog().clear();
        std::string err;
        EXPECT_FALSE(Compile(source, COMPILE_MODULE, &err, &NO_ENTRY));
        std::string message =
            "error: [Compiler] Too many constants in one chunk (limit 16384) at the literal on "
            "line 2.";
        size_t at = CapturedLog().find(message);
        EXPECT_NE(at, std::string::npos) << CapturedLog().substr(0, 400);
        EXPECT_EQ(CapturedLog().find(message, at + 1), std::string::npos);
        // Only the log line: nothing of it on standard error besides.
        EXPECT_EQ(err.find("Too many constants"), err.rfind("Too many constants"))
            << err.substr(0, 400);
    }
}

TEST_F(CompileFixture, ALiteralBeyondTheJumpRangeIsReportedOnce) {
    // 12,000 computed elements inside a loop: the loop's jumps cannot reach
    // across the literal, and the limit is reported by the first jump only.
    std::string source = "fn F(x) {\n    for (var i = 0; i < 2; i++) {\n        let a = [x";
    for (int i = 1; i < 12000; i++) source += ", x";
    source += "];\n        foreach (v in a) { x += v; }\n    }\n    return x;\n}\n";
    CapturedLog().clear();
    EXPECT_FALSE(Compile(source, COMPILE_MODULE, nullptr, &NO_ENTRY));
    const std::string limit = "exceeds 16-bit addressable limit";
    size_t at = CapturedLog().find(limit);
    EXPECT_NE(at, std::string::npos) << CapturedLog();
    EXPECT_EQ(CapturedLog().find(limit, at + 1), std::string::npos) << CapturedLog();
}

}  // namespace
}  // namespace pelkor::test
