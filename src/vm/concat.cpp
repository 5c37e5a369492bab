// Text concatenation of CONCAT and CONCAT_N: each piece's text form, joined
// into an inline string when the whole fits one, else into exactly one heap
// buffer that the new string takes over.  The hash is left to be computed
// when first needed.
#include <cstring>

#include "core/error.h"
#include "core/print.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "vm/arith.h"
#include "vm/concat.h"

namespace pelkor {

namespace {

constexpr size_t TEXT_BUFFER = 24;

struct Piece {
    const char* bytes;
    uint32_t length;
    char buffer[TEXT_BUFFER];
};

// A string's own bytes and length (NULs included), else its text up to the NUL.
void TextOfPiece(Value v, Piece* p) {
    if (IsString(v)) {
        p->bytes = StringBytes(AsCell(v));
        p->length = StringLength(AsCell(v));
        return;
    }
    p->bytes = ValueToText(v, p->buffer, sizeof p->buffer);
    p->length = uint32_t(std::strlen(p->bytes));
}

Value Join(const Piece* pieces, uint32_t n) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; i++) total += pieces[i].length;
    if (total <= STRING_INLINE_MAX) {
        char text[STRING_INLINE_MAX + 1];
        uint32_t at = 0;
        for (uint32_t i = 0; i < n; i++) {
            std::memcpy(text + at, pieces[i].bytes, pieces[i].length);
            at += pieces[i].length;
        }
        return NewStringLazyHash(text, at);
    }
    if (total > MAX_STRING_SIZE) {
        RaiseStringTooLong(total);  // the string constructors' size error
        return NilValue();
    }
    char* buffer = static_cast<char*>(AllocMemory(size_t(total) + 1));
    if (!buffer) return NilValue();
    size_t at = 0;
    for (uint32_t i = 0; i < n; i++) {
        std::memcpy(buffer + at, pieces[i].bytes, pieces[i].length);
        at += pieces[i].length;
    }
    buffer[at] = '\0';
    Value s = NewStringAdopt(buffer, int32_t(total), 0);
    if (IsString(s)) AsCell(s)->flags |= CELL_HASH_STALE;
    return s;
}

}  // namespace

Value ConcatValues(Value a, Value b) {
    Piece pieces[2];
    TextOfPiece(a, &pieces[0]);
    TextOfPiece(b, &pieces[1]);
    return Join(pieces, 2);
}

Value ConcatPieces(const Value* values, uint32_t n) {
    Piece pieces[CONCAT_N_MAX];
    if (n > uint32_t(CONCAT_N_MAX)) n = CONCAT_N_MAX;
    for (uint32_t i = 0; i < n; i++) TextOfPiece(values[i], &pieces[i]);
    return Join(pieces, n);
}

}  // namespace pelkor
