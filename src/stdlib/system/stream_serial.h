// Serial ports as Streams: opening and configuring a terminal device.
#pragma once

#include <termios.h>

#include "core/value.h"

namespace pelkor {

// 1 and the terminal speed code of a supported baud rate, else 0.
int LookupBaudRate(int64_t baud, speed_t* speed);

Value StreamOpenSerial(Value* args, int count);

}  // namespace pelkor
