// The lowering of typed functions compiled from source: listings of the IR
// they get, the refusals with their reasons, the eligibility report, and the
// validator's verdict on every stream produced.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytecode/chunk.h"
#include "compiler/compile.h"
#include "compiler/localscope.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/slab.h"
#include "core/string.h"
#include "frontend/diagnostics.h"
#include "jit/eligibility.h"
#include "jit/ir.h"
#include "jit/lower.h"
#include "jit/runtime_math.h"

namespace pelkor {
namespace {

// The log text since SetUp or the last clear, joined into one string. Tests search it for discard
// reasons and print it when an expectation fails.
std::string g_log;

void CaptureLog(unsigned level, const char* text, void*) {
    (void)level;
    g_log += text;
}

// Each test gets a new allocator, a compiler with the lowering hooked in and an empty log. These
// hang on process-wide globals, so what SetUp installs TearDown has to undo, or the next test
// would start from leftover state.
struct LowerFixture : ::testing::Test {
    SlabAllocator* allocator = nullptr;
    Chunk* chunk = nullptr;
    void SetUp() override {
        // The hook that frees a function's chunk is set before the allocator exists and cleared
        // after the allocator is gone, so it is in place whenever a function could be freed in
        // between.
        g_functionHooks.freeChunk = FreeChunk;
        allocator = NewAllocatorState();
        InitAllocatorRing(allocator, 256);
        g_allocator = allocator;
        SetLogHandler(CaptureLog, nullptr);
        SetLogOptionBits(0x800);
        g_log.clear();
        // The pass hooks are emptied before the install, so what an earlier test may have left
        // there does not mix with the lowering's own hooks.
        g_compilePassHooks = {};
        InstallJitLoweringHooks();
        SetDefaultCompileOptions(COMPILE_DEFAULT_OPTIONS | COMPILE_OPT_JIT);
        // Links the real module records in place of their placeholders.
        ASSERT_GT(kBufferModule.memberCount, 0u);
        ASSERT_GT(kMathModule.memberCount, 0u);
        ASSERT_GT(kArrayModule.memberCount, 0u);
        ASSERT_GT(kTypeModule.memberCount, 0u);
    }
    void TearDown() override {
        // The order matters here: the compiled chunk is freed while the allocator and the free
        // hook still stand, and the number cache and the free lists are flushed before the
        // allocator state is freed. Only after that is g_allocator set to null.
        if (chunk != nullptr) FreeChunk(chunk);
        ResetJitFrontEnd();
        g_jitCompileHooks = {};
        SetDefaultCompileOptions(COMPILE_DEFAULT_OPTIONS);
        SetLogHandler(nullptr, nullptr);
        SetLogOptionBits(0);
        ClearCompileError();
        FlushNumberCache();
        FlushFreeLists();
        FreeAllocatorState(allocator);
        g_allocator = nullptr;
        g_functionHooks.freeChunk = nullptr;
    }

    // The eligibility report the compile printed (with COMPILE_OPT_JIT_REPORT).
    std::string report;

    void Compile(const std::string& source, uint32_t extraOptions = 0) {
        // The defaults are set anew on each call, so an extra option such as the report flag does
        // not carry over from an earlier compile.
        SetDefaultCompileOptions(COMPILE_DEFAULT_OPTIONS | COMPILE_OPT_JIT | extraOptions);
        AnalysisOptions options = DEFAULT_ANALYSIS_OPTIONS;
        // Most sources in these tests have no Main, so the analysis is told not to ask for an
        // entry point.
        options.requireEntryPoint = 0;
        testing::internal::CaptureStdout();
        // The result goes into the fixture's chunk. TearDown frees the one chunk stored there, so
        // a test calls Compile once. The check on the result below returns from the function it
        // stands in, which is why Compile has to return void.
        chunk = CompileSource(source.c_str(), "lower.pk", COMPILE_MODULE, &options);
        report = testing::internal::GetCapturedStdout();
        ASSERT_NE(chunk, nullptr) << g_log;
    }

    // The report line of a function the lowering or the signature test refused.
    static std::string RefusedLine(const char* name, int line, const char* reason) {
        // The colour codes, the dot, a name field of 28 columns and the line number stay well
        // below 96 bytes. The reason is appended as a string instead, because some refusal texts
        // alone are longer than this buffer.
        char head[96];
        std::snprintf(head, sizeof(head), "  \x1b[90m\xc2\xb7\x1b[0m %-28s (line %d) - ", name,
                      line);
        return std::string(head) + reason + "\n";
    }
    static std::string NativeLine(const char* name, int line) {
        // The newline comes right after the line number, so finding this row in a report also
        // shows that no reason was printed for the function.
        char head[96];
        std::snprintf(head, sizeof(head), "  \x1b[32m\xe2\x9c\x93\x1b[0m %-28s (line %d)\n", name,
                      line);
        return head;
    }

    Chunk* FunctionChunk(const char* name) {
        // The lookup goes by the hash of the name, as calls in the IR do. Null stands for a name
        // that is no function of the file, and Listing takes it as the sign to try the methods.
        Value fn = FindFunctionByHash(chunk, HashName(name));
        return fn == VALUE_NONE ? nullptr : ChunkOfFunction(fn);
    }

    // The pool index of a string constant, -1 when none.
    static int StringConstantIndex(const Chunk* c, const char* text) {
        // A null chunk skips the loop and gives -1, the same answer as a missing string, so one
        // index check in the caller covers both.
        for (int i = 0; c != nullptr && i < c->constantCount; i++) {
            Value v = c->constants[i];
            if (IsString(v) && std::strcmp(StringBytes(AsCell(v)), text) == 0) return i;
        }
        return -1;
    }

    // The chunk of a method of some class of the compiled file.
    Chunk* MethodChunk(const char* name) {
        // Classes are constants of the file's chunk, so the constants are asked for their members
        // one after the other in pool order. The first method with the name wins, whatever its
        // class: a source with two classes has to give its methods different names if they are to
        // be looked up here.
        for (int i = 0; i < chunk->constantCount; i++) {
            Value cls = chunk->constants[i];
            for (int m = 0; m < ClassMemberCount(cls); m++) {
                Value memberName = VALUE_NONE;
                Chunk* c = ChunkOfClassMember(cls, m, true, &memberName);
                if (c != nullptr && IsString(memberName) &&
                    std::strcmp(StringBytes(AsCell(memberName)), name) == 0)
                    return c;
            }
        }
        return nullptr;
    }

