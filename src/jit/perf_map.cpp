// The perf map file, opened once per process when PELKOR_JIT_PERFMAP is set.
#include "jit/perf_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/function.h"
#include "jit/jit_stats.h"

namespace pelkor {

namespace {

int g_perfMapState = -1;  // -1 not yet tried, 0 off or failed, 1 open
FILE* g_perfMap = nullptr;

}  // namespace

FILE* OpenPerfMapFile(const char* path) {
    // The name is predictable and in a shared directory: a link planted there
    // must not redirect the write, and only a regular file is truncated.
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) close(fd);
    return f;
}

void WritePerfMapEntry(Value function) {
    if (g_perfMapState < 0) {
        g_perfMapState = 0;
        if (std::getenv("PELKOR_JIT_PERFMAP")) {
            char path[64];
            std::snprintf(path, sizeof path, "/tmp/perf-%d.map", int(getpid()));
            g_perfMap = OpenPerfMapFile(path);
            if (g_perfMap) g_perfMapState = 1;
        }
    }
    if (g_perfMapState != 1) return;
    const FunctionRecord* r = GetFunctionRecord(function);
    if (!r || !r->nativeEntry) return;
    char name[128];
    std::fprintf(g_perfMap, "%llx %llx %s\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r->nativeEntry)),
                 static_cast<unsigned long long>(r->nativeSize),
                 JitFunctionName(function, name, sizeof name));
    std::fflush(g_perfMap);
}

}  // namespace pelkor
