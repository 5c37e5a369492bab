// The FileWatch module: watching a file or directory for changes.  The table
// of watches and their polling belong to the engine (vm/file_watch); this
// module turns the script's event list into an inotify mask and opens and
// closes watches by id.
#include "stdlib/system/filewatch.h"

#include <cstring>
#include <string>

#include "core/modules.h"
#include "core/print.h"
#include "stdlib/system/path.h"
#include "vm/file_watch.h"

namespace pelkor {

namespace {

// modify, close-write, moved-from, moved-to, create, delete, delete-self, move-self
constexpr uint32_t DEFAULT_MASK = 0xfca;
// The same plus attrib and open.
constexpr uint32_t ALL_MASK = 0xfee;

struct EventWord {
    const char* word;
    uint32_t mask;
};
constexpr EventWord kEventWords[] = {
    {"write", 0x88a},   // modify, close-write, moved-to, move-self
    {"create", 0x180},  // moved-to, create
    {"delete", 0xe40},  // moved-from, delete, delete-self, move-self
    {"attrib", 0x4},   {"open", 0x20},
};

Value FileWatchOpen(Value* args, int count) {
    Value callback = count >= 3 ? args[2] : args[1];
    if (!IsCallable(callback) || HoldsNul(args[0])) return MakeInt(-1);
    std::string list;
    const bool haveList = count >= 3 && IsString(args[1]);
    if (haveList) list = ValueToCString(args[1]);
    const std::string path = ValueToCString(args[0]);
    const uint32_t mask = WatchMaskForEvents(haveList ? list.c_str() : nullptr);
    return MakeInt(OpenFileWatch(path.c_str(), mask, callback));
}

Value FileWatchClose(Value* args, int) {
    // nil would read as 0 and close watch 0.
    if (!IsInt(args[0])) return VALUE_FALSE;
    const int64_t id = ValueToInt(args[0]);
    if (id < 0 || id >= MAX_FILE_WATCHES) return VALUE_FALSE;
    return MakeBool(CloseFileWatch(int(id)));
}

constexpr uint32_t S = TYPE_STRING, I = TYPE_INT, B = TYPE_BOOL;
constexpr BuiltinSignature SigOpen = {I, {S, TYPE_CALLABLE | S, TYPE_FUNCTION, 0, 0, 0}, 0};
constexpr BuiltinSignature SigClose = {B, {I, 0, 0, 0, 0, 0}, 0};

constexpr BuiltinMemberRow kFileWatchRows[] = {
    {"Open", BuiltinFn(FileWatchOpen, 2, 1, SigOpen)},
    {"Close", BuiltinFn(FileWatchClose, 1, 0, SigClose)},
};
constexpr auto kFileWatchTable = MakeBuiltinMemberTable(kFileWatchRows);

}  // namespace

uint32_t WatchMaskForEvents(const char* list) {
    if (!list) return DEFAULT_MASK;
    if (std::strcmp(list, "all") == 0) return ALL_MASK;
    uint32_t mask = 0;
    for (const EventWord& w : kEventWords)
        if (std::strstr(list, w.word)) mask |= w.mask;
    return mask ? mask : DEFAULT_MASK;
}

extern const BuiltinModule kFileWatchModule = MakeBuiltinModule(MOD_FILEWATCH, kFileWatchTable);

}  // namespace pelkor