    // The listing of a function's (or, failing that, a method's) IR, or ""
    // when it has none.
    std::string Listing(const char* name) {
        // Functions are tried before methods, so a function hides a method of the same name. The
        // empty string stands for a function without IR and equally for a name that does not
        // exist, so an expected empty listing says more when the log or the function's record is
        // checked as well.
        Chunk* c = FunctionChunk(name);
        if (c == nullptr) c = MethodChunk(name);
        if (c == nullptr || c->irLength == 0) return "";
        char* buf = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buf, &size);
        PrintJitIr(c->jitIr, c->irLength, c->jitRegisterCount, out, "");
        std::fclose(out);
        std::string s(buf, size);
        std::free(buf);
        return s;
    }
};

// Every stream a compile produced passes the validator, with the register count it stored.
void ExpectValidStreams(const Chunk* c, int* checked) {
    // A function constant is checked and then entered, so nested functions are reached at any
    // depth, while the methods of a class are checked without entering their pools. checked is
    // added to and never reset, so a caller can total several chunks and can tell whether any
    // stream was looked at.
    for (int i = 0; i < c->constantCount; i++) {
        Value v = c->constants[i];
        Chunk* fn = ChunkOfFunction(v);
        if (fn != nullptr) {
            if (fn->irLength != 0) {
                uint8_t regs = 0;
                EXPECT_TRUE(ValidateJitIr(fn->jitIr, fn->irLength, &regs));
                // The stored register count is compared with the one the validator works out from
                // the operands, so a lowering that stores too few or too many fails even if the
                // stream itself is well formed.
                EXPECT_EQ(regs, fn->jitRegisterCount);
                (*checked)++;
            }
            // The descent does not depend on this function having IR, since a function left to the
            // interpreter may still contain others that were lowered.
            ExpectValidStreams(fn, checked);
        }
        for (int m = 0; m < ClassMemberCount(v); m++) {
            Chunk* method = ChunkOfClassMember(v, m, true, nullptr);
            if (method != nullptr && method->irLength != 0) {
                uint8_t regs = 0;
                EXPECT_TRUE(ValidateJitIr(method->jitIr, method->irLength, &regs));
                EXPECT_EQ(regs, method->jitRegisterCount);
                (*checked)++;
            }
        }
    }
}

// name becomes part of a gtest name, so it may hold only letters, digits and underscores and must
// be unique in the table. Distances in a listing can be checked by hand: in the loop of
// IterLoopWithCompoundAdd, CMP_LOOP at 0024 ends at 002a, which is 42, and 42 - 21 is 21, or 0015.
// That is the first instruction of the body, past the test at 000f.
struct Golden {
    const char* name;
    const char* source;
    const char* function;
    // The whole listing, header included. Division is the least obvious to read: Div8 shifts the
    // sign down by 63 to get -1 or 0, masks that to 7 or 0 and adds it before the shift by 3, so
    // the quotient rounds toward zero. For -9 this gives -9 + 7 = -2, shifted to -1; without the
    // addition the shift would give -2.
    const char* listing;
};

// Listings worked out from the lowering rules, one line at a time.  {a} and
// {b} stand for the pool indexes of the string constants "a" and "b", which
// the function's bytecode put in its pool first (equal strings share one);
// {hash:N} for HashName of N.
const Golden kGolden[] = {
    {"AddReusesNoTemporary", "fn Add(a: int, b: int): int { return a + b; }\n", "Add",
     "── JIT IR  (regs=3  ir_bytes=7) ──\n"
     "  0000  ARITH_II       r2, ADD, r0, r1\n"
     "  0005  RET            r2\n"},
    {"IterLoopWithCompoundAdd",
     "fn Loop(n: int): int { let t = 0; iter (i from 1 to n) { t += i * 3; } return t; }\n", "Loop",
     "── JIT IR  (regs=6  ir_bytes=44) ──\n"
     "  0000  IMM8           r4, 0\n"
     "  0003  MOV            r1, r4\n"
     "  0006  IMM8           r5, 1\n"
     "  0009  MOV            r2, r5\n"
     "  000c  MOV            r4, r0\n"
     "  000f  CMP_JUMP       r2, r4, LE, +21  -002a\n"
     "  0015  ARITH_IMM8     r5, MUL, r2, 3\n"
     "  001a  ARITH_II       r1, ADD, r1, r5\n"
     "  001f  ARITH_IMM8     r2, ADD, r2, 1\n"
     "  0024  CMP_LOOP       r2, r4, LE, -21  -0015\n"
     "  002a  RET            r1\n"},
    // An array field is loaded (borrowed) as the base of each access.
    {"ArrayFieldElements",
     "class P { var a: [int] = [1, 2]; fn Bump(): int { this.a[1] = this.a[0] + 1; return 0; } "
     "}\n",
     "Bump",
     "── JIT IR  (regs=4  ir_bytes=44) ──\n"
     "  0000  LOAD_THIS_OBJ  r0, this.<d24ec4f1a98c6e5b>\n"
     "  000a  LOAD_THIS_OBJ  r2, this.<d24ec4f1a98c6e5b>\n"
     "  0014  BOUNDS_CHECKC  r2, #0\n"
     "  0017  LOAD_IARRC     r1, r2[#0]\n"
     "  001b  ARITH_IMM8     r3, ADD, r1, 1\n"
     "  0020  BOUNDS_CHECKC  r0, #1\n"
     "  0023  STORE_ARRC     r0[#1] = r3\n"
     "  0027  IMM8           r0, 0\n"
     "  002a  RET            r0\n"},
    {"DivisionByEightShifts", "fn Div8(x: int): int { return x / 8; }\n", "Div8",
     "── JIT IR  (regs=2  ir_bytes=22) ──\n"
     "  0000  ARITH_IMM8     r1, SHR, r0, 63\n"
     "  0005  ARITH_IMM8     r1, AND, r1, 7\n"
     "  000a  ARITH_II       r1, ADD, r0, r1\n"
     "  000f  ARITH_IMM8     r1, SHR, r1, 3\n"
     "  0014  RET            r1\n"},
    {"DivisionByThreeUsesTheMagicMultiplier", "fn Div3(x: int): int { return x / 3; }\n", "Div3",
     "── JIT IR  (regs=4  ir_bytes=31) ──\n"
     "  0000  IMM            r1, 6148914691236517206\n"
     "  000a  MULHI          r2, mulhi(r0, r1)\n"
     "  000e  ARITH_IMM8     r3, SHR, r2, 63\n"
     "  0013  ARITH_IMM8     r3, AND, r3, 1\n"
     "  0018  ARITH_II       r2, ADD, r2, r3\n"
     "  001d  RET            r2\n"},
    // A negative index counts from the end, as in the interpreter.
    {"ArrayReadCountsNegativeIndexesFromTheEnd", "fn At(a: [int], i: int): int { return a[i]; }\n",
     "At",
     "── JIT IR  (regs=6  ir_bytes=29) ──\n"
     "  0000  MOV            r3, r1\n"
     "  0003  IMM8           r4, 0\n"
     "  0006  CMP_JUMP       r3, r4, LT, +8  -0014\n"
     "  000c  LEN            r5, r0\n"
     "  000f  ARITH_II       r3, ADD, r3, r5\n"
     "  0014  BOUNDS_CHECK   r0, r3\n"
     "  0017  LOAD_IARR      r2, r0[r3]\n"
     "  001b  RET            r2\n"},
    // A scalar comparison as the loop condition jumps on its own; a counter
    // from 0 stepped only by ++ indexes without counting from the end; the
    // sum is written straight into its local; i++ changes i in place.
    {"CountedLoopIndexesDirectly",
     "fn Dot(a: [float], b: [float], n: int): float { var s = 0.0; "
     "for (var i = 0; i < n; i++) { s = s + a[i] * b[i]; } return s; }\n",
     "Dot",
     "── JIT IR  (regs=7  ir_bytes=54) ──\n"
     "  0000  FIMM           r5, 0\n"
     "  000a  FMOV           r3, r5\n"
     "  000d  IMM8           r5, 0\n"
     "  0010  MOV            r4, r5\n"
     "  0013  CMP_JUMP       r4, r2, LT, +27  -0034\n"
     "  0019  BOUNDS_CHECK   r0, r4\n"
     "  001c  LOAD_FARR      fr5, r0[r4]\n"
     "  0020  BOUNDS_CHECK   r1, r4\n"
     "  0023  LOAD_FARR      fr6, r1[r4]\n"
     "  0027  FFMA           r3, r5*r6+r3\n"
     "  002c  ARITH_IMM8     r4, ADD, r4, 1\n"
     "  0031  LOOP           -33  -0013\n"
     "  0034  RET            r3\n"},
    // Element stores into raw int and float arrays: the value, the bounds check
    // and the store (an int stored into a float array converted first).
    {"ArrayElementStores",
     "fn Put(a: [float], b: [int], i: int, v: float): int { a[i] = v; a[3] = i; b[i] = i; "
     "return 0; }\n",
     "Put",
     "── JIT IR  (regs=5  ir_bytes=29) ──\n"
     "  0000  BOUNDS_CHECK   r0, r2\n"
     "  0003  STORE_FARR     r0[r2] = fr3\n"
     "  0007  I2F            r4, r2\n"
     "  000a  BOUNDS_CHECKC  r0, #3\n"
     "  000d  STORE_FARRC    r0[#3] = fr4\n"
     "  0011  BOUNDS_CHECK   r1, r2\n"
     "  0014  STORE_ARR      r1[r2] = r2\n"
     "  0018  IMM8           r4, 0\n"
     "  001b  RET            r4\n"},
    // `=` into char and bool arrays: the check and the store of the tagged value.
    {"CharAndBoolElementStores",
     "fn Put(a: [char], b: [bool], i: int, c: char, v: bool): int { a[i] = c; a[1] = c; "
     "b[i] = v; return 0; }\n",
     "Put",
     "── JIT IR  (regs=6  ir_bytes=26) ──\n"
     "  0000  BOUNDS_CHECK   r0, r2\n"
     "  0003  STORE_CARR     r0[r2] = r3\n"
     "  0007  BOUNDS_CHECKC  r0, #1\n"
     "  000a  STORE_CARRC    r0[#1] = r3\n"
     "  000e  BOUNDS_CHECK   r1, r2\n"
     "  0011  STORE_BARR     r1[r2] = r4\n"
     "  0015  IMM8           r5, 0\n"
     "  0018  RET            r5\n"},
    // The branch that skips the return reaches the end, which releases the buffer too.
    {"OwnedLocalReleasedOnEveryExit",
     "fn Fill(n: int) { let b = Buffer.Create(n, 1); if (n > 0) { return; } }\n", "Fill",
     "── JIT IR  (regs=6  ir_bytes=44) ──\n"
     "  0000  IMM8           r1, 0\n"
     "  0003  HELPER2        r2 = hlp#10(r1, r1)\n"
     "  0008  IMM8           r3, 1\n"
     "  000b  IMM8           r4, 0\n"
     "  000e  HELPER3        r5 = hlp#8(r0, r3, r4)\n"
     "  0014  MOV            r1, r5\n"
     "  0017  IMM8           r2, 0\n"
     "  001a  CMP_JUMP       r0, r2, GT, +6  -0026\n"
     "  0020  HELPER2        r2 = hlp#10(r1, r1)\n"
     "  0025  RET_NIL       \n"
     "  0026  HELPER2        r2 = hlp#10(r1, r1)\n"
     "  002b  RET_NIL       \n"},
    {"SqrtOfAnIntConverts", "fn Sq(x: int): float { return Math.Sqrt(x); }\n", "Sq",
     "── JIT IR  (regs=3  ir_bytes=9) ──\n"
     "  0000  I2F            r2, r0\n"
     "  0003  CALL_BUILTIN   r1, r2, #3\n"
     "  0007  RET            r1\n"},
    {"MinimumIsInline", "fn Lo(a: int, b: int): int { return Math.Min(a, b); }\n", "Lo",
     "── JIT IR  (regs=3  ir_bytes=14) ──\n"
     "  0000  MOV            r2, r0\n"
     "  0003  CMP_JUMP       r0, r1, GT, +3  -000c\n"
     "  0009  MOV            r2, r1\n"
     "  000c  RET            r2\n"},
    {"ByteWriteAsStatementIsABlockStore",
     "fn Put(b: block, i: int, v: int): int { Buffer.WriteU8At(b, i, v); return 0; }\n", "Put",
     "── JIT IR  (regs=4  ir_bytes=13) ──\n"
     "  0000  BLOCK_ST       block r0[r1] = r2  width=129\n"
     "  0005  IMM8           r3, 1\n"
     "  0008  IMM8           r3, 0\n"
     "  000b  RET            r3\n"},
    // The inner, owned concatenation is released after the outer one; the
    // constants are left alone.
    {"ConcatenationChainReleasesTheInnerResult",
     "fn Greet(s: string): string { return \"a\" + s + \"b\"; }\n", "Greet",
     "── JIT IR  (regs=6  ir_bytes=25) ──\n"
     "  0000  CONST          r1 = const[{a}]  (chunk pool Object*)\n"
     "  0004  HELPER2        r2 = hlp#13(r1, r0)\n"
     "  0009  CONST          r3 = const[{b}]  (chunk pool Object*)\n"
     "  000d  HELPER2        r4 = hlp#13(r2, r3)\n"
     "  0012  HELPER2        r5 = hlp#10(r2, r2)\n"
     "  0017  RET            r4\n"},
    {"StringComparisonCallsTheGenericHelper", "fn IsA(s: string): bool { return s == \"a\"; }\n",
     "IsA",
     "── JIT IR  (regs=4  ir_bytes=15) ──\n"
     "  0000  CONST          r1 = const[{a}]  (chunk pool Object*)\n"
     "  0004  IMM8           r2, 0\n"
     "  0007  HELPER3        r3 = hlp#12(r0, r1, r2)\n"
     "  000d  RET            r3\n"},
    // Both operands end as 0 or 1: a real bool.
    {"LogicalAndOfBools", "fn Both(a: bool, b: bool): bool { return a && b; }\n", "Both",
     "── JIT IR  (regs=4  ir_bytes=26) ──\n"
     "  0000  IMM8           r3, 0\n"
     "  0003  IMM8           r2, 0\n"
     "  0006  CMP_JUMP       r0, r3, NEQ, +12  -0018\n"
     "  000c  IMM8           r2, 0\n"
     "  000f  CMP_JUMP       r1, r3, NEQ, +3  -0018\n"
     "  0015  IMM8           r2, 1\n"
     "  0018  RET            r2\n"},
    // No test at the top; the break jumps past the loop edge.
    {"WhileTrueWithBreak",
     "fn W(n: int): int { let i = 0; while (true) { i += 1; if (i > n) { break; } } return i; }\n",
     "W",
     "── JIT IR  (regs=3  ir_bytes=25) ──\n"
     "  0000  IMM8           r2, 0\n"
     "  0003  MOV            r1, r2\n"
     "  0006  ARITH_IMM8     r1, ADD, r1, 1\n"
     "  000b  CMP_JUMP       r1, r0, GT, +3  -0014\n"
     "  0011  JUMP           +3  -0017\n"
     "  0014  LOOP           -17  -0006\n"
     "  0017  RET            r1\n"},
    // Tests first, then the bodies; case 1 runs on into case 2.
    {"SwitchBodiesFallThrough",
     "fn S(x: int): int { let r = 0; switch (x) { case 1: r += 1; case 2: r += 2; break; default: "
     "r = 9; } return r; }\n",
     "S",
     "── JIT IR  (regs=3  ir_bytes=54) ──\n"
     "  0000  IMM8           r2, 0\n"
     "  0003  MOV            r1, r2\n"
     "  0006  IMM8           r2, 1\n"
     "  0009  CMP_JUMP       r0, r2, EQ, +3  -0012\n"
     "  000f  JUMP           +15  -0021\n"
     "  0012  IMM8           r2, 2\n"
     "  0015  CMP_JUMP       r0, r2, EQ, +3  -001e\n"
     "  001b  JUMP           +8  -0026\n"
     "  001e  JUMP           +13  -002e\n"
     "  0021  ARITH_IMM8     r1, ADD, r1, 1\n"
     "  0026  ARITH_IMM8     r1, ADD, r1, 2\n"
     "  002b  JUMP           +6  -0034\n"
     "  002e  IMM8           r2, 9\n"
     "  0031  MOV            r1, r2\n"
     "  0034  RET            r1\n"},
    // A borrowed parameter returned gets its own reference.
    {"ReturnedStringParameterIsRetained", "fn Echo(s: string): string { return s; }\n", "Echo",
     "── JIT IR  (regs=2  ir_bytes=7) ──\n"
     "  0000  HELPER2        r1 = hlp#14(r0, r0)\n"
     "  0005  RET            r1\n"},
    // A discarded string result is released at once.
    {"DiscardedStringResultIsReleased",
     "fn Echo(s: string): string { return s; }\nfn Drop(s: string): int { Echo(s); return 0; }\n",
     "Drop",
     "── JIT IR  (regs=3  ir_bytes=23) ──\n"
     "  0000  CALL           r1 = call(r0) hash=0x{hash:Echo}\n"
     "  000d  HELPER2        r2 = hlp#10(r1, r1)\n"
     "  0012  IMM8           r1, 0\n"
     "  0015  RET            r1\n"},
};

// WithParamInterface added to the fixture lets TEST_P run LowerFixture's SetUp and TearDown around
// each row of the table.
class GoldenListing : public LowerFixture, public ::testing::WithParamInterface<Golden> {};

// Compiles the row's source, fills in the parts of the listing that depend on the compile (pool
// indexes and hashes) and compares the text as a whole, so an added, dropped or reordered
// instruction fails the row.
TEST_P(GoldenListing, MatchesTheLoweringRules) {
    const Golden& g = GetParam();
    Compile(g.source);
    std::string expected = g.listing;
    // A token is replaced at its first place, so a listing may use {a} and {b} once each. The
    // index is read from the chunk of the function itself and not from that of the file, as CONST
    // refers to the function's own pool.
    for (const char* text : {"a", "b"}) {
        std::string token = std::string("{") + text + "}";
        size_t at = expected.find(token);
        if (at == std::string::npos) continue;
        int index = StringConstantIndex(FunctionChunk(g.function), text);
        // A missing constant stops the test here. Otherwise -1 would be written into the expected
        // text and the difference shown would point at the wrong thing.
        ASSERT_GE(index, 0);
        expected.replace(at, token.size(), std::to_string(index));
    }
    // Runs until no token is left, which comes about because the hex digits put in hold no brace.
    // For {hash:Echo} the 6 skips the opening part, end - at is 10, so the name is 4 letters long,
    // and 11 characters are replaced.
    for (size_t at; (at = expected.find("{hash:")) != std::string::npos;) {
        size_t end = expected.find('}', at);
        std::string name = expected.substr(at + 6, end - at - 6);
        // Room for sixteen digits and the terminating zero. The zero padding of the format matches
        // the fixed width the listing prints for a hash.
        char hex[17];
        std::snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)HashName(name.c_str()));
        expected.replace(at, end + 1 - at, hex);
    }
    EXPECT_EQ(Listing(g.function), expected) << g_log;
    int checked = 0;
    ExpectValidStreams(chunk, &checked);
    // Guards against a row that passes its second half because no stream was found to validate.
    EXPECT_GE(checked, 1);
}

