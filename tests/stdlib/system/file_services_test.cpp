// Whole programs using the File and FileWatch members on a started VM: the
// asynchronous members with the worker pool and with it switched off (the
// jobs then run on the VM thread), a watch callback run between slices, and
// the closing of the watches whose callbacks live in a scope.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "compiler/compile.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/scope.h"
#include "core/string.h"
#include "vm/file_watch.h"
#include "vm/io_service.h"
#include "vm/program.h"
#include "../../vm/vm_test_support.h"
#include "../../vm/loaded_source_options.h"

namespace pelkor {
namespace {

// CloseMine(): closes the watches whose callbacks live in the calling code's scope.
Value CloseMine(Value*, int) { return MakeInt(CloseContextWatches(nullptr, g_rt.currentScope)); }

struct FileServicesTest : ::testing::Test {
    Vm* vm = nullptr;
    std::string dir;
    void Start(int32_t ioPool) {
        ASSERT_EQ(g_builtinModules[MOD_FILE], &kFileModule);
        ASSERT_EQ(g_builtinModules[MOD_FILEWATCH], &kFileWatchModule);
        // Named so that their tables, not the placeholders, are linked in.
        ASSERT_EQ(g_builtinModules[MOD_CONSOLE], &kConsoleModule);
        ASSERT_EQ(g_builtinModules[MOD_BUFFER], &kBufferModule);
        ServiceHooks services = {};
        services.io = &kIoHooks;
        InstallServiceHooks(services);
        VmConfig c = {};
        c.installSignals = -1;
        c.ioPool = ioPool;
        ASSERT_EQ(test::StartVm(&vm, &c), 0);
        char name[] = "/tmp/pelkor-file-services-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        DefineInScope(g_rootScope, HashName("dir"), NewString(dir.c_str()));
        DefineInScope(g_rootScope, HashName("CloseMine"),
                      NewBuiltinFunction(reinterpret_cast<void*>(CloseMine), 0, 0));
    }
    void TearDown() override {
        test::StopVm(vm);
        test::ResetProcessLimits();
        InstallServiceHooks({});
        EXPECT_EQ(ActiveFileWatchCount(), 0);
        if (!dir.empty()) {
            EXPECT_EQ(rmdir(dir.c_str()), 0) << "left behind in " << dir;
        }
    }
    std::string Run(const char* source) {
        Chunk* chunk = test::CompileUnchecked(source, "files.pk", COMPILE_MODULE);
        EXPECT_NE(chunk, nullptr) << source;
        if (!chunk) return "<no chunk>";
        return test::CaptureStdout([&] { RunProgram(chunk, MAIN_NAME_HASH); });
    }
};

const char* kAsyncProgram = R"(
async fn Main() {
    let p = dir + "/a.txt";
    Console.WriteLine(await File.WriteTextAsync(p, "abc"));
    Console.WriteLine(await File.ReadTextAsync(p), " ", Buffer.ToArray(await File.ReadAllBytesAsync(p)));
    Console.WriteLine(await File.CopyAsync(p, dir + "/b.txt"), " ", await File.CopyAsync(dir + "/none", dir + "/c.txt"));
    Console.WriteLine(await File.ReadTextAsync(dir + "/none"), " ", File.ReadText(dir + "/b.txt"));
    File.Delete(p);
    File.Delete(dir + "/b.txt");
    return 0;
}
)";
const char* kAsyncOutput = "true\nabc [97, 98, 99]\ntrue nil\nnil abc\n";

TEST_F(FileServicesTest, AsyncMembersOnTheWorkerPool) {
    Start(1);
    EXPECT_EQ(Run(kAsyncProgram), kAsyncOutput);
}

TEST_F(FileServicesTest, AsyncMembersRunInlineWithoutThePool) {
    Start(-1);
    EXPECT_EQ(Run(kAsyncProgram), kAsyncOutput);
}

// The callback runs on a scheduler turn after Main has returned: the open
// watch keeps the run going until the callback closes it.
TEST_F(FileServicesTest, AWatchCallbackRunsBetweenSlicesAndKeepsTheRunGoing) {
    Start(-1);
    const char* program = R"(
fn Main() {
    File.WriteText(dir + "/w.txt", "x");
    let id = FileWatch.Open(dir, fn(ev, id) {
        Console.WriteLine("event ", ev.event, " ", ev.name, " ", id);
        Console.WriteLine("closed ", FileWatch.Close(id), " ", File.Delete(dir + "/w.txt"));
    });
    File.AppendText(dir + "/w.txt", "y");
    Console.WriteLine("main ends ", id);
    return 0;
}
)";
    EXPECT_EQ(Run(program), "main ends 0\nevent modify w.txt 0\nclosed true true\n");
}

TEST_F(FileServicesTest, WatchesOfAScopeAreClosedWithIt) {
    Start(-1);
    const char* program = R"(
fn OnChange(ev, id) { return nil; }
fn Main() {
    let a = FileWatch.Open(dir, OnChange);
    let b = FileWatch.Open(dir, fn(ev, id) { return nil; });
    let c = FileWatch.Open(dir, Console.WriteLine);
    Console.WriteLine(a, b, c, " closed ", CloseMine(), " ", FileWatch.Close(a), FileWatch.Close(b), FileWatch.Close(c));
    return 0;
}
)";
    EXPECT_EQ(Run(program), "012 closed 2 falsefalsetrue\n");
}

// Watches still open at teardown are closed with the VM.
TEST_F(FileServicesTest, TeardownClosesOpenWatches) {
    Start(-1);
    EXPECT_GE(OpenFileWatch(dir.c_str(), 0xfca,
                            FromCell(reinterpret_cast<const Cell*>(&kFileWatchModule.members[1]))),
              0);
    EXPECT_EQ(ActiveFileWatchCount(), 1);
}

}  // namespace
}  // namespace pelkor
