// TCP and UDP sockets as Streams: connecting (blocking or as a pool job),
// listening, accepting, the socket options and the address queries.
#pragma once

#include "core/value.h"

namespace pelkor {

// "[host]:port" for IPv6, "host:port" otherwise, of the peer or (local) the
// socket's own end; nil when it cannot be read.
Value FormatSocketAddr(int descriptor, bool local);

Value StreamConnect(Value* args, int count);
Value StreamConnectAsync(Value* args, int count);
Value StreamListen(Value* args, int count);
Value StreamAccept(Value* args, int count);
Value StreamSetTimeout(Value* args, int count);
Value StreamSetNoDelay(Value* args, int count);
Value StreamSetKeepAlive(Value* args, int count);
Value StreamShutdown(Value* args, int count);
Value StreamPeerAddr(Value* args, int count);
Value StreamLocalAddr(Value* args, int count);

}  // namespace pelkor