// Each row becomes a test of its own with the row's name at the end, as in
// Lowering/GoldenListing.MatchesTheLoweringRules/DivisionByEightShifts, so one listing can be run
// alone with a filter.
INSTANTIATE_TEST_SUITE_P(Lowering, GoldenListing, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

// A source that compiles but whose function the lowering gives up on. The reason is matched in two
// ways: as the start of what follows the function's name in the log, and as the entire rest of its
// report line, so a message with extra words at the end fails the second check.
struct Refusal {
    const char* name;
    const char* source;
    const char* function;
    const char* reason;
};

const Refusal kRefusals[] = {
    // Native code has one register kind per parameter and per result.
    {"NumberParameter", "fn F(x: number): int { return 1; }\n", "F",
     "a parameter typed with more than one kind (such as number) - native code keeps one kind "
     "per parameter"},
    {"NumberResult", "fn F(x: int): number { return x; }\n", "F",
     "a result typed with more than one kind (such as number) - native code keeps one kind per "
     "result"},
    // The interpreter's truth of a string is not "non-zero pointer".
    {"StringCondition", "fn F(s: string): int { if (s) { return 1; } return 0; }\n", "F",
     "condition on a value that is not an int, char or bool"},
    // The interpreter yields the right operand itself.
    {"LogicalOnInts", "fn F(a: int, b: int): int { if (a && b) { return 1; } return 0; }\n", "F",
     "&&/|| on a non-bool operand (the interpreter yields the operand's value)"},
    // Element stores native code does not make, each with its reason.
    {"FloatIntoIntArray", "fn F(a: [int], i: int): int { a[i] = 1.5; return 0; }\n", "F",
     "float stored into a non-float array"},
    {"StringElementArithmetic", "fn F(s: string, i: int): int { s[i] += 1; return 0; }\n", "F",
     "indexed arithmetic on a string (interpreter rejects it)"},
    {"CharArrayCompoundStore", "fn F(a: [char], i: int): int { a[i] += 1; return 0; }\n", "F",
     "compound element store into a char or bool array (interpreter-only)"},
    {"CharArrayIntStore", "fn F(a: [char], i: int): int { a[i] = 65; return 0; }\n", "F",
     "element store of a value or index that is not of the array's kind"},
    {"ElementXorAssign", "fn F(a: [int], i: int): int { a[i] ^^= 1; return 0; }\n", "F",
     "compound operator has no JIT lowering"},
    {"FloatIfCondition", "fn F(x: float): int { if (x) { return 1; } return 0; }\n", "F",
     "float if-condition"},
    {"GlobalRead", "global G = 3;\nfn F(): int { return G; }\n", "F", "reads a global variable"},
    {"FloatWhile", "fn F(x: float): int { while (x) { x = x - 1.0; } return 0; }\n", "F",
     "float while-condition"},
    {"BorrowedStringFromAllocatingFunction",
     "fn F(s: string, n: int): string { let t = str(n); return s; }\n", "F",
     "returning a borrowed object from a function that allocates (alias could outlive its "
     "release)"},
    // A field typed with a class name has no kind native code checks.
    {"ClassNamedFieldRead",
     "class Q { } class P { var q: Q = nil; fn Has(): int { var r = this.q; return 1; } }\n", "Has",
     "object field read of a type native code does not read (only string, block, object, "
     "instance and int/float array fields)"},
    {"CharArrayFieldRead",
     "class P { var c: [char] = ['a']; fn First(): char { var r = this.c[0]; return r; } }\n",
     "First",
     "char or bool array field read (interpreter-only: the class's default array does not "
     "carry its element kind)"},
    // An array read is borrowed: the store releases what the field held.
    {"ArrayFieldAcrossAStore",
     "class P { var a: [int] = [1]; var b: [int] = [2]; "
     "fn Swap(): int { var x = this.a; this.a = this.b; return x[0]; } }\n",
     "Swap",
     "object field read in a function that stores an object field or calls compiled code (the "
     "object read could be released while in use)"},
    // Element stores: the base and the index are checked before the operator.
    {"FloatIndexBeforeCompound", "fn F(s: string, x: float): int { s[x] ^^= 1; return 0; }\n", "F",
     "float array index"},
    {"StoreIntoFieldOfParameter",
     "class P { var a: [int] = [1]; } fn F(p: P): int { p.a[0] = 2; return 0; }\n", "F",
     "store into an unsupported base"},
    {"FloatIntoString", "fn F(s: string): int { s[0] = 1.5; return 0; }\n", "F",
     "float stored into a non-float array"},
    // The interpreter copies a string someone else holds before the write.
    {"StringElementStore", "fn F(s: string): int { s[0] = 'a'; return 0; }\n", "F",
     "element store into a string (interpreter-only)"},
    {"FloatCompoundOnBlock", "fn F(b: block): int { b[0] += 1.5; return 0; }\n", "F",
     "float compound op on a block element"},
    // A string read is borrowed: a callee could release it.
    {"StringFieldAcrossACall",
     "class P { var s: string = \"\"; fn One(): int { return 1; } "
     "fn Get(): string { One(); return this.s; } }\n",
     "Get",
     "string field read in a function that stores an object field or calls compiled code (the "
     "text read could be released while in use)"},
    // The interpreter stores the int itself.
    {"IntIntoFloatField",
     "class P { var x: float = 0.0; fn Set(): int { this.x = 1; return 0; } }\n", "Set",
     "storing a non-float value into a float field"},
    {"CharPlusOneIntoCharField",
     "class P { var c: char = 'a'; fn Next(): int { this.c = this.c + 1; return 0; } }\n", "Next",
     "storing a value of another kind into an int/bool/char field"},
    {"ReassignedReceiver",
     "class P { var x: int = 0; } fn F(p: P, q: P): int { p = q; return p.x; }\n", "F",
     "field read through a parameter the body reassigns"},
};

class RefusedLowering : public LowerFixture, public ::testing::WithParamInterface<Refusal> {};

// A refusal is checked in three places: the discard line in the log, the absent IR and the row in
// the report, which is why the report option is switched on. That the compile succeeds is part of
// the test, as a refused function is left to the interpreter and is no compile error.
TEST_P(RefusedLowering, LeavesTheFunctionInterpretedWithItsReason) {
    const Refusal& r = GetParam();
    Compile(r.source, COMPILE_OPT_JIT_REPORT);
    EXPECT_NE(g_log.find(std::string("[JIT] IR discarded for '") + r.function + "': " + r.reason),
              std::string::npos)
        << g_log;
    EXPECT_EQ(Listing(r.function), "");
    int line = std::string(r.source).find("global") == 0 ? 2 : 1;
    EXPECT_NE(report.find(RefusedLine(r.function, line, r.reason)), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Lowering, RefusedLowering, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LowerFixture, SignatureTestGivesEachReason) {
    // One function per source line, so the line number in a row tells which is meant. The any,
    // [string] and untyped parameters share one reason. Num gets past the signature and is turned
    // down later, and M is listed by its bare name without its class.
    Compile(
        "fn Empty() { }\n"
        "fn Num(x: number): int { return 1; }\n"
        "fn AnyParam(x: any): int { return 1; }\n"
        "fn Strings(x: [string]): int { return 1; }\n"
        "fn Untyped(x): int { return 1; }\n"
        "async fn Later(): int { return 1; }\n"
        "class K { fn M(x: int): int { return x; } }\n"
        "fn Caller(): int { let f = fn (y: int): int { return y; }; return 0; }\n",
        COMPILE_OPT_JIT_REPORT);
    const char* param =
        "a parameter is untyped, or not a JIT type (int/float/bool/char/string/block, or a typed "
        "array)";
    // The rows come in source order. The summary counts them: 8 functions, without the literal
    // inside Caller, of which Empty and M are native, so 2 of 8.
    std::string expected =
        "\nJIT eligibility  (\x1b[32m\xe2\x9c\x93\x1b[0m native   \x1b[90m\xc2\xb7\x1b[0m "
        "interpreted):\n\n" +
        // `number` passes the signature test; the lowering then refuses it.
        NativeLine("Empty", 1) +
        RefusedLine("Num", 2,
                    "a parameter typed with more than one kind (such as number) - native code "
                    "keeps one kind per parameter") +
        RefusedLine("AnyParam", 3, param) + RefusedLine("Strings", 4, param) +
        RefusedLine("Untyped", 5, param) + RefusedLine("Later", 6, "async function") +
        NativeLine("M", 7) +
        // The function literal has no row of its own; its enclosing function
        // cannot lower it.
        RefusedLine("Caller", 8, "expression has no JIT lowering") +
        "\n  2 of 8 functions are JIT-eligible.\n"
        "  Eligible means the IR was emitted; run with --stats to see how many compiled.\n\n";
    // The analyser's warning count comes first.
    size_t at = report.find("\nJIT eligibility");
    // substr throws when its start lies past the end, so a report without the heading has to stop
    // the test here. The comparison then runs to the end of the captured text, which means nothing
    // may follow the summary.
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_EQ(report.substr(at), expected) << g_log;
}

TEST_F(LowerFixture, ReportWithoutFunctionsPrintsHeaderAndSummary) {
    Compile("const K = 1;\n");
    // The compile was not asked for a report; it is printed by hand here. Compile has closed its
    // own capture of stdout by now, which is needed because gtest allows one at a time. With no
    // functions the closing hint about --stats is left out too.
    testing::internal::CaptureStdout();
    PrintJitEligibility();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "\nJIT eligibility  (\x1b[32m\xe2\x9c\x93\x1b[0m native   \x1b[90m\xc2\xb7\x1b[0m "
              "interpreted):\n\n\n  0 of 0 functions are JIT-eligible.\n\n");
}

TEST_F(LowerFixture, CallerOfARefusedFunctionIsDroppedInTheNextPass) {
    // Callee reads a global and is refused. Caller has nothing in its own body against it, but it
    // calls Callee directly and so loses its IR as well. Other calls nothing and shows that the
    // loss stays with the callers of the refused function.
    Compile(
        "global G = 1;\n"
        "fn Callee(x: int): int { return x + G; }\n"
        "fn Caller(x: int): int { return Callee(x) + 1; }\n"
        "fn Other(x: int): int { return x; }\n");
    EXPECT_EQ(Listing("Callee"), "");
    EXPECT_EQ(Listing("Caller"), "");
    EXPECT_NE(Listing("Other"), "");
    Value caller = FindFunctionByHash(chunk, HashName("Caller"));
    ASSERT_NE(caller, VALUE_NONE);
    // Eligibility is also recorded in the function record, apart from the IR in the chunk. A
    // dropped function must therefore have its flag cleared and its register count back at 0,
    // besides losing the stream.
    EXPECT_EQ(GetFunctionRecord(caller)->flags & FN_JIT_ELIGIBLE, 0u);
    EXPECT_EQ(GetFunctionRecord(caller)->jitRegisterCount, 0);
    Value other = FindFunctionByHash(chunk, HashName("Other"));
    EXPECT_NE(GetFunctionRecord(other)->flags & FN_JIT_ELIGIBLE, 0u);
}

TEST_F(LowerFixture, DirectCallInReturnPositionIsMarkedTail) {
    // Tail and NotTail make the same call and differ in the local between call and return.
    // Returned directly, the call leaves nothing to do after it; stored in y, its value is still
    // read by the return that follows, so that call is an ordinary one.
    Compile(
        "fn Inc(x: int): int { return x + 1; }\n"
        "fn Tail(x: int): int { return Inc(x); }\n"
        "fn NotTail(x: int): int { let y = Inc(x); return y; }\n");
    std::string tail = Listing("Tail");
    EXPECT_NE(tail.find(") hash=0x"), std::string::npos) << tail;
    EXPECT_NE(tail.find(" [tail]\n"), std::string::npos) << tail;
    std::string notTail = Listing("NotTail");
    // The call itself is looked for first, so the missing tail mark cannot be the result of an
    // empty listing.
    EXPECT_NE(notTail.find(") hash=0x"), std::string::npos) << notTail;
    EXPECT_EQ(notTail.find("[tail]"), std::string::npos) << notTail;
    int checked = 0;
    ExpectValidStreams(chunk, &checked);
    // The streams are Inc, Tail and NotTail. An exact number shows that none of the three was
    // refused.
    EXPECT_EQ(checked, 3);
}

// The first lowering needs 6 registers, so the fix-point's second lowering
// hoists the block's pointer and length out of the loop (6 + 2 <= 8).
TEST_F(LowerFixture, ByteBlockLoopIsHoistedOnRelowering) {
    // In Sum's listing the hoist at 000c stands in front of the loop: LOOP ends at 002b, which is
    // 43, and 26 back is 17, or 0011, so pointer and length are fetched once. The read's width 129
    // is 0x80 + 1, one unsigned byte. Mixed has the same loop with a call to Sum in its body.
    Compile(
        "fn Sum(b: block, n: int): int { let s = 0; let i = 0; while (i < n) { s += "
        "Buffer.ReadU8At(b, i); i += 1; } return s; }\n"
        "fn Mixed(b: block, n: int): int { let s = 0; let i = 0; while (i < n) { s += "
        "Buffer.ReadU8At(b, i) + Sum(b, 1); i += 1; } return s; }\n");
    EXPECT_EQ(Listing("Sum"),
              "── JIT IR  (regs=7  ir_bytes=45) ──\n"
              "  0000  IMM8           r4, 0\n"
              "  0003  MOV            r2, r4\n"
              "  0006  IMM8           r4, 0\n"
              "  0009  MOV            r3, r4\n"
              "  000c  BLK_HOIST      hoist blk r0 -> ptr r4, len r5  width=1\n"
              "  0011  CMP_JUMP       r3, r1, LT, +20  -002b\n"
              "  0017  BLOCK_LDH      r6 = block r0[r3]  ptr=r4 len=r5 width=129\n"
              "  001e  ARITH_II       r2, ADD, r2, r6\n"
              "  0023  ARITH_IMM8     r3, ADD, r3, 1\n"
              "  0028  LOOP           -26  -0011\n"
              "  002b  RET            r2\n");
    // Any other call in the body keeps the block's pointer in the block.
    std::string mixed = Listing("Mixed");
    // A refused function would list as empty and pass the check for the absent hoist without
    // meaning anything.
    ASSERT_NE(mixed, "");
    EXPECT_EQ(mixed.find("BLK_HOIST"), std::string::npos) << mixed;
    // The blanks belong to the search text: without them the name would also match BLOCK_LDH, the
    // read that uses a hoisted pointer.
    EXPECT_NE(mixed.find("BLOCK_LD       "), std::string::npos) << mixed;
    int checked = 0;
    ExpectValidStreams(chunk, &checked);
    EXPECT_EQ(checked, 2);
}

// Only a counter that cannot go below 0 skips counting a negative index from
// the end: one written in the body, one from a non-literal start, or one not
// declared by the loop keeps it.
TEST_F(LowerFixture, OnlyCountersThatStayNonNegativeSkipTheEndCount) {
    // LEN marks the code that counts a negative index from the end; none of these sources calls
    // len(), so it can come from nowhere else. In F the i-- and i++ cancel out, yet F keeps the
    // end count: what matters is that the body writes the counter, not what the writes add up to.
    Compile(
        "fn A(a: [int], n: int): int { var s = 0; for (var i = 0; i < n; i++) { s += a[i]; } "
        "return s; }\n"
        "fn B(a: [int], n: int): int { var s = 0; for (var i = 0; i < n; i++) { s += a[i]; "
        "i += 1; } return s; }\n"
        "fn C(a: [int], n: int): int { var s = 0; iter (i from 0 to n) { s += a[i]; } return s; "
        "}\n"
        "fn D(a: [int], n: int, k: int): int { var s = 0; iter (i from k to n) { s += a[i]; } "
        "return s; }\n"
        "fn E(a: [int], n: int): int { var s = 0; var i = 0; for (; i < n; i++) { s += a[i]; } "
        "return s; }\n"
        "fn F(a: [int], n: int): int { var s = 0; for (var i = 0; i < n; i++) { s += a[i]; "
        "i--; i++; } return s; }\n");
    for (const char* name : {"A", "C"}) {
        std::string l = Listing(name);
        // A refused function lists as the empty string and would hold no LEN either, so there has
        // to be a listing before its content says anything.
        ASSERT_NE(l, "") << name;
        EXPECT_EQ(l.find("LEN"), std::string::npos) << name << "\n" << l;
    }
    // These four stay native as well. What they lose is the short index code, not the lowering.
    for (const char* name : {"B", "D", "E", "F"}) {
        std::string l = Listing(name);
        ASSERT_NE(l, "") << name;
        EXPECT_NE(l.find("LEN"), std::string::npos) << name << "\n" << l;
    }
}

TEST_F(LowerFixture, ArrayOfHeapElementsIsNotReadAsIntegers) {
    // The index expression is built by hand, which lets the test set the static type of the array
    // directly and lower that one node, without a function, a signature or the analysis around it.
    LocalScope scope = {};
    AddLocal(&scope, "a");
    AstNode* object = NewAstNode(AST_IDENTIFIER);
    // Names and literal text are strdup'd so that the nodes hold heap memory of their own. The
    // test releases the tree through its root, with the one FreeAst at the end.
    object->identifier.name = strdup("a");
    object->staticType = int32_t(TYPE_ARRAY | TYPE_STRING);
    AstNode* index = NewAstNode(AST_LITERAL);
    index->literal.kind = LIT_INT;
    index->literal.text = strdup("0");
    AstNode* read = NewAstNode(AST_INDEX);
    read->index.object = object;
    read->index.index = index;
    Chunk c = {};
    g_jitLowering = {};
    // The scope holds one local, a, which takes register 0, so the next free register is 1. The
    // local count in the lowering state and the counter passed along have to agree on that, and
    // both are set again before each run.
    g_jitLowering.localCount = 1;
    int32_t counter = 1;
    LowerExpressionToIr(read, &c, &scope, &counter);
    EXPECT_EQ(g_jitLowering.failed, 1);
    EXPECT_STREQ(g_jitLowering.reason,
                 "indexing an array whose elements are not int/float/char/bool");
    // The same read of a char array lowers where its use is a truth test; as
    // a plain value it stays interpreted, since a gap holds nil.
    g_jitLowering = {};
    g_jitLowering.localCount = 1;
    object->staticType = int32_t(TYPE_ARRAY | TYPE_CHAR);
    counter = 1;
    // Setting the length back to 0 starts the stream afresh. A buffer allocated by the run before
    // is kept and written over, which is why it is freed once, after the last run.
    c.irLength = 0;
    // truthUse names the node whose value is used for a truth test. It is set for this run and
    // gone after the next reset, so the same node lowers here and fails below: the use decides,
    // not the array's type alone.
    g_jitLowering.truthUse = read;
    LowerExpressionToIr(read, &c, &scope, &counter);
    EXPECT_EQ(g_jitLowering.failed, 0) << g_jitLowering.reason;
    g_jitLowering = {};
    g_jitLowering.localCount = 1;
    counter = 1;
    c.irLength = 0;
    LowerExpressionToIr(read, &c, &scope, &counter);
    EXPECT_EQ(g_jitLowering.failed, 1);
    // c is a bare struct on the stack that is not passed to FreeChunk, so its IR buffer is freed
    // by hand.
    std::free(c.jitIr);
    FreeAst(read);
    ClearLocalScope(&scope);
    g_jitLowering = {};
}

// The scripts are compiled and not run, so the handler just needs the signature that the member
// rows ask for.
Value NothingHandler(Value*, int) { return VALUE_NONE; }

// The Console module lives above this library; the scripts only need its
// output members to exist for the compile.
constexpr BuiltinMemberRow kConsoleRows[] = {
    {"WriteLine", BuiltinFn(NothingHandler, 0, ARGS_VARIADIC, DefaultBuiltinSignature)},
    {"Write", BuiltinFn(NothingHandler, 0, ARGS_VARIADIC, DefaultBuiltinSignature)},
};
constexpr auto kConsoleTable = MakeBuiltinMemberTable(kConsoleRows);
// Made with Console's own module number, so that it can take Console's slot in the module table
// below.
const BuiltinModule kStandInConsole = MakeBuiltinModule(MOD_CONSOLE, kConsoleTable);

// Every script of the script tests and benchmarks that compiles here (the
// system modules other than Console are not linked) compiles with the
// lowering on, and every
// stream it produces passes the validator.
TEST_F(LowerFixture, EveryScriptTestLowersToValidStreams) {
    // With LOWER_DEBUG set, the compiles print their eligibility report, their output is not
    // captured, and the log is written out for a script that did not compile.
    if (getenv("LOWER_DEBUG"))
        SetDefaultCompileOptions(CurrentCompileOptions() | COMPILE_OPT_JIT_REPORT);
    std::string here = __FILE__;
    std::string tests = here.substr(0, here.rfind("/jit/"));
    std::string bench = tests.substr(0, tests.rfind("/tests")) + "/bench/scripts";
    // sort gives a fixed order, so a failure turns up at the same script in each run. The quotes
    // keep folder names with blanks in one piece. A missing folder is silent here and can show
    // only in the script count at the end.
    std::string command =
        "find '" + tests + "/scripts' '" + bench + "' -name '*.pk' 2>/dev/null | sort";
    FILE* list = popen(command.c_str(), "r");
    ASSERT_NE(list, nullptr);
    char path[4096];
    int scripts = 0, streams = 0;
    // The table is copied slot by slot, so just the Console entry differs and the real table stays
    // as it was. The copy lives in this stack frame, so g_builtinModules must point back at the
    // saved table before the function returns.
    const BuiltinModule* modules[BUILTIN_MODULE_COUNT];
    for (int i = 0; i < BUILTIN_MODULE_COUNT; i++) modules[i] = kBuiltinModuleTable[i];
    modules[MOD_CONSOLE] = &kStandInConsole;
    const BuiltinModule* const* saved = g_builtinModules;
    g_builtinModules = modules;
    // Indexes made for one module table do not fit another, so they are reset after each switch,
    // here and again once the saved table is back.
    ResetBuiltinMemberIndexes();
    while (std::fgets(path, sizeof(path), list) != nullptr) {
        std::string file(path);
        // fgets leaves the newline at the end of the path, and fopen would take it as part of the
        // file name. The test is there because a last line may come without one.
        if (!file.empty() && file.back() == '\n') file.pop_back();
        FILE* f = std::fopen(file.c_str(), "rb");
        ASSERT_NE(f, nullptr) << file;
        std::string source;
        char buffer[8192];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) source.append(buffer, n);
        std::fclose(f);
        // Unlike Compile, this keeps the default analysis options. It also holds the result in a
        // local, so the fixture's chunk stays null and TearDown has none to free; the loop frees
        // its own.
        AnalysisOptions options = DEFAULT_ANALYSIS_OPTIONS;
        bool quiet = getenv("LOWER_DEBUG") == nullptr;
        // Both captures are opened and closed around the one compile, so failures that
        // ExpectValidStreams reports later in the loop are still shown.
        if (quiet) testing::internal::CaptureStdout();
        if (quiet) testing::internal::CaptureStderr();
        Chunk* c = CompileSource(source.c_str(), file.c_str(), COMPILE_MODULE, &options);
        if (quiet) testing::internal::GetCapturedStdout();
        if (quiet) testing::internal::GetCapturedStderr();
        // The error state is global, so it is cleared before the next script is compiled.
        ClearCompileError();
        if (c == nullptr) {
            if (getenv("LOWER_DEBUG"))
                std::fprintf(stderr, "%s\n%s\n", file.c_str(), g_log.c_str());
            g_log.clear();
            continue;  // the scripts of failing compiles
        }
        scripts++;
        ExpectValidStreams(c, &streams);
        FreeChunk(c);
    }
    pclose(list);
    g_builtinModules = saved;
    ResetBuiltinMemberIndexes();
    // These are lower bounds, so scripts can be added without touching the test. They catch a run
    // that checks next to nothing, for instance with a wrong folder or with compiles that all
    // fail.
    EXPECT_GT(scripts, 20);
    EXPECT_GT(streams, 10);
}

