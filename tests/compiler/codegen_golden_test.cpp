// Golden listings of the code generator: every codegen/NAME.pk is compiled and
// listed, and the listing must equal codegen/NAME.dis beside it.  A first line
// "// options: ..." picks the option bits (optimize, noopt, debug).  With
// PELKOR_UPDATE_GOLDEN=1 in the environment the listings are written instead;
// review every changed listing before keeping it.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "codegen/harness.h"

namespace pelkor::test {
namespace {

uint32_t OptionsOf(const std::string& source) {
    uint32_t options = CODEGEN_OPT_OPTIMIZE;
    std::string first = source.substr(0, source.find('\n'));
    if (first.rfind("// options:", 0) != 0) return options;
    if (first.find("noopt") != std::string::npos) options &= ~CODEGEN_OPT_OPTIMIZE;
    if (first.find("debug") != std::string::npos) options |= CODEGEN_OPT_DEBUG_INFO;
    return options;
}

std::vector<std::string> GoldenNames() { return CodegenSources(".pk"); }

struct GoldenTest : CodegenFixture, ::testing::WithParamInterface<std::string> {};

TEST_P(GoldenTest, ListingMatches) {
    std::string base = std::string(PELKOR_TEST_DATA) + "/codegen/" + GetParam();
    std::string source = ReadFile(base + ".pk");
    ASSERT_FALSE(source.empty()) << base << ".pk";
    CompileResult result = CompileSourceForTest(source.c_str(), OptionsOf(source));
    const char* update = std::getenv("PELKOR_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(base + ".dis", std::ios::binary) << result.listing;
        return;
    }
    std::string expected = ReadFile(base + ".dis");
    ASSERT_FALSE(expected.empty()) << "no listing " << base << ".dis";
    EXPECT_EQ(result.listing, expected) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Codegen, GoldenTest, ::testing::ValuesIn(GoldenNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

}  // namespace
}  // namespace pelkor::test
