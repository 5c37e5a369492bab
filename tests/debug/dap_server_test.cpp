// The protocol server over a socket pair: framing, the requests served while
// the program runs and while it is stopped, and the end of a session.
#include "debug/dap_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../vm/vm_test_support.h"
#include "bytecode/chunk.h"
#include "core/object.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "debug/debugger.h"
#include "vm/fiber.h"
#include "vm/frame.h"
#include "vm/hooks.h"

namespace pelkor {
namespace {

// Runs the protocol server inside the test process over a connected socket pair, with a hand-built
// fiber of one frame as the debugged program. Requests go in by two paths: Send writes a framed
// message that the server reads at a poll, a stop or the configuration wait, while Dispatch hands
// a parsed body straight to the request handler. Received then collects the replies. The debugger,
// the session and the current fiber are globals, so SetUp resets the first two before attaching,
// and TearDown resets them again.
struct DapServer : test::VmFixture {
    int client = -1;  // the test's end; the server holds the other
    Chunk* chunk = nullptr;
    CallFrame frames[2] = {};
    Fiber fiber = {};
    std::unique_ptr<DapJsonParser> parser = std::make_unique<DapJsonParser>();
    std::string body;

    void SetUp() override {
        test::VmFixture::SetUp();
        // Both resets come before the attach, which stores the server's descriptor in the session.
        // They also restart the breakpoint ids, on which a test that expects a given id depends.
        ResetDebugger();
        ResetDapSession();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        client = pair[0];
        AttachDapClient(pair[1], -1);
        chunk = NewChunk();
        if (!chunk->debugNames) {
            chunk->debugNames = static_cast<ChunkDebugNames*>(AllocMemory(sizeof(ChunkDebugNames)));
        }
        chunk->sourceName = "app/main.pk";
        Value o = NewObject();
        SetObjectStringKey(o, NewString("k1"), MakeInt(1));
        SetObjectStringKey(o, NewString("k2"), MakeInt(2));
        SetObjectStringKey(o, NewString("k3"), NewString("three"));
        frames[0].chunk = chunk;
        frames[0].name = "Main";
        frames[0].line = 12;
        frames[0].slots[0] = o;
        // Slot 1 is left zeroed between two used slots, and a listing of the locals leaves it out.
        // Slot 0 gets the name config below, while slot 2 has no name and is shown as slot2.
        frames[0].slots[2] = MakeInt(5);
        frames[0].slotsInUse = 3;
        chunk->debugNames->names[0] = DupCString("config");
        chunk->debugNames->count = 1;
        fiber.id = 3;
        fiber.frames = frames;
        fiber.depth = 1;
        g_rt.currentFiber = &fiber;
    }
    // The order matters: the object in slot 0 is released while the VM still exists, and the
    // server's socket is closed before ResetDapSession forgets its descriptor. A test that closed
    // its own end has set client to -1, which prevents a second close.
    void TearDown() override {
        ReleaseValue(frames[0].slots[0]);
        FreeChunk(chunk);
        if (client >= 0) close(client);
        if (g_dapSession.client >= 0) close(g_dapSession.client);
        ResetDapSession();
        ResetDebugger();
        test::VmFixture::TearDown();
    }

