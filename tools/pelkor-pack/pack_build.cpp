// The package tool's work: building, bundling, keys and inspection.
#include "pelkor-pack/pack_build.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "compiler/compile.h"
#include "crypto/hex.h"
#include "crypto/primitives.h"
#include "crypto/sha256.h"
#include "frontend/diagnostics.h"
#include "host/module_version.h"
#include "host/package_bundle.h"
#include "host/package_loader.h"
#include "host/package_signature.h"

namespace pelkor {

namespace {

// Does the work behind the tool's commands; most functions return false with a message in *error
// when they fail. A build goes from source text through the compiler to a serialized section, then
// to a package laid out round it, and is signed last. Packages to be bundled are checked and
// loaded beforehand and flattened, with what they carry, into one dependency list; the load leaves
// its table in the global g_bundleTable, which is copied from and then freed. Inspection parses
// the raw bytes itself, so it can describe a package that the loader then refuses. Compiling and
// loading rely on the VM that the caller has started.
std::string BaseName(const char* path) {
    std::string s(path);
    size_t slash = s.rfind('/');
    if (slash != std::string::npos) s = s.substr(slash + 1);
    size_t dot = s.rfind('.');
    // Only the last extension goes, and a leading dot is kept: "lib/net.core.pk" gives "net.core",
    // while ".pk" stays ".pk".
    if (dot != std::string::npos && dot > 0) s = s.substr(0, dot);
    return s;
}

std::string VersionText(uint32_t v) {
    char text[32];
    FormatVersion(v, text, sizeof text);
    return text;
}

// The buffer holds 64 bytes as digits plus the NUL (2 * 64 + 1 = 129), which is the largest n it
// has room for.
std::string Hex(const uint8_t* bytes, size_t n) {
    char text[129];
    BytesToHex(bytes, n, text, sizeof text);
    return text;
}

// Returns false so that a caller can set the message and leave in one statement.
bool Fail(std::string* error, const std::string& text) {
    *error = text;
    return false;
}

}  // namespace

bool ParseFullVersion(const char* text, uint32_t* out) {
    size_t used = 0;
    return ParseVersion(text, out, &used) > 0 && text[used] == '\0';
}

bool ReadFileBytes(const char* path, PackageBytes* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, std::string("cannot read ") + path + ": " + std::strerror(errno));
    std::ostringstream s;
    // An empty file sets the fail bit of s, not of in, so it is read successfully as no bytes.
    s << in.rdbuf();
    if (in.bad()) return Fail(error, std::string("cannot read ") + path);
    std::string bytes = s.str();
    out->assign(bytes.begin(), bytes.end());
    return true;
}

// Writes a temporary file beside the target and renames it over the target, so that path holds
// either its old content or the complete new one. It has to be in the same directory because
// rename cannot cross file systems; the process id keeps two simultaneous runs apart.
bool WriteFileBytes(const char* path, const PackageBytes& bytes, std::string* error) {
    std::string temp = std::string(path) + ".tmp" + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return Fail(error, std::string("cannot write ") + path + ": " + std::strerror(errno));
    size_t done = 0;
    // write may take fewer bytes than it is offered, so the loop goes on from where it stopped; a
    // call interrupted by a signal is simply repeated.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    bool written = done == bytes.size();
    // Saved at once because close and unlink may change errno. A write that returned 0 sets no
    // errno, hence the fallback to EIO.
    int saved = written ? 0 : (errno ? errno : EIO);
    // Some file systems report a failed write only at close, so its result counts too, but it does
    // not replace an earlier error.
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (written && rename(temp.c_str(), path) == 0) return true;
    // Still true here only when the rename was what failed.
    if (written) saved = errno;
    unlink(temp.c_str());
    return Fail(error, std::string("cannot write ") + path + ": " + std::strerror(saved));
}

