// Golden tests of the analyser: every analyse/NAME.pk is parsed and analysed
// with the options of source loaded into a context; NAME.out holds the exact
// diagnostics (standard error), the summary lines (standard output), the
// result, and the masks and call targets left in the tree.
// PELKOR_UPDATE_GOLDEN=1 writes the files instead; review every line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis_dump.h"
#include "core/sysmem.h"
#include "frontend/analyser_scopes.h"
#include "test_modules.h"

namespace pelkor {
namespace {

namespace fs = std::filesystem;

fs::path CaseDir() { return fs::path(PELKOR_TEST_DATA) / "analyse"; }
fs::path CodesDir() { return CaseDir() / "codes"; }

std::vector<std::string> ListCases(const fs::path& dir = CaseDir()) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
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

class AnalyseGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(AnalyseGolden, MatchesExpectedOutput) {
    const std::string name = GetParam();
    const std::string file = name + ".pk";
    AnalysisOptions options = test::ContextOptions();
    test::Analysed a;
    test::AnalyseInto(&a, ReadFile(CaseDir() / file), file.c_str(), &options);
    ASSERT_TRUE(a.parsed) << a.errors;
    std::string actual = a.errors + "-- stdout --\n" + a.output +
                         "-- result: " + (a.passed ? "passed" : "failed") + "\n-- types --\n";
    test::DumpTypes(a.root, &actual);
    const fs::path expected = CaseDir() / (name + ".out");
    if (std::getenv("PELKOR_UPDATE_GOLDEN")) {
        std::ofstream(expected, std::ios::binary) << actual;
        return;
    }
    ASSERT_TRUE(fs::exists(expected)) << "missing " << expected << "; output:\n" << actual;
    EXPECT_EQ(ReadFile(expected), actual);
}

INSTANTIATE_TEST_SUITE_P(Files, AnalyseGolden, testing::ValuesIn(ListCases()));

// The compiled library "shapes" exports Area and Perimeter.
int32_t ShapesExports(const char* module, ModuleExport** list) {
    *list = nullptr;
    if (std::string(module) != "shapes") return 0;
    auto* exports = static_cast<ModuleExport*>(AllocMemoryArray(sizeof(ModuleExport), 2));
    exports[0] = {DupCString("Area"), TYPE_FUNCTION};
    exports[1] = {DupCString("Perimeter"), TYPE_FUNCTION};
    *list = exports;
    return 2;
}

// A first line "// analyse: WORDS" changes the context options: entry
// (entry point required), unused (unused-symbol on), werror (all warnings are
// errors), werror=NAME (that warning is an error), no-float-eq.
AnalysisOptions OptionsOf(const std::string& source) {
    AnalysisOptions options = test::ContextOptions();
    std::string first = source.substr(0, source.find('\n'));
    if (first.rfind("// analyse:", 0) != 0) return options;
    std::istringstream words(first.substr(11));
    for (std::string w; words >> w;) {
        if (w == "entry") options.requireEntryPoint = 1;
        if (w == "unused") options.disabledWarnings = 0;
        if (w == "werror") options.warningsAreErrors = 1;
        if (w == "no-float-eq") options.floatCompareChecks = 0;
        if (w.rfind("werror=", 0) == 0) {
            int32_t code = DiagnosticCodeFromName(w.substr(7).c_str());
            if (code >= FIRST_WARNING_CODE)
                options.errorWarnings |= 1ull << (code - FIRST_WARNING_CODE);
        }
    }
    return options;
}

// One minimal source per diagnostic code, and the pragma and warnings-as-errors
// forms: the exact diagnostics, the summary and the result.
class DiagnosticGolden : public ::testing::TestWithParam<std::string> {
    void SetUp() override { InstallAnalyserHooks({ShapesExports}); }
    void TearDown() override { InstallAnalyserHooks({}); }
};

TEST_P(DiagnosticGolden, MatchesExpectedOutput) {
    test::TestModules modules;
    const std::string name = GetParam();
    const std::string file = name + ".pk";
    const std::string source = ReadFile(CodesDir() / file);
    AnalysisOptions options = OptionsOf(source);
    test::Analysed a;
    test::AnalyseInto(&a, source, file.c_str(), &options);
    ASSERT_TRUE(a.parsed) << a.errors;
    std::string actual = a.errors + "-- stdout --\n" + a.output +
                         "-- result: " + (a.passed ? "passed" : "failed") + "\n";
    const fs::path expected = CodesDir() / (name + ".out");
    if (std::getenv("PELKOR_UPDATE_GOLDEN")) {
        std::ofstream(expected, std::ios::binary) << actual;
        return;
    }
    ASSERT_TRUE(fs::exists(expected)) << "missing " << expected << "; output:\n" << actual;
    EXPECT_EQ(ReadFile(expected), actual);
}

INSTANTIATE_TEST_SUITE_P(Codes, DiagnosticGolden, testing::ValuesIn(ListCases(CodesDir())));

// Every code of the catalogue has its own source.
TEST(DiagnosticGoldenSet, EveryCodeHasASource) {
    std::vector<std::string> names = ListCases(CodesDir());
    for (const DiagnosticName& d : DIAGNOSTIC_CATALOGUE) {
        std::string prefix = std::to_string(d.code) + "_";
        bool found = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
        EXPECT_TRUE(found) << d.code << " " << d.name;
    }
}

}  // namespace
}  // namespace pelkor
