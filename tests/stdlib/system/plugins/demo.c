/* A plug-in for the Ffi tests: arithmetic, values passed back and forth under
 * the ownership rules, tables, handles, callbacks into scripts and a function
 * for worker threads. */
#include <stdlib.h>
#include <string.h>

#include "ffi_object.h"

PELKOR_PLUGIN_ABI()

static FfiDispatchFn dispatcher;

PELKOR_PLUGIN_EXPORT unsigned pelkor_version(void) { return 7; }

PELKOR_PLUGIN_EXPORT void pelkor_set_callback(FfiDispatchFn fn) { dispatcher = fn; }

static char* Copy(const char* text, size_t n) {
    char* p = malloc(n + 1);
    memcpy(p, text, n);
    p[n] = '\0';
    return p;
}

PELKOR_PLUGIN_EXPORT void Add(FfiValue* out, FfiValue* args, int argc) {
    int64_t sum = 0;
    for (int i = 0; i < argc; i++) sum += args[i].tag == FFI_INT ? args[i].payload.i : 0;
    out->tag = FFI_INT;
    out->payload.i = sum;
}

/* The arguments' tags, as a string of digits. */
PELKOR_PLUGIN_EXPORT void Tags(FfiValue* out, FfiValue* args, int argc) {
    char text[64];
    int n = 0;
    for (int i = 0; i < argc && n < 60; i++) text[n++] = (char)('a' + args[i].tag);
    out->tag = FFI_STRING;
    out->payload.p = Copy(text, (size_t)n);
    out->extent.n.length = (uint32_t)n;
}

/* A deep copy of the first argument, owned by the runtime. */
static void DeepCopy(FfiValue* to, const FfiValue* from) {
    *to = *from;
    to->flags = 0;
    switch (from->tag) {
        case FFI_STRING: {
            size_t n = from->extent.n.length ? from->extent.n.length : strlen(from->payload.s);
            to->payload.p = Copy(from->payload.s, n);
            break;
        }
        case FFI_ARRAY: {
            FfiValue* items =
                calloc(from->extent.n.length ? from->extent.n.length : 1, sizeof *items);
            const FfiValue* src = from->payload.p;
            for (uint32_t i = 0; i < from->extent.n.length; i++) DeepCopy(&items[i], &src[i]);
            to->payload.p = items;
            break;
        }
        case FFI_OBJECT: {
            FfiObjectEntry* entries =
                calloc(from->extent.n.length ? from->extent.n.length : 1, sizeof *entries);
            const FfiObjectEntry* src = from->payload.p;
            for (uint32_t i = 0; i < from->extent.n.length; i++) {
                const char* key = src[i].key ? src[i].key : "";
                entries[i].key = Copy(key, strlen(key));
                DeepCopy(&entries[i].value, &src[i].value);
            }
            to->payload.p = entries;
            break;
        }
        case FFI_BLOCK:
            to->flags = FFI_BORROWED;
            break; /* the argument's own data */
        default:
            break;
    }
}

PELKOR_PLUGIN_EXPORT void Echo(FfiValue* out, FfiValue* args, int argc) {
    if (argc > 0) DeepCopy(out, &args[0]);
}

/* Strings of the three ownership forms: 0 a 3-byte owned one, 1 a 100-byte one
 * with its exact length, 2 a 100-byte one with the length field 0, 3 a null
 * payload, 4 a borrowed one. */
PELKOR_PLUGIN_EXPORT void MakeString(FfiValue* out, FfiValue* args, int argc) {
    int64_t form = argc > 0 ? args[0].payload.i : 0;
    char hundred[101];
    memset(hundred, 'x', 100);
    hundred[100] = '\0';
    out->tag = FFI_STRING;
    switch (form) {
        case 0:
            out->payload.p = Copy("abc", 3);
            out->extent.n.length = 3;
            break;
        case 1:
            out->payload.p = Copy(hundred, 100);
            out->extent.n.length = 100;
            break;
        case 2:
            out->payload.p = Copy(hundred, 100);
            break;
        case 3:
            break;
        default:
            out->payload.s = "borrowed text";
            out->flags = FFI_BORROWED;
            break;
    }
}

