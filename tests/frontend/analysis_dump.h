// Test helper: analyses a source text (module mode, colour off) and lists
// what the analysis printed, its result, and the masks and call targets it
// left in the tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/log.h"
#include "frontend/analyser.h"
#include "frontend/parser.h"

namespace pelkor::test {

inline std::string Hex(int32_t mask) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", uint32_t(mask));
    return text;
}

inline std::string At(const AstNode* node) {
    return std::to_string(node->line) + ":" + std::to_string(node->column);
}

// Declarations, identifiers, binary operators and calls, in tree order.
inline void DumpTypes(AstNode* node, std::string* out) {
    if (node == nullptr) return;
    switch (node->type) {
        case AST_FUNCTION:
            *out += "fn " + std::string(node->function.name ? node->function.name : "<anon>") +
                    " " + At(node) + " returns " + Hex(node->function.returnType) + "\n";
            break;
        case AST_VAR:
            *out += "var " + std::string(node->var.name) + " " + At(node) + " " +
                    Hex(node->staticType) + "\n";
            break;
        case AST_CONST:
            *out += "const " + std::string(node->constDecl.name) + " " + At(node) + " " +
                    Hex(node->staticType) + "\n";
            break;
        case AST_IDENTIFIER:
            *out += "ident " + std::string(node->identifier.name) + " " + At(node) + " " +
                    Hex(node->staticType) + "\n";
            break;
        case AST_BINARY:
            *out += "binary " + At(node) + " " + Hex(node->staticType) + "\n";
            break;
        case AST_CALL: {
            const AstNode* t = node->call.target;
            *out += "call " + At(node) + " " + Hex(node->staticType);
            if (t != nullptr)
                *out += " -> " + std::string(t->function.name ? t->function.name : "<anon>");
            *out += "\n";
            break;
        }
        default:
            break;
    }
    ForEachAstChild(
        node,
        [](AstNode* child, void* context) { DumpTypes(child, static_cast<std::string*>(context)); },
        out);
}

struct Analysed {
    AstNode* root = nullptr;
    std::string errors;  // standard error: parse errors or the diagnostics
    std::string output;  // standard output: the summary lines
    bool parsed = false;
    bool passed = false;

    Analysed() = default;
    Analysed(const Analysed&) = delete;
    Analysed& operator=(const Analysed&) = delete;
    ~Analysed() { FreeAst(root); }
};

// The options of source loaded into a context: no entry point required, no
// unused-symbol warnings.
inline AnalysisOptions ContextOptions() {
    AnalysisOptions options;
    InitAnalysisOptions(&options);
    options.requireEntryPoint = 0;
    DisableWarningByName(&options, "unused-symbol");
    return options;
}

inline void AnalyseInto(Analysed* out, const std::string& source, const char* name,
                        const AnalysisOptions* options) {
    SetLogColour(false);
    ClearCompileError();
    ResetAstNodeCount();
    Parser parser{};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    InitParser(&parser, source.c_str(), name);
    out->root = ParseProgram(&parser);
    out->parsed = parser.hadError == 0 && out->root != nullptr;
    if (out->parsed) {
        SetPragmaSource(source.c_str());
        out->passed = AnalyseProgram(out->root, name, options);
        SetPragmaSource(nullptr);
    }
    std::fflush(stdout);
    out->output = testing::internal::GetCapturedStdout();
    out->errors = testing::internal::GetCapturedStderr();
    FreeParser(&parser);
}

}  // namespace pelkor::test