bool PackSource(const PackRequest& request, PackageBytes* out, std::string* error) {
    PackageBytes text;
    if (!ReadFileBytes(request.source, &text, error)) return false;
    // The compiler gets a pointer without a length, so a NUL inside the file would end the source
    // early and the rest would vanish silently. The check must come before the terminator is
    // appended below.
    if (std::memchr(text.data(), 0, text.size()))
        return Fail(error,
                    std::string(request.source) + " is not a source text (it holds a NUL byte)");
    text.push_back(0);
    PackageLayout layout;
    layout.name = request.name.empty() ? BaseName(request.source) : request.name;
    // The size constants count the terminating NUL, so a name must be strictly shorter than its
    // field; the same holds for dependency names below.
    if (layout.name.empty() || layout.name.size() >= PKB_NAME_SIZE)
        return Fail(error, "module name '" + layout.name + "' must be 1 to 31 bytes long");
    layout.packageVersion = request.version;
    layout.deps = request.deps;
    for (const Dependency& d : layout.deps)
        if (d.name.empty() || d.name.size() >= PKB_DEP_NAME_SIZE)
            return Fail(error, "dependency name '" + d.name + "' must be 1 to 63 bytes long");
    // A module's top-level functions are its exports, so "unused" says nothing here.
    AnalysisOptions options;
    InitAnalysisOptions(&options);
    DisableWarningByName(&options, "2000");
    Chunk* chunk = CompileSource(reinterpret_cast<const char*>(text.data()), request.source,
                                 COMPILE_MODULE, &options);
    if (!chunk) return Fail(error, std::string(request.source) + " does not compile");
    PackageBytes section = MainSection(chunk, !request.strip, true);
    // The section is a byte vector of its own, so the chunk is no longer needed once it is
    // serialized.
    FreeChunk(chunk);
    if (section.size() > PKB_MAX_SECTION)
        return Fail(error, std::string(request.source) + " compiles to more than a package holds");
    *out = BuildPackage(section, layout);
    // Signing comes last because a change to the bytes after it would make the signature invalid.
    // Without a key the package stays unsigned.
    if (request.secretKey) SignPackage(*out, request.secretKey);
    return true;
}

// Appends the package in file, followed by the packages it carries, to *out. Nested bundles thus
// become one flat list, and AddDependencies removes the repeats.
bool DependenciesOfPackage(const PackageBytes& file, const char* path,
                           const std::string& nameOverride, std::vector<Dependency>* out,
                           std::string* error) {
    PackageHeader header;
    if (!ReadPackageHeader(file.data(), file.size(), &header) || header.magic != PKB_MAGIC)
        return Fail(error, std::string(path) + " is not a package");
    char keyHex[65];
    SignatureStatus status =
        CheckPackageSignature(file.data(), file.size(), &header, keyHex, nullptr);
    // Only a signature that is present but cannot be verified stops the build; unsigned packages
    // and those of an untrusted signer are accepted.
    if (status == SIG_INVALID || status == SIG_STRIPPED || status == SIG_UNSUPPORTED)
        return Fail(error, std::string(path) + ": its signature does not verify; rebuild it");
    // The load shows that the package is usable and fills g_bundleTable with what it carries. The
    // chunk itself is not needed and is freed straight away.
    Chunk* chunk = LoadPackageFromMemory(file.data(), file.size(), nullptr);
    if (!chunk) {
        FreeBundleTable();
        return Fail(error, std::string(path) + " does not load (see the errors above)");
    }
    FreeChunk(chunk);
    Dependency self;
    self.name = !nameOverride.empty() ? nameOverride
                : header.name[0]      ? header.name
                                      : BaseName(path);
    self.version = header.packageVersion;
    // The image is the main section alone, without header or bundle table: with regions[0] = 300
    // and regions[5] = 900 it is 600 bytes. The digest below covers the whole file instead.
    self.image.assign(file.begin() + header.regions[0], file.begin() + header.regions[5]);
    self.digest = Sha256Of(file.data(), file.size());
    // Both statuses mean that the signature is valid, so the signer is recorded whether or not
    // this machine trusts the key.
    if (status == SIG_UNTRUSTED || status == SIG_TRUSTED) {
        self.signedFlag = 1;
        self.signerKey.assign(header.signerKey, header.signerKey + 32);
    }
    std::vector<Dependency> found{self};
    // A bundle brings what it carries: the load above copied its table out.
    bool carried = (header.flags & PKB_FLAG_BUNDLE) != 0;
    // Without the bundle flag the global table is not consulted at all.
    for (uint32_t i = 0; carried && i < g_bundleTable.count; i++) {
        const BundleTableEntry& e = g_bundleTable.entries[i];
        if (!e.image) {
            FreeBundleTable();
            return Fail(error, std::string(path) + ": its dependency '" + e.name + "' is damaged");
        }
        Dependency d;
        d.name = e.name;
        d.version = e.version;
        // Image, digest and key are copied because the table that holds them is freed after the
        // loop.
        d.image.assign(e.image, e.image + e.imageSize);
        d.digest.assign(e.digest, e.digest + 32);
        d.signedFlag = e.signedFlag;
        d.signerKey.assign(e.signerKey, e.signerKey + 32);
        found.push_back(d);
    }
    FreeBundleTable();
    return AddDependencies(out, found, error);
}

