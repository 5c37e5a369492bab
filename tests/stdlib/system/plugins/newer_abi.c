/* A plug-in built for a later interface version than this runtime speaks. */
#include "ffi_object.h"

PELKOR_PLUGIN_EXPORT unsigned pelkor_abi_version(void) { return 3; }

PELKOR_PLUGIN_EXPORT void Nothing(FfiValue* out, FfiValue* args, int argc) {}
