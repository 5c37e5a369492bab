// Golden tests of the parser: every parse/NAME.pk is parsed (NAME.script.pk in
// script mode, the rest in module mode).  The printed tree is compared with
// NAME.tree; a parse with errors also with the exact error lines in NAME.err,
// which a clean parse must not have.  PELKOR_UPDATE_GOLDEN=1 writes the files
// instead of comparing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "frontend/parser.h"
#include "tree_printer.h"

namespace pelkor {
namespace {

namespace fs = std::filesystem;

fs::path CaseDir() { return fs::path(PELKOR_TEST_DATA) / "parse"; }

std::vector<std::string> ListCases() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(CaseDir())) {
        if (entry.path().extension() == ".pk") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class ParseGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseGolden, MatchesExpectedOutput) {
    const std::string name = GetParam();
    const std::string source = ReadFile(CaseDir() / (name + ".pk"));
    const std::string fileName = name + ".pk";
    SetLogColour(false);
    ClearCompileError();
    ResetAstNodeCount();
    SetAstSourceName(fileName.c_str());

    Parser parser{};
    testing::internal::CaptureStderr();
    InitParser(&parser, source.c_str(), fileName.c_str());
    AstNode* root = EndsWith(name, ".script") ? ParseScript(&parser) : ParseProgram(&parser);
    const std::string errors = testing::internal::GetCapturedStderr();

    // A parse with errors still builds a tree (recovery keeps what it can),
    // and that tree is compared too.
    const bool failed = parser.hadError != 0;
    const std::string tree = root != nullptr ? test::TreePrinter().Print(root) : "(none)\n";
    const fs::path treePath = CaseDir() / (name + ".tree");
    const fs::path errPath = CaseDir() / (name + ".err");
    if (std::getenv("PELKOR_UPDATE_GOLDEN")) {
        std::ofstream(treePath, std::ios::binary) << tree;
        if (failed) {
            std::ofstream(errPath, std::ios::binary) << errors;
        } else {
            fs::remove(errPath);
        }
    } else {
        ASSERT_TRUE(fs::exists(treePath)) << "missing " << treePath << "; tree:\n" << tree;
        EXPECT_EQ(ReadFile(treePath), tree);
        if (failed) {
            ASSERT_TRUE(fs::exists(errPath)) << "missing " << errPath << "; errors:\n" << errors;
            EXPECT_EQ(ReadFile(errPath), errors);
        } else {
            EXPECT_FALSE(fs::exists(errPath)) << errPath << " exists but the parse succeeded";
            EXPECT_TRUE(errors.empty()) << errors;
        }
    }
    FreeAst(root);
    FreeParser(&parser);
}

std::string CaseName(const testing::TestParamInfo<std::string>& info) {
    std::string id = info.param;
    std::replace(id.begin(), id.end(), '.', '_');
    return id;
}

INSTANTIATE_TEST_SUITE_P(Files, ParseGolden, testing::ValuesIn(ListCases()), CaseName);

}  // namespace
}  // namespace pelkor