bool AddDependencies(std::vector<Dependency>* list, const std::vector<Dependency>& deps,
                     std::string* error) {
    for (const Dependency& d : deps) {
        bool known = false;
        for (const Dependency& have : *list) {
            if (have.name != d.name || have.version != d.version) continue;
            if (have.digest != d.digest)
                return Fail(error, "two different packages of '" + d.name + "' v" +
                                       VersionText(d.version) + " in one bundle");
            // Because *list grows during the outer loop, repeats within deps are found as well.
            known = true;
        }
        if (!known) list->push_back(d);
    }
    return true;
}

// The file stores the 32-byte seed as 64 hex digits, not the 64-byte secret key; ReadKeyFile
// derives the key pair from it again.
bool WriteNewKeyFile(const char* path, uint8_t publicKey[32], std::string* error) {
    uint8_t seed[32], secret[64];
    if (getrandom(seed, sizeof seed, 0) != ssize_t(sizeof seed))
        return Fail(error, std::string("no random bytes: ") + std::strerror(errno));
    std::string line = "# pelkor-pack EdDSA secret key: keep it private\n" + Hex(seed, 32) + "\n";
    crypto_eddsa_key_pair(secret, publicKey, seed);
    // The pair was derived only for its public half, so the secret half is wiped at once.
    crypto_wipe(secret, sizeof secret);
    line += "# public key " + Hex(publicKey, 32) + "\n";
    // O_EXCL makes the test for an existing file and the creation one step, so an existing key
    // cannot be overwritten even when two runs race.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        crypto_wipe(&line[0], line.size());
        if (errno == EEXIST)
            return Fail(error,
                        std::string(path) + " already exists; a key file is never overwritten");
        return Fail(error, std::string("cannot create ") + path + ": " + std::strerror(errno));
    }
    // The umask may have removed bits from the mode given to open; fchmod sets exactly 0600 before
    // any of the secret is written.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, line.data(), line.size()) == ssize_t(line.size());
    int saved = errno;
    // close stands first so that it runs even when the write has failed.
    ok = close(fd) == 0 && ok;
    crypto_wipe(&line[0], line.size());
    if (ok) return true;
    // Removes the incomplete file, which would otherwise make the next attempt fail as already
    // existing.
    unlink(path);
    return Fail(error, std::string("cannot write ") + path + ": " + std::strerror(saved));
}

// The first line that is neither blank nor a comment decides: it must be exactly 64 hex digits,
// and later lines are not looked at. secretKey is written only on success.
bool ReadKeyFile(const char* path, uint8_t secretKey[64], std::string* error) {
    PackageBytes bytes;
    if (!ReadFileBytes(path, &bytes, error)) return false;
    std::string text(bytes.begin(), bytes.end());
    crypto_wipe(bytes.data(), bytes.size());
    std::istringstream lines(text);
    std::string line;
    bool ok = false;
    uint8_t seed[32];
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        // The carriage return is trimmed too, so a file with CRLF line ends is accepted. With two
        // leading spaces, start is 2 and end is 65, which gives 65 - 2 + 1 = 64 digits.
        size_t end = line.find_last_not_of(" \t\r");
        ok = end - start + 1 == 64 && HexDecode(line.data() + start, 64, seed, 32) == 32;
        break;
    }
    crypto_wipe(&text[0], text.size());
    crypto_wipe(&line[0], line.size());
    if (!ok)
        return Fail(error, std::string(path) + " is not a key file made by 'pelkor-pack keygen'");
    uint8_t publicKey[32];
    crypto_eddsa_key_pair(secretKey, publicKey, seed);
    return true;
}

// The label is cut to 63 bytes, and without one the line has no trailing space.
std::string TrustedKeyLine(const uint8_t publicKey[32], const std::string& label) {
    return label.empty() ? Hex(publicKey, 32) : Hex(publicKey, 32) + " " + label.substr(0, 63);
}

