// Interpolated strings `$"..."`: the literal parts become a format text with
// numbered holes, each hole's expression is parsed by its own sub-parser, and
// the whole is lowered to a call of String.Format (or a plain string literal
// when there are no holes).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/string.h"
#include "core/sysmem.h"
#include "frontend/escapes.h"
#include "frontend/parser.h"

namespace pelkor {

namespace {

// Upper bound for the stack array of parts that the scanner fills. Literal runs and holes each
// take one entry, so this is separate from MAX_INTERPOLATION_HOLES, which is checked while the
// parts are walked.
constexpr int MAX_INTERPOLATION_PARTS = 64;

// State shared by the helpers while one string is lowered: literal parts and hole specs are
// appended to the same builder in source order.
struct Interpolation {
    Parser* parser;
    Token token;  // the TOK_INTERPOLATED token (no text)
    StringBuilder format;
    bool reported;  // only the first text error of one string is reported
};

// Errors are placed at the start of the whole string. Syntax errors inside a hole's expression go
// through the sub-parser and are not limited by this flag.
void ReportOnce(Interpolation* in, const char* message) {
    if (in->reported) return;
    in->reported = true;
    ReportParseError(in->parser, &in->token, message);
}

// Literal text with escapes decoded and line continuations dropped; doubled
// braces stay doubled for String.Format.
void AppendLiteralPart(Interpolation* in, int32_t start, int32_t end) {
    const char* s = in->parser->lexer.source;
    for (int32_t i = start; i < end;) {
        if (s[i] != '\\') {
            AppendBuilderChar(&in->format, s[i++]);
            continue;
        }
        // A backslash before a line break adds nothing to the text: "\n" and a lone "\r" skip 2
        // bytes, "\r\n" skips 3.
        if (i + 1 < end && s[i + 1] == '\n') {
            i += 2;
        } else if (i + 1 < end && s[i + 1] == '\r') {
            i += (i + 2 < end && s[i + 2] == '\n') ? 3 : 2;
        } else {
            const char* error = nullptr;
            // Scanning starts behind the backslash, so the step is 1 plus the bytes consumed. When
            // nothing was consumed one byte is skipped anyway, which keeps the loop moving after a
            // bad escape.
            int consumed = ScanEscape(s, end, i + 1, &in->format, 0, &error);
            if (error) ReportOnce(in, error);
            i += 1 + (consumed > 0 ? consumed : 1);
        }
    }
}

// Narrows the range in place without touching the source. A range of only blanks ends up empty,
// with start equal to end.
void Trim(const char* s, int32_t* start, int32_t* end) {
    while (*start < *end && (s[*start] == ' ' || s[*start] == '\t')) (*start)++;
    while (*end > *start && (s[*end - 1] == ' ' || s[*end - 1] == '\t')) (*end)--;
}

// Expects a trimmed range. "-10" and "5" pass; a lone "-" fails because nothing is left after the
// sign, and "+5" fails on the plus.
bool IsAlignment(const char* s, int32_t start, int32_t end) {
    if (start < end && s[start] == '-') start++;
    if (start >= end) return false;
    for (int32_t i = start; i < end; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

bool IsFormatSpec(const char* s, int32_t start, int32_t end) {
    if (start >= end) return false;
    for (int32_t i = start; i < end; i++)
        if (s[i] == '{' || s[i] == '}') return false;
    return true;
}

// Appends "{k[,alignment][:format]}" for hole k.
void AppendHoleSpec(Interpolation* in, const InterpolationPart& part, int index) {
    // For index 1, alignment text " -10 " and format text " F2" this appends "{1,-10:F2}".
    const char* s = in->parser->lexer.source;
    char number[16];
    std::snprintf(number, sizeof number, "{%d", index);
    AppendBuilderString(&in->format, number);
    // A negative start offset means the hole has no such section.
    if (part.alignmentStart >= 0) {
        int32_t a = part.alignmentStart, b = part.alignmentEnd;
        Trim(s, &a, &b);
        AppendBuilderChar(&in->format, ',');
        AppendBuilderBytes(&in->format, s + a, uint64_t(b - a));
        // The text is appended before it is checked, so an invalid alignment is reported but does
        // not end the parse. The format spec below works the same way.
        if (!IsAlignment(s, a, b)) {
            ReportOnce(in,
                       "Interpolation alignment must be an optional '-' followed by digits, e.g. "
                       "{x,-10}.");
        }
    }
    if (part.formatStart >= 0) {
        int32_t a = part.formatStart, b = part.formatEnd;
        Trim(s, &a, &b);
        AppendBuilderChar(&in->format, ':');
        AppendBuilderBytes(&in->format, s + a, uint64_t(b - a));
        if (!IsFormatSpec(s, a, b)) {
            ReportOnce(in,
                       "Interpolation format spec must be non-empty and brace-free, e.g. {x:X4} "
                       "or {x:F2}.");
        }
    }
    AppendBuilderChar(&in->format, '}');
}

AstNode* MakeNil(int32_t line, int32_t column) {
    AstNode* node = NewNodeAtLine(AST_LITERAL, line, column);
    node->literal.kind = LIT_NIL;
    node->literal.text = DupCString("nil");
    return node;
}

AstNode* MakeString(const char* text, const Token& at) {
    AstNode* node = NewNodeAt(AST_LITERAL, &at);
    node->literal.kind = LIT_STRING;
    node->literal.text = DupCString(text);
    return node;
}

// The hole's expression, parsed by a parser of its own over the hole's bytes.
AstNode* ParseHole(Interpolation* in, const InterpolationPart& part, int depth) {
    Parser* parser = in->parser;
    const char* s = parser->lexer.source;
    int32_t line = in->token.line, column = in->token.column;
    for (int32_t i = in->token.startOffset; i < part.start; i++) {
        if (s[i] == '\n') {
            line++;
            column = 1;
        } else {
            column++;
        }
    }
    Parser sub{};
    InitSubParser(&sub, s, part.start, part.end, line, column, parser->fileName);
    AstNode* expression = nullptr;
    // The depth continues from the enclosing parser, so strings nested inside holes count towards
    // the same limit.
    if (CheckDepth(&sub, depth + 1)) expression = ParseExpression(&sub, depth + 2);
    // End of input here is the end of the hole's range, so any token left over means the
    // expression stopped early.
    if (!Check(&sub, TOK_EOF)) {
        ReportParseError(&sub, &sub.current,
                         "Unexpected token in interpolation hole - parenthesize an expression "
                         "that contains ',' or ':'.");
    }
    // The sub-parser's error and stop state must be passed on before it is freed, or the outer
    // parse would look successful.
    if (sub.hadError) parser->hadError = 1;
    if (sub.stopped) StopParser(parser);
    FreeParser(&sub);
    return expression ? expression : MakeNil(line, column);
}

// Without holes: each doubled brace becomes one.
char* UndoubleBraces(const char* text) {
    // The result is never longer than the input, so n + 1 bytes are enough. "{{a}}" becomes "{a}",
    // and a single brace is copied unchanged. Reading text[i + 1] at the last character meets the
    // terminator, which matches no brace.
    size_t n = std::strlen(text);
    auto* out = static_cast<char*>(AllocMemory(n + 1));
    if (!out) return nullptr;
    size_t j = 0;
    for (size_t i = 0; i < n; i++) {
        out[j++] = text[i];
        if ((text[i] == '{' || text[i] == '}') && text[i + 1] == text[i]) i++;
    }
    out[j] = '\0';
    return out;
}

}  // namespace

// Takes the current token as the string and advances past it before its parts are parsed, because
// they are read from the source by offset and not from the token stream.
AstNode* ParseInterpolatedString(Parser* parser, int depth) {
    Interpolation in{parser, parser->current, {}, false};
    in.token.text = nullptr;
    AdvanceToken(parser);
    const Token& token = in.token;
    InterpolationPart parts[MAX_INTERPOLATION_PARTS];
    int partCount = 0;
    const char* error = nullptr;
    int32_t errorPosition = 0;
    // Scanning starts 2 bytes in, behind the `$"`. It runs before the builder is initialised, so
    // the early return has nothing to release.
    if (ScanInterpolatedString(parser->lexer.source, token.endOffset, token.startOffset + 2, parts,
                               MAX_INTERPOLATION_PARTS, &partCount, &error, &errorPosition) < 0) {
        ReportParseError(parser, &token, error);
        return MakeNil(token.line, token.column);
    }
    InitStringBuilder(&in.format, 64);
    AstNode* holes[MAX_INTERPOLATION_HOLES];
    int holeCount = 0;
    for (int i = 0; i < partCount; i++) {
        const InterpolationPart& part = parts[i];
        if (part.kind == 0) {
            AppendLiteralPart(&in, part.start, part.end);
            continue;
        }
        // Checked before the hole is stored, so holes[] cannot overflow. The rest of the string is
        // dropped and a node is still built from what came before.
        if (holeCount == MAX_INTERPOLATION_HOLES) {
            char text[64];
            std::snprintf(text, sizeof text, "Too many interpolation holes (maximum %d).",
                          MAX_INTERPOLATION_HOLES);
            ReportOnce(&in, text);
            break;
        }
        // The number in the format text and the index in holes[] must be the same, so both use
        // holeCount before it is raised.
        AppendHoleSpec(&in, part, holeCount);
        holes[holeCount] = ParseHole(&in, part, depth);
        holeCount++;
    }
    const char* formatText = in.format.data ? in.format.data : "";
    AstNode* result;
    // No String.Format call will run on this text, so the doubled braces have to be resolved here.
    if (holeCount == 0) {
        result = NewNodeAt(AST_LITERAL, &token);
        result->literal.kind = LIT_STRING;
        result->literal.text = UndoubleBraces(formatText);
    } else {
        // `$"a{x}b{y}"` becomes String.Format("a{0}b{1}", x, y), a call with 3 arguments. All the
        // nodes made here take the position of the string token.
        AstNode* object = NewNodeAt(AST_IDENTIFIER, &token);
        object->identifier.name = DupCString("String");
        AstNode* callee = NewNodeAt(AST_MEMBER, &token);
        callee->member.object = object;
        callee->member.name = MakeString("Format", token);
        result = NewNodeAt(AST_CALL, &token);
        result->call.callee = callee;
        auto** args =
            static_cast<AstNode**>(AllocMemoryArray(sizeof(AstNode*), size_t(holeCount + 1)));
        if (args) {
            args[0] = MakeString(formatText, token);
            for (int i = 0; i < holeCount; i++) args[i + 1] = holes[i];
            result->call.args = args;
            result->call.argCount = holeCount + 1;
        } else {
            // Without an argument array nothing owns the hole expressions, so they are freed and
            // the call stays without arguments.
            for (int i = 0; i < holeCount; i++) FreeAst(holes[i]);
        }
    }
    FreeStringBuilder(&in.format);
    return result;
}

}  // namespace pelkor
