// The Net module: IPv4 and IPv6 address texts (validation, bytes, the private,
// loopback, link-local and multicast classes, CIDR ranges) and the member
// table.  Resolution, reachability and the asynchronous members are in
// net_resolve.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "stdlib/system/net_resolve.h"

namespace pelkor {

namespace {

// An address as the system's inet_pton reads it: 4 bytes, or 16.
struct Address {
    int version;  // 4 or 6
    // Bytes stand in network order, the first part of the text first. An IPv4 address fills only
    // the first four; the other twelve are left unset, so loops and comparisons must stop at
    // ByteCount.
    uint8_t bytes[16];
};

int ByteCount(const Address& a) { return a.version == 4 ? 4 : 16; }

// Tries the IPv4 form first, then IPv6; no text fits both, because IPv6 text needs a colon. The
// version is set only on success, so after false nothing in out may be used.
bool ParseAddress(const char* text, Address* out) {
    if (!text) return false;
    if (inet_pton(AF_INET, text, out->bytes) == 1) {
        out->version = 4;
        return true;
    }
    if (inet_pton(AF_INET6, text, out->bytes) == 1) {
        out->version = 6;
        return true;
    }
    return false;
}

// The type test must come first, since AsCell and StringBytes are only meaningful for a String.
// Other values are refused, not converted to text.
bool ParseValue(Value v, Address* out) {
    return IsString(v) && ParseAddress(StringBytes(AsCell(v)), out);
}

// The IPv4 address a class test looks at: the address itself, or the IPv4
// part of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); NULL for other IPv6.
const uint8_t* IPv4Part(const Address& a) {
    if (a.version == 4) return a.bytes;
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.bytes, kMappedPrefix, 12) == 0 ? a.bytes + 12 : nullptr;
}

bool PrivateV4(const uint8_t* b) {
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}
// Dropping the lowest bit lets both 0xfc and 0xfd match, which is fc00::/7.
bool PrivateV6(const uint8_t* b) { return (b[0] & 0xfe) == 0xfc; }
bool LoopbackV4(const uint8_t* b) { return b[0] == 127; }
bool LoopbackV6(const uint8_t* b) {
    static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, kOne, 16) == 0;
}
bool LinkLocalV4(const uint8_t* b) { return b[0] == 169 && b[1] == 254; }
// A /10 prefix covers the first byte and two bits of the second, so fe80 through febf match and
// fec0 does not.
bool LinkLocalV6(const uint8_t* b) { return b[0] == 0xfe && (b[1] & 0xc0) == 0x80; }
bool MulticastV4(const uint8_t* b) { return (b[0] & 0xf0) == 224; }
bool MulticastV6(const uint8_t* b) { return b[0] == 0xff; }

Value Classify(Value text, bool (*v4)(const uint8_t*), bool (*v6)(const uint8_t*)) {
    Address a;
    if (!ParseValue(text, &a)) return VALUE_FALSE;
    if (const uint8_t* part = IPv4Part(a)) return MakeBool(v4(part));
    return MakeBool(v6(a.bytes));
}

// "address/prefix": the '/' not first, at most 45 bytes before it, one or more
// decimal digits after it whose value stays at most 128 while it is read; an
// IPv4 address takes a prefix of at most 32.
bool ParseCidr(const char* text, Address* address, int* prefix) {
    if (!text) return false;
    const char* slash = std::strchr(text, '/');
    // INET6_ADDRSTRLEN is 46, so at most 45 bytes precede the slash and they fit in head with
    // their terminator.
    if (!slash || slash == text || slash - text > INET6_ADDRSTRLEN - 1) return false;
    const char* digits = slash + 1;
    if (!*digits) return false;
    int value = 0;
    for (const char* p = digits; *p; p++) {
        // The cast matters because isdigit is undefined for negative char values. A sign, a space
        // or a second slash ends the parse here.
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        value = value * 10 + (*p - '0');
        // Testing after each digit keeps the value from overflowing on a long run of digits:
        // "1000" passes 1, 10 and 100 and is refused at 1000. Leading zeros are accepted, so
        // "/008" means 8.
        if (value > 128) return false;
    }
    char head[INET6_ADDRSTRLEN];
    std::memcpy(head, text, size_t(slash - text));
    head[slash - text] = '\0';
    if (!ParseAddress(head, address) || (address->version == 4 && value > 32)) return false;
    *prefix = value;
    return true;
}

