// Every opcode of the table reaches a handler of its own: each one runs once,
// with zeroed operands on an empty frame, in a child process (a handler given
// such operands may fault or loop, which still shows it exists), and only the
// illegal-instruction handler raises IllegalInstruction before anything else
// at the very first instruction.  The missing opcodes are named.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "element_test_support.h"

namespace pelkor {
namespace {

struct FirstRaise {
    int32_t code;
    uint32_t ip;
};
FirstRaise g_first;

void RecordFirstRaise(int code, const char*) {
    if (g_first.code >= 0) return;
    const CallFrame* frame = TopFrame(g_rt.currentFiber);
    g_first = {code, frame ? frame->ip : 0};
}

struct OpcodesHandledTest : test::ElementVm {
    // True when the opcode ends in the illegal-instruction handler.
    bool FallsToIllegal(int op) {
        int fds[2];
        if (pipe(fds) != 0) return true;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
            alarm(2);
            const uint32_t length = op < OPCODE_COUNT ? OPCODE_INFO[op].length : 1;
            std::vector<uint8_t> code(length, 0);
            code[0] = uint8_t(op);
            code.insert(code.end(), 16, OP_NOP);
            Code(code);
            g_first = {-1, 0};
            g_throwHook = RecordFirstRaise;
            Run({});
            const char illegal =
                g_first.code == ERR_ILLEGAL_INSTRUCTION && g_first.ip == 1 ? 'I' : 'H';
            if (write(fds[1], &illegal, 1) != 1) _exit(2);
            _exit(0);
        }
        close(fds[1]);
        char answer = 'H';  // a child that faulted or hung ran a handler
        if (read(fds[0], &answer, 1) != 1) answer = 'H';
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return answer == 'I';
    }
};

TEST_F(OpcodesHandledTest, TheDetectionSeesTheBytesPastTheTable) {
    for (int op : {int(OPCODE_COUNT), 255}) EXPECT_TRUE(FallsToIllegal(op)) << op;
    EXPECT_FALSE(FallsToIllegal(OP_NOP));
    EXPECT_FALSE(FallsToIllegal(OP_GET_INDEX));
}

TEST_F(OpcodesHandledTest, EveryOpcodeHasAHandler) {
    ASSERT_EQ(PACKAGE_OPCODE_COUNT, 198);  // the fused forms after them have handlers too
    std::string missing;
    int count = 0;
    for (int op = 0; op < OPCODE_COUNT; op++) {
        if (!FallsToIllegal(op)) continue;
        missing += std::string(missing.empty() ? "" : ", ") + OpcodeName(op);
        count++;
    }
    EXPECT_EQ(count, 0) << count << " opcodes fall to IllegalInstruction: " << missing;
}

}  // namespace
}  // namespace pelkor
