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

namespace pelkor {
namespace {

namespace fs = std::filesystem;

fs::path CaseDir() { return fs::path(PELKOR_TEST_DATA) / "analyse"; }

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

}  // namespace
}  // namespace pelkor
