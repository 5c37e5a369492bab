// Build-time helper of the import script tests: compiles module sources and
// writes them as package files (the library has no writer of its own).
//   module_packer OUT.pkb NAME VERSION SOURCE [--dep NAME VERSION SOURCE]...
// Each --dep is carried in OUT as a bundled dependency.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "pelkor.h"

#include "compiler/compile.h"
#include "frontend/analyser.h"
#include "frontend/diagnostics.h"
#include "host/module_version.h"
#include "package_writer.h"

namespace {

using namespace pelkor;
using namespace pelkor::test;

bool ReadText(const char* path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// The main section of a compiled source, or empty after the compiler's lines.
Bytes SectionOf(const char* path) {
    std::string text;
    if (!ReadText(path, &text)) {
        std::fprintf(stderr, "module_packer: cannot read %s\n", path);
        return {};
    }
    AnalysisOptions options;
    InitAnalysisOptions(&options);
    DisableWarningByName(&options, "2000");
    Chunk* chunk = CompileSource(text.c_str(), path, COMPILE_MODULE, &options);
    if (!chunk) return {};
    Bytes section = MainSection(chunk);
    FreeChunk(chunk);
    return section;
}

bool Version(const char* text, uint32_t* out) {
    if (ParseVersion(text, out) > 0) return true;
    std::fprintf(stderr, "module_packer: bad version %s\n", text);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 5) % 4 != 0) {
        std::fprintf(
            stderr,
            "usage: module_packer OUT NAME VERSION SOURCE [--dep NAME VERSION SOURCE]...\n");
        return 2;
    }
    ::VmConfig config = pelkorConfigDefaults;
    config.installSignals = -1;
    config.ioPool = -1;
    if (PelkorInitVM(&config) != PELKOR_OK) return 1;
    PackageLayout layout;
    layout.name = argv[2];
    bool ok = Version(argv[3], &layout.packageVersion);
    Bytes section = ok ? SectionOf(argv[4]) : Bytes{};
    for (int i = 5; ok && i < argc; i += 4) {
        Dependency d;
        d.name = argv[i + 1];
        ok = Version(argv[i + 2], &d.version);
        d.image = SectionOf(argv[i + 3]);
        ok = ok && !d.image.empty();
        d.digest.resize(32);
        Sha256Context ctx;
        Sha256Init(&ctx);
        Sha256Update(&ctx, d.image.data(), d.image.size());
        Sha256Final(&ctx, d.digest.data());
        layout.deps.push_back(d);
    }
    PelkorShutdownVM(0);
    if (!ok || section.empty()) return 1;
    Bytes image = BuildPackage(section, layout);
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return out ? 0 : 1;
}
