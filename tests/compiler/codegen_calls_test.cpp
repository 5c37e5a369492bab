// Golden listings of whole programs compiled through the compile driver:
// calls, inline expansion, functions, closures, classes and `new`.  Every
// codegen/NAME.pkd is compiled with a stand-in for the analyser (the static
// types of the code generator's harness, and call targets bound to the
// program's top-level functions) and listed with every nested function and
// method chunk and the fields of their function records; the listing must
// equal codegen/NAME.pkd.dis.  A first line "// options: ..." picks the option
// bits (noopt, debug, jit, script), and "fuse" lists the chunks after the fuse
// pass rewrote them, as they run.  PELKOR_UPDATE_GOLDEN=1 writes the
// listings instead; review every changed listing before keeping it.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "codegen/harness.h"
#include "bytecode/fuse.h"
#include "compiler/compile.h"
#include "core/class.h"
#include "core/function.h"
#include "core/string.h"

// These tests read the styled forms of the log from a captured stream, which
// is no terminal: it is taken as one.
static const bool kStreamStyled = (pelkor::SetLogStreamStyled(1), true);

namespace pelkor::test {
namespace {

// ---- builtin and host modules the programs call ----

Value Nothing(Value*, int) { return NilValue(); }
// DescribeFunction leaves out parameters whose mask is 0xFFFFFFFF; the same all-ones value stands
// here where kStringFirst has TYPE_STRING.
const BuiltinSignature kAny = {0xFFFFFFFF, {0, 0, 0, 0, 0, 0}, 0};
const BuiltinSignature kStringFirst = {TYPE_STRING, {TYPE_STRING, 0, 0, 0, 0, 0}, 0};
const BuiltinMember kMathMembers[] = {BuiltinFn(Nothing, 1, 0, kAny),
                                      BuiltinFn(Nothing, 2, 0, kAny),
                                      BuiltinFn(Nothing, 0, ARGS_VARIADIC, kAny)};
const char* const kMathNames[] = {"Sqrt", "Max", "Sum"};
// The member and name arrays run in parallel, so the name at index i belongs to the member at
// index i and the last number must equal the length of both.
const BuiltinModule kMath = {"Math", kMathMembers, kMathNames, 3};
// Both entries share the handler and the two numbers after it, so apart from the name only the
// signature can make their calls compile differently.
const BuiltinMember kStringMembers[] = {BuiltinFn(Nothing, 1, 0, kStringFirst),
                                        BuiltinFn(Nothing, 1, 0, kAny)};
const char* const kStringNames[] = {"ToUpper", "Untyped"};
const BuiltinModule kString = {"String", kStringMembers, kStringNames, 2};
// Static storage, because g_builtinModules keeps pointing here after UseProgramModules has
// returned.
const BuiltinModule* g_modules[BUILTIN_MODULE_COUNT];

// Starts from the harness's table and replaces just the Math and String slots, so the other
// modules stay as the harness set them. The copy has to come after UseTestModules, and the member
// indexes are reset last so that none built from the former table is used with the new one.
void UseProgramModules() {
    UseTestModules();  // the harness's table, with its VM.Import
    for (int i = 0; i < BUILTIN_MODULE_COUNT; i++) g_modules[i] = g_builtinModules[i];
    g_modules[MOD_MATH] = &kMath;
    g_modules[MOD_STRING] = &kString;
    g_builtinModules = g_modules;
    ResetBuiltinMemberIndexes();
}

// The entry count is passed by hand as 2 in SetUp, and the error test expects the names in this
// order, "Beep, Flash".
const HostFunctionEntry kHostEntries[] = {
    {"Beep", Nothing, 0, {0, 0, 0, 0, 0, 0}, 0, 2, 0},
    {"Flash", Nothing, 0, {0, 0, 0, 0, 0, 0}, 1, 0, 0},
};

// ---- the stand-in analysis ----

struct BindContext {
    // The program block whose direct statements are searched for call targets.
    AstNode* root;
};

// Looks only at direct statements of the root, so nested functions and methods are not found. With
// two functions of one name the first wins; null leaves the call without a target.
AstNode* TopLevelFunction(AstNode* root, const char* name) {
    for (int32_t i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (s != nullptr && s->type == AST_FUNCTION && s->function.name != nullptr &&
            std::strcmp(s->function.name, name) == 0) {
            return s;
        }
    }
    return nullptr;
}

// Passes itself to ForEachAstChild and so reaches calls at any depth: in F(G(1)) the outer call is
// bound first, then G among its children. A target that is already set is kept.
void BindTargets(AstNode* node, void* context) {
    if (node == nullptr) return;
    auto* bind = static_cast<BindContext*>(context);
    if (node->type == AST_CALL && node->call.callee != nullptr &&
        node->call.callee->type == AST_IDENTIFIER && node->call.target == nullptr) {
        node->call.target = TopLevelFunction(bind->root, node->call.callee->identifier.name);
    }
    ForEachAstChild(node, BindTargets, context);
}

// "inline_marked" in a function's name stands for the optimiser's mark.
void MarkForInlining(AstNode* root) {
    // Only top-level functions are considered, and the name test is a case-sensitive search for
    // "Marked" anywhere in the name.
    for (int32_t i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (s == nullptr || s->type != AST_FUNCTION || s->function.name == nullptr) continue;
        if (std::strstr(s->function.name, "Marked") == nullptr) continue;
        AstNode* body = s->function.body;
        // The body must be exactly one return with a value. A function such as "fn MarkedF(x) {
        // let y = x; return y; }" has two statements and stays an ordinary call.
        if (body == nullptr || body->type != AST_BLOCK || body->block.count != 1) continue;
        AstNode* ret = body->block.statements[0];
        if (ret->type != AST_RETURN || ret->returnStmt.value == nullptr) continue;
        s->function.inlineMarked = 1;
        // The expression is cloned so that the function's own body stays whole and can still be
        // compiled as a chunk of its own.
        s->function.inlineExpr = CloneAst(ret->returnStmt.value);
    }
}

// Ignores the file name and the options and always succeeds, so failures in these programs come
// from later passes. Marking runs last, which means the expressions it clones have already been
// annotated and bound.
bool StandInAnalysis(AstNode* root, const char*, const AnalysisOptions*) {
    TypeScope globals;
    AnnotateTypes(root, &globals);
    BindContext bind = {root};
    BindTargets(root, &bind);
    MarkForInlining(root);
    return true;
}

// "jit" in the options: every function whose name starts with "Hot" is
// eligible and lowers to a one-byte IR.
int g_queued = 0;
// Works on top-level functions only, by a three-character prefix; LowerHot then decides which
// chunks really receive IR.
void MarkHot(AstNode* root) {
    for (int32_t i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (s->type == AST_FUNCTION && s->function.name != nullptr &&
            std::strncmp(s->function.name, "Hot", 3) == 0) {
            s->function.jitEligible = 1;
        }
    }
}
// A name containing "Cold" gets no IR, so "HotCold" is a function that is eligible yet not
// lowered. The allocated byte is left to the chunk.
void LowerHot(AstNode* fn, Chunk* chunk, const LocalScope*) {
    if (fn->function.name == nullptr || std::strstr(fn->function.name, "Cold") != nullptr) return;
    chunk->jitIr = static_cast<uint8_t*>(std::malloc(1));
    chunk->jitIr[0] = 0;
    chunk->irLength = 1;
    chunk->irCapacity = 1;
    chunk->jitRegisterCount = 3;
}
// Only counts its calls; ListProgram prints the total when it is not zero.
void QueueHot(AstNode*, Chunk*, Value, const LocalScope*, AstNode*) { g_queued++; }

// ---- listing ----

std::string Hex(uint32_t v) {
    // The longest result, "0xFFFFFFFF" with its terminator, takes 11 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

std::string NameOf(Value v) { return IsString(v) ? StringBytes(AsCell(v)) : "<anon>"; }

std::string ListChunkOnly(const Chunk* chunk) {
    char* text = nullptr;
    size_t size = 0;
    // The buffer and size of a memory stream are dependable only after a flush or close, so the
    // stream is closed before the text is copied. The buffer then belongs to the caller and is
    // freed.
    FILE* stream = open_memstream(&text, &size);
    DisasmOptions options = {1, 0, 0};
    DisassembleChunk(chunk, -1, stream, &options);
    std::fclose(stream);
    std::string result(text != nullptr ? text : "");
    std::free(text);
    return result;
}

// Prints the counts and flags every time but the rest only when it departs from the default: a
// result type other than -1, a parameter mask other than all ones, JIT registers, debug names.
// With masks {all ones, 4} only "p1 0x4" appears.
std::string DescribeFunction(const FunctionRecord* r) {
    std::string s = "arity " + std::to_string(r->arity) + ", required " +
                    std::to_string(r->required) + ", optional " + std::to_string(r->optional) +
                    ", locals " + std::to_string(r->localSlots) + ", flags " + Hex(r->flags);
    if (r->resultType != -1) s += ", result " + Hex(uint32_t(r->resultType));
    for (int i = 0; i < r->arity; i++) {
        if (r->paramTypes[i] != 0xFFFFFFFFu)
            s += ", p" + std::to_string(i) + " " + Hex(r->paramTypes[i]);
    }
    if (r->jitRegisterCount) s += ", jit registers " + std::to_string(r->jitRegisterCount);
    const ChunkDebugNames* names = r->chunk != nullptr ? r->chunk->debugNames : nullptr;
    if (names != nullptr && names->count > 0) {
        s += ", names";
        for (int i = 0; i < names->count; i++) s += std::string(" ") + names->names[i];
    }
    return s;
}

// Declared early because ListTree and ListConstant call each other to descend through nested
// chunks.
void ListTree(const Chunk* chunk, const std::string& title, std::string* out);

// Adds output only for function records that have a chunk and for classes; other constants return
// without a trace.
void ListConstant(Value c, std::string* out) {
    if (const FunctionRecord* r = GetFunctionRecord(c)) {
        std::string title = "fn " + NameOf(r->name) + " (" + DescribeFunction(r) + ")";
        if (r->chunk != nullptr) ListTree(r->chunk, title, out);
        return;
    }
    ClassRecord* cls = GetClassRecord(c);
    if (cls == nullptr) return;
    *out += "== class " + NameOf(cls->name);
    if (cls->parentHash != 0) *out += " (has parent)";
    *out += " ==\n";
    for (int i = 0; i < cls->declaredCount; i++) {
        const ClassMember& m = cls->declared[i];
        // Indexed directly by the member kind, so the order of these words must follow the values
        // of that enumeration.
        static const char* const kinds[] = {"field", "method", "const"};
        *out += "  " + std::string(kinds[m.kind]) + " " + NameOf(m.name);
        if (m.kind != MEMBER_METHOD) {
            Value v = m.value;
            // The order of the tests matters: the last branch reads through AsCell, so zero and
            // the tagged forms must be ruled out first. The IsTagged checks send a bool or char
            // held in a cell to that last branch, where its static flag can be shown.
            std::string form =
                v == 0                     ? "none"
                : IsSmallInt(v)            ? "tagged int " + std::to_string(SmallIntValue(v))
                : IsBool(v) && IsTagged(v) ? std::string("tagged bool")
                : IsChar(v) && IsTagged(v)
                    ? std::string("tagged char")
                    : "cell type " + Hex(KindOf(v)) +
                          ((AsCell(v)->flags & CELL_STATIC) ? " static" : "") +
                          (IsArray(v) ? " count " + std::to_string(AsCell(v)->aux) : "");
            *out += " = " + form;
        }
        *out += "\n";
    }
    // A second pass, so the full member table of the class stands before the first method body.
    for (int i = 0; i < cls->declaredCount; i++) {
        const ClassMember& m = cls->declared[i];
        const FunctionRecord* r = GetFunctionRecord(m.value);
        if (m.kind != MEMBER_METHOD || r == nullptr || r->chunk == nullptr) continue;
        ListTree(r->chunk,
                 "method " + NameOf(cls->name) + "." + NameOf(m.name) + " (" + DescribeFunction(r) +
                     (r->ownerClass == c ? ", owned" : "") + ")",
                 out);
    }
}

// Lists a chunk before the chunks in its constants, and takes those in pool order. A function at
// constant 0 is therefore printed with all its nested functions before the one at constant 2.
void ListTree(const Chunk* chunk, const std::string& title, std::string* out) {
    *out += "== " + title + " ==\n" + ListChunkOnly(chunk);
    for (int i = 0; i < chunk->constantCount; i++) ListConstant(chunk->constants[i], out);
}

struct ProgramOptions {
    uint32_t bits;
    int32_t mode;
    bool analyser;  // the real analyser instead of the stand-in
    bool fuse;      // the fuse pass on the compiled tree
};

// Reads the first line only and searches it for each word, so order and separators do not matter.
// "// options: debug jit" keeps the optimise bit, adds the debug and JIT bits and stays in module
// mode; without the prefix the defaults hold.
ProgramOptions OptionsOf(const std::string& source) {
    ProgramOptions o = {COMPILE_OPT_OPTIMIZE, COMPILE_MODULE, false, false};
    std::string first = source.substr(0, source.find('\n'));
    if (first.rfind("// options:", 0) != 0) return o;
    if (first.find("noopt") != std::string::npos) o.bits &= ~COMPILE_OPT_OPTIMIZE;
    if (first.find("debug") != std::string::npos) o.bits |= CODEGEN_OPT_DEBUG_INFO;
    if (first.find("jit") != std::string::npos) o.bits |= COMPILE_OPT_JIT;
    if (first.find("script") != std::string::npos) o.mode = COMPILE_SCRIPT;
    if (first.find("analyser") != std::string::npos) o.analyser = true;
    if (first.find("fuse") != std::string::npos) o.fuse = true;
    return o;
}

struct ProgramFixture : CodegenFixture {
    void SetUp() override {
        CodegenFixture::SetUp();
        SetLogOptionBits(0);
        SetLogColour(false);
        UseProgramModules();
        ASSERT_EQ(RegisterHostModule("Host", kHostEntries, 2), 0);
        g_compilePassHooks = {};
        g_compilePassHooks.analyse = StandInAnalysis;
        g_jitCompileHooks = {};
        g_queued = 0;
    }
    // Hooks, default options and host modules are global to the process, so each is put back
    // before the base fixture is torn down.
    void TearDown() override {
        g_compilePassHooks = {};
        g_jitCompileHooks = {};
        SetDefaultCompileOptions(COMPILE_DEFAULT_OPTIONS);
        FreeHostModules();
        SetLogColour(true);
        CodegenFixture::TearDown();
    }

    // The listing of the compiled program, or "compile failed" and the log; the
    // log and standard output follow when not empty.
    std::string ListProgram(const std::string& source) {
        // Options and hooks must be in place before CompileSource runs.
        ProgramOptions o = OptionsOf(source);
        SetDefaultCompileOptions(o.bits);
        if (o.analyser) {
            // Types, call targets and inline marks come from the analyser
            // and the optimiser themselves.
            g_compilePassHooks.analyse = nullptr;
        }
        if (o.bits & COMPILE_OPT_JIT) {
            g_jitCompileHooks.markSignatures = MarkHot;
            g_jitCompileHooks.lowerFunction = LowerHot;
            g_jitCompileHooks.queueCandidate = QueueHot;
        }
        // The log is emptied and both streams are captured right before the compile, so the
        // listing holds only what this program printed.
        CapturedLog().clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The analysed sources are libraries, checked as source loaded into a
        // context is.
        AnalysisOptions loaded;
        // Fills in the defaults, so it has to precede the two overrides below.
        InitAnalysisOptions(&loaded);
        loaded.requireEntryPoint = 0;
        DisableWarningByName(&loaded, "unused-symbol");
        Chunk* chunk = CompileSource(source.c_str(), "test.pk", o.mode, &loaded);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        std::string listing;
        if (chunk == nullptr) {
            listing = "compile failed\n";
        } else {
            // Rewrites the chunks in place, nested ones too, so it must run before they are
            // listed.
            if (o.fuse) FuseChunkTree(chunk);
            ListTree(chunk, "top", &listing);
            FreeChunk(chunk);
        }
        if (g_queued) listing += "-- queued for lowering: " + std::to_string(g_queued) + "\n";
        if (!CapturedLog().empty()) listing += "-- log --\n" + CapturedLog();
        if (!out.empty()) listing += "-- stdout --\n" + out;
        if (!err.empty()) listing += "-- stderr --\n" + err;
        // A program that fails leaves the global error flag set; clearing it keeps it from the
        // next compile.
        ClearCompileError();
        return listing;
    }
};

std::vector<std::string> ProgramNames() { return CodegenSources(".pkd"); }

// Nothing calls F, so the error arises while compiling. The export names go to standard output
// rather than the log, which is why they show up in a section of their own.
TEST_F(ProgramFixture, UnknownHostFunctionListsTheExports) {
    std::string listing = ListProgram("fn F() { return Host.Nope(1); }");
    EXPECT_EQ(listing,
              "compile failed\n-- log --\n"
              "error: Host property 'Nope' not found in module 'Host'. Exports: \n"
              "error: Compilation aborted\n"
              "-- stdout --\nBeep, Flash\n");
}

struct ProgramGolden : ProgramFixture, ::testing::WithParamInterface<std::string> {};

TEST_P(ProgramGolden, ListingMatches) {
    std::string base = std::string(PELKOR_TEST_DATA) + "/codegen/" + GetParam() + ".pkd";
    std::string source = ReadFile(base);
    ASSERT_FALSE(source.empty()) << base;
    std::string listing = ListProgram(source);
    const char* update = std::getenv("PELKOR_UPDATE_GOLDEN");
    // Writing comes before the old listing is read, so a new program can get its first one. In
    // this mode the test returns without comparing.
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(base + ".dis", std::ios::binary) << listing;
        return;
    }
    std::string expected = ReadFile(base + ".dis");
    ASSERT_FALSE(expected.empty()) << "no listing " << base << ".dis";
    EXPECT_EQ(listing, expected) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramGolden, ::testing::ValuesIn(ProgramNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // The file name becomes the test name, and GoogleTest accepts only
                             // unique names of letters, digits and underscores there.
                             return info.param;
                         });

}  // namespace
}  // namespace pelkor::test
