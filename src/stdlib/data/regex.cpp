// The Regex module: first match, all matches, replacement by text or by a
// callback, splitting and capture groups over the engine of regex_compile and
// regex_match, and the module's member table.  Every member passes its pattern
// to the engine, whose cache skips the compile of a repeated pattern.  Texts
// are bytes up to their first NUL; a nil text reads as "null" but has no
// length for the loops that walk all matches.  A malformed pattern looks like
// a pattern that matches nothing.
#include <cstring>

#include "core/error.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "core/value.h"
#include "stdlib/data/regex_compile.h"
#include "stdlib/data/regex_match.h"
#include "stdlib/data/script_call.h"
#include "stdlib/data/string_text.h"
#include "vm/fiber.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// The text argument: a string's bytes and byte length (the engine stops at
// the first NUL, so no match ends past it).  Nil reads as "null" for the
// searches, with length 0, so the walks over all matches do nothing and only
// the rest of the text is taken.
StringText Text(Value v) {
    StringText t;
    if (!ReadString(v, &t)) t = {ValueToCString(v), 0};
    return t;
}

const char* Pattern(Value v) { return ValueToCString(v); }

// The next match at or after `from`.  The walks over all matches end at an
// empty match as at no match: searching on from the byte after it would give
// other matches than the leftmost ones, and cost a pass over the rest of the
// text for every byte.
bool NextMatch(const char* pattern, const StringText& text, uint64_t from, uint64_t* start,
               uint64_t* end) {
    if (from >= text.length) return false;
    int64_t length = 0;
    const int64_t at = RegexSearchFrom(pattern, text.bytes, int64_t(from), &length);
    if (at < 0 || length <= 0) return false;
    *start = uint64_t(at);
    *end = uint64_t(at + length);
    return true;
}

// Appends an owned string; false (array released, error raised) at the size limit.
bool AppendPiece(Value array, const char* bytes, uint64_t n) {
    Value piece = StringFromBytes(bytes, n);
    const uint32_t before = AsCell(array)->aux;
    if (IsNil(piece)) return false;
    AppendToArray(array, piece, 0);
    return AsCell(array)->aux == before + 1;
}

Value RegexMatch(Value* args, int) {
    const StringText text = Text(args[0]);
    int64_t length = 0;
    const int64_t at = RegexSearch(Pattern(args[1]), text.bytes, &length);
    if (at < 0) return NilValue();
    return StringFromBytes(text.bytes + at, uint64_t(length));
}

Value RegexIsMatch(Value* args, int) {
    const StringText text = Text(args[0]);
    int64_t length = 0;
    return MakeBool(RegexSearch(Pattern(args[1]), text.bytes, &length) >= 0);
}

Value RegexMatches(Value* args, int) {
    const StringText text = Text(args[0]);
    const char* pattern = Pattern(args[1]);
    Value result = NewArray(0);
    if (IsNil(result)) return result;
    uint64_t a = 0, start, end;
    while (NextMatch(pattern, text, a, &start, &end)) {
        if (!AppendPiece(result, text.bytes + start, end - start)) {
            ReleaseValue(result);
            return NilValue();
        }
        a = end;
    }
    return result;
}

Value RegexSplit(Value* args, int) {
    const StringText text = Text(args[0]);
    const char* pattern = Pattern(args[1]);
    Value result = NewArray(0);
    if (IsNil(result)) return result;
    uint64_t a = 0, start, end;
    while (NextMatch(pattern, text, a, &start, &end)) {
        if (!AppendPiece(result, text.bytes + a, start - a)) {
            ReleaseValue(result);
            return NilValue();
        }
        a = end;
    }
    if (!AppendPiece(result, text.bytes + a, std::strlen(text.bytes + a))) {
        ReleaseValue(result);
        return NilValue();
    }
    return result;
}

// What replaces one match: the replacement text, or the callback's result.
struct Replacer {
    StringText replacement;
    Value callback;  // VALUE_NONE: the replacement text
};

// Calls the callback with the match.  A callback that yields or waits (it
// sleeps or awaits) cannot be resumed from inside the member: its frames go and
// the fiber is left as it was before the call, running, and the result is
// VALUE_NONE as for a raise, which stays pending.
Value CallReplacement(Value callback, Value match) {
    Fiber* f = g_rt.currentFiber;
    if (!f) return CallScriptValue(callback, &match, 1);
    const int32_t depth = f->depth;
    const uint32_t height = g_rt.stack.top;
    const int32_t tryIndex = f->tryIndex;
    const int32_t status = f->status;
    const double wakeMs = f->wakeMs;
    const uint64_t events = f->awaitedEvents;
    const Value resume = f->resumeValue;
    const uint8_t yielding = f->flags & FIBER_YIELD;
    Value result = CallScriptValue(callback, &match, 1);
    if (result != VALUE_NONE || (f->flags & FIBER_EXCEPTION) || !(f->flags & FIBER_YIELD))
        return result;
    if (f->depth > depth || g_rt.stack.top > height) UnwindTo(depth, height, tryIndex);
    if (Fiber* awaited = f->awaitedFiber) {
        if (awaited->awaitingFiber == f) awaited->awaitingFiber = nullptr;
        f->awaitedFiber = nullptr;
    }
    f->status = status;
    f->wakeMs = wakeMs;
    f->awaitedEvents = events;
    if (f->resumeValue != resume && resume == VALUE_NONE) {
        Value left = f->resumeValue;
        f->resumeValue = VALUE_NONE;
        ReleaseValue(left);
    }
    if (!yielding) __atomic_fetch_and(&f->flags, uint8_t(~FIBER_YIELD), __ATOMIC_ACQ_REL);
    return VALUE_NONE;
}

