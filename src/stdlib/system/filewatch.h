// The FileWatch module's event list: which inotify events a watch asks for.
#pragma once

#include <cstdint>

namespace pelkor {

// The mask for an event list (NULL: none given): "all", or any of the words
// "write", "create", "delete", "attrib" and "open" found in it; a list naming
// none of them means the default.
uint32_t WatchMaskForEvents(const char* list);

}  // namespace pelkor
