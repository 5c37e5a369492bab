// The process-callback bridge shared by the ProcessCallback and ProcessEvent
// members of the data modules: the callable test and the two calls.  Each
// module tests its own subject before it calls these.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// Number of event slots a bridge call may signal.
constexpr int64_t BRIDGE_EVENT_SLOTS = 64;

// A cell of a callable kind that is not an array; tagged values never are.
bool IsBridgeCallable(Value v);

// callback(subject, ints...), then continuation(subject, result), when both
// callables pass the test.  Always nil.
Value RunBridgeCallback(Value callback, Value subject, const int64_t* ints, int count,
                        Value continuation);
// callback(subject, ints...) with its result (nil when none) signalled on event
// slot, when the callable passes and the slot lies in 0..63.  Always nil.
Value RunBridgeEvent(Value callback, Value subject, const int64_t* ints, int count, Value slot);

}  // namespace pelkor
