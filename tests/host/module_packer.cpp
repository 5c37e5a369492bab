// Build-time helper of the import script tests: compiles module sources and
// writes them as package files through the package tool's own code.
//   module_packer OUT.pkb NAME VERSION SOURCE [--dep NAME VERSION SOURCE]...
// Each --dep is carried in OUT as a bundled dependency.
#include <cstdio>
#include <string>

#include "pelkor.h"

#include "pelkor-pack/pack_build.h"

namespace {

using namespace pelkor;

bool Version(const char* text, uint32_t* out) {
    if (ParseFullVersion(text, out)) return true;
    std::fprintf(stderr, "module_packer: bad version %s\n", text);
    return false;
}

// A dependency as the tool bundles one: its own package first, then that.
bool AddDependency(const char* name, const char* version, const char* source,
                   std::vector<Dependency>* deps, std::string* error) {
    PackRequest dep;
    dep.source = source;
    dep.name = name;
    PackageBytes image;
    return Version(version, &dep.version) && PackSource(dep, &image, error) &&
           DependenciesOfPackage(image, source, name, deps, error);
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
    PackRequest request;
    request.source = argv[4];
    request.name = argv[2];
    std::string error;
    bool ok = Version(argv[3], &request.version);
    for (int i = 5; ok && i < argc; i += 4)
        ok = AddDependency(argv[i + 1], argv[i + 2], argv[i + 3], &request.deps, &error);
    PackageBytes image;
    ok = ok && PackSource(request, &image, &error);
    PelkorShutdownVM(0);
    ok = ok && WriteFileBytes(argv[1], image, &error);
    if (!ok && !error.empty()) std::fprintf(stderr, "module_packer: %s\n", error.c_str());
    return ok ? 0 : 1;
}
