// The Stream members that make and inspect TLS connections.
#pragma once

#include "core/value.h"

namespace pelkor {

Value StreamConnectTls(Value* args, int count);
Value StreamConnectTlsAsync(Value* args, int count);
Value StreamAcceptTls(Value* args, int count);
Value StreamTlsPeerCert(Value* args, int count);
Value StreamTlsServerAvailable(Value* args, int count);
Value StreamTlsLastError(Value* args, int count);

}  // namespace pelkor
