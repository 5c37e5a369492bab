// The process-callback bridge: what ProcessCallback and ProcessEvent of every
// data module do once the module has accepted its subject.  Bad callables and
// slots are not errors here: the member does nothing and gives nil.
#include "stdlib/data/process_bridge.h"

#include "vm/bridge.h"

namespace pelkor {

bool IsBridgeCallable(Value v) {
    if (!IsCellValue(v)) return false;
    const uint32_t type = AsCell(v)->type;
    return (type & TYPE_CALLABLE) != 0 && (type & TYPE_ARRAY) == 0;
}

Value RunBridgeCallback(Value callback, Value subject, const int64_t* ints, int count,
                        Value continuation) {
    if (IsBridgeCallable(callback) && IsBridgeCallable(continuation))
        InvokeCallbackThen(callback, subject, ints, count, subject, continuation);
    return NilValue();
}

Value RunBridgeEvent(Value callback, Value subject, const int64_t* ints, int count, Value slot) {
    if (!IsBridgeCallable(callback)) return NilValue();
    const int64_t n = ValueToInt(slot);
    if (n >= 0 && n < BRIDGE_EVENT_SLOTS)
        InvokeCallbackToEvent(callback, subject, ints, count, int(n));
    return NilValue();
}

}  // namespace pelkor
