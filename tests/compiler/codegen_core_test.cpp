// The code generator core and its failure paths: the table of locals, literal
// immediates, negative immediates, 16-bit patch limits, line records, the
// class registry and the "[Compiler] " errors with the compile-error flag.
#include <cstring>

#include "codegen/harness.h"
#include "core/string.h"
#include "frontend/literal.h"

namespace pelkor::test {
namespace {

// Nodes get heap copies, since a string literal could not be freed along with the tree.
char* Text(const char* s) { return strdup(s); }

// A null text is passed on as null; LiteralValuesByKind uses that for a literal without text.
AstNode* Literal(int32_t kind, const char* text, int32_t line = 1) {
    AstNode* n = NewAstNode(AST_LITERAL);
    n->line = line;
    n->literal.kind = kind;
    n->literal.text = text != nullptr ? Text(text) : nullptr;
    return n;
}

// The default mask of 0 means no static type is known, which keeps type-dependent shortcuts such
// as INC_LOCAL from being chosen.
AstNode* Ident(const char* name, int32_t mask = 0) {
    AstNode* n = NewAstNode(AST_IDENTIFIER);
    n->line = 1;
    n->identifier.name = Text(name);
    n->staticType = mask;
    return n;
}

AstNode* Binary(int32_t op, AstNode* left, AstNode* right) {
    AstNode* n = NewAstNode(AST_BINARY);
    n->line = 1;
    n->binary.op = op;
    n->binary.left = left;
    n->binary.right = right;
    return n;
}

// With valueUsed at 0 the assignment is a plain statement; 1 makes its result part of an enclosing
// expression.
AstNode* Assign(int32_t op, AstNode* target, AstNode* value, int32_t valueUsed = 0) {
    AstNode* n = NewAstNode(AST_ASSIGN);
    n->line = 1;
    n->assign.op = op;
    n->assign.target = target;
    n->assign.value = value;
    n->assign.valueUsed = valueUsed;
    return n;
}

// Drives the generator one node at a time, without the compile driver. Tests share the chunk,
// scope and state across several compiles and set chunk->length to 0 to start again at offset 0;
// the constant pool and the temporary counter are not rewound by that.
struct CoreTest : CodegenFixture {
    Chunk* chunk = nullptr;
    LocalScope scope = {};
    CodegenState state = {};
    // The log and the error flag are global, so both are cleared before a test looks at them.
    void SetUp() override {
        CodegenFixture::SetUp();
        CapturedLog().clear();
        ClearCompileError();
        InitCodegenState(&state, CODEGEN_OPT_OPTIMIZE, nullptr);
        chunk = NewChunk();
    }
    void TearDown() override {
        FreeChunk(chunk);
        ClearLocalScope(&scope);
        FreeCodegenState(&state);
        ClearCompileError();
        CodegenFixture::TearDown();
    }
    // Compiles a node into the chunk and frees it.
    void CompileIn(AstNode* node, LocalScope* s) {
        // The node remains the caller's, which is needed when it is part of a larger tree that is
        // freed later; Compile is the variant that frees it.
        Codegen cg = {&state, chunk, s, nullptr, "test.pk"};
        CompileNode(&cg, node);
    }
    void Compile(AstNode* node, LocalScope* s) {
        CompileIn(node, s);
        FreeAst(node);
    }
    // Returns a copy, so it stays valid when the chunk's buffer grows.
    std::vector<uint8_t> Code() const {
        return std::vector<uint8_t>(chunk->code, chunk->code + chunk->length);
    }
    // Counts matches from every start position, so overlapping ones count too. Tests compare with
    // 1 to catch a message that is missing as well as one that is repeated.
    int Occurrences(const std::string& needle) const {
        int n = 0;
        for (size_t at = CapturedLog().find(needle); at != std::string::npos;
             at = CapturedLog().find(needle, at + 1))
            n++;
        return n;
    }
};

// ---- locals ----

TEST_F(CoreTest, TheHundredTwentyNinthLocalIsRefusedOnce) {
    std::string source = "fn Many() {\n";
    // v0 to v127 fill the table, so v128, v129 and v130 are all refused, yet the message may
    // appear only once.
    for (int i = 0; i < 131; i++) source += "    let v" + std::to_string(i) + " = 0;\n";
    source += "}\n";
    CompileResult result = CompileSourceForTest(source.c_str(), CODEGEN_OPT_OPTIMIZE);
    EXPECT_TRUE(result.failed);
    // The compile returns its log in the result; it is put back into the captured log because
    // Occurrences searches there.
    CapturedLog() = result.log;
    EXPECT_EQ(
        Occurrences("Too many local variables. Max locals is 128. Re-use or re-strucure code."), 1);

    for (int i = 0; i < 128; i++) ASSERT_EQ(AddLocal(&scope, ("v" + std::to_string(i)).c_str()), i);
    ClearCompileError();
    // A refused local gets the last slot, 127, rather than -1, so the caller still holds an index
    // inside the table. The error flag is what tells the failure.
    EXPECT_EQ(AddLocal(&scope, "late"), 127);
    EXPECT_EQ(scope.count, 128);
    EXPECT_TRUE(HasCompileError());
    EXPECT_EQ(FindLocal(&scope, "late"), -1);  // nothing was added
}

// Lookup prefers the newest visible entry. With "a" in slots 0 and 2 it finds 2, and once slot 2
// is hidden it falls back to 0. The shadowed count rises only when a name already present is added
// again.
TEST_F(CoreTest, NewerLocalsWinAndHiddenOnesAreInvisible) {
    EXPECT_EQ(AddLocal(&scope, "a"), 0);
    EXPECT_EQ(AddLocal(&scope, "b"), 1);
    EXPECT_EQ(scope.shadowed, 0);
    EXPECT_EQ(AddLocal(&scope, "a"), 2);
    EXPECT_EQ(scope.shadowed, 1);
    EXPECT_EQ(FindLocal(&scope, "a"), 2);
    HideLocalsFrom(&scope, 2);
    EXPECT_EQ(FindLocal(&scope, "a"), 0);
    EXPECT_EQ(scope.count, 3);  // the hidden slot stays taken
    EXPECT_EQ(FindLocal(nullptr, "a"), -1);
    EXPECT_EQ(FindLocal(&scope, "zzz"), -1);
}

// The slot of a temporary comes from the scope and its name from the counter, so slot 1 can be
// called "__tmp_var_7".
TEST_F(CoreTest, TemporariesAreNumberedMarkedAndReleased) {
    AddLocal(&scope, "x");
    state.tempCounter = 7;
    int t = NewTempLocal(&scope, &state.tempCounter);
    EXPECT_EQ(t, 1);
    EXPECT_STREQ(scope.names[1], "__tmp_var_7");
    EXPECT_EQ(scope.temporary[1], 1);
    EXPECT_EQ(state.tempCounter, 8);
    // Releasing, unlike hiding, gives the slot back: the next local takes slot 1 again and must
    // not inherit the temporary mark.
    ReleaseLocalsFrom(&scope, 1);
    EXPECT_EQ(scope.count, 1);
    EXPECT_EQ(AddLocal(&scope, "y"), 1);
    EXPECT_EQ(scope.temporary[1], 0);

    LocalScope copy = {};
    AddLocal(&scope, "z");
    scope.hidden[2] = 1;
    // Copies from slot 1 onwards and renumbers from 0: "y" moves from 1 to 0, and "z" from 2 to 1
    // together with its hidden flag.
    CopyLocalScope(&copy, &scope, 1);
    EXPECT_EQ(copy.count, 2);
    EXPECT_STREQ(copy.names[0], "y");
    EXPECT_STREQ(copy.names[1], "z");
    EXPECT_EQ(copy.hidden[1], 1);
    // Each scope is cleared on its own, so sharing a name pointer would free it twice.
    EXPECT_NE(copy.names[0], scope.names[1]);  // duplicated
    ClearLocalScope(&copy);
}

// A missing scope yields slot 0 and a reported error instead of a null access.
TEST_F(CoreTest, AddingToNoScopeIsAnInternalError) {
    EXPECT_EQ(AddLocal(nullptr, "x"), 0);
    EXPECT_TRUE(HasCompileError());
    EXPECT_EQ(Occurrences("[Compiler] Internal: no local scope for 'x'."), 1);
}

// ---- literals ----

TEST_F(CoreTest, IntegerLiteralsPickTheSmallestImmediate) {
    struct Case {
        const char* text;
        uint8_t op;
        uint32_t length;
    };
    // The texts sit on both sides of each signed limit. The length is the opcode plus its operand:
    // one, two or four bytes for immediates, and a two-byte pool index for OP_CONSTANT.
    const Case cases[] = {
        {"127", OP_IMM8, 2},
        {"-128", OP_IMM8, 2},
        {"0x10", OP_IMM8, 2},
        {"128", OP_IMM16, 3},
        {"-129", OP_IMM16, 3},
        {"32767", OP_IMM16, 3},
        {"-32768", OP_IMM16, 3},
        {"32768", OP_IMM32, 5},
        {"-32769", OP_IMM32, 5},
        {"2147483647", OP_IMM32, 5},
        {"-2147483648", OP_IMM32, 5},
        {"2147483648", OP_CONSTANT, 3},
        {"-2147483649", OP_CONSTANT, 3},
    };
    for (const Case& c : cases) {
        // Only the code is rewound. The pool may keep constants from earlier cases, so the check
        // below takes the index from the operand instead of assuming 0.
        chunk->length = 0;
        Compile(Literal(LIT_INT, c.text), nullptr);
        ASSERT_EQ(chunk->length, c.length) << c.text;
        EXPECT_EQ(chunk->code[0], c.op) << c.text;
        int64_t expected = 0;
        ParseIntLiteral(c.text, &expected);
        if (c.op == OP_IMM8) {
            // The operand must be read as signed: the byte 0x80 stands for -128, not 128.
            EXPECT_EQ(int8_t(chunk->code[1]), expected) << c.text;
        }
        if (c.op == OP_IMM16) {
            // Without the signed cast, -129 would be read back as 65407.
            EXPECT_EQ(int16_t(ReadU16(chunk->code + 1)), expected) << c.text;
        }
        if (c.op == OP_IMM32) {
            EXPECT_EQ(ReadI32(chunk->code + 1), expected) << c.text;
        }
        if (c.op == OP_CONSTANT) {
            EXPECT_EQ(ValueToInt(chunk->constants[ReadU16(chunk->code + 1)]), expected) << c.text;
        }
    }
    EXPECT_FALSE(HasCompileError());
}

// Each failure must give nil, a message with the node's own line and, where checked, the error
// flag. The flag is cleared between steps so that an earlier one cannot satisfy a later check; the
// log is kept, as the messages differ.
TEST_F(CoreTest, LiteralConversionErrorsAreReported) {
    AstNode* bad = Literal(LIT_INT, "12abc", 3);
    EXPECT_TRUE(IsNil(LiteralToValue(bad)));
    FreeAst(bad);
    EXPECT_EQ(Occurrences("[Compiler] Invalid integer literal '12abc' on line 3."), 1);
    EXPECT_TRUE(HasCompileError());

    ClearCompileError();
    AstNode* notLiteral = Ident("x");
    notLiteral->line = 5;
    EXPECT_TRUE(IsNil(LiteralToValue(notLiteral)));
    EXPECT_EQ(Occurrences("[Compiler] Convert literal called on non-literal on line 5."), 1);
    EXPECT_TRUE(HasCompileError());
    FreeAst(notLiteral);

    ClearCompileError();
    // No literal kind has the value 9, so this reaches the fallback for unknown kinds.
    AstNode* odd = Literal(9, "?", 4);
    EXPECT_TRUE(IsNil(LiteralToValue(odd)));
    EXPECT_EQ(Occurrences("[Compiler] Unknown literal type on line 4."), 1);
    FreeAst(odd);
}

TEST_F(CoreTest, LiteralValuesByKind) {
    AstNode* s = Literal(LIT_STRING, "hey");
    Value v = LiteralToValue(s);
    ASSERT_TRUE(IsString(v));
    EXPECT_STREQ(StringBytes(AsCell(v)), "hey");
    // The string is a heap cell that this test owns, so it has to be released.
    ReleaseValue(v);
    // The two UTF-8 bytes decode to one code point: 0x03 shifted left by six is 0xC0, and adding
    // 0x29 gives 0xE9.
    AstNode* c = Literal(LIT_CHAR, "\xC3\xA9");
    EXPECT_EQ(GetCharCode(LiteralToValue(c)), 0xE9u);
    AstNode* b = Literal(LIT_BOOL, "false");
    EXPECT_EQ(LiteralToValue(b), VALUE_FALSE);
    // A literal without text is nil without an error, unlike text that cannot be parsed.
    AstNode* n = Literal(LIT_INT, nullptr);
    EXPECT_TRUE(IsNil(LiteralToValue(n)));
    FreeAst(s);
    FreeAst(c);
    FreeAst(b);
    FreeAst(n);
    EXPECT_FALSE(HasCompileError());
}

// ---- immediates of the ARITH family ----

TEST_F(CoreTest, NegativeImmediatesOnlyForArithmeticOperators) {
    AddLocal(&scope, "x");
    struct Case {
        int32_t op;
        bool fused;
    };
    const Case cases[] = {{TOK_PLUS, true},  {TOK_MINUS, true},   {TOK_STAR, true},
                          {TOK_SLASH, true}, {TOK_PERCENT, true}, {TOK_POWER, true},
                          {TOK_SHL, true},   {TOK_SHR, true},     {TOK_USHR, true},
                          {TOK_AMP, false},  {TOK_PIPE, false},   {TOK_CARET, false}};
    for (const Case& c : cases) {
        chunk->length = 0;
        // The same operand, -1, is tried with each operator, so the choice of opcode depends on
        // the operator alone. For &, | and ^ a negative value must take another form.
        Compile(Binary(c.op, Ident("x"), Literal(LIT_INT, "-1")), &scope);
        EXPECT_EQ(chunk->code[0] == OP_ARITH_L_IMM8, c.fused) << c.op;
        if (c.fused) {
            // The immediate is the fourth byte of the instruction and is read as signed.
            EXPECT_EQ(int8_t(chunk->code[3]), -1) << c.op;
        }
        chunk->length = 0;
        Compile(Binary(c.op, Ident("x"), Literal(LIT_INT, "5")), &scope);
        EXPECT_EQ(chunk->code[0], OP_ARITH_L_IMM8) << c.op;  // non-negative: every operator
    }
}

TEST_F(CoreTest, IncrementByOneNeedsANumericLocal) {
    struct Case {
        int32_t target;
        int32_t op;
        const char* value;
        uint8_t expected;
    };
    // The sign of the value and the operator together pick the direction: x -= -1 adds one and
    // becomes INC, x += -1 becomes DEC. The target must be known to be int or float; a string, no
    // type (0) or every type (-1) takes the general form, as does any step other than one.
    const Case cases[] = {
        {TYPE_INT, TOK_PLUS_ASSIGN, "1", OP_INC_LOCAL},
        {TYPE_INT, TOK_MINUS_ASSIGN, "-1", OP_INC_LOCAL},
        {TYPE_FLOAT, TOK_MINUS_ASSIGN, "1", OP_DEC_LOCAL},
        {TYPE_INT, TOK_PLUS_ASSIGN, "-1", OP_DEC_LOCAL},
        {TYPE_STRING, TOK_PLUS_ASSIGN, "1", OP_ARITH_LC},
        {0, TOK_PLUS_ASSIGN, "1", OP_ARITH_LC},
        {-1, TOK_MINUS_ASSIGN, "1", OP_ARITH_LC},
        {TYPE_INT, TOK_PLUS_ASSIGN, "2", OP_ARITH_LC},
    };
    AddLocal(&scope, "x");
    for (const Case& c : cases) {
        chunk->length = 0;
        Compile(Assign(c.op, Ident("x", c.target), Literal(LIT_INT, c.value)), &scope);
        EXPECT_EQ(chunk->code[0], c.expected) << c.target << " " << c.value;
    }
}

// ---- patch limits ----

void FillNops(Chunk* chunk, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) EmitByte(chunk, OP_NOP);
}

TEST_F(CoreTest, ForwardJumpsBeyondSixteenBitsAreRefused) {
    // EmitJump returns the position of the two-byte operand, and the distance counts from the byte
    // after it. 0xFFFF bytes of filler are thus the longest jump that fits, and one more is
    // refused.
    int32_t near = EmitJump(chunk, OP_JUMP);
    FillNops(chunk, 0xFFFF);
    PatchJump(chunk, near);
    EXPECT_FALSE(HasCompileError());
    EXPECT_EQ(ReadU16(chunk->code + near), 0xFFFF);
    chunk->length = 0;
    int32_t far = EmitJump(chunk, OP_JUMP);
    FillNops(chunk, 0x10000);
    PatchJump(chunk, far);
    EXPECT_TRUE(HasCompileError());
    EXPECT_EQ(Occurrences("[Compiler] Bytecode offset 65536 exceeds 16-bit addressable limit."), 1);
    // If 65536 had been cut to 16 bits, the operand would read 0.
    EXPECT_EQ(ReadU16(chunk->code + far), 0xFFFF);  // not written
}

TEST_F(CoreTest, ContinueSitesGetTheRangeCheck) {
    // Forward: a continue whose target lies 0x10000 bytes ahead.
    LoopContext context;
    // Each part initialises the context anew, so FinishLoop patches only the continue just emitted
    // and not sites from code that was thrown away.
    InitLoopContext(&context, nullptr, nullptr, 1);
    EmitLoopExit(chunk, 2, 0, &context.continueLeaveSites, &context.continueSites);
    FillNops(chunk, 0x10000);
    // The continue target is the end of the chunk, so the site is patched as a forward jump over
    // the filler.
    FinishLoop(chunk, &context, int32_t(chunk->length));
    EXPECT_TRUE(HasCompileError());
    EXPECT_EQ(Occurrences("[Compiler] Bytecode offset 65536 exceeds 16-bit addressable limit."), 1);

    // Backward: the JUMP becomes a LOOP only when the distance fits.
    ClearCompileError();
    chunk->length = 0;
    InitLoopContext(&context, nullptr, nullptr, 1);
    FillNops(chunk, 0x10000);
    EmitLoopExit(chunk, 2, 0, &context.continueLeaveSites, &context.continueSites);
    // The target is offset 0 while the jump sits at 0x10000, so the way back is 65539 bytes with
    // the instruction itself. It does not fit and the JUMP opcode is left in place.
    FinishLoop(chunk, &context, 0);
    EXPECT_TRUE(HasCompileError());
    EXPECT_EQ(Occurrences("Target address out of chunk 0"), 1);
    EXPECT_EQ(chunk->code[0x10000], OP_JUMP);

    ClearCompileError();
    chunk->length = 0;
    InitLoopContext(&context, nullptr, nullptr, 1);
    FillNops(chunk, 10);
    EmitLoopExit(chunk, 2, 0, &context.continueLeaveSites, &context.continueSites);
    FinishLoop(chunk, &context, 4);
    EXPECT_FALSE(HasCompileError());
    EXPECT_EQ(chunk->code[10], OP_LOOP);
    // A LOOP counts back from the end of its three bytes: the instruction at 10 ends at 13, and 13
    // - 4 gives 9.
    EXPECT_EQ(ReadU16(chunk->code + 11), 10 + 3 - 4);
}

TEST_F(CoreTest, AbsoluteTargetsBeyondSixteenBitsAreRefused) {
    // A loop whose start lies past 0xFFFF cannot get its ITER_NEXT.
    const char* iterSource = "fn F(n: int) { iter (i from 0 to n) { } }";
    const char* switchSource = "fn F(x) { switch (x) { case 1: x = 2; case 2: x = 3; } }";
    struct Case {
        const char* source;
        const char* message;
    };
    // The iter message can be exact because the loop start lies 12 bytes after the filler: 65530 +
    // 12 = 65542. For the switch only the beginning of the message is matched.
    const Case cases[] = {
        {iterSource, "[Compiler] Bytecode address 65542 exceeds 16-bit addressable limit."},
        {switchSource, "[Compiler] Bytecode offset "},
    };
    for (const Case& c : cases) {
        ClearCompileError();
        CapturedLog().clear();
        chunk->length = 0;
        Parser parser = {};
        InitParser(&parser, c.source, "test.pk");
        AstNode* root = ParseProgram(&parser);
        FreeParser(&parser);
        ASSERT_NE(root, nullptr);
        AstNode* fn = root->block.statements[0];
        TypeScope types;
        AnnotateTypes(root, &types);
        LocalScope s = {};
        // The body is compiled without its function node, so the parameters are added by hand, in
        // order, to take the first slots.
        for (int32_t i = 0; i < fn->function.paramCount; i++)
            AddLocal(&s, fn->function.paramNames[i]);
        // Leaves six bytes below 0x10000, so that the targets inside the body pass the 16-bit
        // limit.
        FillNops(chunk, 0xFFFA);
        // The body belongs to the parsed tree, so it is compiled without being freed; FreeAst on
        // the root releases it.
        CompileIn(fn->function.body, &s);
        EXPECT_TRUE(HasCompileError()) << c.source;
        EXPECT_EQ(Occurrences(c.message), 1) << CapturedLog();
        ClearLocalScope(&s);
        FreeAst(root);
    }
}

// In a three-byte chunk the valid offsets are 0 to 2, so 3 is the first one outside.
TEST_F(CoreTest, BytePatchOutsideTheCodeIsAnInternalError) {
    FillNops(chunk, 3);
    PatchByte(chunk, 3, 0);
    EXPECT_TRUE(HasCompileError());
    EXPECT_EQ(Occurrences("[Compiler] Internal: byte patch at 3 outside the 3-byte chunk."), 1);
}

// ---- line records ----

TEST_F(CoreTest, LinesPastTheRecordLimitAreClampedAndWarnedOnce) {
    state.optionBits |= CODEGEN_OPT_DEBUG_INFO;
    // The warning is given once per process, and another test may have triggered it already. The
    // state is noted first so that the expected count can be 0 or 1.
    bool warnedBefore = g_longSourceWarned;
    Compile(Literal(LIT_INT, "1", 70000), nullptr);
    ASSERT_GE(chunk->length, 3u);
    EXPECT_EQ(chunk->code[0], OP_LINE);
    EXPECT_EQ(ReadU16(chunk->code + 1), 65535);
    // A second line past the limit shows that the warning is not repeated.
    Compile(Literal(LIT_INT, "2", 70001), nullptr);
    EXPECT_EQ(Occurrences("Source is longer than 65535 lines; stack traces past that point all "
                          "report line 65535."),
              warnedBefore ? 0 : 1);
    EXPECT_TRUE(g_longSourceWarned);

    state.optionBits &= ~CODEGEN_OPT_DEBUG_INFO;
    // Rewinds the code so that offset 0 shows the first instruction of this compile.
    chunk->length = 0;
    Compile(Literal(LIT_INT, "3", 70002), nullptr);
    EXPECT_EQ(chunk->code[0], OP_IMM8);  // no LINE without debug information
}

// ---- class registry ----

AstNode* ParseClasses(const char* source) {
    // The tree outlives the parser, and the caller frees it with FreeAst.
    Parser parser = {};
    InitParser(&parser, source, "test.pk");
    AstNode* root = ParseProgram(&parser);
    FreeParser(&parser);
    return root;
}

TEST_F(CoreTest, RegistryFlattensFieldsAndSurvivesCycles) {
    // Registry entries follow source order: Base is 0, Child 1, A 2, B 3 and Open 4. A and B
    // inherit from each other, and the parent of Open is not declared.
    AstNode* root = ParseClasses(
        "class Base { let count: int = 0; fn Size() { return 1; } }\n"
        "class Child : Base { let extra = 1; static fn Make() { return 1; } }\n"
        "class A : B { let a = 1; }\n"
        "class B : A { let b = 2; }\n"
        "class Open : Nowhere { }\n");
    ASSERT_NE(root, nullptr);
    BuildClassRegistry(&state, root);
    ASSERT_EQ(state.classes.count, 5);
    const ClassRegistryEntry& child = state.classes.entries[1];
    // A class's own fields come before inherited ones, so "extra" precedes "count"; methods are
    // not among them.
    ASSERT_EQ(child.fieldCount, 2);
    EXPECT_STREQ(child.fieldNames[0], "extra");
    EXPECT_STREQ(child.fieldNames[1], "count");
    EXPECT_EQ(child.hasUnknownAncestor, 0);
    // Nowhere is not in the registry, so the fields of Open can never be fully known.
    EXPECT_EQ(state.classes.entries[4].hasUnknownAncestor, 1);
    EXPECT_TRUE(IsKnownClass(&state, "A"));
    EXPECT_FALSE(IsKnownClass(&state, "Nowhere"));
    EXPECT_EQ(GetFieldTypeInHierarchy(&state, "Child", "count"), TypeMask(TYPE_INT));
    EXPECT_NE(FindMethodInHierarchy(&state, "Child", "Size"), nullptr);
    EXPECT_EQ(FindMethodInHierarchy(&state, "A", "missing"), nullptr);  // the cycle ends

    LocalScope method = {};
    // A local named "this" is what marks an instance method. The same name "count" is a field in
    // this scope but a global in the static one below, which lacks it.
    AddLocal(&method, "this");
    EnterClassContext(&state, root->block.statements[1]);
    EXPECT_TRUE(MayBeDeclaredField(&state, "count"));
    EXPECT_FALSE(MayBeDeclaredField(&state, "missing"));
    EXPECT_EQ(ClassifyIdentifier(&state, "extra", &method, nullptr), IDENT_FIELD);
    EXPECT_EQ(ClassifyIdentifier(&state, "count", &method, nullptr), IDENT_FIELD);
    EXPECT_EQ(ClassifyIdentifier(&state, "Size", &method, nullptr), IDENT_METHOD);
    EXPECT_EQ(ClassifyIdentifier(&state, "Child", &method, nullptr), IDENT_CLASS);
    EXPECT_EQ(ClassifyIdentifier(&state, "print", &method, nullptr), IDENT_GLOBAL);
    // Make is static, so it must not be called through the instance.
    EXPECT_FALSE(IsCurrentClassInstanceMethod(&state, "Make", nullptr));
    LocalScope staticMethod = {};
    EXPECT_EQ(ClassifyIdentifier(&state, "count", &staticMethod, nullptr), IDENT_GLOBAL);
    EnterClassContext(&state, root->block.statements[4]);
    // With an unknown ancestor any name may be an inherited field, so the answer is yes even for
    // one that no known class declares.
    EXPECT_TRUE(MayBeDeclaredField(&state, "anything"));
    LeaveClassContext(&state);
    ClearLocalScope(&method);
    // The registry was built from the tree, so the tree is kept until the registry is gone.
    FreeClassRegistry(&state);
    FreeAst(root);
}

TEST_F(CoreTest, SwitchCasesNamingClassesUseTheInstanceTest) {
    AstNode* root = ParseClasses("fn F(x) { switch (x) { case Foo: x = 1; case Bar: x = 2; } }");
    ASSERT_NE(root, nullptr);
    AstNode* fn = root->block.statements[0];
    AstNode* sw = fn->function.body->block.statements[0];
    ASSERT_EQ(sw->type, AST_SWITCH);
    // The types are set by hand, as no analysis runs here: TYPE_CLASS selects the instance test,
    // while TYPE_UNUSED stands for a name that was not resolved, is compared by value and draws
    // the warning.
    sw->switchStmt.cases[0]->values[0]->staticType = int32_t(TYPE_CLASS);
    sw->switchStmt.cases[1]->values[0]->staticType = int32_t(TYPE_UNUSED);
    AddLocal(&scope, "x");
    CompileIn(fn->function.body, &scope);
    EXPECT_FALSE(HasCompileError());
    // DUP, GET_GLOBAL Foo, CMP_IS ... DUP, GET_GLOBAL Bar, EQUAL
    std::vector<uint8_t> code = Code();
    // Guards the fixed offsets below. The subject is loaded by one byte at 0, DUP is at 1, the
    // three-byte GET_GLOBAL at 2 and the comparison at 5; the second case repeats the global load
    // at 14 and its comparison at 17.
    ASSERT_GE(code.size(), 20u);
    EXPECT_EQ(code[1], OP_DUP);
    EXPECT_EQ(code[2], OP_GET_GLOBAL);
    EXPECT_EQ(code[5], OP_CMP_IS);
    EXPECT_EQ(code[14], OP_GET_GLOBAL);
    EXPECT_EQ(code[17], OP_EQUAL);
    EXPECT_EQ(Occurrences("warning: [Compiler] switch case 'Bar' on line 1 has unresolved type; "
                          "matched by value, not "
                          "type. If it names a class, ensure it is imported/visible here."),
              1);
    EXPECT_EQ(Occurrences("'Foo'"), 0);
    FreeAst(root);
}

// ---- errors ----

TEST_F(CoreTest, SourceErrorsAreReportedAndFlagged) {
    // These programs parse, so the errors come from compiling them. The message is searched for
    // within the log, which leaves room for other lines around it.
    struct Case {
        const char* source;
        const char* message;
    };
    const Case cases[] = {
        {"fn F() { break; }", "[Compiler] error: 'break' not inside breakable context on line 1."},
        {"fn F() { continue; }", "[Compiler]: `continue` not in loop on line 1."},
        {"fn F(x) { breakpoint x; }", "[Compiler] Line: 1 - break <code> must be integer literal."},
        {"fn F() { breakpoint 70000; }",
         "[Compiler] Line: 1 - breakpoint code must be in range [0, 65535]."},
        {"class Base { let n = 0; }\nclass Child : Base { fn T(v) { this.missing = v; } }",
         "Instance field 'this.missing' is not declared in class 'Child'. Declare it with var/let "
         "in the class body."},
        {"fn F(x) { let y = x++; }", "[Compiler] ++/-- cannot be used as a value (line 1)."},
    };
    for (const Case& c : cases) {
        CompileResult result = CompileSourceForTest(c.source, CODEGEN_OPT_OPTIMIZE);
        EXPECT_TRUE(result.failed) << c.source;
        EXPECT_NE(result.log.find(c.message), std::string::npos) << c.source << "\n" << result.log;
    }
}

// Trees are built by hand to reach the generator's own checks without going through the parser.
// The table holds the nodes, and the loop frees each one after compiling it.
TEST_F(CoreTest, MalformedTreesAreReportedAndFlagged) {
    AddLocal(&scope, "x");
    struct Case {
        AstNode* node;
        LocalScope* scope;
        const char* message;
    };
    AstNode* member = NewAstNode(AST_MEMBER);
    member->line = 2;
    member->member.object = Ident("x");
    member->member.name = Ident("y");
    AstNode* unary = NewAstNode(AST_UNARY);
    unary->line = 1;
    unary->unary.op = TOK_PLUS;
    unary->unary.operand = Ident("x");
    AstNode* odd = NewAstNode(AST_ENUM);
    // The node is allocated as an enum and then given a type number that the generator does not
    // handle.
    odd->type = 40;
    odd->line = 1;
    AstNode* memberTarget = NewAstNode(AST_MEMBER);
    memberTarget->member.object = Ident("o");
    memberTarget->member.name = Literal(LIT_STRING, "f");
    AstNode* incdec = NewAstNode(AST_UNARY);
    incdec->line = 1;
    incdec->unary.op = TOK_INC;
    incdec->unary.operand = Literal(LIT_INT, "1");
    // The increment is wrapped in a statement because ++ used as a value is rejected with a
    // different message before its target matters.
    AstNode* incStmt = NewAstNode(AST_EXPR_STMT);
    incStmt->exprStmt.expression = incdec;
    // The 50 and 13 in the messages are the printed values of TOK_COMMA and TOK_PLUS, so
    // renumbering the tokens changes these texts. The null scope in the member case is what makes
    // it file scope.
    const Case cases[] = {
        {member, &scope, "[Compiler] Line: 2 - member access invalid type RHS."},
        {Binary(TOK_COMMA, Ident("x"), Ident("x")), &scope,
         "[Compiler] Unknown binary operator 50 on line 1"},
        {unary, &scope, "[Compiler] Unknown unary: 13 on line 1"},
        {odd, &scope, "[Compiler] Unhandled AST node type 40 on line 1."},
        {Assign(TOK_ASSIGN, memberTarget, Ident("x"), 1), nullptr,
         "[Compiler] An assignment used as a value needs a variable target at file scope (line 1). "
         "Assign to "
         "'the member' in a statement first."},
        {Assign(TOK_ASSIGN, Literal(LIT_INT, "1"), Ident("x")), &scope,
         "[Compiler] Invalid assignment target on line 1"},
        {incStmt, &scope, "[Compiler] ++/-- target must be a variable (line 1)"},
    };
    for (const Case& c : cases) {
        ClearCompileError();
        CapturedLog().clear();
        int type = c.node->type;
        if (type == 40) {
            CompileIn(c.node, c.scope);
            // The real type is restored before freeing, since FreeAst needs it to know which
            // fields the node has.
            c.node->type = AST_ENUM;
            FreeAst(c.node);
        } else {
            Compile(c.node, c.scope);
        }
        EXPECT_TRUE(HasCompileError()) << c.message;
        EXPECT_EQ(Occurrences(c.message), 1) << c.message << "\n" << CapturedLog();
    }
}

}  // namespace
}  // namespace pelkor::test