    // Content-Length counts the bytes of the body alone. A single write must take the whole
    // message, which suits short requests; the largest body is sent in a loop by its own test.
    void Send(const std::string& json) {
        std::string framed = "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
        ASSERT_EQ(write(client, framed.data(), framed.size()), ssize_t(framed.size()));
    }
    // Every framed message waiting on the test's end.
    std::vector<std::string> Received() {
        // MSG_DONTWAIT ends the loop when the socket is empty, so this sees just what the server
        // has already written. Call it after the server code under test has returned.
        std::string all;
        char buffer[65536];
        for (;;) {
            ssize_t got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) break;
            all.append(buffer, size_t(got));
        }
        std::vector<std::string> messages;
        size_t at = 0;
        // A stream has no message borders, so the lengths split it. For "Content-Length: 39" at 0,
        // the blank line is found at 18, the digits are the two bytes from 16, the body starts at
        // 22 and the next header at 22 + 39 = 61.
        while (at < all.size()) {
            size_t end = all.find("\r\n\r\n", at);
            EXPECT_NE(end, std::string::npos);
            if (end == std::string::npos) break;
            size_t length = std::stoul(all.substr(at + 16, end - at - 16));
            EXPECT_EQ(all.compare(at, 16, "Content-Length: "), 0);
            messages.push_back(all.substr(end + 4, length));
            at = end + 4 + length;
        }
        return messages;
    }
    // Dispatches one request as the server would; its result.
    int Dispatch(const std::string& json, int running) {
        body = json;
        int32_t root = ParseDapJson(parser.get(), body.data(), body.size());
        EXPECT_GE(root, 0) << json;
        return DispatchDapRequest(parser.get(), root, running);
    }
};

TEST_F(DapServer, ContentLengthsOutsideOneTo262142AreRefused) {
    static char buffer[DAP_MAX_BODY + 1];
    for (uint32_t length : {0u, 262143u}) {
        std::string header = "Content-Length: " + std::to_string(length) + "\r\n\r\n";
        ASSERT_EQ(write(client, header.data(), header.size()), ssize_t(header.size()));
        EXPECT_EQ(ReadDapMessage(buffer), 0u) << length;
    }
    std::string big(DAP_MAX_BODY, ' ');
    // The body can exceed what the socket holds, and a write on the reading thread could then
    // block with nobody to drain it, so a second thread sends it. A write may also take just part
    // of the bytes, hence the loop.
    std::thread writer([&] {
        std::string framed = "X-Other: 1\r\nContent-Length: 262142\r\n\r\n" + big;
        size_t sent = 0;
        while (sent < framed.size()) {
            ssize_t n = write(client, framed.data() + sent, framed.size() - sent);
            if (n <= 0) break;
            sent += size_t(n);
        }
    });
    EXPECT_EQ(ReadDapMessage(buffer), DAP_MAX_BODY);
    writer.join();
    std::string noLength = "Content-Type: x\r\n\r\n";
    ASSERT_EQ(write(client, noLength.data(), noLength.size()), ssize_t(noLength.size()));
    EXPECT_EQ(ReadDapMessage(buffer), 0u);
}

TEST_F(DapServer, RequestsWaitingWhileRunningAreServedAtThePoll) {
    Send(
        R"({"seq":1,"type":"request","command":"initialize","arguments":{"linesStartAt1":false}})");
    Send(R"({"seq":2,"type":"request","command":"stackTrace"})");
    // These 127 calls only count down; the 128th reads the socket and serves both waiting
    // requests.
    for (int i = 0; i < DAP_POLL_EVERY - 1; i++) PollDapRequests();
    EXPECT_TRUE(Received().empty());  // not yet the 128th line event
    PollDapRequests();
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 3u);
    // The server numbers its own messages 1, 2, 3 across responses and events, and request_seq
    // carries the client's number. The initialized event follows the initialize response, so two
    // requests yield three messages.
    EXPECT_EQ(got[0],
              R"({"seq":1,"type":"response","request_seq":1,"success":true,"command":"initialize",)"
              R"("body":{"supportsConfigurationDoneRequest":true,"supportsEvaluateForHovers":true,)"
              R"("supportsTerminateRequest":true,"supportsDisassembleRequest":true,)"
              R"("supportsConditionalBreakpoints":false,"supportsSetVariable":false,)"
              R"("supportsRestartRequest":false}})");
    EXPECT_EQ(got[1], R"({"seq":2,"type":"event","event":"initialized"})");
    EXPECT_EQ(
        got[2],
        R"({"seq":3,"type":"response","request_seq":2,"success":false,"command":"stackTrace",)"
        R"("message":"not available while the program is running"})");
    EXPECT_EQ(g_dapSession.linesStartAt1, 0);
}

TEST_F(DapServer, SetBreakpointsReplacesThatFilesBreakpoints) {
    AddBreakpoint("lib/other.pk:3");
    AddBreakpoint("7");  // any file: goes with every file's replacement
    AddBreakpoint("app/main.pk:1");
    g_dapSession.linesStartAt1 = 0;
    EXPECT_EQ(Dispatch(R"({"seq":5,"command":"setBreakpoints","arguments":{"source":)"
                       R"({"path":"/w/app/main.pk"},"breakpoints":[{"line":9},{"line":70000}]}})",
                       1),
              0);
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("body":{"breakpoints":[{"verified":true,"id":4,"line":9},)"
                          R"({"verified":false,"id":0,"line":70000}]})"),
              std::string::npos)
        << got[0];
    ASSERT_EQ(g_debugger.breakpointCount, 2);
    EXPECT_STREQ(g_debugger.breakpoints[0].file, "lib/other.pk");
    EXPECT_STREQ(g_debugger.breakpoints[1].file, "/w/app/main.pk");
    EXPECT_EQ(g_debugger.breakpoints[1].line, 10);
}

