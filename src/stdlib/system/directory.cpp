// The Directory module: testing, creating, listing, copying, moving and
// deleting directories, temporary directories, and finding paths by pattern
// with "**" for any depth.  Everything runs on the VM thread with the
// system's directory calls; listings keep the order the directory yields.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/modules.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "stdlib/system/file_io.h"
#include "stdlib/system/path.h"
#include "stdlib/system/wildcard.h"

namespace pelkor {

namespace {

// Bounds the recursion of GlobWalk: every further segment or directory level adds one, and a walk
// beyond 64 returns without adding matches.
constexpr int GLOB_MAX_DEPTH = 64;
// A longer pattern segment ends its walk without any match.
constexpr size_t GLOB_MAX_SEGMENT = 511;
constexpr size_t LINK_TARGET_MAX = 4095;

// The characters are tested in order and the test stops at the first mismatch, so it does not read
// past the NUL. "." and ".." are true, ".git" and "..." are false.
inline bool IsDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Closes the directory stream when the scope ends.
struct DirReader {
    // NULL when the directory could not be opened. Users must check it before calling Next, which
    // hands it straight to readdir.
    DIR* dir;
    explicit DirReader(const char* path) : dir(opendir(path)) {}
    ~DirReader() {
        if (dir) closedir(dir);
    }
    // A copy would hold the same stream, and the second destructor would close it again.
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;
    // The next entry's name but "." and ".."; NULL at the end.
    const char* Next() {
        while (dirent* e = readdir(dir)) {
            // The name lies in storage owned by the stream and is valid only until the next call
            // on this reader, so users consume it within the loop body.
            if (!IsDotEntry(e->d_name)) return e->d_name;
        }
        return nullptr;
    }
};

void AppendName(Value array, const char* name) { AppendToArray(array, NewString(name), 0); }

// With follow, a link to a directory counts as one; without it, lstat sees the link itself and the
// answer is false. A path that cannot be examined is also false.
bool StatIsDirectory(const char* path, bool follow) {
    struct stat st;
    const int r = follow ? stat(path, &st) : lstat(path, &st);
    return r == 0 && S_ISDIR(st.st_mode);
}

// The names of the entries for which keep(joined path) holds.
template <typename Keep>
Value ListWhere(const char* dir, Keep keep) {
    Value result = NewArray(8);
    DirReader reader(dir);
    // A directory that cannot be opened gives an empty array, so callers cannot tell it from an
    // empty directory.
    if (!reader.dir) return result;
    std::string joined;
    while (const char* name = reader.Next()) {
        // An entry whose joined path cannot be built is left out, and the listing goes on.
        if (!JoinPath(dir, name, &joined)) continue;
        if (keep(name, joined.c_str())) AppendName(result, name);
    }
    return result;
}

Value DirectoryExists(Value* args, int) {
    // HoldsNul is asked before any system call, here and in the other handlers, because a C string
    // ends at the first NUL and would name a different path.
    return MakeBool(!HoldsNul(args[0]) && StatIsDirectory(ValueToCString(args[0]), true));
}

Value DirectoryCreate(Value* args, int) {
    // Makes one level only and is false when the path already exists; Ensure is the call for whole
    // paths. The process's umask reduces the 0777.
    return MakeBool(!HoldsNul(args[0]) && mkdir(ValueToCString(args[0]), 0777) == 0);
}

Value DirectoryDelete(Value* args, int) {
    // rmdir removes only an empty directory, and DeleteAll handles a filled one.
    return MakeBool(!HoldsNul(args[0]) && rmdir(ValueToCString(args[0])) == 0);
}

// Lists entries of every type, hidden ones included, by bare name.
Value DirectoryList(Value* args, int) {
    if (HoldsNul(args[0])) return NewArray(0);
    const std::string dir = ValueToCString(args[0]);
    Value result = NewArray(8);
    DirReader reader(dir.c_str());
    if (!reader.dir) return result;
    while (const char* name = reader.Next()) AppendName(result, name);
    return result;
}

// The comma-separated patterns with blanks stripped; empty pieces vanish.
std::vector<std::string> SplitPatterns(const char* list) {
    // "*.c, ,*.h" yields "*.c" and "*.h": the middle piece is only a blank and disappears. Blanks
    // inside a pattern stay.
    std::vector<std::string> patterns;
    const char* p = list;
    while (true) {
        const char* end = std::strchr(p, ',');
        // The last piece has no comma after it and runs to the end of the list.
        const char* stop = end ? end : p + std::strlen(p);
        const char* a = p;
        const char* b = stop;
        while (a < b && *a == ' ') a++;
        while (b > a && b[-1] == ' ') b--;
        if (b > a) patterns.emplace_back(a, size_t(b - a));
        if (!end) break;
        p = end + 1;
    }
    return patterns;
}

Value DirectoryListFiles(Value* args, int count) {
    if (HoldsNul(args[0])) return NewArray(0);
    const std::string dir = ValueToCString(args[0]);
    std::vector<std::string> patterns;
    if (count > 1 && IsString(args[1])) patterns = SplitPatterns(ValueToCString(args[1]));
    return ListWhere(dir.c_str(), [&](const char* name, const char* joined) {
        // No patterns means no filter. That is so when the argument is missing and also when it
        // holds nothing but commas and blanks.
        if (!patterns.empty()) {
            bool any = false;
            for (const std::string& p : patterns) {
                if (MatchWildcard(p.c_str(), name, true)) {
                    // The first match settles it, so a name that fits several patterns is still
                    // listed once.
                    any = true;
                    break;
                }
            }
            if (!any) return false;
        }
        struct stat st;
        // stat follows links: a link to a file is listed, while a link to a directory and a broken
        // link are not. Everything that is not a directory counts as a file, pipes and sockets
        // included.
        return stat(joined, &st) == 0 && !S_ISDIR(st.st_mode);
    });
}

Value DirectoryListDirs(Value* args, int) {
    if (HoldsNul(args[0])) return NewArray(0);
    const std::string dir = ValueToCString(args[0]);
    return ListWhere(dir.c_str(),
                     [](const char*, const char* joined) { return StatIsDirectory(joined, true); });
}

Value DirectoryEnsure(Value* args, int) {
    if (HoldsNul(args[0])) return VALUE_FALSE;
    std::string path = ValueToCString(args[0]);
    for (char& c : path)
        if (c == '\\') c = '/';
    // Starts at 1 so that a leading slash does not yield an empty prefix. For "a/b/c" the loop
    // makes "a" and "a/b", and the call after it makes the full path.
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/') continue;
        mkdir(path.substr(0, i).c_str(), 0777);
    }
    if (!path.empty()) mkdir(path.c_str(), 0777);
    // Each mkdir may fail for a good reason (the level exists already); what
    // counts is whether the whole path is a directory now.
    return MakeBool(!path.empty() && StatIsDirectory(path.c_str(), true));
}

Value DirectoryGetModifiedTime(Value* args, int) {
    struct stat st;
    if (HoldsNul(args[0]) || stat(ValueToCString(args[0]), &st) != 0 || !S_ISDIR(st.st_mode))
        return NilValue();
    // Seconds since the Unix epoch; a missing path or one that is not a directory has already
    // given nil.
    return MakeInt(int64_t(st.st_mtime));
}

// --- trees ---

bool RemoveTree(const char* path) {
    struct stat st;
    // lstat does not follow links, so a link to a directory is removed as a link and the tree it
    // points to stays untouched.
    if (lstat(path, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return remove(path) == 0;
    bool ok = true;
    {
        // The inner block closes this directory's stream before rmdir is called on it. During the
        // descent one stream stays open per level.
        DirReader reader(path);
        if (!reader.dir) return false;
        std::string joined;
        while (const char* name = reader.Next()) {
            if (!JoinPath(path, name, &joined)) {
                ok = false;
                continue;
            }
            // A failure is remembered but does not stop the loop, so as much of the tree as
            // possible is removed.
            if (!RemoveTree(joined.c_str())) ok = false;
        }
    }
    // rmdir stands first so that it is tried even after a failure below; the result is true only
    // if everything went.
    return rmdir(path) == 0 && ok;
}

bool CopyFileWithMode(const char* source, const char* destination) {
    // Opening a file onto itself for writing would empty it.
    if (IsSameFile(source, destination)) return false;
    FILE* in = std::fopen(source, "rb");
    if (!in) return false;
    FILE* out = std::fopen(destination, "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    // Written data may still sit in the stdio buffer, so the flush is part of the success test: a
    // full disk may show up only here.
    const bool ok = CopyStream(in, out) && std::fflush(out) == 0;
    std::fclose(in);
    // Closing can report a write error as well, so its result counts. After a failure the partly
    // written destination is left in place.
    const bool closed = std::fclose(out) == 0;
    if (!ok || !closed) return false;
    struct stat st;
    // The mode is set after the contents are written, so a read-only source does not get in the
    // way of writing. A failed chmod does not fail the copy.
    if (stat(source, &st) == 0) chmod(destination, st.st_mode & 07777);
    return true;
}

// Out of line, so that the target's buffer is not in every frame of a deep
// tree's copy.
[[gnu::noinline]] bool CopyLink(const char* source, const char* destination) {
    char target[LINK_TARGET_MAX + 1];
    // readlink adds no NUL and cuts a longer target silently; the spare byte in the buffer is for
    // the terminator. The target text is copied unchanged, so a relative link is resolved from its
    // new place.
    const ssize_t n = readlink(source, target, LINK_TARGET_MAX);
    if (n < 0) return false;
    target[n] = '\0';
    return symlink(target, destination) == 0;
}

// The directory a copy writes into, by device and inode, once it exists.  A
// tree copied into itself meets it on the way down: it is not copied again
// (and the copy reports that), or the copy would never end.
struct CopyRoot {
    // dev and ino mean something only once known is true, which the outermost directory of a copy
    // sets.
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

// Copies one entry by its type: links as links, other non-directories by content, directories by
// recursion. All levels share root.
bool CopyTree(const char* source, const char* destination, CopyRoot* root) {
    struct stat st;
    if (lstat(source, &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return CopyLink(source, destination);
    if (!S_ISDIR(st.st_mode)) return CopyFileWithMode(source, destination);
    // Copying "a" to "a/b" first makes "a/b" and records it; when the walk through "a" then meets
    // "b", the identity matches and this branch returns false.
    if (root->known && st.st_dev == root->dev && st.st_ino == root->ino) return false;
    // An existing directory is accepted, so the copy merges into it: files of the same name are
    // overwritten and others remain.
    if (mkdir(destination, st.st_mode & 07777) != 0 && errno != EEXIST) return false;
    if (!root->known) {
        struct stat made;
        // The identity can be read only after mkdir, when the directory surely exists. Deeper
        // calls skip this block because known is set.
        if (stat(destination, &made) != 0) return false;
        *root = {made.st_dev, made.st_ino, true};
    }
    DirReader reader(source);
    if (!reader.dir) return false;
    bool ok = true;
    std::string from, to;
    while (const char* name = reader.Next()) {
        if (!JoinPath(source, name, &from) || !JoinPath(destination, name, &to)) {
            ok = false;
            continue;
        }
        // One failed entry makes the whole result false, but its siblings are still copied.
        if (!CopyTree(from.c_str(), to.c_str(), root)) ok = false;
    }
    return ok;
}

Value DirectoryDeleteAll(Value* args, int) {
    if (HoldsNul(args[0])) return VALUE_FALSE;
    const std::string path = ValueToCString(args[0]);
    if (path.empty() || path == "/") return VALUE_FALSE;
    // Other spellings of the root ("//", "/.", "a/../..") are refused too.
    std::string absolute;
    if (!MakeAbsolutePath(path.c_str(), &absolute) || absolute == "/") return VALUE_FALSE;
    // The absolute form served only for the root check; removal works on the path as given.
    return MakeBool(RemoveTree(path.c_str()));
}

Value DirectoryCopy(Value* args, int) {
    if (HoldsNul(args[0]) || HoldsNul(args[1])) return VALUE_FALSE;
    const std::string source = ValueToCString(args[0]);
    const std::string destination = ValueToCString(args[1]);
    // The test follows links but CopyTree does not, so a source that is itself a link to a
    // directory is copied as a link.
    if (!StatIsDirectory(source.c_str(), true)) return VALUE_FALSE;
    CopyRoot root;
    return MakeBool(CopyTree(source.c_str(), destination.c_str(), &root));
}

Value DirectoryMove(Value* args, int) {
    if (HoldsNul(args[0]) || HoldsNul(args[1])) return VALUE_FALSE;
    const std::string source = ValueToCString(args[0]);
    const std::string destination = ValueToCString(args[1]);
    // A plain rename with no copying behind it: a move to another file system fails and gives
    // false. The source's type is not checked, so files are moved too.
    return MakeBool(rename(source.c_str(), destination.c_str()) == 0);
}

Value DirectoryCreateTemp(Value* args, int count) { return CreateTempEntry(args, count, true); }

// --- Glob ---

// The directories a "**" walk has entered on its way down, by device and
// inode: a linked directory already on the way is not entered again, so that
// a link cycle cannot multiply the walk.
using WalkPath = std::vector<std::pair<dev_t, ino_t>>;

// State shared by one whole Glob call: the matches so far, the link setting and the directories
// above the current one. onWay is used as a stack that Descend pushes and pops.
struct Glob {
    Value result;
    // Matters only for the descent of "**"; named and wildcard segments enter linked directories
    // in either case.
    bool follow;
    WalkPath onWay;
};

// Declared early because the functions call each other in a circle. dir is the path used for
// system calls and prefix the text put before results: they start as "." and "" for a relative
// pattern, so matches carry no "./".
void GlobWalk(Glob* g, const std::string& dir, const std::string& prefix,
              const std::string& pattern, int depth);

bool IsDirectoryAt(const std::string& dir, const char* name, bool follow) {
    std::string joined;
    return JoinPath(dir.c_str(), name, &joined) && StatIsDirectory(joined.c_str(), follow);
}

// Walks on in the subdirectory; a recursive ("**") descent refuses one that
// is already on the way down, an explicitly named one is always entered.
void Descend(Glob* g, const std::string& dir, const std::string& prefix, const char* name,
             const std::string& pattern, int depth, bool recursive) {
    std::string sub;
    if (!JoinPath(dir.c_str(), name, &sub)) return;
    struct stat st;
    // stat follows links, so the identity is that of the directory behind a link, which is what
    // exposes a cycle.
    const bool known = stat(sub.c_str(), &st) == 0;
    if (known && recursive) {
        for (const auto& seen : g->onWay)
            if (seen.first == st.st_dev && seen.second == st.st_ino) return;
    }
    // Named directories are recorded too, so a later "**" below them recognises a link that leads
    // back.
    if (known) g->onWay.emplace_back(st.st_dev, st.st_ino);
    GlobWalk(g, sub, prefix + name + "/", pattern, depth);
    // Popped only if it was pushed, which keeps the stack balanced. Once left, the same directory
    // may be entered again by another route.
    if (known) g->onWay.pop_back();
}

void DescendGlob(Glob* g, const std::string& dir, const std::string& prefix, const char* name,
                 const std::string& pattern, int depth) {
    Descend(g, dir, prefix, name, pattern, depth, false);
}

void AppendPrefixedName(Value array, const std::string& prefix, const char* name) {
    const std::string path = prefix + name;
    // A path too long for a string value is left out of the result.
    if (path.size() > MAX_STRING_SIZE) return;
    AppendName(array, path.c_str());
}

// Splits the pattern into its first segment and the rest after the
// separators that follow it; hasRest is false when nothing follows.
void SplitFirst(const std::string& pattern, std::string* segment, std::string* rest,
                bool* hasRest) {
    // "a//b/c" splits into "a" and "b/c". "a/" gives "a" with hasRest false, so a trailing slash
    // changes nothing.
    const size_t slash = pattern.find('/');
    if (slash == std::string::npos) {
        *segment = pattern;
        rest->clear();
        *hasRest = false;
        return;
    }
    *segment = pattern.substr(0, slash);
    size_t after = slash;
    while (after < pattern.size() && pattern[after] == '/') after++;
    *rest = pattern.substr(after);
    *hasRest = !rest->empty();
}

// Matches one directory's entries. A "**" scan passes the full pattern on to subdirectories, while
// an ordinary scan passes on only what follows the matched segment.
void ScanDirectory(Glob* g, const std::string& dir, const std::string& prefix,
                   const std::string& pattern, const std::string& segment, const std::string& rest,
                   bool hasRest, bool recursive, int depth) {
    DirReader reader(dir.c_str());
    if (!reader.dir) return;
    while (const char* name = reader.Next()) {
        // Hidden names are never matched by "**", and by another segment only if it starts with a
        // dot itself. segment[0] exists because GlobWalk has turned away empty segments.
        if (name[0] == '.' && (recursive || segment[0] != '.')) continue;
        if (recursive) {
            // A final "**" matches every visible entry at each level, files and directories alike;
            // with more segments to come, only the subdirectories matter here.
            if (!hasRest) AppendPrefixedName(g->result, prefix, name);
            if (IsDirectoryAt(dir, name, g->follow))
                Descend(g, dir, prefix, name, pattern, depth + 1, true);
            continue;
        }
        if (!MatchWildcard(segment.c_str(), name, false)) continue;
        if (!hasRest) {
            AppendPrefixedName(g->result, prefix, name);
        } else if (IsDirectoryAt(dir, name, true)) {
            // The matched segment is used up and only rest goes down. An entry that is not a
            // directory is dropped, since more segments must follow.
            DescendGlob(g, dir, prefix, name, rest, depth + 1);
        }
    }
}

void GlobWalk(Glob* g, const std::string& dir, const std::string& prefix,
              const std::string& pattern, int depth) {
    // Checked on entry, so every route of the recursion passes it.
    if (depth > GLOB_MAX_DEPTH) return;
    std::string segment, rest;
    bool hasRest;
    SplitFirst(pattern, &segment, &rest, &hasRest);
    if (segment.empty() || segment.size() > GLOB_MAX_SEGMENT) return;
    if (segment == "**") {
        // "**/**/x" means the same as "**/x".
        std::string current = pattern;
        // Folds repeated "**" segments into one. Otherwise each of them would walk the tree itself
        // and report the same path several times.
        while (hasRest) {
            std::string nextSegment, nextRest;
            bool nextHasRest;
            SplitFirst(rest, &nextSegment, &nextRest, &nextHasRest);
            if (nextSegment != "**") break;
            rest = nextRest;
            hasRest = nextHasRest;
        }
        current = hasRest ? "**/" + rest : "**";
        if (hasRest) GlobWalk(g, dir, prefix, rest, depth + 1);
        ScanDirectory(g, dir, prefix, current, segment, rest, hasRest, true, depth);
        return;
    }
    const bool wild = segment.find_first_of("*?[") != std::string::npos;
    // A plain name is looked up directly instead of reading the directory, so it can also name a
    // hidden entry.
    if (!wild && segment != "." && segment != "..") {
        if (hasRest) {
            if (IsDirectoryAt(dir, segment.c_str(), true))
                DescendGlob(g, dir, prefix, segment.c_str(), rest, depth + 1);
        } else {
            std::string joined;
            struct stat st;
            // stat follows links, so a broken link is not reported as a match.
            if (JoinPath(dir.c_str(), segment.c_str(), &joined) && stat(joined.c_str(), &st) == 0)
                AppendPrefixedName(g->result, prefix, segment.c_str());
        }
        return;
    }
    ScanDirectory(g, dir, prefix, pattern, segment, rest, hasRest, false, depth);
}

Value DirectoryGlob(Value* args, int count) {
    if (HoldsNul(args[0])) return NewArray(0);
    // Links are followed unless the caller passes false.
    Glob g{NewArray(8), true, {}};
    if (count > 1 && IsBool(args[1])) g.follow = ValueToBool(args[1]) != 0;
    std::string pattern = ValueToCString(args[0]);
    for (char& c : pattern)
        if (c == '\\') c = '/';
    std::string base = ".", prefix;
    size_t start = 0;
    // Recognises a drive prefix: "C:/x" gets base and prefix "C:/", start 2 skips the letter and
    // colon, and the loop below skips the slash, leaving "x".
    const bool drive = pattern.size() >= 3 &&
                       std::isalpha(static_cast<unsigned char>(pattern[0])) && pattern[1] == ':' &&
                       pattern[2] == '/';
    if (drive) {
        base = prefix = pattern.substr(0, 2) + "/";
        start = 2;
    } else if (!pattern.empty() && pattern[0] == '/') {
        base = prefix = "/";
    }
    if (drive || base == "/")
        while (start < pattern.size() && pattern[start] == '/') start++;
    pattern.erase(0, start);
    // Nothing is left to match for an empty pattern or a bare root such as "/", so the array stays
    // empty.
    if (pattern.empty()) return g.result;
    struct stat st;
    // The starting directory counts as entered, so a "**" walk does not follow a link that leads
    // back to it.
    if (stat(base.c_str(), &st) == 0) g.onWay.emplace_back(st.st_dev, st.st_ino);
    GlobWalk(&g, base, prefix, pattern, 0);
    return g.result;
}

constexpr uint32_t S = TYPE_STRING, B = TYPE_BOOL, A = TYPE_ARRAY, I = TYPE_INT;
constexpr BuiltinSignature SigTest = {B, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigList = {A, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigListFiles = {A, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTime = {I, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigGlob = {A, {S, B, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTwoPaths = {B, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTemp = {S, {S, 0, 0, 0, 0, 0}, 0};

constexpr BuiltinMemberRow kDirectoryRows[] = {
    {"Exists", BuiltinFn(DirectoryExists, 1, 0, SigTest)},
    {"Create", BuiltinFn(DirectoryCreate, 1, 0, SigTest)},
    {"Delete", BuiltinFn(DirectoryDelete, 1, 0, SigTest)},
    {"List", BuiltinFn(DirectoryList, 1, 0, SigList)},
    {"ListFiles", BuiltinFn(DirectoryListFiles, 1, 1, SigListFiles)},
    {"ListDirs", BuiltinFn(DirectoryListDirs, 1, 0, SigList)},
    {"Ensure", BuiltinFn(DirectoryEnsure, 1, 0, SigTest)},
    {"GetModifiedTime", BuiltinFn(DirectoryGetModifiedTime, 1, 0, SigTime)},
    {"Glob", BuiltinFn(DirectoryGlob, 1, 1, SigGlob)},
    {"DeleteAll", BuiltinFn(DirectoryDeleteAll, 1, 0, SigTest)},
    {"Copy", BuiltinFn(DirectoryCopy, 2, 0, SigTwoPaths)},
    {"Move", BuiltinFn(DirectoryMove, 2, 0, SigTwoPaths)},
    {"CreateTemp", BuiltinFn(DirectoryCreateTemp, 0, 1, SigTemp)},
};
constexpr auto kDirectoryTable = MakeBuiltinMemberTable(kDirectoryRows);

}  // namespace

// extern gives the const object external linkage, which it would otherwise lack at namespace
// level.
extern const BuiltinModule kDirectoryModule = MakeBuiltinModule(MOD_DIRECTORY, kDirectoryTable);

}  // namespace pelkor
