/*
 * ffi_object.h: the binary interface between Pelkor and its native plug-ins.
 *
 * A plug-in is a shared library that scripts load with Ffi.Load and call by
 * symbol name.  Every value crosses the border as an FfiValue, a 32-byte tagged
 * record laid out identically on both sides (little-endian x86-64, 8-byte
 * alignment).  A plug-in function has the signature FfiPluginFn: it receives
 * an all-zero result record and its arguments, and writes its result into the
 * record (leaving it zero returns nil).
 *
 * Ownership.  Arguments belong to the runtime; the plug-in neither frees nor
 * keeps them.  A result belongs to the runtime: every string, key, entry
 * array, element array, table array and (unless FFI_BORROWED) block buffer it
 * points to is taken over and freed with free(), so the plug-in allocates them
 * with malloc().  With FFI_BORROWED set, string bytes, keys and block data stay
 * the plug-in's and are copied.  Arguments a plug-in passes to the dispatcher
 * follow the result rule; the result the dispatcher writes is a copy the
 * plug-in frees.
 *
 * Write PELKOR_PLUGIN_ABI() once in the plug-in's source so that the runtime
 * can check the interface version at load time.
 */
#ifndef PELKOR_FFI_OBJECT_H
#define PELKOR_FFI_OBJECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FFI_ABI_VERSION 2u

typedef enum FfiTag {
    FFI_NIL = 0,     /* payload not read */
    FFI_CHAR = 1,    /* payload: Unicode code point (u32) */
    FFI_FLOAT = 2,   /* payload: f64 */
    FFI_INT = 3,     /* payload: i64 */
    FFI_STRING = 4,  /* payload: bytes; length in bytes, 0 means NUL-terminated */
    FFI_OBJECT = 5,  /* payload: FfiObjectEntry array; length: entry count */
    FFI_ARRAY = 6,   /* payload: FfiValue array; length: element count */
    FFI_BOOL = 7,    /* payload: i64, non-zero is true */
    FFI_BLOCK = 8,   /* payload: element data; elementSize and count */
    FFI_HANDLE = 9,  /* payload: an FfiPluginFn of the plug-in's own */
    FFI_TABLE = 10,  /* payload: column-name pointers; cells, columns, rows */
    FFI_POINTER = 11 /* payload: an address; length */
} FfiTag;

/* flags bit 0: the bytes the value points to stay the sender's. */
#define FFI_BORROWED 0x1u

typedef struct FfiValue {
    uint32_t tag;   /* FfiTag */
    uint32_t flags; /* FFI_BORROWED; other bits written as 0 */
    union {
        int64_t i;
        double f;
        uint32_t codePoint;
        void* p;
        const char* s;
    } payload;
    union {
        struct {
            uint32_t length; /* STRING, OBJECT, ARRAY, POINTER */
            uint32_t zero;
        } n;
        struct {
            uint8_t elementSize; /* BLOCK */
            uint8_t pad[3];
            uint32_t elementCount;
        } block;
        struct FfiValue* cells; /* TABLE: rows x columns, row by row */
    } extent;
    uint32_t columns; /* TABLE */
    uint32_t rows;    /* TABLE */
} FfiValue;

typedef struct FfiObjectEntry {
    const char* key; /* NUL-terminated; NULL is the empty name */
    FfiValue value;
} FfiObjectEntry;

typedef void (*FfiPluginFn)(FfiValue* out, FfiValue* args, int argc);
typedef FfiValue* (*FfiDispatchFn)(FfiValue* out, const char* name, FfiValue* args, int argc);

#ifdef __cplusplus
}
#define PELKOR_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define PELKOR_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* Defines the export pelkor_abi_version, returning the version this header speaks. */
#define PELKOR_PLUGIN_ABI() \
    PELKOR_PLUGIN_EXPORT unsigned pelkor_abi_version(void) { return FFI_ABI_VERSION; }

#ifdef __cplusplus
static_assert(sizeof(FfiValue) == 32, "FfiValue is 32 bytes");
static_assert(sizeof(FfiObjectEntry) == 40, "FfiObjectEntry is 40 bytes");
#endif

#endif /* PELKOR_FFI_OBJECT_H */
