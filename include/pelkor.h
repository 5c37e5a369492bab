/* Pelkor embedding interface.
 *
 * A host program starts the one VM of the process with PelkorInitVM, creates
 * contexts (private global namespaces with their own permissions, disabled
 * modules and limits), loads source text, source files or compiled packages
 * into them, calls script functions and builds or inspects script values.
 * Every function runs on the caller's thread, which is the VM thread; only
 * PelkorInterrupt may be called from another thread.
 *
 * Ownership: constructors, calls, PelkorArrayGet and PelkorGetFunction return
 * owned references, which the host gives back with PelkorReleaseValue;
 * PelkorObjectGet and PelkorObjectNext return borrowed references (PelkorRetain
 * makes one owned); PelkorObjectSet and PelkorArrayAppend take over the
 * reference passed in.
 */
#ifndef PELKOR_H
#define PELKOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PELKOR_API __attribute__((visibility("default")))
#else
#define PELKOR_API
#endif

/* A script value: one 64-bit word (a small int, bool or char in itself, or a
 * pointer to a cell).  Nil is a valid non-zero value; 0 is "no value". */
typedef uint64_t PelkorValue;

/* Result codes of the functions that return a status. */
typedef enum PelkorResult {
    PELKOR_OK = 0,
    PELKOR_ERR_NOT_INITIALIZED = -1,  /* no VM; PelkorRunFile: the program has no Main */
    PELKOR_ERR_NOT_CALLABLE = -2,     /* PelkorCallValue was given a non-callable value */
    PELKOR_ERR_INVALID_ARGUMENT = -3, /* a null or out-of-range argument, or a context that is
                                         not live (destroyed, or of a VM shut down since) */
    PELKOR_ERR_SCRIPT_ERROR = -4,     /* the script raised an error nothing caught */
    PELKOR_ERR_INCOMPLETE = -5,       /* the top level was suspended, or a call gave no value */
    PELKOR_ERR_RESOURCE = -10,        /* out of memory, or a limit out of range */
    PELKOR_ERR_LOAD = -11,            /* a source or package could not be read, compiled or linked */
    PELKOR_ERR_NOT_FOUND = -12,       /* PelkorCall names nothing callable in the context */
    PELKOR_ERR_ALREADY_REGISTERED = -13, /* a host module or function name is taken */
    PELKOR_ERR_HASH_COLLISION = -14,  /* a name's 32-bit hash equals another's */
    PELKOR_ERR_CONTEXT_BUSY = -15,    /* the context's code is running now */
    PELKOR_ERR_INTERRUPTED = -16      /* PelkorInterrupt stopped the call */
} PelkorResult;

/* The VM configuration.  Zero in any field means the default (the all-zero
 * pelkorConfigDefaults is what PelkorInitVM uses when given none).  Tri-state
 * fields: 1 switches the setting on, -1 off, 0 keeps the default. */
typedef struct VmConfig {
    int32_t installSignals;      /* -1: no signal handlers for SIGINT, SIGTERM, SIGHUP, SIGUSR1/2 */
    int32_t ioPool;              /* -1: no I/O worker threads (blocking work runs inline) */
    int32_t jit;                 /* tri-state: native code for typed functions (default on) */
    int32_t optimize;            /* tri-state: tree and bytecode optimisations (default on) */
    int32_t debugInfo;           /* tri-state: line and name records in chunks (default on) */
    int32_t ffiPins;             /* tri-state: plug-in pin checks (default on) */
    int32_t requireSigned;       /* tri-state: load only signed packages from trusted keys */
    int32_t verbose;             /* tri-state: information log lines */
    int32_t color;               /* tri-state: colour in log and diagnostic output */
    int32_t stackSlots;          /* operand-stack slots per fiber: 64..65535 */
    uint16_t fifoSlots;          /* deferred-free ring: a power of two 8..1024 */
    uint16_t maxSlabs;           /* most slabs of 4096 cells the allocator may hold */
    uint16_t maxFibers;          /* ready-queue size: a power of two 2..1024 */
    uint16_t maxFrames;          /* call frames per fiber: 8..1024 */
    uint32_t ioThreads;          /* worker threads 0..16 (0: max(4, CPUs / 2)) */
    uint32_t permissionsAdd;     /* PELKOR_PERM_* bits added to the default (local imports) */
    uint32_t permissionsRemove;  /* PELKOR_PERM_* bits then removed */
    uint64_t moduleDisableMask;  /* bit i disables builtin module i for every fiber */
    const char* libraryPath;     /* ';'-separated module directories, or NULL */
    int32_t stats;               /* tri-state: statistics at shutdown (runner: --stats) */
    int32_t debugger;            /* tri-state: post-mortem debugger on unhandled exceptions
                                    (runner: --debug); when on, the JIT is off unless
                                    jit is 1 */
} VmConfig;