// Appends the replacement of text[start, end); false when the member must
// give nil (the callback raised, yielded or gave a wrong kind).
bool PutReplacement(StringBuilder* sb, const Replacer& how, const char* bytes, uint64_t n) {
    if (how.callback == VALUE_NONE) return Put(sb, how.replacement.bytes, how.replacement.length);
    Value match = StringFromBytes(bytes, n);
    if (IsNil(match)) return false;
    Value result = CallReplacement(how.callback, match);
    ReleaseValue(match);
    if (result == VALUE_NONE) return false;
    bool ok = true;
    StringText t;
    if (ReadString(result, &t)) {
        ok = Put(sb, t.bytes, t.length);
    } else if (!IsNil(result)) {
        RaiseErrorWithType(ERR_INVALID_ARGUMENTS,
                           "Regex.ReplaceFn callback must return a string or nil", result);
        ok = false;
    }
    ReleaseValue(result);
    return ok;
}

Value Replace(Value* args, const Replacer& how) {
    const StringText text = Text(args[0]);
    const char* pattern = Pattern(args[1]);
    StringBuilder sb;
    InitStringBuilder(&sb, text.length + 1);
    if (!sb.data) return NilValue();
    uint64_t a = 0, start, end;
    while (NextMatch(pattern, text, a, &start, &end)) {
        if (!Put(&sb, text.bytes + a, start - a) ||
            !PutReplacement(&sb, how, text.bytes + start, end - start)) {
            FreeStringBuilder(&sb);
            return NilValue();
        }
        a = end;  // a callback's own patterns are no matter: the next search compiles ours again
    }
    if (!Put(&sb, text.bytes + a, std::strlen(text.bytes + a))) {
        FreeStringBuilder(&sb);
        return NilValue();
    }
    return FinishBuilderCText(&sb);
}

Value RegexReplace(Value* args, int) {
    Replacer how{{"", 0}, VALUE_NONE};
    ReadString(args[2], &how.replacement);
    return Replace(args, how);
}

// The callback is called as the engine calls any value: one that is not
// callable raises there, at the first match.
Value RegexReplaceFn(Value* args, int) { return Replace(args, Replacer{{"", 0}, args[2]}); }

Value RegexCapture(Value* args, int) {
    const StringText text = Text(args[0]);
    int64_t pairs[2 * (REGEX_MAX_GROUPS + 1)];
    const int32_t n = RegexCaptures(Pattern(args[1]), text.bytes, pairs, REGEX_MAX_GROUPS + 1);
    if (n < 0) return NilValue();
    Value result = NewArray(uint32_t(n));
    if (IsNil(result)) return result;
    for (int32_t k = 0; k < n; k++) {
        const int64_t s = pairs[2 * k], e = pairs[2 * k + 1];
        Value piece =
            s < 0 || e < s ? NilValue() : StringFromBytes(text.bytes + s, uint64_t(e - s));
        AppendToArray(result, piece, 0);
    }
    return result;
}

// --- the member table ---

constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t PO = MEMBER_PURE | MEMBER_OBJECT_RESULT;

constexpr BuiltinSignature SigS_SS = {S, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigA_SS = {TYPE_ARRAY, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_SSS = {S, {S, S, S, 0, 0, 0}, 0};
constexpr BuiltinSignature SigB_SS = {TYPE_BOOL, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_SSF = {S, {S, S, TYPE_CALLABLE, 0, 0, 0}, 0};

constexpr BuiltinMemberRow kRegexRows[] = {
    {"Match", BuiltinFn(RegexMatch, 2, 0, SigS_SS, PO)},
    {"Matches", BuiltinFn(RegexMatches, 2, 0, SigA_SS)},
    {"Replace", BuiltinFn(RegexReplace, 3, 0, SigS_SSS, PO)},
    {"IsMatch", BuiltinFn(RegexIsMatch, 2, 0, SigB_SS, MEMBER_PURE)},
    {"Split", BuiltinFn(RegexSplit, 2, 0, SigA_SS)},
    {"Capture", BuiltinFn(RegexCapture, 2, 0, SigA_SS)},
    {"ReplaceFn", BuiltinFn(RegexReplaceFn, 3, 0, SigS_SSF)},
};

constexpr auto kRegexTable = MakeBuiltinMemberTable(kRegexRows);
static_assert(sizeof kRegexRows / sizeof kRegexRows[0] == 7);

}  // namespace

extern const BuiltinModule kRegexModule = MakeBuiltinModule(MOD_REGEX, kRegexTable);

}  // namespace pelkor