TEST_F(LowerFixture, TooManyTemporariesDiscardTheIr) {
    // 50 locals, and (x + 1) * ((x + 2) * ( ... * (x + 16))) holds one
    // temporary per level: more than 64 registers at once.
    std::string locals;
    // The parameter and the 50 locals take 51 registers. While the innermost sum is computed, the
    // 15 left operands before it are still waiting, so 16 temporaries are live at once: 51 + 16 =
    // 67, past the limit of 64.
    for (int k = 1; k <= 50; k++) locals += "let v" + std::to_string(k) + " = x; ";
    std::string e = "(x + 16)";
    // Built from the inside out: k = 15 gives (x + 15) * ((x + 16)), and the last step puts (x +
    // 1) in front. Nesting on the right keeps the left operands alive; nested on the left, each
    // product could be finished before the next sum and few temporaries would do.
    for (int k = 15; k >= 1; k--) e = "(x + " + std::to_string(k) + ") * " + "(" + e + ")";
    Compile("fn Deep(x: int): int { " + locals + "return " + e + "; }\n");
    EXPECT_EQ(Listing("Deep"), "");
    const char* line = "[JIT] IR discarded for 'Deep': too many registers used (";
    // The message gives the number of registers after the parenthesis. atoi reads its digits and
    // stops at the first other character. The test asks for more than 64 and not for an exact
    // number, so a change in how temporaries are handed out need not break it.
    size_t at = g_log.find(line);
    ASSERT_NE(at, std::string::npos) << g_log;
    EXPECT_GT(std::atoi(g_log.c_str() + at + std::strlen(line)), 64);
    Value fn = FindFunctionByHash(chunk, HashName("Deep"));
    ASSERT_NE(fn, VALUE_NONE);
    // The function must also be marked as interpreted in its record, not just lack a listing.
    EXPECT_EQ(GetFunctionRecord(fn)->flags & FN_JIT_ELIGIBLE, 0u);
}