/* Permission bits. */
#define PELKOR_PERM_UNSAFE 0x1u        /* raw memory access */
#define PELKOR_PERM_FFI 0x2u           /* native plug-ins */
#define PELKOR_PERM_LOCAL_IMPORT 0x4u  /* imports from local files (default) */
#define PELKOR_PERM_REMOTE_IMPORT 0x8u /* https:// imports */
#define PELKOR_PERM_INSECURE_HTTP 0x10u

/* Options of a context; zero fields take the VM's values. */
typedef struct ContextOptions {
    uint32_t addPermissions;    /* added to the VM's default permissions */
    uint32_t removePermissions; /* removed after the adding */
    uint64_t disableModules;    /* builtin modules disabled besides the VM's */
    int32_t stackSlots;         /* 0, or 65 up to the VM's value */
    uint16_t maxFrames;         /* 0, or 8 up to the VM's value */
    int32_t quantum;            /* 0: 10000 safe points per slice; negative is refused */
} ContextOptions;

/* An embedding context; owned by the library. */
typedef struct PelkorContext PelkorContext;

/* Log lines: level 0 error, 1 warning, 2 information, 3 verbose; the message
 * has at most 2047 bytes and no trailing line break. */
typedef void (*PelkorLogHandler)(unsigned level, const char* message, void* user);
/* VM.NotifyHost: the code, a borrowed payload (nil when not given), the user pointer. */
typedef void (*PelkorNotifyHandler)(int code, PelkorValue payload, void* user);
/* A host function: borrowed arguments in, one owned value out (0 for none). */
typedef PelkorValue (*PelkorHostFunction)(PelkorValue* args, int count);

/* One function of a host module (56 bytes). */
typedef struct HostFunctionEntry {
    const char* name;            /* non-empty */
    PelkorHostFunction function;
    int32_t returnKind;          /* type mask of the result, 0 any */
    int32_t paramKinds[6];       /* type masks of the parameters, 0 any */
    uint8_t required;            /* required arguments (at most 6) */
    uint8_t optional;            /* optional arguments (required + optional at most 6) */
    uint32_t flags;              /* 0x80 pure, 0x200 callable from native code */
} HostFunctionEntry;

PELKOR_API extern const VmConfig pelkorConfigDefaults;
PELKOR_API extern const ContextOptions pelkorOptionsDefaults;

/* --- the VM --- */
PELKOR_API int PelkorInitVM(const VmConfig* config);
PELKOR_API void PelkorShutdownVM(int exitCode);
PELKOR_API void PelkorSetArgs(int count, const char** args);
PELKOR_API void PelkorSetLogHandler(PelkorLogHandler handler, void* user);
PELKOR_API void PelkorSetNotifyHandler(PelkorNotifyHandler handler, void* user);
PELKOR_API int PelkorRegisterModule(const char* name, const HostFunctionEntry* entries, int count);

