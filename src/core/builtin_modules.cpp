// The registry table of the builtin modules in id order, and a weak placeholder
// record for every module: a module whose member table has not been written yet
// keeps its placeholder (its name, no members); the module's own file defines
// the real record, which the linker takes instead.
#include "core/modules.h"

namespace pelkor {

#define PELKOR_MODULE_PLACEHOLDER(id, name)                              \
    __attribute__((weak)) extern const BuiltinModule k##name##Module = { \
        kBuiltinModuleNames[MOD_##id], nullptr, nullptr, 0};
PELKOR_BUILTIN_MODULES(PELKOR_MODULE_PLACEHOLDER)
#undef PELKOR_MODULE_PLACEHOLDER

const BuiltinModule* const kBuiltinModuleTable[BUILTIN_MODULE_COUNT] = {
#define PELKOR_MODULE_ENTRY(id, name) &k##name##Module,
    PELKOR_BUILTIN_MODULES(PELKOR_MODULE_ENTRY)
#undef PELKOR_MODULE_ENTRY
};

}  // namespace pelkor
