// Text concatenation of ADD on strings and of CONCAT_N: operands borrowed,
// result owned.
#pragma once

#include <cstdint>
#include "core/value.h"

namespace pelkor {

constexpr int CONCAT_N_MAX = 16;

Value ConcatValues(Value a, Value b);
// pieces[0..n) in push order, n at most CONCAT_N_MAX.
Value ConcatPieces(const Value* pieces, uint32_t n);

}  // namespace pelkor
