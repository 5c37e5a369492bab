// The table of the 32 builtin modules in id order.  A module whose member table
// has not been written yet has a weak placeholder record with its name and no
// members; the module's own file defines the real record, which the linker
// takes instead.
#include "core/modules.h"

namespace pelkor {

#define PELKOR_EMPTY_MODULE(var, text) \
    __attribute__((weak)) extern const BuiltinModule var = {text, nullptr, nullptr, 0};
PELKOR_EMPTY_MODULE(kObjectModule, "Object")
PELKOR_EMPTY_MODULE(kVmModule, "VM")
PELKOR_EMPTY_MODULE(kArrayModule, "Array")
PELKOR_EMPTY_MODULE(kHashModule, "Hash")
PELKOR_EMPTY_MODULE(kJsonModule, "Json")
PELKOR_EMPTY_MODULE(kMathModule, "Math")
PELKOR_EMPTY_MODULE(kNetModule, "Net")
PELKOR_EMPTY_MODULE(kStringModule, "String")
PELKOR_EMPTY_MODULE(kStreamModule, "Stream")
PELKOR_EMPTY_MODULE(kTimersModule, "Timers")
PELKOR_EMPTY_MODULE(kConsoleModule, "Console")
PELKOR_EMPTY_MODULE(kDebugModule, "Debug")
PELKOR_EMPTY_MODULE(kFileModule, "File")
PELKOR_EMPTY_MODULE(kPathModule, "Path")
PELKOR_EMPTY_MODULE(kDirectoryModule, "Directory")
PELKOR_EMPTY_MODULE(kTimeModule, "Time")
PELKOR_EMPTY_MODULE(kOsModule, "Os")
PELKOR_EMPTY_MODULE(kBufferModule, "Buffer")
PELKOR_EMPTY_MODULE(kRegexModule, "Regex")
PELKOR_EMPTY_MODULE(kFiberModule, "Fiber")
PELKOR_EMPTY_MODULE(kSchedulerModule, "Scheduler")
PELKOR_EMPTY_MODULE(kCollectionsModule, "Collections")
PELKOR_EMPTY_MODULE(kMemoryModule, "Memory")
PELKOR_EMPTY_MODULE(kEventModule, "Event")
PELKOR_EMPTY_MODULE(kCryptoModule, "Crypto")
PELKOR_EMPTY_MODULE(kConvertModule, "Convert")
PELKOR_EMPTY_MODULE(kClassModule, "Class")
PELKOR_EMPTY_MODULE(kFfiModule, "Ffi")
PELKOR_EMPTY_MODULE(kFileWatchModule, "FileWatch")
PELKOR_EMPTY_MODULE(kTypeModule, "Type")
PELKOR_EMPTY_MODULE(kCharModule, "Char")
PELKOR_EMPTY_MODULE(kRandomModule, "Random")
#undef PELKOR_EMPTY_MODULE

const BuiltinModule* const kBuiltinModuleTable[BUILTIN_MODULE_COUNT] = {
    &kObjectModule,    &kVmModule,        &kArrayModule,       &kHashModule,
    &kJsonModule,      &kMathModule,      &kNetModule,         &kStringModule,
    &kStreamModule,    &kTimersModule,    &kConsoleModule,     &kDebugModule,
    &kFileModule,      &kPathModule,      &kDirectoryModule,   &kTimeModule,
    &kOsModule,        &kBufferModule,    &kRegexModule,       &kFiberModule,
    &kSchedulerModule, &kCollectionsModule, &kMemoryModule,    &kEventModule,
    &kCryptoModule,    &kConvertModule,   &kClassModule,       &kFfiModule,
    &kFileWatchModule, &kTypeModule,      &kCharModule,        &kRandomModule,
};

}  // namespace pelkor
