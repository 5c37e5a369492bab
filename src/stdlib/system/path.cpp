// The Path module: joining, splitting into directory, name and extension,
// normalising and making absolute by text, relative paths between two
// locations, the working directory and unique temporary files.  Both '/' and
// '\\' separate; most members hand back '/' only.  Only GetFullPath, Resolve,
// GetRelativePath, GetCurrentDir and TempFile look at the file system.
#include "stdlib/system/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/modules.h"
#include "core/print.h"
#include "core/string.h"

namespace pelkor {

namespace {

constexpr const char* DEFAULT_TEMP_PREFIX = "pelkor";

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The argument's text with every backslash turned into '/'.
std::string SlashedText(Value v) {
    // ValueToCString may hand back the shared scratch buffer, so the text is copied before
    // anything else is converted; Combine relies on this when it gathers several arguments.
    std::string s = ValueToCString(v);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// The cast keeps only 32 bits of the length; Combine and ChangeExtension compare theirs with
// MAX_STRING_SIZE before they come here.
Value StringOf(const std::string& s) { return NewStringLazyHash(s.data(), uint32_t(s.size())); }

// Position of the last separator, or npos.
size_t LastSeparator(const std::string& s) { return s.find_last_of("/\\"); }

// Where the file name part starts.
size_t NameStart(const std::string& s) {
    const size_t sep = LastSeparator(s);
    // A text ending in a separator gives its own length, which means an empty name: "a/b/" gives
    // 4.
    return sep == std::string::npos ? 0 : sep + 1;
}

// Where the extension starts (its '.'), or npos when the name has none; a
// leading '.' of the name starts no extension.
size_t ExtensionStart(const std::string& s) {
    const size_t name = NameStart(s);
    const size_t dot = s.rfind('.');
    // The last dot counts only inside the name: in "a.b/c" it is at 1 and the name starts at 4, so
    // there is no extension. ".profile" has its only dot at the name's start and has none either.
    if (dot == std::string::npos || dot < name || dot == name) return std::string::npos;
    return dot;
}

// Removes "." segments and runs of separators; ".." stays.
std::string NormalizeText(const std::string& s) {
    // Only '/' is recognised here, so callers turn backslashes first. "a//./b" becomes "a/b",
    // while "." becomes the empty text and "a/." keeps its separator as "a/".
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    for (size_t i = 0; i < n; i++) {
        const char c = s[i];
        const char next = i + 1 < n ? s[i + 1] : '\0';
        if (c == '/') {
            // Only the last separator of a run is copied, so a single one at the end of the text
            // survives too.
            if (next != '/') out.push_back(c);
        } else if (c == '.' && (next == '/' || next == '\0') &&
                   (out.empty() || out.back() == '/')) {
            // A lone "." segment goes with the separators after it, so that
            // ".//x" stays relative and "a/.//b" keeps one separator.
            while (i + 1 < n && s[i + 1] == '/') i++;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The working directory read into a buffer of the given size, backslashes
// turned; false when it cannot be read.
bool WorkingDirectory(size_t size, std::string* out) {
    // getcwd needs room for the closing NUL and fails rather than cutting the path, so a size of
    // 1024 admits at most 1023 bytes.
    std::vector<char> buffer(size);
    if (!getcwd(buffer.data(), size)) return false;
    *out = buffer.data();
    for (char& c : *out)
        if (c == '\\') c = '/';
    return true;
}

// Appends the non-empty pieces between separators to the vector without clearing it: "//a/b/" adds
// "a" and "b", and "/" adds nothing. Expects '/' only.
void SplitSegments(const std::string& s, std::vector<std::string>* segments) {
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == '/') i++;
        const size_t start = i;
        while (i < s.size() && s[i] != '/') i++;
        if (i > start) segments->push_back(s.substr(start, i - start));
    }
}

Value PathCombine(Value* args, int count) {
    std::vector<std::string> parts;
    parts.reserve(size_t(count));
    // An upper bound of the result, with one separator counted for each gap even if none is
    // written: "a", "" and "b" count 4 bytes for the 3 of "a/b". The limit is thus tested before
    // the result is built.
    uint64_t total = 0;
    for (int i = 0; i < count; i++) {
        parts.push_back(SlashedText(args[i]));
        total += parts.back().size() + (i > 0 ? 1 : 0);
    }
    if (total > MAX_STRING_SIZE) return NilValue();
    std::string out;
    out.reserve(size_t(total));
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        // A part that begins with '/' does not restart the path: "a" and "/b" give "a/b".
        if (!out.empty() && out.back() != '/' && part[0] != '/') out.push_back('/');
        out += part;
    }
    return StringOf(out);
}

Value PathGetExtension(Value* args, int) {
    const std::string s = ValueToCString(args[0]);
    const size_t dot = ExtensionStart(s);
    return dot == std::string::npos ? EmptyStringValue() : StringOf(s.substr(dot));
}

Value PathGetFileName(Value* args, int) {
    const std::string s = ValueToCString(args[0]);
    return StringOf(s.substr(NameStart(s)));
}

Value PathGetFileNameWithoutExtension(Value* args, int) {
    const std::string s = ValueToCString(args[0]);
    const size_t name = NameStart(s);
    const size_t dot = ExtensionStart(s);
    // For "x/a.tar.gz" the name starts at 2 and the extension at 7, so five characters remain:
    // "a.tar".
    return StringOf(s.substr(name, dot == std::string::npos ? std::string::npos : dot - name));
}

Value PathGetDirectoryName(Value* args, int) {
    const std::string s = SlashedText(args[0]);
    const size_t sep = s.rfind('/');
    // A separator at position 0 gives the empty text as well, so "/a" and "a" have the same
    // answer.
    if (sep == std::string::npos || sep == 0) return EmptyStringValue();
    return StringOf(s.substr(0, sep));
}

Value PathChangeExtension(Value* args, int) {
    std::string s = SlashedText(args[0]);
    const size_t dot = ExtensionStart(s);
    // No dot is added between the stem and the new text, so the caller supplies it: "a.txt" with
    // ".md" gives "a.md".
    if (dot != std::string::npos) s.resize(dot);
    // nil means no new extension: the old one is only removed.
    if (!IsNil(args[1])) s += ValueToCString(args[1]);
    if (s.size() > MAX_STRING_SIZE) return NilValue();
    return StringOf(s);
}

Value PathGetFullPath(Value* args, int) {
    const std::string s = SlashedText(args[0]);
    // Unlike Resolve, this keeps ".." segments: in "/w", "../x" gives "/w/../x" here and "/x"
    // there.
    if (!s.empty() && s[0] == '/') return StringOf(NormalizeText(s));
    std::string cwd;
    if (!WorkingDirectory(1024, &cwd)) return NilValue();
    return StringOf(NormalizeText(cwd + "/" + s));
}

Value PathHasExtension(Value* args, int) {
    const std::string s = ValueToCString(args[0]);
    return MakeBool(ExtensionStart(s) != std::string::npos);
}

Value PathGetRoot(Value* args, int) {
    const char* s = ValueToCString(args[0]);
    return s[0] == '/' ? NewString("/") : EmptyStringValue();
}

Value PathTempFile(Value* args, int count) { return CreateTempEntry(args, count, false); }

Value PathGetCurrentDir(Value*, int) {
    // The path is returned as getcwd gives it, with any backslash in a directory name left alone;
    // nil when it needs more than 2047 bytes.
    char buffer[2048];
    if (!getcwd(buffer, sizeof buffer)) return NilValue();
    return NewString(buffer);
}

Value PathIsAbsolute(Value* args, int) {
    const char* s = ValueToCString(args[0]);
    if (IsSeparator(s[0])) return VALUE_TRUE;
    // The tests run left to right, so a text shorter than three characters stops at its NUL.
    // "C:/x" passes and "C:x" does not. The cast is needed because isalpha is undefined for
    // negative char values.
    const bool drive =
        std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && IsSeparator(s[2]);
    return MakeBool(drive);
}

Value PathNormalize(Value* args, int) { return StringOf(NormalizeText(SlashedText(args[0]))); }

Value PathResolve(Value* args, int) {
    std::string out;
    if (!MakeAbsolutePath(ValueToCString(args[0]), &out)) return NilValue();
    return StringOf(out);
}

Value PathGetRelativePath(Value* args, int) {
    // The first text lives in the shared scratch buffer only until the next
    // conversion: it is copied before the second is read.
    const std::string fromText = ValueToCString(args[0]);
    std::string from, to;
    if (!MakeAbsolutePath(fromText.c_str(), &from)) return NilValue();
    if (!MakeAbsolutePath(ValueToCString(args[1]), &to)) return NilValue();
    std::vector<std::string> a, b;
    SplitSegments(from, &a);
    SplitSegments(to, &b);
    // Whole segments are compared, so "/ab" and "/a" share nothing. From "/a/b/c" to "/a/d" one
    // segment is common: two ".." climb out of b/c, then "d" follows, giving "../../d". The
    // starting point is taken as a directory.
    size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) common++;
    std::string out;
    for (size_t i = common; i < a.size(); i++) {
        if (!out.empty()) out.push_back('/');
        out += "..";
    }
    for (size_t i = common; i < b.size(); i++) {
        if (!out.empty()) out.push_back('/');
        out += b[i];
    }
    if (out.empty()) out = ".";
    return StringOf(out);
}

constexpr uint32_t S = TYPE_STRING, B = TYPE_BOOL;
// The result type comes first, then the argument types, with 0 in the unused places.
constexpr BuiltinSignature SigCombine = {S, {S, S, S, 0, 0, 0}, 0};
constexpr BuiltinSignature SigText = {S, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTwoTexts = {S, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTest = {B, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigNone = {S, {0, 0, 0, 0, 0, 0}, 0};

// ChangeExtension and GetRelativePath read args[1] without testing count, so the first number of
// their rows must stay 2; TempFile tests count itself and can start at 0.
constexpr BuiltinMemberRow kPathRows[] = {
    {"Combine", BuiltinFn(PathCombine, 2, 15, SigCombine)},
    {"GetExtension", BuiltinFn(PathGetExtension, 1, 0, SigText)},
    {"GetFileName", BuiltinFn(PathGetFileName, 1, 0, SigText)},
    {"GetFileNameWithoutExtension", BuiltinFn(PathGetFileNameWithoutExtension, 1, 0, SigText)},
    {"GetDirectoryName", BuiltinFn(PathGetDirectoryName, 1, 0, SigText)},
    {"ChangeExtension", BuiltinFn(PathChangeExtension, 2, 0, SigTwoTexts)},
    {"GetFullPath", BuiltinFn(PathGetFullPath, 1, 0, SigText)},
    {"HasExtension", BuiltinFn(PathHasExtension, 1, 0, SigTest)},
    {"GetRoot", BuiltinFn(PathGetRoot, 1, 0, SigText)},
    {"TempFile", BuiltinFn(PathTempFile, 0, 1, SigText)},
    {"GetCurrentDir", BuiltinFn(PathGetCurrentDir, 0, 0, SigNone)},
    {"IsAbsolute", BuiltinFn(PathIsAbsolute, 1, 0, SigTest)},
    {"Normalize", BuiltinFn(PathNormalize, 1, 0, SigText)},
    {"Resolve", BuiltinFn(PathResolve, 1, 0, SigText)},
    {"GetRelativePath", BuiltinFn(PathGetRelativePath, 2, 0, SigTwoTexts)},
};
constexpr auto kPathTable = MakeBuiltinMemberTable(kPathRows);

}  // namespace

const char* GetTempDir() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise temporary names would land directly under "/".
    // The environment owns the returned text: callers must not free it, and a later change of the
    // variable may invalidate it.
    return dir && dir[0] ? dir : "/tmp";
}

// Works on text alone apart from reading the working directory: the path need not exist and
// symbolic links are not followed. The result has no trailing separator unless it is "/" itself,
// and *out is untouched on failure.
bool MakeAbsolutePath(const char* text, std::string* out) {
    std::string s = text;
    for (char& c : s)
        if (c == '\\') c = '/';
    if (s.empty() || s[0] != '/') {
        std::string cwd;
        if (!WorkingDirectory(4096, &cwd)) return false;
        s = cwd + "/" + s;
    }
    std::vector<std::string> segments, kept;
    SplitSegments(s, &segments);
    for (std::string& segment : segments) {
        if (segment == ".") continue;
        if (segment == "..") {
            // A ".." with nothing left to remove is dropped, so "/../a" gives "/a".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(std::move(segment));
    }
    out->assign("/");
    for (size_t i = 0; i < kept.size(); i++) {
        if (i > 0) out->push_back('/');
        *out += kept[i];
    }
    return true;
}

bool JoinPath(const char* first, const char* second, std::string* out) {
    const size_t a = std::strlen(first), b = std::strlen(second);
    // The 2 leaves room for the separator and a closing NUL, and the sum is made in 64 bits so
    // that it cannot wrap where size_t is narrower.
    if (uint64_t(a) + b + 2 > MAX_STRING_SIZE) return false;
    // second must not point into *out, since this assignment overwrites the old text before the
    // append reads it.
    out->assign(first, a);
    if (a > 0 && !IsSeparator(first[a - 1])) out->push_back('/');
    out->append(second, b);
    return true;
}

Value CreateTempEntry(Value* args, int count, bool directory) {
    if (count > 1) return NilValue();
    const char* prefix = DEFAULT_TEMP_PREFIX;
    if (count == 1) {
        // The template is built as a C string, where a NUL would cut the prefix short.
        if (!IsString(args[0]) || HoldsNul(args[0])) return NilValue();
        const char* given = ValueToCString(args[0]);
        // A separator in the prefix would move the entry out of the temporary directory.
        if (std::strpbrk(given, "/\\")) return NilValue();
        if (given[0]) prefix = given;
    }
    char path[4096];
    const int n = std::snprintf(path, sizeof path, "%s/%s-XXXXXX", GetTempDir(), prefix);
    // A cut-off name would not end in the six X's the template needs.
    if (n < 0 || size_t(n) >= sizeof path) return NilValue();
    if (directory) {
        if (!mkdtemp(path)) return NilValue();
    } else {
        // mkstemp replaces the X's in path and creates the file in one step, so no other process
        // can take the name in between. Only the name is handed back, so the descriptor is closed
        // and the empty file stays for the caller to remove.
        const int fd = mkstemp(path);
        if (fd < 0) return NilValue();
        close(fd);
    }
    return NewString(path);
}

// Searches the stored length, because C string functions stop at the first NUL. A value that is
// not a string gives false, so callers that need a string test for that separately.
bool HoldsNul(Value v) {
    if (!IsString(v)) return false;
    const Cell* s = AsCell(v);
    return std::memchr(StringBytes(s), '\0', StringLength(s)) != nullptr;
}

// A const object at namespace scope is private to its source file by default; extern lets other
// files link to it.
extern const BuiltinModule kPathModule = MakeBuiltinModule(MOD_PATH, kPathTable);

}  // namespace pelkor
