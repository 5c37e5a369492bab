// Whole programs awaiting the asynchronous Os and Net members, with the
// worker pool running and with it switched off (the jobs then run inline on
// the VM thread): many fibers waiting at once each get their own job's value.
// The programs await inside plain functions run as fibers, which the analyser
// would refuse, so they are compiled with an analysis that only types them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "compiler/compile.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/scope.h"
#include "vm/io_pool.h"
#include "vm/io_service.h"
#include "vm/program.h"
#include "vm/reactor.h"
#include "../../vm/vm_test_support.h"
#include "../../vm/loaded_source_options.h"

namespace pelkor {
namespace {

struct AsyncMembersTest : ::testing::TestWithParam<int32_t> {
    Vm* vm = nullptr;
    void SetUp() override {
        ASSERT_EQ(g_builtinModules[MOD_OS], &kOsModule);
        ASSERT_EQ(g_builtinModules[MOD_NET], &kNetModule);
        ASSERT_EQ(g_builtinModules[MOD_CONSOLE], &kConsoleModule);
        ASSERT_EQ(g_builtinModules[MOD_FIBER], &kFiberModule);
        ASSERT_EQ(g_builtinModules[MOD_STRING], &kStringModule);
        ServiceHooks services = {};
        services.io = &kIoHooks;
        InstallServiceHooks(services);
        VmConfig c = {};
        c.installSignals = -1;
        c.ioPool = GetParam();
        c.ioThreads = 4;
        ASSERT_EQ(test::StartVm(&vm, &c), 0);
    }
    void TearDown() override {
        test::StopVm(vm);
        test::ResetProcessLimits();
        InstallServiceHooks({});
    }
    std::string Run(const char* source) {
        Chunk* chunk = test::CompileUnchecked(source, "async.pk", COMPILE_MODULE);
        EXPECT_NE(chunk, nullptr) << source;
        if (!chunk) return "<no chunk>";
        std::string out;
        test::CaptureStderr(
            [&] { out = test::CaptureStdout([&] { RunProgram(chunk, MAIN_NAME_HASH); }); });
        return out;
    }
};

const char* kProgram = R"(
global results = [nil, nil, nil, nil, nil, nil, nil, nil];
global done = 0;
fn Worker(n) {
    let text = await Os.ExecuteAsync("sleep 0.05; echo job " + n);
    results[n] = String.Trim(text);
    done = done + 1;
}
fn Main() {
    for (var i = 0; i < 8; i++) {
        let n = i;
        Fiber.Run(fn() { Worker(n); });
    }
    Console.WriteLine(await Net.IsReachableAsync("127.0.0.1", open), " ", await Net.IsReachableAsync("127.0.0.1", 1, 100));
    Console.WriteLine(await Net.ResolveIPv4Async("127.0.0.1"), " ", await Net.ReverseDNSAsync("bad"));
    Console.WriteLine(await Os.ExecuteAsync("/bin/echo x", "00"));
    while (done < 8) Fiber.Sleep(1);
    Console.WriteLine(results);
    return 0;
}
)";

TEST_P(AsyncMembersTest, FibersAwaitingJobsEachGetTheirOwnValue) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    DefineInScope(g_rootScope, HashName("open"), MakeInt(ntohs(addr.sin_port)));
    EXPECT_EQ(Run(kProgram),
              "true false\n[127.0.0.1] nil\nnil\n"
              "[job 0, job 1, job 2, job 3, job 4, job 5, job 6, job 7]\n");
    EXPECT_EQ(*GetPendingIoCount(), 0u);
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(PoolOnAndOff, AsyncMembersTest, ::testing::Values(0, -1));

}  // namespace
}  // namespace pelkor
