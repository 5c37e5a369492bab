// The JSON re-indenter: one pass over the bytes that copies string literals
// untouched, drops blanks outside them and breaks lines after commas and
// around brackets, two spaces per level.  Malformed JSON is re-laid as it stands.
#include "stdlib/data/json_pretty.h"

#include "core/string.h"
#include "stdlib/data/string_text.h"

namespace pelkor {

namespace {

// A line feed and the indentation of the level; false when the room ran out.
bool NewLine(StringBuilder* sb, uint64_t depth) {
    const uint64_t before = sb->length;
    AppendBuilderChar(sb, '\n');
    AppendBuilderSpaces(sb, 2 * depth);
    return sb->length == before + 1 + 2 * depth;
}

}  // namespace

Value ReindentJson(const char* text, uint64_t length) {
    if (length > MAX_STRING_SIZE) return NilValue();
    StringBuilder sb;
    InitStringBuilder(&sb, length + 32);
    if (!sb.data) return NilValue();
    uint64_t depth = 0;
    bool inString = false, escaped = false, ok = true;
    for (uint64_t i = 0; i < length; i++) {
        if (!ok || sb.length > STRING_RESULT_CAP) {
            FreeStringBuilder(&sb);
            return NilValue();
        }
        const char c = text[i];
        if (inString) {
            ok = PutByte(&sb, c);
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            case '"':
                ok = PutByte(&sb, c);
                inString = true;
                break;
            case ',':
                ok = PutByte(&sb, ',') && NewLine(&sb, depth);
                break;
            case ':':
                ok = Put(&sb, ": ", 2);
                break;
            case '{':
            case '[':
                ok = PutByte(&sb, c) && NewLine(&sb, depth + 1);
                depth++;
                break;
            case '}':
            case ']':
                if (depth > 0) depth--;
                ok = NewLine(&sb, depth) && PutByte(&sb, c);
                break;
            default:
                ok = PutByte(&sb, c);
                break;
        }
    }
    if (!ok) {
        FreeStringBuilder(&sb);
        return NilValue();
    }
    return FinishBuilderCText(&sb);
}

Value StringJsonPretty(Value* args, int) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    return ReindentJson(s.bytes, s.length);
}

}  // namespace pelkor
