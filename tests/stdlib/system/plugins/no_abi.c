/* A plug-in that exports no interface version: loaded with a warning. */
#include "ffi_object.h"

PELKOR_PLUGIN_EXPORT void One(FfiValue* out, FfiValue* args, int argc) {
    out->tag = FFI_INT;
    out->payload.i = 1;
}
