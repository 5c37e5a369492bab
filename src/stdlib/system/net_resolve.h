// The Net module's members that reach the system: name resolution, reverse
// look-ups, the host name, the local address, TCP reachability, and their
// asynchronous forms on the I/O worker pool.  The address-text members are in
// net.cpp.
#pragma once

#include "core/value.h"

namespace pelkor {

constexpr int NET_MAX_ADDRESSES = 32;
constexpr int NET_DEFAULT_REACH_MS = 1000;
constexpr int NET_MAX_REACH_MS = 600000;

Value NetResolveDNS(Value* args, int count);
Value NetResolveIPv4(Value* args, int count);
Value NetResolveIPv6(Value* args, int count);
Value NetReverseDNS(Value* args, int count);
Value NetGetHostname(Value* args, int count);
Value NetGetLocalIP(Value* args, int count);
Value NetIsReachable(Value* args, int count);
Value NetResolveDNSAsync(Value* args, int count);
Value NetResolveIPv4Async(Value* args, int count);
Value NetResolveIPv6Async(Value* args, int count);
Value NetReverseDNSAsync(Value* args, int count);
Value NetIsReachableAsync(Value* args, int count);

}  // namespace pelkor