// Bytes wholly beyond the prefix become 0; the byte holding the boundary keeps
// its top (prefix mod 8) bits.
void ClearHostBits(uint8_t* bytes, int count, int prefix) {
    for (int i = 0; i < count; i++) {
        const int kept = prefix - i * 8;
        if (kept >= 8) continue;
        bytes[i] = kept <= 0 ? 0 : uint8_t(bytes[i] & (0xff << (8 - kept)));
    }
}

Value AddressText(int version, const uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(version == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text)) return NilValue();
    return NewString(text);
}

void SetText(Value object, const char* name, Value text) {
    SetMemberByHash(object, HashName(name), text);
}

// The low 8 bits of an element as BytesToIP takes it.
uint8_t LowByte(const Cell* array, uint32_t i) {
    // The flags tell how payloadB is laid out (int64_t, double or Value), so they must be tested
    // before an element is read. Integers wrap: 300 gives 44 and -1 gives 255.
    if (array->flags & CELL_INT_ARRAY)
        return uint8_t(static_cast<const int64_t*>(array->payloadB.p)[i]);
    if (array->flags & CELL_FLOAT_ARRAY) {
        const double d = static_cast<const double*>(array->payloadB.p)[i];
        // Truncated toward zero; the remainder keeps the low bits of values
        // too large for an integer.
        return std::isfinite(d) ? uint8_t(int64_t(std::fmod(std::trunc(d), 256.0))) : 0;
    }
    const Value v = static_cast<const Value*>(array->payloadB.p)[i];
    return v ? uint8_t(ValueToInt(v)) : 0;
}

// A mapped IPv6 address keeps all 16 elements here; it is not reduced to its IPv4 part.
Value NetIpToBytes(Value* args, int) {
    Address a;
    if (!ParseValue(args[0], &a)) return NilValue();
    const int n = ByteCount(a);
    Value list = NewArray(uint32_t(n));
    for (int i = 0; i < n; i++) AppendToArray(list, MakeInt(a.bytes[i]), 0);
    return list;
}

Value NetBytesToIP(Value* args, int) {
    if (!IsArray(args[0])) return NilValue();
    const Cell* array = AsCell(args[0]);
    if (array->aux != 4 && array->aux != 16) return NilValue();
    uint8_t bytes[16];
    for (uint32_t i = 0; i < array->aux; i++) bytes[i] = LowByte(array, i);
    return AddressText(array->aux == 4 ? 4 : 6, bytes);
}

Value NetIsValidIP(Value* args, int) {
    Address a;
    return MakeBool(ParseValue(args[0], &a));
}

Value NetIsValidIPv4(Value* args, int) {
    Address a;
    return MakeBool(ParseValue(args[0], &a) && a.version == 4);
}

Value NetIsValidIPv6(Value* args, int) {
    Address a;
    return MakeBool(ParseValue(args[0], &a) && a.version == 6);
}

Value NetIPVersion(Value* args, int) {
    Address a;
    return MakeInt(ParseValue(args[0], &a) ? a.version : 0);
}

Value NetIsPrivate(Value* args, int) { return Classify(args[0], PrivateV4, PrivateV6); }
Value NetIsLoopback(Value* args, int) { return Classify(args[0], LoopbackV4, LoopbackV6); }
Value NetIsLinkLocal(Value* args, int) { return Classify(args[0], LinkLocalV4, LinkLocalV6); }
Value NetIsMulticast(Value* args, int) { return Classify(args[0], MulticastV4, MulticastV6); }

Value NetParseCIDR(Value* args, int) {
    Address a;
    int prefix = 0;
    if (!IsString(args[0]) || !ParseCidr(StringBytes(AsCell(args[0])), &a, &prefix))
        return NilValue();
    ClearHostBits(a.bytes, ByteCount(a), prefix);
    Value record = NewObject();
    SetText(record, "network", AddressText(a.version, a.bytes));
    SetMemberByHash(record, HashName("prefix"), MakeInt(prefix));
    SetMemberByHash(record, HashName("version"), MakeInt(a.version));
    if (a.version == 4) {
        uint8_t mask[4], broadcast[4];
        for (int i = 0; i < 4; i++) mask[i] = 0xff;
        ClearHostBits(mask, 4, prefix);
        for (int i = 0; i < 4; i++) broadcast[i] = uint8_t(a.bytes[i] | ~mask[i]);
        SetText(record, "netmask", AddressText(4, mask));
        SetText(record, "broadcast", AddressText(4, broadcast));
    }
    return record;
}