TEST_F(LowerFixture, TypedArrayCreationTakesTheElementTypeAsAConstant) {
    // Flags names its element type in the source, so the value is known when the call is lowered.
    // Ints gets it through a parameter and knows it only at run time, and that alone makes the
    // difference between the two.
    Compile(
        "fn Flags(n: int): int { let a = Array.Create(n, Type.Bool); return len(a); }\n"
        "fn Ints(n: int, t: int): int { let a = Array.Create(n, t); return len(a); }\n");
    std::string flags = Listing("Flags");
    // 128 (Bool) does not fit the signed 8-bit immediate.
    EXPECT_NE(flags.find("IMM            r"), std::string::npos) << flags;
    // The newline is part of the search text, so 128 has to be the whole of the last operand and
    // not the start of a longer number.
    EXPECT_NE(flags.find(", 128\n"), std::string::npos) << flags;
    EXPECT_NE(flags.find(" = hlp#11("), std::string::npos) << flags;
    EXPECT_EQ(Listing("Ints"), "");
    EXPECT_NE(g_log.find("[JIT] IR discarded for 'Ints': element-type argument must be a literal "
                         "int/float/char/bool type constant"),
              std::string::npos)
        << g_log;
}

// Methods reach siblings through THISCALL, static methods through SCALL, and a
// local made by a constructor-less `new` through OBJCALL and the field stores.
TEST_F(LowerFixture, MethodCallsAndFieldStoresOfKnownClasses) {
    // The receiver takes no register in these listings: a method's first declared parameter is r0,
    // so Set stores r0 and UseStatic passes r0. Quad writes one call with this and one without;
    // the outer one stands in return position and is the one that can carry the tail mark.
    Compile(
        "class C {\n"
        "  var n: int = 0;\n"
        "  fn Twice(x: int): int { return x * 2; }\n"
        "  fn Quad(x: int): int { return Twice(this.Twice(x)); }\n"
        "  static fn Inc(x: int): int { return x + 1; }\n"
        "  fn UseStatic(x: int): int { return Inc(x); }\n"
        "  fn Set(v: int): int { this.n = v; return v; }\n"
        "}\n"
        "class P { var v: int = 0; fn Id(y: int): int { return y; } }\n"
        "fn UseP(a: int): int { let p = new P(); p.v = a; return p.Id(a); }\n"
        "fn Keep(): int { return 0; }\n"
        "fn Main(): int { let c = new C(); return c.Quad(1) + c.UseStatic(2) + c.Set(3) + UseP(4); "
        "}\n",
        COMPILE_OPT_JIT_REPORT);
    std::string report = this->report;
    // The blank after the name comes from the padding of the name column and keeps a name from
    // matching as the start of a longer one.
    for (const char* name : {"Twice", "Quad", "Inc", "UseStatic", "Set", "Id", "UseP"})
        EXPECT_NE(report.find(std::string("\x1b[32m\xe2\x9c\x93\x1b[0m ") + name + " "),
                  std::string::npos)
            << name << "\n"
            << report;
    std::string quad = Listing("Quad");
    EXPECT_NE(quad.find("this.call(r"), std::string::npos) << quad;
    EXPECT_NE(quad.find(" [tail]\n"), std::string::npos) << quad;
    std::string useStatic = Listing("UseStatic");
    EXPECT_NE(useStatic.find("static.call(r0) +16 hash bytes"), std::string::npos) << useStatic;
    // A field is addressed by the hash of its name, printed with 16 digits, and the int value is
    // stored with tag 1. The text is 34 characters long, so the 64 bytes leave ample room.
    char store[64];
    std::snprintf(store, sizeof(store), "this.<%016llx> = tag1(r0)",
                  (unsigned long long)HashName("n"));
    EXPECT_NE(Listing("Set").find(store), std::string::npos) << Listing("Set");
    // In UseP the parameter a is r0 and the new object p is r1. The store p.v = a and the argument
    // of p.Id(a) both read r0, and the release helper gets r1. The text searched for at the
    // release runs on into the next line, so at least one more instruction has to follow it.
    std::string useP = Listing("UseP");
    EXPECT_NE(useP.find("NEW            r"), std::string::npos) << useP;
    EXPECT_NE(useP.find(".method(r0) +16 hash bytes"), std::string::npos) << useP;
    EXPECT_NE(useP.find(" = tag1(r0)"), std::string::npos) << useP;
    // The buffer-like owned local is released before the return.
    EXPECT_NE(useP.find("hlp#10(r1, r1)\n  "), std::string::npos) << useP;
    int checked = 0;
    ExpectValidStreams(chunk, &checked);
    // The six methods Twice, Quad, Inc, UseStatic, Set and Id make 8 together with UseP and Keep.
    // Whether Main is native is left open.
    EXPECT_GE(checked, 8);
}

