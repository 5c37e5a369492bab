// libFuzzer target: arbitrary bytes through the lexer (also in keep-comments
// mode) and the parser in both modes, then a deep copy and release of the
// tree.  The sanitizers report crashes, leaks and undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"

namespace {

void LexEverything(const char* text) {
    pelkor::Lexer lexer{};
    pelkor::InitLexer(&lexer, text);
    lexer.keepComments = 1;
    while (true) {
        pelkor::Token token = pelkor::NextToken(&lexer);
        pelkor::FreeToken(&token);
        if (token.kind == pelkor::TOK_EOF) break;
    }
}

void ParseOnce(const char* text, bool script) {
    pelkor::ClearCompileError();
    pelkor::ResetAstNodeCount();
    pelkor::Parser parser{};
    pelkor::InitParser(&parser, text, "fuzz.pk");
    pelkor::AstNode* root = script ? pelkor::ParseScript(&parser) : pelkor::ParseProgram(&parser);
    pelkor::AstNode* copy = pelkor::CloneAst(root);
    pelkor::FreeAst(copy);
    pelkor::FreeAst(root);
    pelkor::FreeParser(&parser);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Syntax errors would flood standard error; the lines are not under test here.
    pelkor::SetLogQuiet(true);
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (!text) return 0;
    if (size) std::memcpy(text, data, size);
    text[size] = '\0';
    LexEverything(text);
    ParseOnce(text, false);
    ParseOnce(text, true);
    std::free(text);
    return 0;
}