namespace {

// Indexed by SignatureStatus, so the order must follow that enum. InspectPackage prints the
// unsupported case itself in order to show the scheme number.
const char* const kStatusText[] = {
    "none",
    "valid, signer not trusted",
    "valid, signer trusted",
    "INVALID (the file was changed after signing, or is corrupt)",
    "STRIPPED (sig_alg is 0 but key or signature bytes remain)",
    "unsupported scheme",
};

// Steps over the string pool to reach the top chunk's own fields. The caller must have checked
// that r0 and r5 are in order and inside the file, since they are used here as they come.
void PrintChunkSummary(FILE* out, const PackageBytes& file, uint32_t r0, uint32_t r5) {
    PackageReader r;
    InitPackageReader(&r, file.data() + r0, r5 - r0);
    uint32_t pool = ReadPackageU16(&r);
    for (uint32_t i = 0; i < pool && !r.failed; i++) {
        // A pool entry is 9 bytes, a 32-bit length and then that many bytes, so a 5-byte string
        // takes 9 + 4 + 5 = 18.
        SkipPackageBytes(&r, 9);
        SkipPackageBytes(&r, ReadPackageU32(&r));
    }
    uint8_t marker = ReadPackageU8(&r);
    uint32_t version = ReadPackageU32(&r);
    uint32_t constants = ReadPackageU16(&r);
    uint32_t code = ReadPackageU32(&r);
    uint8_t flags = ReadPackageU8(&r);
    // One test covers all the reads above, and the marker shows whether the walk over the pool
    // ended where a chunk begins.
    if (r.failed || marker != PKB_CHUNK_MARKER) {
        std::fprintf(out, "  top chunk     unreadable\n");
        return;
    }
    std::fprintf(
        out,
        "  top chunk     format %d.%d.%d.%d, %u pooled strings, %u constants, %u code bytes%s%s\n",
        PKB_VERSION_PARTS(version), pool, constants, code,
        (flags & PKB_CHUNK_DEBUG_NAMES) ? ", debug names" : "",
        (flags & PKB_CHUNK_JIT_IR) ? ", native-code IR" : "");
}

// Reads the table from the file and not from g_bundleTable, so the entries can be listed even when
// the package does not load.
void PrintBundleTable(FILE* out, const PackageBytes& file) {
    PackageReader r;
    InitPackageReader(&r, file.data(), file.size());
    SeekPackage(&r, PKB_HEADER_SIZE);
    uint32_t count = ReadPackageU16(&r);
    std::fprintf(out, "bundle          %u dependenc%s%s\n", count, count == 1 ? "y" : "ies",
                 count > PKB_MAX_BUNDLE_DEPS ? " (more than a package may carry)" : "");
    // The count comes from the file, so the loop is also bounded by the format's limit and by the
    // end of the data.
    for (uint32_t i = 0; i < count && i < PKB_MAX_BUNDLE_DEPS && !r.failed; i++) {
        char name[PKB_DEP_NAME_SIZE];
        uint8_t digest[32], key[32];
        ReadPackageBytes(&r, name, sizeof name);
        // The field may be filled to its last byte, and printing it needs a terminator.
        name[PKB_DEP_NAME_SIZE - 1] = '\0';
        uint32_t version = ReadPackageU32(&r);
        uint64_t offset = ReadPackageU64(&r);
        uint32_t size = ReadPackageU32(&r);
        ReadPackageBytes(&r, digest, 32);
        uint8_t signedFlag = ReadPackageU8(&r);
        ReadPackageBytes(&r, key, 32);
        SkipPackageBytes(&r, 7);
        if (r.failed) {
            std::fprintf(out, "  entry %u cut short\n", i + 1);
            break;
        }
        // The size is compared with what remains after offset, because offset + size could wrap
        // round. In a file of 1000 bytes, offset 900 with size 100 is inside and size 101 is not.
        bool inside = offset <= file.size() && size <= file.size() - offset && size > 0;
        std::fprintf(out, "  %s v%s at %llu, %u bytes%s\n    sha256 %s\n    %s%s\n", name,
                     VersionText(version).c_str(), (unsigned long long)offset, size,
                     inside ? "" : " (outside the file or empty)", Hex(digest, 32).c_str(),
                     signedFlag ? "signed by " : "unsigned",
                     signedFlag ? Hex(key, 32).c_str() : "");
        if (signedFlag) {
            char label[TRUSTED_NAME_SIZE];
            bool trusted = IsTrustedSigner(key, label);
            std::fprintf(
                out, "    signer %s\n",
                trusted ? ("trusted (" + std::string(label[0] ? label : "unnamed") + ")").c_str()
                        : "not trusted");
        }
    }
}

}  // namespace