TEST_F(DapServer, APauseStopsAtThePolledLineAndContinueResumes) {
    Send(R"({"seq":1,"command":"pause"})");
    Send(R"({"seq":2,"command":"threads"})");
    // At 1 the countdown runs out on the next line event, so CheckLineStop polls the socket at
    // once.
    g_dapSession.countdown = 1;
    // The client answers the stop as an editor would: a stack trace, then continue.
    std::string seen;
    // CheckLineStop does not return until a request resumes the program, so the client's side
    // needs a thread of its own. It waits for the stopped event before it sends, because a
    // stackTrace read by the poll would be refused while the program counts as running.
    std::thread editor([&] {
        char buffer[4096];
        while (seen.find("\"stopped\"") == std::string::npos) {
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            seen.append(buffer, size_t(got));
        }
        Send(R"({"seq":3,"command":"stackTrace"})");
        Send(R"({"seq":4,"command":"continue"})");
    });
    CheckLineStop(&frames[0]);
    editor.join();
    // One poll serves both requests. The pause request just records that a stop is wanted, so
    // threads still reports a running fiber, and the stopped event comes third.
    EXPECT_NE(seen.find(R"j("body":{"threads":[{"id":3,"name":"fiber 3 (running)"}]})j"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find(R"({"seq":3,"type":"event","event":"stopped","body":{"reason":"pause",)"
                        R"("description":"Paused","threadId":3,"allThreadsStopped":true}})"),
              std::string::npos)
        << seen;
    // The two responses, and no event after the one that resumed.
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(R"("stackFrames":[{"id":0,"name":"Main","line":12,"column":1,)"
                          R"("instructionPointerReference":"0x00000000",)"
                          R"("source":{"path":"app/main.pk"}}],"totalFrames":1})"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find(R"("success":true,"command":"continue")"), std::string::npos);
    EXPECT_EQ(g_dapSession.pauseRequested, 0);
}

TEST_F(DapServer, LocalsScopeVariablesAndReferencesOfAnEarlierStop) {
    Dispatch(R"({"seq":1,"command":"scopes","arguments":{"frameId":0}})", 0);
    // 1073741824 is 0x40000000, the scope bit with frame 0 below it. Listing the locals hands out
    // reference 1 for the children of config, so this request must come before the next one.
    Dispatch(R"({"seq":2,"command":"variables","arguments":{"variablesReference":1073741824}})", 0);
    Dispatch(R"({"seq":3,"command":"variables","arguments":{"variablesReference":1}})", 0);
    Dispatch(R"({"seq":4,"command":"evaluate","arguments":{"expression":"config.k3","frameId":0}})",
             0);
    Dispatch(R"({"seq":5,"command":"evaluate","arguments":{"expression":"config.zz","frameId":0}})",
             0);
    Dispatch(R"({"seq":6,"command":"flyAway"})", 0);
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_NE(got[0].find(R"("body":{"scopes":[{"name":"Locals","variablesReference":1073741824,)"
                          R"("expensive":false}]})"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find(R"("variables":[{"name":"config","value":"object","type":"object",)"
                          R"("variablesReference":1,"indexedVariables":3},{"name":"slot2",)"
                          R"("value":"5","type":"int","variablesReference":0}]})"),
              std::string::npos)
        << got[1];
    EXPECT_NE(got[2].find(R"({"name":"k1","value":"1","type":"int","variablesReference":0})"),
              std::string::npos)
        << got[2];
    EXPECT_NE(
        got[3].find(R"("body":{"result":"\"three\"","type":"string","variablesReference":0})"),
        std::string::npos)
        << got[3];
    EXPECT_NE(got[4].find(R"("success":false,"command":"evaluate","message":"no such field")"),
              std::string::npos)
        << got[4];
    EXPECT_NE(got[5].find(R"("message":"not supported")"), std::string::npos) << got[5];
    // A stop empties the references: one from before it names nothing.
    Send(R"({"seq":7,"command":"variables","arguments":{"variablesReference":1}})");
    Send(R"({"seq":8,"command":"next"})");
    SendDapStoppedEvent(STOP_STEP, "Step");
    got = Received();
    ASSERT_EQ(got.size(), 3u);  // stopped and the two responses
    EXPECT_NE(got[1].find(R"("body":{"variables":[]})"), std::string::npos) << got[1];
    EXPECT_EQ(g_debugger.stepMode, STEP_OVER);
}

TEST_F(DapServer, DisconnectWhileStoppedResumesClearsBreakpointsAndDetaches) {
    AddBreakpoint("app/main.pk:4");
    BeginDapStep(STEP_INTO);
    // A result of 1 means that the request resumes the program. The breakpoints and the step are
    // cleared with it, or the program could stop again with no client to continue it.
    EXPECT_EQ(Dispatch(R"({"seq":9,"command":"disconnect"})", 0), 1);
    EXPECT_EQ(g_debugger.breakpointCount, 0);
    EXPECT_EQ(g_debugger.stepMode, STEP_NONE);
    EXPECT_EQ(IsDapAttached(), 0);
    Received();
    // Detached does not yet mean closed: the socket stays open after the disconnect so that
    // exited, with its code, and then terminated can still be sent. After this call the session
    // holds no descriptor.
    CloseDapSession(3);
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(R"("event":"exited","body":{"exitCode":3})"), std::string::npos);
    EXPECT_NE(got[1].find(R"("event":"terminated")"), std::string::npos);
    EXPECT_EQ(g_dapSession.client, -1);
}

