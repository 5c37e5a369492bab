// Test helper: parses a source text with colour off and returns the tree,
// the error lines written to standard error and the error flag.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "frontend/parser.h"

namespace pelkor::test {

struct Parsed {
    AstNode* root = nullptr;
    std::string errors;
    bool hadError = false;
    int errorCount = 0;

    Parsed() = default;
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    ~Parsed() { FreeAst(root); }
};

inline void ParseInto(Parsed* out, const std::string& source, bool script = false) {
    SetLogColour(false);
    ClearCompileError();
    ResetAstNodeCount();
    Parser parser{};
    testing::internal::CaptureStderr();
    InitParser(&parser, source.c_str(), "test.pk");
    out->root = script ? ParseScript(&parser) : ParseProgram(&parser);
    out->errors = testing::internal::GetCapturedStderr();
    out->hadError = parser.hadError != 0;
    out->errorCount = parser.errorCount;
    FreeParser(&parser);
}

// The first declaration of a module-mode parse.
inline AstNode* FirstDeclaration(const Parsed& parsed) {
    if (!parsed.root || parsed.root->block.count == 0) return nullptr;
    return parsed.root->block.statements[0];
}

}  // namespace pelkor::test