// Prints what the file says about itself, then whether it loads. The status is 0 only when it
// loads; the signature line is information and is not used to choose the status.
int InspectPackage(const char* path, FILE* out) {
    PackageBytes file;
    std::string error;
    if (!ReadFileBytes(path, &file, &error)) {
        std::fprintf(stderr, "pelkor-pack: %s\n", error.c_str());
        return 1;
    }
    PackageHeader h;
    if (!ReadPackageHeader(file.data(), file.size(), &h) || h.magic != PKB_MAGIC) {
        std::fprintf(
            stderr, "pelkor-pack: %s is not a package (%s)\n", path,
            file.size() < PKB_HEADER_SIZE ? "shorter than a header" : "no \"PKB2\" at its start");
        return 1;
    }
    std::fprintf(out, "package         %s (%zu bytes)\n", path, file.size());
    std::fprintf(out, "name            %s\n", h.name);
    std::fprintf(out, "version         %s\n", VersionText(h.packageVersion).c_str());
    std::fprintf(
        out, "format          %s%s\n", VersionText(h.formatVersion).c_str(),
        h.formatVersion == PKB_FORMAT_VERSION ? "" : " (not the format this library reads)");
    std::fprintf(out, "flags           0x%08x%s\n", h.flags,
                 (h.flags & PKB_FLAG_BUNDLE) ? " (bundle)" : "");
    std::fprintf(out, "sections\n  header        0..%u\n", PKB_HEADER_SIZE);
    if (h.flags & PKB_FLAG_BUNDLE) std::fprintf(out, "  bundle table  from %u\n", PKB_HEADER_SIZE);
    const uint32_t* g = h.regions;
    // The region borders must not decrease, must lie between the header and the end of the file,
    // and must enclose at least one byte; the chunk summary is printed only then.
    bool ordered = g[0] >= PKB_HEADER_SIZE && g[0] <= g[1] && g[1] <= g[2] && g[2] <= g[3] &&
                   g[3] <= g[4] && g[4] <= g[5] && g[5] <= file.size() && g[5] > g[0];
    std::fprintf(out, "  main          %u..%u (%u bytes; regions %u %u %u %u %u %u)%s\n", g[0],
                 g[5], g[5] - g[0], g[0], g[1], g[2], g[3], g[4], g[5],
                 ordered ? "" : " out of order or outside the file");
    if (ordered) PrintChunkSummary(out, file, g[0], g[5]);
    if (h.flags & PKB_FLAG_BUNDLE)
        PrintBundleTable(out, file);
    else
        std::fprintf(out, "bundle          none\n");
    char keyHex[65] = "", label[TRUSTED_NAME_SIZE] = "";
    SignatureStatus status = CheckPackageSignature(file.data(), file.size(), &h, keyHex, label);
    if (status == SIG_UNSUPPORTED)
        std::fprintf(out, "signature       unsupported scheme (sig_alg=%u)\n", h.sigAlg);
    else
        std::fprintf(out, "signature       %s\n", kStatusText[status]);
    if (status != SIG_UNSIGNED)
        std::fprintf(out, "signer key      %s\n", Hex(h.signerKey, 32).c_str());
    if (status == SIG_TRUSTED)
        std::fprintf(out, "trusted as      %s\n", label[0] ? label : "unnamed");
    // Flushed so that the report so far comes out before anything the loader prints about errors.
    std::fflush(out);
    Chunk* chunk = LoadPackageFromMemory(file.data(), file.size(), nullptr);
    // The load can fill the global bundle table, which is of no use here, so it is freed whatever
    // the result.
    FreeBundleTable();
    std::fprintf(out, "loads           %s\n",
                 chunk ? "yes, and its bytecode validates" : "no (see the errors above)");
    if (chunk) FreeChunk(chunk);
    return chunk ? 0 : 1;
}

}  // namespace pelkor