TEST_F(DapServer, DisassembleListsInstructionsAroundTheTarget) {
    test::SetCode(chunk, {OP_LINE, 12, 0, OP_NOP, OP_NOP, OP_NOP});
    frames[0].ip = 4;
    Dispatch(R"({"seq":1,"command":"disassemble","arguments":{"memoryReference":"0x00000000",)"
             R"("instructionCount":2,"instructionOffset":-1}})",
             0);
    Dispatch(R"({"seq":2,"command":"disassemble","arguments":{"memoryReference":"0x05000000"}})",
             0);
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(R"("instructions":[{"address":"0x00000000","instruction":"LINE)"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[0].find(R"({"address":"0x00000003","instruction":"NOP","location":)"
                          R"({"path":"app/main.pk"},"line":12}]})"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find(R"("message":"no bytecode for that frame")"), std::string::npos);
}

TEST_F(DapServer, SetupRequestsAreServedUntilConfigurationDone) {
    Send(R"({"seq":1,"command":"initialize","arguments":{}})");
    Send(R"({"seq":2,"command":"setBreakpoints","arguments":{"source":{"path":"app/main.pk"},)"
         R"("breakpoints":[{"line":1}]}})");
    Send(R"({"seq":3,"command":"stackTrace"})");
    Send(R"({"seq":4,"command":"configurationDone"})");
    Send(R"({"seq":5,"command":"threads"})");  // after the handshake: left for the polls
    // The wait reads requests in order and returns 1 once configurationDone is answered. The
    // breakpoint request is served, stackTrace is refused because the program counts as running,
    // and threads stays in the socket.
    EXPECT_EQ(AwaitDapConfiguration(), 1);
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_NE(got[3].find(R"("message":"not available while the program is running")"),
              std::string::npos);
    EXPECT_NE(got[4].find(R"("success":true,"command":"configurationDone")"), std::string::npos);
    ASSERT_EQ(g_debugger.breakpointCount, 1);
    EXPECT_EQ(g_debugger.breakpoints[0].line, 1);
    // A client that leaves before configuring leaves the session detached.
    close(client);
    client = -1;
    EXPECT_EQ(AwaitDapConfiguration(), 0);
    EXPECT_EQ(IsDapAttached(), 0);
}

