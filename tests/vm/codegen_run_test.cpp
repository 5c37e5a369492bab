// The code generator's golden sources run: each is compiled by the driver, its
// top level run in the root scope of a fresh VM, and its functions and methods called
// with chosen arguments, so that a listing that looks right but computes
// wrongly fails.  Each row states the result, or the error code, and what the
// call must leave behind, worked out from the language's rules.
#include <string>
#include <vector>

#include "codegen_run_support.h"
#include "compiler/codegen.h"
#include "core/error.h"
#include "loaded_source_options.h"

namespace pelkor {
namespace {

struct RunCase {
    const char* file;    // a golden source under tests/compiler/codegen
    const char* setup;   // top-level code run after the source in its scope, or NULL
    const char* callee;  // an expression giving what is called
    const char* args;    // the arguments as expressions, comma separated
    const char* result;  // the result's text (see test::Show), or for an error a text its
                         // message holds; NULL when not checked
    int error;           // the expected error code, or -1 when the call must succeed
    const char* after;   // an expression read after the call, or NULL
    const char* afterResult;
};

constexpr int OK = -1;

struct CodegenRunTest : test::VmFixture {
    std::vector<Chunk*> chunks;
    Scope* scope = nullptr;

    void TearDown() override {
        Clear();
        test::VmFixture::TearDown();
    }
    void Clear() {
        scope = nullptr;
        for (Chunk* c : chunks) FreeChunk(c);
        chunks.clear();
    }

    // Compiles and runs top-level code in the scope: CHUNK_RUN_* or -100 when
    // it did not compile.
    int RunText(const std::string& text, const char* name, int32_t mode) {
        // The golden sources use globals that only exist at run time (set by a
        // row's setup, or never declared on purpose), and the rows evaluate
        // snippets naming the globals of a chunk loaded before: no single
        // analysis sees those names, so it only types the tree here.
        Chunk* chunk = test::CompileUnchecked(text.c_str(), name, mode);
        if (!chunk) return -100;
        chunks.push_back(chunk);
        int code = 0;
        printed += test::CaptureStdout(
            [&] { code = RunChunkInContext(chunk, scope, nullptr, nullptr, nullptr); });
        return code;
    }
    // The expression's value, borrowed from the scope; VALUE_NONE after a failure.
    Value Eval(const std::string& expression) {
        std::string name = "zzValue" + std::to_string(evaluated++);
        std::string text = "global " + name + " = (" + expression + ");";
        if (RunText(text, "eval.pk", COMPILE_MODULE) != CHUNK_RUN_OK) return VALUE_NONE;
        return FindInScope(scope, HashName(name.c_str()));
    }

    std::string printed;
    int evaluated = 0;

    // Loads the golden source into a fresh scope with the options its first
    // line names.
    bool Load(const std::string& file) {
        Clear();
        printed.clear();
        // A VM of its own per row: classes and globals of one source stay out
        // of the next.
        test::StopVm(vm);
        VmConfig config = test::QuietConfig();
        if (test::StartVm(&vm, &config) != 0) {
            ADD_FAILURE() << "the VM did not start";
            return false;
        }
        std::string source = test::ReadGoldenSource(file);
        if (source.empty()) {
            ADD_FAILURE() << "no source " << file;
            return false;
        }
        std::string first = source.substr(0, source.find('\n'));
        bool hasOptions = first.rfind("// options:", 0) == 0;
        uint32_t options = CurrentOptions();
        if (hasOptions && first.find("noopt") != std::string::npos) {
            options &= ~COMPILE_OPT_OPTIMIZE;
        }
        if (hasOptions && first.find("debug") != std::string::npos) {
            options |= CODEGEN_OPT_DEBUG_INFO;
        }
        SetVmOptions(options);  // the compiler reads the VM's option word
        int32_t mode = hasOptions && first.find("script") != std::string::npos ? COMPILE_SCRIPT
                                                                               : COMPILE_MODULE;
        // The root scope, as for a program: methods, which have no scope of
        // their own, read their globals from there.
        scope = g_rootScope;
        test::DefineTestBuiltins(scope);
        int code = RunText(source, file.c_str(), mode);
        EXPECT_EQ(code, CHUNK_RUN_OK) << file << "\n" << printed;
        return code == CHUNK_RUN_OK;
    }

