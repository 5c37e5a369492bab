// Shared pieces of the package tests: a VM started through the embedding
// interface (no signals, no worker pool), programs compiled from source,
// output and error lines captured around a call.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pelkor.h"

#include "compiler/compile.h"
#include "core/log.h"
#include "frontend/analyser.h"
#include "frontend/diagnostics.h"
#include "host/package_bundle.h"
#include "host/package_loader.h"
#include "package_writer.h"
#include "vm/program.h"
#include "vm/vm.h"

namespace pelkor::test {

struct PackageVm : ::testing::Test {
    void SetUp() override { Start(0); }
    void TearDown() override {
        PelkorShutdownVM(0);
        FreeBundleTable();
    }
    // Restarts the VM with the signed-packages option on (1) or off.
    void Start(int requireSigned) {
        ::VmConfig c = pelkorConfigDefaults;
        c.installSignals = -1;
        c.ioPool = -1;
        c.requireSigned = requireSigned ? 1 : -1;
        ASSERT_EQ(PelkorInitVM(&c), PELKOR_OK);
    }
};

// A program compiled the way the runner compiles a file.
inline Chunk* CompileProgram(const char* source) {
    AnalysisOptions options;
    InitAnalysisOptions(&options);
    DisableWarningByName(&options, "2000");
    return CompileSource(source, "program.pk", COMPILE_MODULE, &options);
}

// The package of a compiled program; empty when it does not compile.
inline Bytes PackageOf(const char* source, const PackageLayout& layout = {}) {
    Chunk* chunk = CompileProgram(source);
    if (!chunk) return {};
    Bytes image = BuildPackage(MainSection(chunk), layout);
    FreeChunk(chunk);
    return image;
}

inline Chunk* Load(const Bytes& image, PackageHeader* header = nullptr) {
    return LoadPackageFromMemory(image.data(), image.size(), header);
}

// The log lines written while fn runs, one per line, each after a letter for
// its level: "E " error, "W " warning, "I " information, "D " detail.
template <typename Fn>
std::string CaptureLog(Fn fn) {
    static std::string lines;
    lines.clear();
    SetLogHandler(
        [](unsigned level, const char* message, void*) {
            static const char* const kLevels[] = {"E ", "W ", "I ", "D "};
            lines += kLevels[level < 4 ? level : 3];
            lines += message;
            lines += '\n';
        },
        nullptr);
    fn();
    SetLogHandler(nullptr, nullptr);
    return lines;
}

template <typename Fn>
std::string CaptureStdout(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Runs a loaded program's Main: its output, and its exit status in *status.
inline std::string RunLoaded(Chunk* chunk, int* status) {
    return CaptureStdout([&] { *status = RunProgram(chunk, HashName("Main")); });
}

}  // namespace pelkor::test