/* 0: three ints; 1: an int and a float; 2: two records with the same keys. */
PELKOR_PLUGIN_EXPORT void MakeArray(FfiValue* out, FfiValue* args, int argc) {
    int64_t form = argc > 0 ? args[0].payload.i : 0;
    FfiValue* items = calloc(3, sizeof *items);
    out->tag = FFI_ARRAY;
    out->payload.p = items;
    if (form == 0) {
        for (int i = 0; i < 3; i++)
            items[i] = (FfiValue){.tag = FFI_INT, .payload.i = 10 * (i + 1)};
        out->extent.n.length = 3;
    } else if (form == 1) {
        items[0] = (FfiValue){.tag = FFI_INT, .payload.i = 1};
        items[1] = (FfiValue){.tag = FFI_FLOAT, .payload.f = 2.5};
        out->extent.n.length = 2;
    } else {
        for (int r = 0; r < 2; r++) {
            FfiObjectEntry* e = calloc(2, sizeof *e);
            e[0].key = Copy("id", 2);
            e[0].value = (FfiValue){.tag = FFI_INT, .payload.i = r + 1};
            e[1].key = Copy("ok", 2);
            e[1].value = (FfiValue){.tag = FFI_BOOL, .payload.i = r};
            items[r] = (FfiValue){.tag = FFI_OBJECT, .payload.p = e};
            items[r].extent.n.length = 2;
        }
        out->extent.n.length = 2;
    }
}

PELKOR_PLUGIN_EXPORT void MakeTable(FfiValue* out, FfiValue* args, int argc) {
    char** names = calloc(2, sizeof *names);
    names[0] = Copy("name", 4);
    names[1] = Copy("size", 4);
    FfiValue* cells = calloc(6, sizeof *cells);
    const char* words[3] = {"one", "two", "three"};
    for (int r = 0; r < 3; r++) {
        cells[r * 2] = (FfiValue){.tag = FFI_STRING, .payload.p = Copy(words[r], strlen(words[r]))};
        cells[r * 2 + 1] = (FfiValue){.tag = FFI_INT, .payload.i = (int64_t)strlen(words[r])};
    }
    out->tag = FFI_TABLE;
    out->payload.p = names;
    out->extent.cells = cells;
    out->columns = 2;
    out->rows = 3;
}

/* An object whose count is past the limit: the runtime refuses it. */
PELKOR_PLUGIN_EXPORT void HugeObject(FfiValue* out, FfiValue* args, int argc) {
    out->tag = FFI_OBJECT;
    out->payload.p = calloc(1, sizeof(FfiObjectEntry));
    out->extent.n.length = 10000001;
}

/* An owned block of n bytes counting up. */
PELKOR_PLUGIN_EXPORT void MakeBlock(FfiValue* out, FfiValue* args, int argc) {
    uint32_t n = argc > 0 ? (uint32_t)args[0].payload.i : 4;
    unsigned char* data = malloc(n ? n : 1);
    for (uint32_t i = 0; i < n; i++) data[i] = (unsigned char)i;
    out->tag = FFI_BLOCK;
    out->payload.p = data;
    out->extent.block.elementSize = 1;
    out->extent.block.elementCount = n;
}

/* A block that claims far more than the runtime lets blocks hold. */
PELKOR_PLUGIN_EXPORT void LyingBlock(FfiValue* out, FfiValue* args, int argc) {
    out->tag = FFI_BLOCK;
    out->payload.p = malloc(16);
    out->extent.block.elementSize = 255;
    out->extent.block.elementCount = 0xFFFFFFFFu;
}

static void Twice(FfiValue* out, FfiValue* args, int argc) {
    out->tag = FFI_INT;
    out->payload.i = argc > 0 ? 2 * args[0].payload.i : 0;
}

PELKOR_PLUGIN_EXPORT void GetHandle(FfiValue* out, FfiValue* args, int argc) {
    out->tag = FFI_HANDLE;
    out->payload.p = (void*)Twice;
}

/* Calls the script callback named by the first argument with the rest. */
PELKOR_PLUGIN_EXPORT void CallBack(FfiValue* out, FfiValue* args, int argc) {
    if (!dispatcher || argc < 1 || args[0].tag != FFI_STRING) return;
    FfiValue rest[4];
    int n = 0;
    for (int i = 1; i < argc && n < 4; i++) DeepCopy(&rest[n++], &args[i]);
    FfiValue result = {0};
    dispatcher(&result, args[0].payload.s, rest, n);
    if (result.tag == FFI_INT) {
        out->tag = FFI_INT;
        out->payload.i = result.payload.i + 1000;
    } else if (result.tag == FFI_STRING) {
        free(result.payload.p);
        out->tag = FFI_INT;
        out->payload.i = -1;
    }
}

/* For a worker thread: the sum of the arguments, or a string for 'text'. */
PELKOR_PLUGIN_EXPORT void Work(FfiValue* out, FfiValue* args, int argc) {
    if (argc == 1 && args[0].tag == FFI_STRING) {
        out->tag = FFI_STRING;
        out->payload.p = Copy("text", 4);
        out->extent.n.length = 4;
        return;
    }
    if (argc == 1 && args[0].tag == FFI_NIL) return;
    if (dispatcher && argc == 2 && args[1].tag == FFI_STRING) {
        FfiValue result = {0};
        dispatcher(&result, args[1].payload.s, NULL, 0); /* refused on a worker */
        out->tag = FFI_INT;
        out->payload.i = result.tag;
        return;
    }
    Add(out, args, argc);
}