    void Check(const RunCase& c) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.callee + "(" + c.args + ")");
        // Each row goes on after an earlier row's failure, so nothing here is fatal.
        if (!Load(c.file)) return;
        if (c.setup && RunText(c.setup, "setup.pk", COMPILE_MODULE) != CHUNK_RUN_OK) {
            ADD_FAILURE() << "the setup failed\n" << printed;
            return;
        }
        Value callee = Eval(c.callee);
        if (callee == VALUE_NONE) {
            ADD_FAILURE() << "no callee\n" << printed;
            return;
        }
        RetainValue(callee);
        Value args = Eval(std::string("[") + c.args + "]");
        if (!IsArray(args)) {
            ADD_FAILURE() << "no arguments\n" << printed;
            ReleaseValue(callee);
            return;
        }
        std::vector<Value> argv;
        for (uint32_t i = 0; i < AsCell(args)->aux; i++) argv.push_back(GetArrayItem(args, i));
        Value result = VALUE_NONE, error = VALUE_NONE;
        int code = 0;
        printed += test::CaptureStdout([&] {
            code = CallOnHostFiber(callee, argv.data(), int(argv.size()), &result, &error, nullptr,
                                   nullptr, nullptr);
        });
        if (c.error == OK) {
            EXPECT_EQ(code, HOST_CALL_OK)
                << "raised code " << test::CodeOf(error) << ": " << test::ErrorTextOf(error) << "\n"
                << printed;
            if (c.result) {
                EXPECT_EQ(test::Show(result), c.result);
            }
        } else {
            EXPECT_EQ(code, HOST_CALL_RAISED) << "gave " << test::Show(result);
            EXPECT_EQ(test::CodeOf(error), c.error) << test::ErrorTextOf(error);
            if (c.result) {
                EXPECT_NE(test::ErrorTextOf(error).find(c.result), std::string::npos)
                    << test::ErrorTextOf(error);
            }
        }
        ReleaseValue(result);
        ReleaseValue(error);
        for (Value v : argv) ReleaseValue(v);
        ReleaseValue(callee);
        if (c.after) {
            EXPECT_EQ(test::Show(Eval(c.after)), c.afterResult) << printed;
        }
    }
};