TEST_F(DapServer, LinesTravelInTheClientsNumbering) {
    test::SetCode(chunk, {OP_LINE, 12, 0, OP_NOP});
    frames[0].ip = 3;
    // The debugger keeps lines counted from 1 and shifts them in messages, so the 12 in the frame
    // and in the LINE marker goes out as 11 in both the stack trace and the disassembly.
    g_dapSession.linesStartAt1 = 0;
    Dispatch(R"({"seq":1,"command":"stackTrace"})", 0);
    Dispatch(R"({"seq":2,"command":"disassemble","arguments":{"memoryReference":"0x00000000"}})",
             0);
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(R"("name":"Main","line":11,)"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(R"("line":11})"), std::string::npos) << got[1];
    EXPECT_EQ(got[1].find(R"("line":12)"), std::string::npos) << got[1];
}

TEST_F(DapServer, VariablesArePagedByStartAndCount) {
    Dispatch(R"({"seq":1,"command":"variables","arguments":{"variablesReference":1073741824,)"
             R"("start":1}})",
             0);
    Dispatch(R"({"seq":2,"command":"variables","arguments":{"variablesReference":1073741824}})",
             0);  // lists config, whose children become reference 1
    // Start 1 with count 1 selects the second of k1, k2 and k3. Reference 1 is valid here because
    // the request before it listed config.
    Dispatch(R"({"seq":3,"command":"variables","arguments":{"variablesReference":1,)"
             R"("start":1,"count":1}})",
             0);
    // A start below 0 pages from the first entry.
    Dispatch(R"({"seq":4,"command":"variables","arguments":{"variablesReference":1,)"
             R"("start":-9.3e18,"count":1}})",
             0);
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[0].find(R"("variables":[{"name":"slot2","value":"5")"), std::string::npos)
        << got[0];
    EXPECT_EQ(got[0].find(R"("config")"), std::string::npos) << got[0];
    EXPECT_NE(got[2].find(R"("variables":[{"name":"k2","value":"2","type":"int",)"
                          R"("variablesReference":0}]})"),
              std::string::npos)
        << got[2];
    // The start of -9.3e18 lies below the smallest 64-bit integer, about -9.22e18. It has to be
    // bounded while it is still a double, since converting it to such an integer would be
    // undefined behaviour.
    EXPECT_NE(got[3].find(R"("variables":[{"name":"k1","value":"1","type":"int",)"
                          R"("variablesReference":0}]})"),
              std::string::npos)
        << got[3];
}

TEST_F(DapServer, OutOfRangeReferencesNameNoFrame) {
    // Frame 0 gets real bytecode here, so a refusal must come from the reference itself.
    test::SetCode(chunk, {OP_LINE, 12, 0, OP_NOP});
    // 0x140000000 has the scope bit, and frame 0 in its low 32 bits.
    Dispatch(R"({"seq":1,"command":"variables","arguments":{"variablesReference":5368709120}})", 0);
    // Cut to 32 bits, 0x100000000 would be 0 and -4294967295 would be 1, both inside frame 0's
    // code, so the range check must see the full value.
    Dispatch(R"({"seq":2,"command":"disassemble","arguments":{"memoryReference":"0x100000000"}})",
             0);
    Dispatch(R"({"seq":3,"command":"disassemble","arguments":{"memoryReference":"-4294967295"}})",
             0);
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find(R"("body":{"variables":[]})"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(R"("message":"no bytecode for that frame")"), std::string::npos);
    EXPECT_NE(got[2].find(R"("message":"no bytecode for that frame")"), std::string::npos);
}

// The server sends the events initialized, stopped, exited and terminated
// only: a resume is answered by its response alone.
TEST_F(DapServer, ResumingAStopSendsOnlyTheResponse) {
    Send(R"({"seq":1,"command":"continue"})");
    SendDapStoppedEvent(STOP_BREAKPOINT, "Breakpoint 1");
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(R"("event":"stopped")"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(R"("success":true,"command":"continue")"), std::string::npos);
    // A disconnect resumes too, with no one left to tell.
    Send(R"({"seq":2,"command":"disconnect"})");
    SendDapStoppedEvent(STOP_STEP, "Step");
    got = Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find(R"("command":"disconnect")"), std::string::npos);
}

TEST_F(DapServer, APeerThatGoesAwayEndsTheSession) {
    close(client);
    client = -1;
    g_dapSession.countdown = 1;
    // The poll meets the end of the stream and detaches the session, so no later stop waits for a
    // client that has gone.
    PollDapRequests();
    EXPECT_EQ(IsDapAttached(), 0);
}

}  // namespace
}  // namespace pelkor
