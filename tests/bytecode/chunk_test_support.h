// Shared by the chunk, validator, disassembler and opcode tests: golden files,
// a stream collector, a tiny builtin table and a fixture with a fresh allocator.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/chunk.h"
#include "core/error.h"
#include "core/function.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/slab.h"

namespace pelkor::test {

inline std::string ReadGolden(const std::string& name) {
    std::ifstream in(std::string(PELKOR_TEST_DATA) + "/golden/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares with the stored listing; PELKOR_UPDATE_GOLDEN=1 rewrites it instead.
inline void ExpectGolden(const std::string& name, const std::string& actual) {
    if (std::getenv("PELKOR_UPDATE_GOLDEN")) {
        std::ofstream out(std::string(PELKOR_TEST_DATA) + "/golden/" + name, std::ios::binary);
        out << actual;
        return;
    }
    EXPECT_EQ(ReadGolden(name), actual) << "golden listing " << name;
}

// Collects what a stream receives.
struct Capture {
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    std::string Take() {
        std::fclose(stream);
        std::string text(data, size);
        std::free(data);
        return text;
    }
};

inline void IgnoreRaise(int, const char*) {}
inline void IgnoreLine(unsigned, const char*, void*) {}
inline Value Stub(Value*, int) { return VALUE_NONE; }

// A one-module builtin table: Math with Sqrt and the constant Pi.
inline const BuiltinMember MATH_MEMBERS[] = {BuiltinFn(Stub, 1, 0, DefaultBuiltinSignature),
                                             BuiltinIntConstant(3)};
inline const char* const MATH_NAMES[] = {"Sqrt", "Pi"};
inline const BuiltinModule MATH_MODULE = {"Math", MATH_MEMBERS, MATH_NAMES, 2};
inline const BuiltinModule* const TEST_MODULES[] = {&MATH_MODULE};

using Bytes = std::vector<uint8_t>;

// A fresh allocator, the test builtin table and a log handler for each test;
// chunks handed to `owned` are freed afterwards.
struct ChunkFixture : ::testing::Test {
    SlabAllocator* allocator = nullptr;
    const BuiltinModule* const* savedModules = nullptr;
    uint32_t savedCount = 0;
    std::vector<Chunk*> owned;

    void Start(PelkorLogHandler log) {
        allocator = NewAllocatorState();
        InitAllocatorRing(allocator, 1024);
        g_allocator = allocator;
        g_throwHook = IgnoreRaise;
        g_functionHooks.freeChunk = FreeChunk;
        savedModules = g_builtinModules;
        savedCount = g_builtinModuleCount;
        g_builtinModules = TEST_MODULES;
        g_builtinModuleCount = 1;
        SetLogHandler(log, nullptr);
        ClearCompileError();
    }
    void TearDown() override {
        for (Chunk* c : owned) FreeChunk(c);
        FreeHostModules();
        SetLogHandler(nullptr, nullptr);
        g_builtinModules = savedModules;
        g_builtinModuleCount = savedCount;
        // Queued cells are finalised here, while the hooks still free their records.
        FlushNumberCache();
        FlushFreeLists();
        g_functionHooks.freeChunk = nullptr;
        g_throwHook = nullptr;
        FreeAllocatorState(allocator);
        g_allocator = nullptr;
    }
};

}  // namespace pelkor::test
