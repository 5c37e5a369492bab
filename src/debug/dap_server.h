// The Debug Adapter Protocol server: JSON requests framed with a
// Content-Length header over a connected stream socket, answered with
// responses and events in the same framing.  Driven from inside the
// interpreter's hooks on the VM thread; blocking reads while stopped.
#pragma once

#include <cstdint>

#include "debug/dap_json.h"

namespace pelkor {

constexpr uint32_t DAP_MAX_BODY = 262142;
constexpr int32_t DAP_POLL_EVERY = 128;
constexpr int32_t DAP_MAX_VARIABLE_REFS = 4096;
constexpr int32_t DAP_SCOPE_REF_BIT = 0x40000000;

struct DapSession {
    int32_t client;     // the connected socket; -1 when none
    int32_t countdown;  // line events left until the next poll
    int32_t listening;  // closed at the end of the session when >= 0
    int32_t linesStartAt1;
    int32_t columnsStartAt1;
    int32_t seq;  // number of the next response or event
    uint8_t peerClosed;
    uint8_t pauseRequested;
};
extern DapSession g_dapSession;

// The transport's entry: a connected, blocking stream socket (and the
// listening one to close at shutdown, or -1).  The line hook polls it from now on.
void AttachDapClient(int32_t client, int32_t listening);
// Serves the client's setup requests (as while the program runs) until its
// configurationDone, so that breakpoints set before it hold from the first
// line.  1 when the client is still attached, 0 when it went away or
// disconnected first.
int AwaitDapConfiguration();

int IsDapAttached();
int TakePauseRequest();
void PollDapRequests();
void SendDapStoppedEvent(int32_t reason, const char* text);
void CloseDapSession(int exitCode);

// Reads one framed message into buffer (DAP_MAX_BODY + 1 bytes); the body
// length, or 0 on any failure.
uint32_t ReadDapMessage(char* buffer);
// Appends the closing brace of the message object, sends it framed and frees it.
void SendDapMessage(StringBuilder* text);
// 1 when the request resumes execution.
int DispatchDapRequest(const DapJsonParser* parser, int32_t root, int running);

// Back to a detached session with the initial values; for tests.
void ResetDapSession();

}  // namespace pelkor
