// Checking a command's program against a SHA-256 pin before the shell runs it.
#include "stdlib/system/executable_pin.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/sysmem.h"

namespace pelkor {

namespace {

// SHA-256 (FIPS 180-4), streaming, all state in the caller's record.
struct Sha256State {
    uint8_t block[64];
    uint32_t buffered;
    uint64_t bits;
    uint32_t h[8];
};

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void Compress(Sha256State* s, const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
    uint32_t e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
    for (int i = 0; i < 64; i++) {
        const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
    s->h[4] += e;
    s->h[5] += f;
    s->h[6] += g;
    s->h[7] += h;
}

void Init(Sha256State* s) {
    static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(s->h, kInitial, sizeof kInitial);
    s->buffered = 0;
    s->bits = 0;
}

void Update(Sha256State* s, const uint8_t* p, size_t n) {
    if (s->buffered > 0) {
        const size_t take = n < 64 - s->buffered ? n : 64 - s->buffered;
        std::memcpy(s->block + s->buffered, p, take);
        s->buffered += uint32_t(take);
        p += take;
        n -= take;
        if (s->buffered < 64) return;
        Compress(s, s->block);
        s->bits += 512;
        s->buffered = 0;
    }
    for (; n >= 64; p += 64, n -= 64) {
        Compress(s, p);
        s->bits += 512;
    }
    std::memcpy(s->block, p, n);
    s->buffered = uint32_t(n);
}

void Final(Sha256State* s, uint8_t out[32]) {
    const uint64_t bits = s->bits + uint64_t(s->buffered) * 8;
    s->block[s->buffered++] = 0x80;
    if (s->buffered > 56) {
        std::memset(s->block + s->buffered, 0, 64 - s->buffered);
        Compress(s, s->block);
        s->buffered = 0;
    }
    std::memset(s->block + s->buffered, 0, 56 - s->buffered);
    for (int i = 0; i < 8; i++) s->block[56 + i] = uint8_t(bits >> (56 - 8 * i));
    Compress(s, s->block);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++) out[4 * i + j] = uint8_t(s->h[i] >> (24 - 8 * j));
}

// The whole regular file's digest; false when it is not a regular file or a
// read fails.
bool HashRegularFile(FILE* file, uint8_t digest[32]) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    Sha256State s;
    Init(&s);
    uint8_t piece[65536];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) Update(&s, piece, got);
    if (std::ferror(file)) return false;
    Final(&s, digest);
    return true;
}

bool SameDigest(const uint8_t digest[32], const char* pin) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        const char hi = char(std::tolower(static_cast<unsigned char>(pin[2 * i])));
        const char lo = char(std::tolower(static_cast<unsigned char>(pin[2 * i + 1])));
        if (hi != kHex[digest[i] >> 4] || lo != kHex[digest[i] & 15]) return false;
    }
    return true;
}

// The shell gets the whole command text; characters that let it start a
// further program (separators, pipes, substitutions, redirections, line
// breaks) would run something the pin never saw.
bool NamesOneProgram(const char* command) { return std::strpbrk(command, ";&|`$()<>\n\r") == nullptr; }

}  // namespace

bool VerifyExecutableHash(const char* command, const char* pin) {
    if (!command || !pin || std::strlen(pin) != EXECUTABLE_PIN_DIGITS) return false;
    const size_t length = std::strcspn(command, " \t");
    if (length < 1 || length > 4095) return false;
    char program[4096];
    std::memcpy(program, command, length);
    program[length] = '\0';
    if (!std::strchr(program, '/') || !NamesOneProgram(command)) return false;
    FILE* file = OpenTrackedFile(program, "rb");
    if (!file) return false;
    uint8_t digest[32];
    const bool hashed = HashRegularFile(file, digest);
    CloseTrackedFile(file);
    return hashed && SameDigest(digest, pin);
}

}  // namespace pelkor