/* --- contexts --- */
PELKOR_API int PelkorCreateContext(const ContextOptions* options, PelkorContext** out);
PELKOR_API int PelkorDestroyContext(PelkorContext* context);
PELKOR_API void PelkorInterrupt(PelkorContext* context);

/* --- loading and running --- */
PELKOR_API int PelkorLoadSource(PelkorContext* context, const char* path);
PELKOR_API int PelkorLoadSourceText(PelkorContext* context, const char* source, const char* name);
PELKOR_API int PelkorLoadBytecode(PelkorContext* context, const char* path);
PELKOR_API int PelkorRunFile(const char* path);
PELKOR_API int PelkorHasFunction(PelkorContext* context, const char* name);
PELKOR_API PelkorValue PelkorGetFunction(PelkorContext* context, const char* name);
PELKOR_API int PelkorCall(PelkorContext* context, const char* name, const PelkorValue* args,
                          int count, PelkorValue* result, char* error, size_t errorSize);
PELKOR_API int PelkorCallValue(PelkorContext* context, PelkorValue callable,
                               const PelkorValue* args, int count, PelkorValue* result,
                               char* error, size_t errorSize);
PELKOR_API int PelkorPump(PelkorContext* context, int maxSlices);
PELKOR_API int PelkorHasWork(PelkorContext* context);
PELKOR_API void PelkorRunToCompletion(void);

/* --- values --- */
PELKOR_API PelkorValue PelkorNil(void);
PELKOR_API PelkorValue PelkorBool(int b);
PELKOR_API PelkorValue PelkorInt(int64_t n);
PELKOR_API PelkorValue PelkorFloat(double d);
PELKOR_API PelkorValue PelkorString(const char* text);
PELKOR_API PelkorValue PelkorStringN(const char* bytes, int length);
PELKOR_API PelkorValue PelkorArrayNew(int capacity);
PELKOR_API PelkorValue PelkorObjectNew(void);

PELKOR_API int PelkorIsNil(PelkorValue v);
PELKOR_API int PelkorIsBool(PelkorValue v);
PELKOR_API int PelkorIsInt(PelkorValue v);
PELKOR_API int PelkorIsFloat(PelkorValue v);
PELKOR_API int PelkorIsString(PelkorValue v);
PELKOR_API int PelkorIsArray(PelkorValue v);
PELKOR_API int PelkorIsObject(PelkorValue v);
PELKOR_API int PelkorIsInstance(PelkorValue v);
PELKOR_API int PelkorIsCallable(PelkorValue v);

PELKOR_API int64_t PelkorAsInt(PelkorValue v);
PELKOR_API double PelkorAsFloat(PelkorValue v);
PELKOR_API int PelkorAsBool(PelkorValue v);
PELKOR_API const char* PelkorAsString(PelkorValue v, size_t* length);
PELKOR_API void* PelkorBlockData(PelkorValue v, size_t* size);
PELKOR_API const char* PelkorClassName(PelkorValue v);

PELKOR_API int PelkorArrayLen(PelkorValue array);
PELKOR_API PelkorValue PelkorArrayGet(PelkorValue array, int index);
PELKOR_API int64_t PelkorArrayGetInt(PelkorValue array, int index);
PELKOR_API double PelkorArrayGetFloat(PelkorValue array, int index);
PELKOR_API void PelkorArrayAppend(PelkorValue array, PelkorValue element);

PELKOR_API int PelkorObjectLen(PelkorValue object);
PELKOR_API PelkorValue PelkorObjectGet(PelkorValue object, const char* key);
PELKOR_API void PelkorObjectSet(PelkorValue object, const char* key, PelkorValue value);
PELKOR_API int PelkorObjectNext(PelkorValue object, int* cursor, const char** key,
                                size_t* keyLength, PelkorValue* value);

PELKOR_API PelkorValue PelkorRetain(PelkorValue v);
PELKOR_API void PelkorReleaseValue(PelkorValue v);

#ifdef __cplusplus
}
#endif

#endif /* PELKOR_H */