Value NetIpInRange(Value* args, int) {
    Address address, network;
    int prefix = 0;
    if (!ParseValue(args[0], &address)) return VALUE_FALSE;
    if (!IsString(args[1]) || !ParseCidr(StringBytes(AsCell(args[1])), &network, &prefix))
        return VALUE_FALSE;
    // Past this test one byte count serves both addresses. A mapped IPv6 address is never inside
    // an IPv4 range.
    if (address.version != network.version) return VALUE_FALSE;
    const int n = ByteCount(address);
    ClearHostBits(address.bytes, n, prefix);
    ClearHostBits(network.bytes, n, prefix);
    return MakeBool(std::memcmp(address.bytes, network.bytes, size_t(n)) == 0);
}

constexpr uint32_t STR = TYPE_STRING, IN = TYPE_INT, BO = TYPE_BOOL, OB = TYPE_OBJECT,
                   AR = TYPE_ARRAY, FB = TYPE_FIBER;
// Each signature gives the result type, then the parameter types in order, with 0 in unused
// places. The result type describes success; IpToBytes, BytesToIP and ParseCIDR also return nil.
constexpr BuiltinSignature SigResolve = {AR, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTextOfText = {STR, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigText = {STR, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReachable = {BO, {STR, IN, IN, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBytesOfText = {AR, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTextOfBytes = {STR, {AR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTest = {BO, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigVersion = {IN, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigCidr = {OB, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInRange = {BO, {STR, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigAsyncOfText = {FB, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReachableAsync = {FB, {STR, IN, IN, 0, 0, 0}, 0};

// The functions defined above ignore their count argument, so a row's argument numbers must cover
// every args slot its function reads.
constexpr BuiltinMemberRow kNetRows[] = {
    {"ResolveDNS", BuiltinFn(NetResolveDNS, 1, 0, SigResolve)},
    {"ResolveIPv4", BuiltinFn(NetResolveIPv4, 1, 0, SigResolve)},
    {"ResolveIPv6", BuiltinFn(NetResolveIPv6, 1, 0, SigResolve)},
    {"ReverseDNS", BuiltinFn(NetReverseDNS, 1, 0, SigTextOfText)},
    {"GetHostname", BuiltinFn(NetGetHostname, 0, 0, SigText)},
    {"GetLocalIP", BuiltinFn(NetGetLocalIP, 0, 0, SigText)},
    {"IsReachable", BuiltinFn(NetIsReachable, 2, 1, SigReachable)},
    {"IpToBytes", BuiltinFn(NetIpToBytes, 1, 0, SigBytesOfText)},
    {"BytesToIP", BuiltinFn(NetBytesToIP, 1, 0, SigTextOfBytes)},
    {"IsValidIP", BuiltinFn(NetIsValidIP, 1, 0, SigTest)},
    {"IsValidIPv4", BuiltinFn(NetIsValidIPv4, 1, 0, SigTest)},
    {"IsValidIPv6", BuiltinFn(NetIsValidIPv6, 1, 0, SigTest)},
    {"IPVersion", BuiltinFn(NetIPVersion, 1, 0, SigVersion)},
    {"IsPrivate", BuiltinFn(NetIsPrivate, 1, 0, SigTest)},
    {"IsLoopback", BuiltinFn(NetIsLoopback, 1, 0, SigTest)},
    {"IsLinkLocal", BuiltinFn(NetIsLinkLocal, 1, 0, SigTest)},
    {"IsMulticast", BuiltinFn(NetIsMulticast, 1, 0, SigTest)},
    {"ParseCIDR", BuiltinFn(NetParseCIDR, 1, 0, SigCidr)},
    {"IpInRange", BuiltinFn(NetIpInRange, 2, 0, SigInRange)},
    {"ResolveDNSAsync", BuiltinFn(NetResolveDNSAsync, 1, 0, SigAsyncOfText)},
    {"ResolveIPv4Async", BuiltinFn(NetResolveIPv4Async, 1, 0, SigAsyncOfText)},
    {"ResolveIPv6Async", BuiltinFn(NetResolveIPv6Async, 1, 0, SigAsyncOfText)},
    {"ReverseDNSAsync", BuiltinFn(NetReverseDNSAsync, 1, 0, SigAsyncOfText)},
    {"IsReachableAsync", BuiltinFn(NetIsReachableAsync, 2, 1, SigReachableAsync)},
};
constexpr auto kNetTable = MakeBuiltinMemberTable(kNetRows);

}  // namespace

// A const object at namespace scope is local to its source file by default; extern makes the
// module visible to the linker.
extern const BuiltinModule kNetModule = MakeBuiltinModule(MOD_NET, kNetTable);

}  // namespace pelkor