TEST_F(LowerFixture, FieldReadsAndAMethodResultInATypedLoop) {
    // Move changes n once through this and once by its bare name. Walk adds the result of a method
    // call to a float inside the loop, and after the loop reads p.x as a float and p.n as an int
    // through its parameter.
    Compile(
        "class Point {\n"
        "  let x: float = 0.0;\n"
        "  var n: int = 0;\n"
        "  fn Move(dx: float): float { this.x = this.x + dx; this.n++; n += 2; return this.x; }\n"
        "}\n"
        "fn Walk(p: Point, k: int): float {\n"
        "  var s = 0.0;\n"
        "  for (var i = 0; i < k; i++) { s = s + p.Move(0.5); }\n"
        "  return s + p.x + p.n;\n"
        "}\n"
        "fn Main(): int { let p = new Point(); Walk(p, 3); return 0; }\n",
        COMPILE_OPT_JIT_REPORT);
    // The line numbers count within the source string above: Move stands on its fourth line and
    // Walk on its sixth.
    EXPECT_NE(report.find(NativeLine("Move", 4)), std::string::npos) << report;
    // s is a float joined with the unknown result type: still a scalar operand.
    EXPECT_NE(report.find(NativeLine("Walk", 6)), std::string::npos) << report;
    const std::string move = Listing("Move");
    for (const char* op : {"LOAD_THIS_F", "STORE_THIS_F", "LOAD_THIS_I", "STORE_THIS"})
        EXPECT_NE(move.find(op), std::string::npos) << op << "\n" << move;
    const std::string walk = Listing("Walk");
    for (const char* op : {"OBJCALL", "LOAD_OBJ_F", "LOAD_OBJ_I"})
        EXPECT_NE(walk.find(op), std::string::npos) << op << "\n" << walk;
    int checked = 0;
    ExpectValidStreams(chunk, &checked);
    // Move and Walk have to be native, while Main may be or not, so the count is a lower bound.
    EXPECT_GE(checked, 2);
}