// Not run: call_forms.pkd calls Math, and statements.pk imports the libraries
// "mod" and "other"; neither compiles until those modules exist.
const RunCase kCases[] = {
    // arr[2]: 5, 2, 5, +1 = 6, *5 = 30, +1 = 31, +(5+1) = 37, ??= keeps it; arr[3]: 5, 1, 5,
    // +1 = 6, +5 = 11, +1 = 12; the store at 300 grows the array, filling it with nil.
    {"assign_index.pk", "global a = Zeros(5);", "Arrays", "a, 1, 2, 5, 0", nullptr, OK,
     "[a[1], a[2], a[3], a[4], a[5], a[299], a[300], len(a)]", "[0, 37, 12, 0, nil, nil, 5, 301]"},
    // blk[1]: 1, 2, +1, -1 -> 2; blk[2]: 1, +1 -> 2; blk[3]: 1, 1, 1, +1, +1 -> 3; blk[5]: 1,
    // +1 -> 2.  The analyser knows the block-typed parameter, so blk[3] += 1 is block
    // element arithmetic.
    {"assign_index.pk", "global b = MakeBlock(8);", "Blocks", "b, 1, 5, 1, 2", nullptr, OK, "b",
     "block[0, 2, 2, 3, 0, 2, 0, 0]"},
    {"assign_index.pk", "global o = { a: [1, 2] };", "Others", "o, 1, 4", nullptr, OK, "o.a",
     "[1, 5]"},
    {"assign_local.pk", "global b = MakeBlock(8);", "Plain",
     "b, [1, 2, 3, 4, 5], 2, 2, 1.5, 1, [7, 8, 9]", nullptr, OK, nullptr, nullptr},
    // Everything up to s -= 1 computes (s += 1 appends); a string minus an int raises.
    {"assign_local.pk", nullptr, "Compound", "1, \"a\", 1, 2, { f: 1 }",
     "Operator '-' is not supported between string and int", ERR_INVALID_ARGUMENTS, nullptr,
     nullptr},
    {"assign_local.pk", nullptr, "Appends", "\"s\", \"a\", \"b\", 3", nullptr, OK, nullptr,
     nullptr},
    // o.f: 3, 1, +3 = 4, +2 = 6, ??= keeps it; g.f: 3, +3 = 6.
    {"assign_member.pk", "global o = { f: 0, a: { b: 0 } }; global g = { f: 0 };", "Members",
     "o, 3, 0", nullptr, OK, "[o.f, g.f, o.a.b]", "[6, 6, 3]"},
    // g: 5, ??= keeps it, +5 = 10, 10 xor 2 = 8.
    {"assign_named.pk", "global g = nil;", "Globals", "5", nullptr, OK, "g", "8"},
    // g: 3, kept, 6, 6 xor 2 = 4.
    {"assign_named.pk", "global g = 7;", "Globals", "3", nullptr, OK, "g", "4"},
    // n: 4, 5, 1, 1 * 5 = 5, kept, 4, 6; items [1, 2] with [0]: 4, 3, 4.
    {"assign_named.pk", "global c = new Counter();", "c.Update", "4, 0", nullptr, OK,
     "[c.n, c.items]", "[6, [4, 2]]"},
    // The bare inherited field is the instance's, not a global.
    {"assign_named.pk", "global c = new Child(); global n = 100;", "c.Touch", "9", nullptr, OK,
     "[c.n, n]", "[9, 100]"},
    // x = 3, x += 1 -> 4, g = 3, arr[0]: 3, kept, +3 = 6; o.f: 3, +3 = 6, kept.
    {"assign_value.pk", "global g = 0; global o = { f: 1 }; global arr = [1, 2];", "Values",
     "1, o, arr, 0, 3", nullptr, OK, "[g, arr, o.f]", "[3, [6, 2], 6]"},
    {"assign_value.pk", "global h = new Holder();", "h.Set", "7", "7", OK, "h.n", "7"},
    {"binary.pk", nullptr, "Concat", "\"a\", \"b\", \"c\", \"d\"", "\"abcd\"", OK, nullptr,
     nullptr},
    {"binary.pk", nullptr, "Concat", "\"\", \"x\", \"\", \"yz\"", "\"xyz\"", OK, nullptr, nullptr},
    {"binary.pk", nullptr, "Unknown", "2, 3", "5", OK, nullptr, nullptr},
    {"binary.pk", nullptr, "Unknown", "1.5, 2", "3.5", OK, nullptr, nullptr},
    {"binary.pk", nullptr, "Unknown", "\"x\", \"y\"", "\"xy\"", OK, nullptr, nullptr},
    {"binary.pk", nullptr, "Logic", "true, true", "true", OK, nullptr, nullptr},
    {"binary.pk", nullptr, "Logic", "true, false", "false", OK, nullptr, nullptr},
    {"binary.pk", nullptr, "Logic", "false, true", "false", OK, nullptr, nullptr},
    {"binary.pk", "global g = 1;", "Immediates", "4, 2", "5", OK, nullptr, nullptr},
    {"binary.pk", "global g = 1;", "Immediates", "-1, 0", "0", OK, nullptr, nullptr},
    // Integer division truncates toward zero.
    {"binary.pk", nullptr, "Generic", "7, 2", "3", OK, nullptr, nullptr},
    {"binary.pk", nullptr, "Generic", "-7, 2", "-3", OK, nullptr, nullptr},
    {"binary.pk", nullptr, "Generic", "7, 0", nullptr, ERR_DIV_BY_ZERO, nullptr, nullptr},
    // 7.5 / 2 and 7.5 % 2 compute; 7.5 ^ 2 needs integers.
    {"binary.pk", nullptr, "Generic", "7.5, 2", "Operator '^' requires integer operands",
     ERR_INVALID_ARGUMENTS, nullptr, nullptr},
    {"binary.pk", nullptr, "Fma", "3, 4, 5", "17", OK, nullptr, nullptr},
    {"binary.pk", nullptr, "Fma", "-2, 3, 1", "-5", OK, nullptr, nullptr},
    // a: 1 (1 < 2), 4 (<= 3000000000), 8 (else), 9 (!(8 < 2)); 0.5 < 1 so no 10.
    {"conditions.pk", "global g = 10;", "Fused", "1, 2, 0.5", "9", OK, nullptr, nullptr},
    // a: 3 (> 100000), 4, 5 (g < 3), 7 (b > 4), 9, 10 (!(2.0 < 1)).
    {"conditions.pk", "global g = 1;", "Fused", "200000, 5, 2.0", "10", OK, nullptr, nullptr},
    // a: 4, 5, 8, 9, 10.
    {"conditions.pk", "global g = 2;", "Fused", "-3, -5, 1.0", "10", OK, nullptr, nullptr},
    {"conditions_noopt.pk", nullptr, "Plain", "2, 3", "12", OK, nullptr, nullptr},
    {"conditions_noopt.pk", nullptr, "Plain", "5, 3", "18", OK, nullptr, nullptr},
    // An async function called gives its fiber, not yet run.
    {"expressions.pk", nullptr, "Waits", "1, 2", "fiber", OK, nullptr, nullptr},
    // super as a value is the parent's constructor bound to this; Base has none.
    {"expressions.pk", "global s = new Sub();", "s.Me", "", nullptr, ERR_NULL_PTR, nullptr,
     nullptr},
    {"expressions.pk", "global s = new Sub();", "s.Id", "", "1", OK, nullptr, nullptr},
    {"incdec.pk", "global g = 5; global o = { f: 1 }; global arr = [10, 20];", "Steps",
     "0, o, arr, 1", nullptr, OK, "[g, o.f, arr]", "[5, 2, [10, 19]]"},
    // ++ on a local is for numbers only: it fails before g++ runs.
    {"incdec.pk", "global g = 5; global o = { f: 1 }; global arr = [10, 20];", "Steps",
     "\"s\", o, arr, 1", "Cannot increment non-numeric value", ERR_INVALID_ARGUMENTS, "g", "5"},
    {"incdec.pk", "global g = 5; global o = { f: 1 }; global arr = [10, 20];", "Steps",
     "1.5, o, arr, 0", nullptr, OK, "[g, o.f, arr]", "[5, 2, [9, 20]]"},
    {"incdec.pk", "global t = new Tally(); global n = 3;", "t.Bump", "", nullptr, OK, "[t.n, n]",
     "[0, 3]"},
    {"index.pk", "fn Poke(b) { b[3] = 7; return b; }\nglobal b = Poke(MakeBlock(300));", "Blocks",
     "b, 1, 2, 3", "7", OK, nullptr, nullptr},
    // blk[256] is past the end of eight bytes.
    {"index.pk", "global b = MakeBlock(8);", "Blocks", "b, 1, 2, 3", nullptr, ERR_OUT_OF_BOUNDS,
     nullptr, nullptr},
    {"index.pk", "global g = [0, 1];", "Arrays", "[1, 2, 3, 4], 0, 1, [5, 6, 7, 8]", "4", OK,
     nullptr, nullptr},
    {"index.pk", "global g = [0, 1];", "Arrays", "[1, 2, 3], 0, 1, [5, 6, 7, 8]", nullptr,
     ERR_OUT_OF_BOUNDS, nullptr, nullptr},
    {"lines.pk", nullptr, "Lines", "3", "3", OK, nullptr, nullptr},
    {"lines.pk", nullptr, "Lines", "\"x\"", "\"x\"", OK, nullptr, nullptr},
    {"literals.pk", nullptr, "Literals", "", nullptr, OK, nullptr, nullptr},
    // n <= 0 keeps the do-while from looping; the range to a string bound converts it.
    {"loops.pk", nullptr, "Loops", "0, \"ab\"", "0", OK, nullptr, nullptr},
    {"loops.pk", nullptr, "Loops", "-1, \"5\"", "-1", OK, nullptr, nullptr},
    // An array is no range bound.
    {"loops.pk", nullptr, "Loops", "0, [1, 2]", nullptr, ERR_INVALID_ARGUMENTS, nullptr, nullptr},
    // nil converts to the bound 0 but cannot be walked by foreach.
    {"loops.pk", nullptr, "Loops", "0, nil", "foreach expects an array, string or object",
     ERR_INVALID_ARGUMENTS, nullptr, nullptr},
    {"loops.pk", nullptr, "ConstantConditions", "", nullptr, OK, nullptr, nullptr},
    {"member.pk", "global g = { size: 2 };", "Members", "{ size: 4, b: { c: 1 } }", "4", OK,
     nullptr, nullptr},
    {"member.pk", "global bx = new Box() { size = 3; };", "bx.Get", "", "3", OK, nullptr, nullptr},
    {"names.pk", nullptr, "Locals", "1, 2, 3, 4, 5", "5", OK, nullptr, nullptr},
    {"names.pk", nullptr, "Globals", "", "1", OK, nullptr, nullptr},
    {"names.pk", "global b = new Base();", "b.Size", "", "0", OK, nullptr, nullptr},
    {"names.pk", "global d = new Derived();", "d.Size", "", "0", OK, nullptr, nullptr},
    {"names.pk", "global d = new Derived(); global Other = 42;", "d.Read", "", "42", OK, nullptr,
     nullptr},
    // Case 1 falls into 2, 3 and breaks; the second case 3 is never reached.
    {"switch.pk", nullptr, "Table", "1", "20", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Table", "2", "20", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Table", "3", "20", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Table", "4", "0", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Table", "-1", "0", OK, nullptr, nullptr},
    // A subject that is no integer reaches only the cases it equals.
    {"switch.pk", nullptr, "Table", "1.5", "0", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Table", "\"abc\"", "0", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Table", "nil", "0", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "IntTable", "1", "10", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "IntTable", "2", "10", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "IntTable", "3", "3", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "IntTable", "4", "20", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "IntTable", "0", "0", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "IntTable", "-7", "-7", OK, nullptr, nullptr},
    // Every case falls through to the default.
    {"switch.pk", nullptr, "Sparse", "0", "5", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Sparse", "200", "5", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Sparse", "7", "5", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Strings", "\"a\"", "1", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Strings", "\"b\"", "2", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Strings", "\"c\"", "\"c\"", OK, nullptr, nullptr},
    {"switch.pk", nullptr, "Strings", "1", "1", OK, nullptr, nullptr},
    {"switch_noopt.pk", nullptr, "Dense", "1", "30", OK, nullptr, nullptr},
    {"switch_noopt.pk", nullptr, "Dense", "2", "30", OK, nullptr, nullptr},
    {"switch_noopt.pk", nullptr, "Dense", "3", "30", OK, nullptr, nullptr},
    {"switch_noopt.pk", nullptr, "Dense", "4", "4", OK, nullptr, nullptr},
    // n ends the two first statements as 5, then the loop's try returns it.
    {"try.pk", nullptr, "Try", "0", "5", OK, nullptr, nullptr},
    {"try.pk", nullptr, "Try", "\"x\"", "5", OK, nullptr, nullptr},
    {"unary.pk", nullptr, "Unary", "5, 0", "-5", OK, nullptr, nullptr},
    {"unary.pk", nullptr, "Unary", "-2, 1", "2", OK, nullptr, nullptr},
    {"unknown_add.pk", nullptr, "Add", "6, 3, \"p\", \"q\"", "9", OK, nullptr, nullptr},
    // The array literal's elements are computed from the last to the first: a % b fails first.
    {"unknown_add.pk", nullptr, "Add", "6, 0, \"p\", \"q\"", nullptr, ERR_MOD_BY_ZERO, nullptr,
     nullptr},
    {"unknown_add.pk", nullptr, "Add", "1.5, 2, \"p\", \"q\"", "requires integer operands",
     ERR_INVALID_ARGUMENTS, nullptr, nullptr},
    {"vars.pk", "global a = Zeros(301);", "Decls", "a, 5", "3", OK, "[top, LIMIT]", "[5, 10]"},
    {"vars.pk", nullptr, "Decls", "[1], 0", nullptr, ERR_OUT_OF_BOUNDS, nullptr, nullptr},
    {"call_inline.pkd", nullptr, "SubMarked", "5, 3", "2", OK, nullptr, nullptr},
    {"call_inline.pkd", nullptr, "AddTypedMarked", "2, 3", "5", OK, nullptr, nullptr},
    {"call_inline.pkd", nullptr, "Twice", "3, 4", "10", OK, nullptr, nullptr},
    {"call_inline.pkd", nullptr, "TypedInline", "4", "5", OK, nullptr, nullptr},
    {"call_inline.pkd", nullptr, "UsesG", "1", "11", OK, nullptr, nullptr},
    // The arguments are substituted at once: y - x.
    {"call_inline.pkd", nullptr, "Swapped", "10, 3", "-7", OK, nullptr, nullptr},
    {"call_inline.pkd", nullptr, "Typed", "4, 6", "5", OK, nullptr, nullptr},
    // The typed parameter still refuses a string.
    {"call_inline.pkd", nullptr, "Typed", "4, \"z\"", nullptr, ERR_INVALID_ARGUMENTS, nullptr,
     nullptr},
    // The parameter g must not replace the global g inside UsesG.
    {"call_inline.pkd", nullptr, "Refused", "100", "11", OK, nullptr, nullptr},
    // (3 + 1) * 2: the lambda's own a is its argument.
    {"call_inline.pkd", nullptr, "UseShadows", "3", "8", OK, nullptr, nullptr},
    // Past the inline depth limit Deep calls itself until the frames run out.
    {"call_inline.pkd", nullptr, "Nested", "1", nullptr, ERR_STACK, nullptr, nullptr},
    {"call_inline.pkd", nullptr, "Literal", "4", "-3", OK, nullptr, nullptr},
    {"call_nil_chain.pkd", nullptr, "Safe", "nil", "1", OK, nullptr, nullptr},
    {"call_nil_chain.pkd", nullptr, "Safe", "{ m: fn(v) => v * 5 }", "11", OK, nullptr, nullptr},
    {"call_nil_chain.pkd", nullptr, "Deeper", "nil", "nil", OK, nullptr, nullptr},
    {"call_nil_chain.pkd", nullptr, "Deeper",
     "{ b: { m: fn(p, q) => p + q, c: 0 }, f: fn(p) => fn(q) => p * q }", "3", OK, nullptr,
     nullptr},
    {"classes.pkd", "global b = new Base(4);", "b.Size", "", "4", OK,
     "[b.items, b.ratios, b.mixed, b.config.depth]", "[[1, 2, 3], [1.0, 2.5], [1, \"a\"], 2]"},
    // Size() + this.Size() + Helper(3).
    {"classes.pkd", "global b = new Base(4);", "b.Bump", "3", "11", OK, "b.Lambdas()()", "4"},
    {"classes.pkd", nullptr, "Base.Make", "", "1", OK,
     "[Base.Flag, Base.Letter, Base.Number, Base.Name]", "[true, 'x', 5, \"base\"]"},
    // super(1), then super.Size() + 1; Bump reaches the override: 2 + 2 + 5.
    {"classes.pkd", "global d = new Derived();", "d.Size", "", "2", OK, nullptr, nullptr},
    {"classes.pkd", "global d = new Derived();", "d.Bump", "5", "9", OK, nullptr, nullptr},
    {"classes.pkd", "global d = new Derived(); global b = new Base(4);", "Use", "d, b", "2", OK,
     nullptr, nullptr},
    {"classes.pkd", "class Unknown { let width = 0; }", "MakeBoxes", "7", "instance", OK,
     "MakeBoxes(8).count", "8"},
    {"closures.pkd", nullptr, "Top", "", "1", OK, nullptr, nullptr},
    // 10 + b + a + c + g + b = 10 + 2 + 1 + 3 + 1 + 2.
    {"closures.pkd", nullptr, "Outer", "1, 2", nullptr, OK, "Outer(1, 2)(10)", "19"},
    {"jit_hooks.pkd", nullptr, "HotAdd", "2, 3", "5", OK, nullptr, nullptr},
    {"jit_hooks.pkd", nullptr, "HotCold", "7", "7", OK, nullptr, nullptr},
    {"jit_hooks.pkd", nullptr, "Plain", "\"p\"", "\"p\"", OK, nullptr, nullptr},
    {"script_debug.pkd", nullptr, "Add", "4, 5", "9", OK, nullptr, nullptr},
};

TEST_F(CodegenRunTest, GoldenSourcesComputeTheirResults) {
    for (const RunCase& c : kCases) Check(c);
}

}  // namespace
}  // namespace pelkor
