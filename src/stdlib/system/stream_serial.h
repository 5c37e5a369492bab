// Serial ports as Streams: opening and configuring a terminal device.
#pragma once

#include <termios.h>

#include "core/value.h"

namespace pelkor {

// 1 and the terminal speed code of a supported baud rate, else 0.
int LookupBaudRate(int64_t baud, speed_t* speed);

// Applies a checked format ("8N1" and the like) and flow mode to raw
// settings: receiver on, modem lines ignored, size, parity, stop bits, flow
// control, and reads that return with the first byte.
void SetSerialLine(termios* tio, const char* format, const char* flow);

Value StreamOpenSerial(Value* args, int count);

}  // namespace pelkor