// Division by a constant becomes a high multiply, an arithmetic shift and the addition of the sign
// bit. For 3 the multiplier is (2^64 + 2) / 3 and the shift 0: 7 gives a high half of 2, the
// quotient, and -7 gives -3, to which the sign bit adds 1 for -2.
TEST(LowerHelpers, DivisionMagicMatchesTheKnownMultipliers) {
    struct Row {
        int64_t divisor;
        // Held unsigned so that the constants can be written in hex. A negative divisor has the
        // negated multiplier: the one for -7 is the two's complement of the one for 7, with the
        // same shift.
        uint64_t multiplier;
        int32_t shift;
    } rows[] = {
        {3, 0x5555555555555556ull, 0},    {5, 0x6666666666666667ull, 1},
        {7, 0x4924924924924925ull, 1},    {10, 0x6666666666666667ull, 2},
        {1000, 0x20C49BA5E353F7CFull, 7}, {-7, 0xB6DB6DB6DB6DB6DBull, 1},
    };
    for (const Row& r : rows) {
        // m and s start at values that no row expects, so a row passes only if both outputs were
        // written.
        int64_t m = 0;
        int32_t s = -1;
        SignedDivisionMagic(r.divisor, &m, &s);
        EXPECT_EQ(uint64_t(m), r.multiplier) << r.divisor;
        EXPECT_EQ(s, r.shift) << r.divisor;
    }
}

TEST(LowerHelpers, JumpsOutsideSixteenBitsAreRefused) {
    Chunk c = {};
    g_jitLowering = {};
    // EmitIrJump returns the position of the two distance bytes, to be filled in when the target
    // is known, and PatchIrJump takes the current end of the stream as that target. With nothing
    // emitted in between, the distance is 0.
    uint32_t p = EmitIrJump(&c);
    PatchIrJump(&c, p);
    EXPECT_EQ(c.jitIr[p], 0);  // nothing between the jump and its target
    EXPECT_EQ(g_jitLowering.failed, 0);
    uint32_t top = c.irLength;
    EmitIrLoop(&c, top);
    // A loop edge counts back from its own end, so one whose target is its own start goes back 3:
    // the opcode and the two distance bytes.
    EXPECT_EQ(ReadJitU16(c.jitIr + top + 1), 3);
    uint32_t far = EmitIrJump(&c);
    // 65536 NOPs of one byte each make the distance one more than 65535, the largest value that
    // two bytes hold.
    for (int i = 0; i < 0x10000; i++) EmitIrByte(&c, JIT_NOP);
    PatchIrJump(&c, far);
    EXPECT_EQ(g_jitLowering.failed, 1);
    EXPECT_STREQ(g_jitLowering.reason, "jump distance does not fit the JIT's 16-bit offset");
    g_jitLowering = {};
    // The state was reset just before, so the failure seen next belongs to this backward jump. It
    // would have to span the NOPs as well, which shows that the limit holds in both directions.
    EmitIrLoop(&c, 0);
    EXPECT_EQ(g_jitLowering.failed, 1);
    std::free(c.jitIr);
    g_jitLowering = {};
}

