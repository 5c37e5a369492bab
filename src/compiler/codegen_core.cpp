// The code generator core: the state of one compile, the emit and patch
// helpers with their 16-bit range checks, loop and switch exits, `?.` chains,
// line records, the CompileNode dispatch and the conversion of literals.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/codegen.h"
#include "core/log.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "frontend/lexer.h"
#include "frontend/literal.h"

namespace pelkor {

// Drives the walk over the syntax tree and gives the node compilers their tools for writing
// bytecode. CompileNode dispatches each node through a table, writes line records, and closes `?.`
// chains after the node that ends them. Forward jumps are emitted with placeholder operands whose
// offsets are kept in site lists, then patched once the target is known; distances and addresses
// must fit in 16 bits. The first error sets a flag that CompileNode and the patch helpers test, so
// the rest of the walk winds down without further output. The flag declared here is shared by all
// compiles and limits the long-source warning to one.
bool g_longSourceWarned = false;

void InitCodegenState(CodegenState* state, uint32_t optionBits, AstNode* programRoot) {
    std::memset(state, 0, sizeof(CodegenState));
    state->optionBits = optionBits;
    // Zero would do as well for EmitLineRecord, but -1 matches what ResetCompilerState sets.
    state->lastLine = -1;
    state->programRoot = programRoot;
}

// Releases what the state owns. The syntax tree behind programRoot is left alone, and so are the
// nodes the class tables pointed to.
void FreeCodegenState(CodegenState* state) {
    FreeClassRegistry(state);
    LeaveClassContext(state);
    FreeSiteList(&state->nilChain);
}

// ---- site lists ----

void PushSite(SiteList* list, int32_t site) {
    if (list->count == list->capacity) {
        // Capacity goes 4, 8, 16 and so on. A zeroed list is a valid empty one, which is why
        // InitLoopContext and InitCodegenState need no extra setup for theirs.
        int32_t capacity = list->capacity < 4 ? 4 : list->capacity * 2;
        void* grown = ReallocMemory(list->items, size_t(capacity) * sizeof(int32_t));
        if (grown == nullptr) return;
        list->items = static_cast<int32_t*>(grown);
        list->capacity = capacity;
    }
    list->items[list->count++] = site;
}

// Leaves an empty list that can be filled again or freed twice.
void FreeSiteList(SiteList* list) {
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

void InitLoopContext(LoopContext* context, LoopContext* parent, const char* label, int32_t isLoop) {
    std::memset(context, 0, sizeof(LoopContext));
    context->parent = parent;
    context->label = label;
    context->isLoop = isLoop;
    context->isSwitch = isLoop ? 0 : 1;
    // -1 stands for a target not known yet, since 0 is a valid code offset.
    context->continueTarget = -1;
    // The context starts at the depth of the enclosing one, because try blocks around the outer
    // loop are also around this one. With no parent the depth is 0.
    int32_t depth = parent != nullptr ? parent->tryDepth : 0;
    context->tryDepth = depth;
    context->tryDepthAtEntry = depth;
}

// Frees the four lists but not the context, which belongs to the caller. FinishLoop and
// FinishSwitch end with this call.
void FreeLoopContext(LoopContext* context) {
    FreeSiteList(&context->breakSites);
    FreeSiteList(&context->continueSites);
    FreeSiteList(&context->breakLeaveSites);
    FreeSiteList(&context->continueLeaveSites);
}

// ---- emitting ----

void EmitOp(Chunk* chunk, uint8_t op) { EmitByte(chunk, op); }

// Low byte first: 0x1234 is written as 34 12. WriteU16At must keep the same order, since it
// overwrites operands written here.
void EmitU16(Chunk* chunk, uint32_t v) {
    EmitBytes(chunk, uint8_t(v & 0xFF), uint8_t((v >> 8) & 0xFF));
}

// The low half goes first, so all four bytes run from lowest to highest.
void EmitU32(Chunk* chunk, uint32_t v) {
    EmitU16(chunk, v & 0xFFFF);
    EmitU16(chunk, v >> 16);
}

void EmitOpU16(Chunk* chunk, uint8_t op, uint32_t v) {
    EmitByte(chunk, op);
    EmitU16(chunk, v);
}

// Keeps just the low 8 bits of v, so callers must stay within 0 to 255.
void EmitOpU8(Chunk* chunk, uint8_t op, uint32_t v) { EmitBytes(chunk, op, uint8_t(v)); }

// Returns the offset of the two placeholder bytes, not of the opcode. That offset is what
// PatchJump expects, and the opcode is found at site - 1.
int32_t EmitJump(Chunk* chunk, uint8_t op) {
    EmitByte(chunk, op);
    EmitBytes(chunk, 0xFF, 0xFF);
    return int32_t(chunk->length) - 2;
}

// True when the two bytes at site lie inside the code.
static bool SiteInCode(const Chunk* chunk, int32_t site) {
    // Widened to 64 bits so that adding 2 to a very large site cannot overflow.
    return site >= 0 && int64_t(site) + 2 <= int64_t(chunk->length);
}

// Does no bounds check of its own; callers test SiteInCode first.
static void WriteU16At(Chunk* chunk, int32_t site, uint32_t v) {
    chunk->code[site] = uint8_t(v & 0xFF);
    chunk->code[site + 1] = uint8_t((v >> 8) & 0xFF);
}

static void ReportOffsetTooLarge(int64_t distance) {
    LogError(
        "[Compiler] Bytecode offset %d exceeds 16-bit addressable limit. Too many instructions "
        "in chunk. \n",
        int(distance));
    MarkCompileError();
}

// Makes the jump at site land on the current end of the code, so it must be called just before the
// target instruction is emitted.
void PatchJump(Chunk* chunk, int32_t site) {
    if (HasCompileError()) return;
    if (!SiteInCode(chunk, site)) {
        LogError("[Compiler] Internal: byte patch at %d outside the %d-byte chunk.\n", site,
                 int(chunk->length));
        MarkCompileError();
        return;
    }
    // Distances count from the byte after the operand. With site 10 and length 30 the distance is
    // 18, and 12 + 18 gives 30. The largest that fits is 65535.
    int64_t distance = int64_t(chunk->length) - site - 2;
    if (distance >= 0x10000) {
        ReportOffsetTooLarge(distance);
        return;
    }
    WriteU16At(chunk, site, uint32_t(distance));
}

void EmitLoop(Chunk* chunk, int32_t start) {
    // Emits are no-ops after an error, and so is the range message: one limit
    // reports once.
    if (HasCompileError()) return;
    EmitByte(chunk, OP_LOOP);
    // The opcode is already in the code, and the 2 stands for the operand still to come. With
    // start 10 and the opcode at 50, the length is 51 and the distance 43; the operand ends at 53,
    // and 53 - 43 is 10.
    int64_t distance = int64_t(chunk->length) + 2 - start;
    if (distance >= 0x10000) {
        LogError(
            "[Compiler] Bytecode offset %d exceeds 16-bit addressable limit. Too many "
            "instructions in chunk. Target address out of chunk %d\n",
            int(distance), start);
        MarkCompileError();
        return;
    }
    EmitU16(chunk, uint32_t(distance));
}

// Stores the target itself instead of a distance, as OP_TRY_LEAVE operands need. The message
// argument changes the wording of the range error and nothing else.
void PatchAbsolute(Chunk* chunk, int32_t site, int32_t target, AbsoluteMessage message) {
    if (HasCompileError()) return;
    if (!SiteInCode(chunk, site)) {
        LogError("[Compiler] Internal: byte patch at %d outside the %d-byte chunk.\n", site,
                 int(chunk->length));
        MarkCompileError();
        return;
    }
    // A negative target, such as a continueTarget still at -1, is refused here along with one
    // beyond 65535.
    if (target < 0 || target >= 0x10000) {
        if (message == ABS_ADDRESS) {
            LogError(
                "[Compiler] Bytecode address %d exceeds 16-bit addressable limit. Too many "
                "instructions in chunk.\n",
                target);
            MarkCompileError();
        } else {
            ReportOffsetTooLarge(target);
        }
        return;
    }
    WriteU16At(chunk, site, uint32_t(target));
}

void PatchByte(Chunk* chunk, int32_t offset, uint8_t byte) {
    if (HasCompileError()) return;
    if (offset < 0 || uint32_t(offset) >= chunk->length) {
        LogError("[Compiler] Internal: byte patch at %d outside the %d-byte chunk.\n", offset,
                 int(chunk->length));
        MarkCompileError();
        return;
    }
    chunk->code[offset] = byte;
}

int32_t NameConstant(Chunk* chunk, const char* text) {
    // A null name becomes the empty string, so the emitted operand refers to a real constant.
    return AddConstant(chunk, NewString(text != nullptr ? text : ""));
}

// Whether the pool already holds a string constant with the bytes of value
// (AddConstant shares it then, so it needs no new entry).
static bool SharesStringConstant(const Chunk* chunk, Value value) {
    if (!IsString(value)) return false;
    const Cell* s = AsCell(value);
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        Value c = chunk->constants[i];
        if (!IsString(c)) continue;
        const Cell* t = AsCell(c);
        // aux is the byte length of a string. Comparing it first keeps memcmp within both buffers.
        if (t->aux == s->aux && std::memcmp(StringBytes(t), StringBytes(s), s->aux) == 0)
            return true;
    }
    return false;
}

int32_t LiteralConstant(Codegen* cg, Value value, int32_t line) {
    Chunk* chunk = cg->chunk;
    // A full pool still accepts a string it already contains, because that needs no new entry.
    if (chunk->constantCount >= MAX_CONSTANTS && !SharesStringConstant(chunk, value)) {
        if (!HasCompileError()) {
            LogError(
                "[Compiler] Too many constants in one chunk (limit %d) at the literal on line "
                "%d. Move large tables into functions of their own or load them at run time.\n",
                int(MAX_CONSTANTS), line);
            MarkCompileError();
        }
        // The caller hands over the value in either case, so it is released when refused. The 0
        // returned is also a valid index, so callers that need to know must test HasCompileError,
        // as KeyConstant does.
        ReleaseValue(value);
        return 0;
    }
    return AddConstant(chunk, value);
}

void EmitGetLocal(Chunk* chunk, int32_t slot) {
    // Slots 0 to 3 have one-byte opcodes, and adding the slot requires them to be numbered in
    // sequence. Slot 2 takes one byte, slot 7 takes two.
    if (slot >= 0 && slot <= 3) {
        EmitOp(chunk, uint8_t(OP_GET_LOCAL0 + slot));
    } else {
        EmitOpU8(chunk, OP_GET_LOCAL, uint32_t(slot));
    }
}

void EmitSetLocal(Chunk* chunk, int32_t slot) {
    // Depends on the same sequence among the four short store opcodes.
    if (slot >= 0 && slot <= 3) {
        EmitOp(chunk, uint8_t(OP_SET_LOCAL0 + slot));
    } else {
        EmitOpU8(chunk, OP_SET_LOCAL, uint32_t(slot));
    }
}

// ---- loop and switch exits ----

void EmitLoopExit(Chunk* chunk, int32_t kind, int32_t depth, SiteList* leaveList,
                  SiteList* jumpList) {
    // With no try block to leave, a plain relative jump is enough.
    if (depth <= 0) {
        int32_t site = EmitJump(chunk, OP_JUMP);
        if (!HasCompileError()) PushSite(jumpList, site);
        return;
    }
    // Otherwise one instruction leaves `depth` try blocks and then goes to its target: opcode,
    // kind, depth and a two-byte address. These sites need a list of their own because the operand
    // is absolute, not a distance.
    EmitBytes(chunk, OP_TRY_LEAVE, uint8_t(kind));
    EmitByte(chunk, uint8_t(depth));
    EmitBytes(chunk, 0xFF, 0xFF);
    if (!HasCompileError()) PushSite(leaveList, int32_t(chunk->length) - 2);
}

void FinishLoop(Chunk* chunk, LoopContext* context, int32_t continueTarget) {
    // Breaks go to the current end of the code, so the caller must have emitted the whole loop,
    // including its jump back.
    for (int32_t i = 0; i < context->breakSites.count; i++)
        PatchJump(chunk, context->breakSites.items[i]);
    for (int32_t i = 0; i < context->continueSites.count && !HasCompileError(); i++) {
        int32_t site = context->continueSites.items[i];
        // A site below 1 has no opcode byte in front of it to rewrite.
        if (!SiteInCode(chunk, site) || site < 1) {
            PatchJump(chunk, site);  // reports the bad site
            continue;
        }
        if (continueTarget < site + 2) {
            // The target lies behind: the JUMP becomes a LOOP.
            int64_t distance = int64_t(site) - continueTarget + 2;
            // With site 40 and target 10 the distance is 32: the operand ends at 42, and 42 - 32
            // is 10, the same measure EmitLoop uses.
            if (distance >= 0x10000) {
                LogError(
                    "[Compiler] Bytecode offset %d exceeds 16-bit addressable limit. Too many "
                    "instructions in chunk. Target address out of chunk %d\n",
                    int(distance), continueTarget);
                MarkCompileError();
                continue;
            }
            // Both instructions are three bytes long, so swapping the opcode in place moves
            // nothing.
            PatchByte(chunk, site - 1, OP_LOOP);
            WriteU16At(chunk, site, uint32_t(distance));
        } else {
            // The target lies ahead and the opcode stays. With site 40 and target 60 the distance
            // is 18.
            int64_t distance = int64_t(continueTarget) - site - 2;
            if (distance >= 0x10000) {
                ReportOffsetTooLarge(distance);
                continue;
            }
            WriteU16At(chunk, site, uint32_t(distance));
        }
    }
    int32_t end = int32_t(chunk->length);
    // Exits through try blocks reach the same end as plain breaks, but by address. Nothing may be
    // emitted between the two loops, or the two kinds would part.
    for (int32_t i = 0; i < context->breakLeaveSites.count; i++) {
        PatchAbsolute(chunk, context->breakLeaveSites.items[i], end, ABS_ADDRESS);
    }
    for (int32_t i = 0; i < context->continueLeaveSites.count; i++) {
        PatchAbsolute(chunk, context->continueLeaveSites.items[i], continueTarget, ABS_OFFSET);
    }
    FreeLoopContext(context);
}

void FinishSwitch(Chunk* chunk, LoopContext* context) {
    // Both kinds of break are sent to the current end, so this runs after the last case has been
    // emitted.
    for (int32_t i = 0; i < context->breakSites.count; i++)
        PatchJump(chunk, context->breakSites.items[i]);
    int32_t end = int32_t(chunk->length);
    for (int32_t i = 0; i < context->breakLeaveSites.count; i++) {
        PatchAbsolute(chunk, context->breakLeaveSites.items[i], end, ABS_ADDRESS);
    }
    FreeLoopContext(context);
}

// ---- nil chains ----

void EmitNilCheck(Codegen* cg) {
    Chunk* chunk = cg->chunk;
    // The test works on a copy, so the value itself stays on the stack for the access that
    // follows, or as the nil result of the chain.
    EmitOp(chunk, OP_DUP);
    EmitOp(chunk, OP_IS_NIL);
    // The 3 is the size of the JUMP that follows, one opcode byte and two operand bytes. A value
    // that is not nil steps over it; nil takes it to the end of the chain.
    EmitOpU16(chunk, OP_JUMP_IF_FALSE, 3);
    int32_t site = EmitJump(chunk, OP_JUMP);
    if (!HasCompileError()) PushSite(&cg->state->nilChain, site);
}

void PatchNilChainFrom(Codegen* cg, int32_t mark) {
    // Takes sites off the top down to mark, so an inner chain is closed without touching the jumps
    // of an outer one. With 5 sites and mark 3, items 4 and 3 are patched and 3 remain.
    SiteList* chain = &cg->state->nilChain;
    while (chain->count > mark) PatchJump(cg->chunk, chain->items[--chain->count]);
}

void ResetCompilerHooks() {}

// ---- node shapes ----

bool IsIdentifierNamed(const AstNode* node, const char* name) {
    return node != nullptr && node->type == AST_IDENTIFIER && node->identifier.name != nullptr &&
           std::strcmp(node->identifier.name, name) == 0;
}

int32_t LocalSlotOf(const AstNode* node, const LocalScope* scope) {
    // -1 covers both a node that is not a bare name and a name that is not a local.
    if (node == nullptr || node->type != AST_IDENTIFIER) return -1;
    return FindLocal(scope, node->identifier.name);
}

bool IsIntTyped(const AstNode* node) {
    // The type must be exactly int; an int that may also be nil does not qualify.
    return node != nullptr && uint32_t(node->staticType) == TYPE_INT;
}

bool IsStringTyped(const AstNode* node) {
    if (node == nullptr) return false;
    uint32_t mask = uint32_t(node->staticType);
    // Every possible type must be a char or a string. The test against 0 keeps an unknown type
    // from passing, and -1 fails because it has all bits set.
    return mask != 0 && (mask & ~uint32_t(TYPE_CHAR | TYPE_STRING)) == 0;
}

bool IsNumberTyped(const AstNode* node) {
    if (node == nullptr) return false;
    uint32_t mask = uint32_t(node->staticType);
    // Same rule as for strings: at least one type is known and none lies outside TYPE_NUMBER.
    return mask != 0 && (mask & ~uint32_t(TYPE_NUMBER)) == 0;
}

// True just for an int literal whose text parses. The value pointer may be null, and it is left
// untouched when the answer is false.
bool IntLiteralValue(const AstNode* node, int64_t* value) {
    if (node == nullptr || node->type != AST_LITERAL || node->literal.kind != LIT_INT) return false;
    if (node->literal.text == nullptr) return false;
    int64_t v = 0;
    if (!ParseIntLiteral(node->literal.text, &v)) return false;
    if (value != nullptr) *value = v;
    return true;
}

// Maps the six comparison tokens to 0 through 5. Any other operator gives -1, which IsComparisonOp
// turns into false.
int32_t CompareCodeOf(int32_t op) {
    switch (op) {
        case TOK_EQ:
            return 0;
        case TOK_NE:
            return 1;
        case TOK_LT:
            return 2;
        case TOK_GT:
            return 3;
        case TOK_LE:
            return 4;
        case TOK_GE:
            return 5;
        default:
            return -1;
    }
}

bool IsComparisonOp(int32_t op) { return CompareCodeOf(op) >= 0; }

// ---- literals ----

Value LiteralToValue(const AstNode* node) {
    if (node == nullptr || node->type != AST_LITERAL) {
        // A non-literal here is a fault of an earlier stage; refuse the compile
        // rather than silently compiling nil.
        LogError("[Compiler] Convert literal called on non-literal on line %d.\n",
                 node != nullptr ? node->line : 0);
        MarkCompileError();
        return NilValue();
    }
    const char* text = node->literal.text;
    // A literal without text becomes nil whatever its kind, so the conversions below may rely on
    // text.
    if (node->literal.kind == LIT_NIL || text == nullptr) return NilValue();
    switch (node->literal.kind) {
        case LIT_STRING:
            return NewString(text);
        case LIT_INT: {
            int64_t v = 0;
            if (!ParseIntLiteral(text, &v)) {
                LogError("[Compiler] Invalid integer literal '%s' on line %d.\n", text, node->line);
                MarkCompileError();
                return NilValue();
            }
            return MakeInt(v);
        }
        case LIT_FLOAT:
            return MakeFloat(ParseFloatLiteral(text));
        case LIT_CHAR:
            return MakeChar(DecodeCharLiteral(text));
        case LIT_BOOL:
            // Any text other than "true" gives false.
            return MakeBool(std::strcmp(text, "true") == 0);
        default:
            LogError("[Compiler] Unknown literal type on line %d.\n", node->line);
            MarkCompileError();
            return NilValue();
    }
}

// ---- the dispatch ----

using NodeCompiler = void (*)(Codegen*, AstNode*);

static void CompileBlock(Codegen* cg, AstNode* node) {
    // Remembers how many locals exist so that those declared in the block are hidden after its
    // last statement, and a later use of the name no longer finds them.
    int32_t before = cg->scope != nullptr ? cg->scope->count : 0;
    for (int32_t i = 0; i < node->block.count; i++) {
        AstNode* statement = node->block.statements[i];
        if (statement != nullptr) CompileNode(cg, statement);
    }
    HideLocalsFrom(cg->scope, before);
}

static void CompileThrow(Codegen* cg, AstNode* node) {
    if (node->throwStmt.value != nullptr) {
        CompileNode(cg, node->throwStmt.value);
    } else {
        // A throw without a value throws nil, so OP_THROW finds an operand either way.
        EmitOp(cg->chunk, OP_NIL);
    }
    EmitOp(cg->chunk, OP_THROW);
}

// Slot 0 holds `this` in an instance method, where DefineMethod adds it before the parameters.
static void CompileThis(Codegen* cg, AstNode*) { EmitOp(cg->chunk, OP_GET_LOCAL0); }

// Literals larger than these are built in pieces, so that a literal never
// needs more of the operand stack than a small one: the first piece by
// BUILD_OBJECT or BUILD_ARRAY, every further entry stored into it.
constexpr int32_t LITERAL_PIECE_PAIRS = 128;
// An array of 600 elements puts 256 on the stack for BUILD_ARRAY and stores the other 344 one by
// one, unless TryConstantLiteral turns it into a constant.
constexpr int32_t LITERAL_PIECE_ELEMENTS = 256;

// A missing value still has to push something, because the build instruction counts on a fixed
// number of operands.
static void CompileEntryValue(Codegen* cg, AstNode* value) {
    if (value != nullptr) {
        CompileNode(cg, value);
    } else {
        EmitOp(cg->chunk, OP_NIL);
    }
}

// The key of an object entry as a string constant, or -1 after the error.
static int32_t KeyConstant(Codegen* cg, AstNode* node, const char* key) {
    int32_t k = LiteralConstant(cg, NewString(key != nullptr ? key : ""), node->line);
    // The index alone cannot show a failure, as LiteralConstant returns 0 then.
    return HasCompileError() ? -1 : k;
}

// A large literal of literals only (a data table) is one constant, copied
// afresh each time the literal runs: CONSTANT, an empty literal of the same
// kind, ADD (array + array and object + object copy the left operand).
static bool TryConstantLiteral(Codegen* cg, AstNode* node) {
    // Returns false before emitting anything, so the caller can go on and build the literal in
    // pieces.
    bool literals = true;
    if (node->type == AST_ARRAY) {
        uint32_t kinds = node->staticType == -1 ? 0 : uint32_t(node->staticType) & 0xFFBF;
        uint32_t own = uint32_t(node->staticType) & 0xFFFF;
        // Element kinds other than float or int are checked by BUILD_ARRAY only.
        if (kinds != 0 && own != (TYPE_ARRAY | TYPE_FLOAT) && own != (TYPE_ARRAY | TYPE_INT))
            return false;
        for (int32_t i = 0; i < node->array.count && literals; i++) {
            const AstNode* e = node->array.elements[i];
            // A nested array or object, a name or a missing element disqualifies the table.
            literals = e != nullptr && e->type == AST_LITERAL;
        }
    } else {
        for (int32_t i = 0; i < node->object.count && literals; i++) {
            const AstNode* e = node->object.entries[i].value;
            literals = e != nullptr && e->type == AST_LITERAL;
        }
    }
    if (!literals) return false;
    Value table = ConstantValueOfNode(node);
    // Happens for an int array with a float element, for example, which ConstantValueOfNode
    // refuses.
    if (table == VALUE_NONE) return false;
    EmitOpU16(cg->chunk, OP_CONSTANT, uint32_t(LiteralConstant(cg, table, node->line)));
    if (node->type == AST_ARRAY) {
        // The empty literal is the right operand of the ADD. BUILD_ARRAY takes a count and an
        // element mask, both 0 here, while BUILD_OBJECT takes a count alone.
        EmitOpU16(cg->chunk, OP_BUILD_ARRAY, 0);
        EmitU16(cg->chunk, 0);
    } else {
        EmitOpU16(cg->chunk, OP_BUILD_OBJECT, 0);
    }
    EmitOp(cg->chunk, OP_ADD);
    return true;
}

static void CompileObject(Codegen* cg, AstNode* node) {
    int32_t count = node->object.count;
    if (count > LITERAL_PIECE_PAIRS && TryConstantLiteral(cg, node)) return;
    // With 300 pairs, 128 go through BUILD_OBJECT and 172 through SET_PROPERTY. With 128 or fewer
    // the second loop does not run.
    int32_t first = count < LITERAL_PIECE_PAIRS ? count : LITERAL_PIECE_PAIRS;
    for (int32_t i = 0; i < first; i++) {
        const ObjectEntry* entry = &node->object.entries[i];
        int32_t key = KeyConstant(cg, node, entry->key);
        if (key < 0) return;
        EmitOpU16(cg->chunk, OP_CONSTANT, uint32_t(key));
        CompileEntryValue(cg, entry->value);
    }
    EmitOpU16(cg->chunk, OP_BUILD_OBJECT, uint32_t(first));
    // A later entry replaces an earlier one of the same key, as in BUILD_OBJECT.
    for (int32_t i = first; i < count && !HasCompileError(); i++) {
        const ObjectEntry* entry = &node->object.entries[i];
        int32_t key = KeyConstant(cg, node, entry->key);
        if (key < 0) return;
        // Each store works on its own reference, so the object itself is still there as the result
        // of the literal.
        EmitOp(cg->chunk, OP_DUP);
        CompileEntryValue(cg, entry->value);
        EmitOpU16(cg->chunk, OP_SET_PROPERTY, uint32_t(key));
    }
}

static void CompileArray(Codegen* cg, AstNode* node) {
    int32_t count = node->array.count;
    if (count > LITERAL_PIECE_ELEMENTS && TryConstantLiteral(cg, node)) return;
    int32_t first = count < LITERAL_PIECE_ELEMENTS ? count : LITERAL_PIECE_ELEMENTS;
    // Pushed from last to first, which leaves element 0 on top for BUILD_ARRAY. The code for these
    // elements therefore runs in that order too.
    for (int32_t i = first - 1; i >= 0; i--) CompileEntryValue(cg, node->array.elements[i]);
    EmitOpU16(cg->chunk, OP_BUILD_ARRAY, uint32_t(first));
    // The element kind of a typed literal; "any" (-1) carries none.
    uint32_t mask = node->staticType == -1 ? 0 : uint32_t(node->staticType) & 0xFFBF;
    EmitU16(cg->chunk, mask);
    // Each further element is stored at its index, which extends the array.
    for (int32_t i = first; i < count && !HasCompileError(); i++) {
        EmitOp(cg->chunk, OP_DUP);
        // The stores start at index `first`, right after the elements BUILD_ARRAY has placed, and
        // go up one at a time, so there is no gap.
        EmitInt(cg->chunk, i);
        CompileEntryValue(cg, node->array.elements[i]);
        EmitOp(cg->chunk, OP_SET_INDEX);
    }
}

static void CompileGuard(Codegen* cg, AstNode* node) {
    CompileNode(cg, node->guard.expression);
    EmitOp(cg->chunk, OP_GUARD);
}

static void CompileYield(Codegen* cg, AstNode* node) {
    if (node->yieldExpr.value != nullptr) {
        CompileNode(cg, node->yieldExpr.value);
    } else {
        // A yield without a value yields nil.
        EmitOp(cg->chunk, OP_NIL);
    }
    EmitOp(cg->chunk, OP_YIELD);
}

static void CompileAwait(Codegen* cg, AstNode* node) {
    CompileNode(cg, node->await.operand);
    EmitOp(cg->chunk, OP_AWAIT);
    // Drops the result when the await is marked as discarded, so that it does not stay on the
    // stack.
    if (node->await.discard) EmitOp(cg->chunk, OP_POP);
}

// An enum emits no code, but needs an entry because CompileNode calls through the table without a
// null test.
static void CompileNothing(Codegen*, AstNode*) {}

static void DispatchIdentifier(Codegen* cg, AstNode* node) { CompileIdentifier(cg, node); }
static void DispatchFunction(Codegen* cg, AstNode* node) { CompileFunctionDecl(cg, node); }
static void DispatchClass(Codegen* cg, AstNode* node) { CompileClass(cg, node); }

// Indexed directly by node type, so the order must match the AST_ constants. A new node kind needs
// its entry at the same position, or the ones after it are compiled by the wrong function.
static const NodeCompiler NODE_COMPILERS[AST_TYPE_COUNT] = {
    DispatchFunction,    // AST_FUNCTION
    CompileVarDecl,      // AST_VAR
    CompileBlock,        // AST_BLOCK
    CompileReturn,       // AST_RETURN
    CompileImport,       // AST_IMPORT
    CompileIf,           // AST_IF
    CompileWhile,        // AST_WHILE
    CompileFor,          // AST_FOR
    CompileExprStmt,     // AST_EXPR_STMT
    CompileExport,       // AST_EXPORT
    CompileThrow,        // AST_THROW
    CompileBinary,       // AST_BINARY
    CompileUnary,        // AST_UNARY
    CompileLiteral,      // AST_LITERAL
    CompileContinue,     // AST_CONTINUE
    CompileThis,         // AST_THIS
    CompileObject,       // AST_OBJECT
    CompileSwitch,       // AST_SWITCH
    CompileForeach,      // AST_FOREACH
    CompileConst,        // AST_CONST
    CompileBreakpoint,   // AST_BREAKPOINT
    DispatchIdentifier,  // AST_IDENTIFIER
    CompileCall,         // AST_CALL
    CompileArray,        // AST_ARRAY
    CompileMember,       // AST_MEMBER
    CompileIndex,        // AST_INDEX
    CompileIter,         // AST_ITER
    CompileGuard,        // AST_GUARD
    CompileCast,         // AST_CAST
    CompileTry,          // AST_TRY
    CompileBreak,        // AST_BREAK
    CompileTernary,      // AST_TERNARY
    DispatchClass,       // AST_CLASS
    CompileAssign,       // AST_ASSIGN
    CompileYield,        // AST_YIELD
    CompileAwait,        // AST_AWAIT
    CompileNew,          // AST_NEW
    CompileNothing,      // AST_ENUM
};

// Calls, member accesses and indexing can carry the mark that a `?.` chain ends with them; other
// nodes cannot.
static bool IsChainEnd(const AstNode* node) {
    switch (node->type) {
        case AST_CALL:
            return node->call.chainEnd != 0;
        case AST_MEMBER:
            return node->member.chainEnd != 0;
        case AST_INDEX:
            return node->index.chainEnd != 0;
        default:
            return false;
    }
}

void EmitLineRecord(Codegen* cg, const AstNode* node) {
    if (!(cg->state->optionBits & CODEGEN_OPT_DEBUG_INFO)) return;
    // Consecutive nodes on one line share a record, and nodes without a line number add none.
    if (node->line <= 0 || node->line == cg->state->lastLine) return;
    int32_t line = node->line;
    if (line > MAX_LINE_RECORD) {
        if (!g_longSourceWarned) {
            g_longSourceWarned = true;
            LogWarning(
                "Source is longer than %d lines; stack traces past that point all report "
                "line %d.\n",
                MAX_LINE_RECORD, MAX_LINE_RECORD);
        }
        line = MAX_LINE_RECORD;
    }
    EmitOpU16(cg->chunk, OP_LINE, uint32_t(line));
    // Stores the real line, not the capped one, so the comparison above keeps working past the
    // limit.
    cg->state->lastLine = node->line;
}

// Compiles any node and is the way node compilers reach their children. After an error it returns
// at once, which lets callers go on without testing each call.
void CompileNode(Codegen* cg, AstNode* node) {
    if (HasCompileError()) return;
    if (node == nullptr) {
        LogError("[Compiler] Internal: missing syntax node.\n");
        MarkCompileError();
        return;
    }
    int32_t mark = -1;
    // Taken before the children are compiled, so the jumps they add lie above the mark and older
    // ones, from a chain still open outside, lie below.
    if (IsChainEnd(node)) mark = cg->state->nilChain.count;
    EmitLineRecord(cg, node);
    // Guards the table access below against a type outside its bounds.
    if (node->type < 0 || node->type >= AST_TYPE_COUNT) {
        LogError("[Compiler] Unhandled AST node type %d on line %d.\n", node->type, node->line);
        MarkCompileError();
        return;
    }
    NODE_COMPILERS[node->type](cg, node);
    // Runs after the node's own code, so a nil skips the rest of the chain: in `a?.b.c` a nil `a`
    // jumps past the access to `c` as well.
    if (mark >= 0) PatchNilChainFrom(cg, mark);
}

}  // namespace pelkor