TEST(LowerHelpers, IntrinsicTableIsSearchedByNameAndCount) {
    // The table ends with a row whose module is null, one past the counted rows, and loops over
    // the table can stop there, as the one in the next test does. An added intrinsic moves the
    // count, which then has to be changed here.
    EXPECT_EQ(JIT_INTRINSIC_COUNT, 121);
    const JitIntrinsic* last = &JIT_INTRINSIC_TABLE[JIT_INTRINSIC_COUNT];
    EXPECT_EQ(last->module, nullptr);
    // The lookup takes the argument nodes as well. Null nodes are enough for the rows tried here,
    // which are found by module, member and argument count.
    AstNode* none[3] = {nullptr, nullptr, nullptr};
    const JitIntrinsic* sqrt = FindJitIntrinsic("Math", "Sqrt", 1, none);
    ASSERT_NE(sqrt, nullptr);
    EXPECT_EQ(sqrt->kind, 0);
    EXPECT_EQ(sqrt->id, 3);
    // The argument count is part of the key: Sqrt is found with one argument and not with two.
    EXPECT_EQ(FindJitIntrinsic("Math", "Sqrt", 2, none), nullptr);
    const JitIntrinsic* read = FindJitIntrinsic("Memory", "Read32", 1, none);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->id, 2);
    EXPECT_EQ(read->width, 4);
    EXPECT_EQ(IntrinsicResultKind(FindJitIntrinsic("Math", "Lerp", 3, none)), 1);
    EXPECT_EQ(IntrinsicResultKind(FindJitIntrinsic("Array", "Create", 2, none)), 3);
}

// Each math and character builtin with an inline call reaches the entry the
// IR format gives it, and the entry is the function of that builtin.
TEST(LowerHelpers, MathAndCharacterRowsCallTheEntriesOfTheirBuiltins) {
    // kind picks the table that id points into, 0 for JIT_MATH_TABLE and 1 for JIT_CHAR_TABLE. The
    // module does not decide it: BitCount, LeadingZeros, TrailingZeros, BitLength and Sign belong
    // to Math but sit in the character table, and these five are the rows with noFloat set.
    struct Row {
        const char* module;
        const char* member;
        int argCount;
        uint8_t kind;
        uint8_t id;
        uint8_t noFloat;
    };
    const Row rows[] = {
        {"Math", "Sin", 1, 0, 0, 0},
        {"Math", "Cos", 1, 0, 1, 0},
        {"Math", "Tan", 1, 0, 2, 0},
        {"Math", "Sqrt", 1, 0, 3, 0},
        {"Math", "AbsF", 1, 0, 4, 0},
        {"Math", "Exp", 1, 0, 5, 0},
        {"Math", "Log", 1, 0, 6, 0},
        {"Math", "Log10", 1, 0, 7, 0},
        {"Math", "Log2", 1, 0, 8, 0},
        {"Math", "Floor", 1, 0, 9, 0},
        {"Math", "Ceil", 1, 0, 10, 0},
        {"Math", "Round", 1, 0, 11, 0},
        {"Math", "Trunc", 1, 0, 12, 0},
        {"Math", "Asin", 1, 0, 13, 0},
        {"Math", "Acos", 1, 0, 14, 0},
        {"Math", "Atan", 1, 0, 15, 0},
        {"Math", "Sinh", 1, 0, 16, 0},
        {"Math", "Cosh", 1, 0, 17, 0},
        {"Math", "Tanh", 1, 0, 18, 0},
        {"Math", "Cbrt", 1, 0, 19, 0},
        {"Math", "Exp2", 1, 0, 20, 0},
        {"Math", "Pow", 2, 0, 21, 0},
        {"Math", "Atan2", 2, 0, 22, 0},
        {"Math", "MinF", 2, 0, 23, 0},
        {"Math", "MaxF", 2, 0, 24, 0},
        {"Math", "Hypot", 2, 0, 25, 0},
        {"Math", "Log1p", 1, 0, 26, 0},
        {"Math", "Expm1", 1, 0, 27, 0},
        {"Math", "IEEERemainder", 2, 0, 28, 0},
        {"Math", "CopySign", 2, 0, 29, 0},
        {"Math", "Asinh", 1, 0, 30, 0},
        {"Math", "Acosh", 1, 0, 31, 0},
        {"Math", "Atanh", 1, 0, 32, 0},
        {"Math", "Deg", 1, 0, 33, 0},
        {"Math", "Rad", 1, 0, 34, 0},
        {"Math", "Fract", 1, 0, 35, 0},
        {"Math", "Clamp01", 1, 0, 36, 0},
        {"Math", "Sech", 1, 0, 37, 0},
        {"Math", "Acot", 1, 0, 38, 0},
        {"Math", "Cot", 1, 0, 39, 0},
        {"Math", "Csc", 1, 0, 40, 0},
        {"Math", "Sec", 1, 0, 41, 0},
        {"Math", "Csch", 1, 0, 42, 0},
        {"Math", "Acoth", 1, 0, 43, 0},
        {"Math", "LogBase", 2, 0, 44, 0},
        {"Math", "Gamma", 1, 0, 45, 0},
        {"Math", "LnGamma", 1, 0, 46, 0},
        {"Math", "Erf", 1, 0, 47, 0},
        {"Math", "Erfc", 1, 0, 48, 0},
        {"Char", "IsAlpha", 1, 1, 0, 0},
        {"Char", "IsDigit", 1, 1, 1, 0},
        {"Char", "IsAlNum", 1, 1, 2, 0},
        {"Char", "IsUpper", 1, 1, 3, 0},
        {"Char", "IsLower", 1, 1, 4, 0},
        {"Char", "IsSpace", 1, 1, 5, 0},
        {"Char", "IsPunct", 1, 1, 6, 0},
        {"Char", "IsXDigit", 1, 1, 7, 0},
        {"Char", "IsPrint", 1, 1, 8, 0},
        {"Char", "IsControl", 1, 1, 9, 0},
        {"Char", "ToUpper", 1, 1, 10, 0},
        {"Char", "ToLower", 1, 1, 11, 0},
        {"Char", "SwapCase", 1, 1, 12, 0},
        {"Char", "IsAscii", 1, 1, 13, 0},
        {"Char", "IsCased", 1, 1, 14, 0},
        {"Char", "IsNewline", 1, 1, 15, 0},
        {"Char", "Utf8Len", 1, 1, 16, 0},
        {"Char", "DigitValue", 1, 1, 17, 0},
        {"Math", "BitCount", 1, 1, 18, 1},
        {"Math", "LeadingZeros", 1, 1, 19, 1},
        {"Math", "TrailingZeros", 1, 1, 20, 1},
        {"Math", "BitLength", 1, 1, 21, 1},
        {"Math", "Sign", 1, 1, 23, 1},
        {"Char", "Code", 1, 1, 24, 0},
        {"Char", "FromInt", 1, 1, 25, 0},
    };
    AstNode* none[3] = {nullptr, nullptr, nullptr};
    for (const Row& r : rows) {
        const std::string name = std::string(r.module) + "." + r.member;
        SCOPED_TRACE(name);
        const JitIntrinsic* row = FindJitIntrinsic(r.module, r.member, r.argCount, none);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->kind, r.kind);
        EXPECT_EQ(row->id, r.id);
        EXPECT_EQ(row->noFloat, r.noFloat);
        // The id is followed to the entry and the entry's builtin name compared. Checking the
        // numbers alone would not notice two entries that had changed places in the table.
        const char* builtin =
            r.kind == 0 ? JIT_MATH_TABLE[r.id].builtin : JIT_CHAR_TABLE[r.id].builtin;
        if (name == "Math.Exp2") {
            EXPECT_EQ(builtin, nullptr);  // no Math member behind it
        } else {
            ASSERT_NE(builtin, nullptr);
            // name is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(builtin, name);
        }
        if (r.kind == 0) {
            // A math entry takes one argument or two, and the count under which the intrinsic is
            // found has to agree with the function it reaches.
            EXPECT_EQ(JIT_MATH_TABLE[r.id].arity, r.argCount);
        }
    }
    // No other row calls these tables, and the one entry of each table that
    // no row names serves the lowering's own code.
    int math = 0, chars = 0;
    // The full intrinsic table is counted, so a row added for either table but left out of the
    // list above shows up here. Math ids 0 to 48 are all named, which makes 49; character ids 0 to
    // 25 are named except 22, which makes 25.
    for (const JitIntrinsic* row = JIT_INTRINSIC_TABLE; row->module; row++) {
        math += row->kind == 0;
        chars += row->kind == 1;
    }
    EXPECT_EQ(math, 49);
    EXPECT_EQ(chars, 25);
    EXPECT_EQ(JIT_CHAR_TABLE[22].builtin, nullptr);
    // These constants stand for fixed positions in the two tables, so reordering the entries means
    // changing them too. The second is the character entry that carries no builtin name.
    EXPECT_EQ(JIT_MATH_SQRT, 3);
    EXPECT_EQ(JIT_CHAR_ABS, 22);
}

}  // namespace
}  // namespace pelkor
