/* Pelkor embedding interface.
 *
 * A host program starts the one VM of the process with PelkorInitVM, creates
 * contexts (private global namespaces with their own permissions, disabled
 * modules and limits), loads source text, source files or compiled packages
 * into them, calls script functions and builds or inspects script values.
 * Threads: the VM is single-threaded.  Serialise every call, from any thread;
 * only PelkorInterrupt may run beside them.  A function that runs script code
 * or changes the VM's tables, and every value function that makes, retains or
 * releases a counted value (the constructors, PelkorArrayGet, PelkorArrayAppend,
 * PelkorObjectSet, PelkorRetain, PelkorReleaseValue), entered while another
 * thread is inside one, does nothing and is refused: PELKOR_ERR_CONTEXT_BUSY
 * where it returns a status, else its neutral answer (0, nil; a refused append
 * or set leaves the reference with the caller).  The readers (predicates,
 * PelkorAs*, lengths, PelkorObjectGet) take no check: reading a value that a
 * running call may change is the host's to avoid.  Calls nest on one thread: a
 * host function may call back into the library.
 *
 * Modules: a module that scripts import is loaded once per VM and that one
 * instance is shared by every context of the VM (its globals and state too).
 *
 * Host functions must not let a C++ exception escape into the library: catch
 * everything inside and report failures through the result (the library is
 * not built to unwind through script frames and would be left inconsistent).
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
    PELKOR_ERR_NOT_INITIALIZED = -1,  /* no VM; PelkorRunFile: a package with no Main */
    PELKOR_ERR_NOT_CALLABLE = -2,     /* PelkorCallValue was given a non-callable value */
    PELKOR_ERR_INVALID_ARGUMENT = -3, /* a null or out-of-range argument, or a context that is
                                         not live (destroyed, or of a VM shut down since) */
    PELKOR_ERR_SCRIPT_ERROR = -4,     /* the script raised an error nothing caught */
    PELKOR_ERR_INCOMPLETE = -5,       /* the top level was suspended, or a call gave no value */
    PELKOR_ERR_RESOURCE = -10,        /* out of memory, or a limit out of range */
    PELKOR_ERR_LOAD = -11,      /* a source or package could not be read, compiled or linked */
    PELKOR_ERR_NOT_FOUND = -12, /* PelkorCall names nothing callable in the context */
    PELKOR_ERR_ALREADY_REGISTERED = -13, /* a host module or function name is taken */
    PELKOR_ERR_HASH_COLLISION = -14,     /* a name's 32-bit hash equals another's */
    PELKOR_ERR_CONTEXT_BUSY = -15,       /* the context's code is running now, or another
                                            thread is inside the library */
    PELKOR_ERR_INTERRUPTED = -16         /* PelkorInterrupt stopped the call */
} PelkorResult;

/* The VM configuration.  Zero in any field means the default (the all-zero
 * pelkorConfigDefaults is what PelkorInitVM uses when given none).  Tri-state
 * fields: 1 switches the setting on, -1 off, 0 keeps the default. */
typedef struct VmConfig {
    int32_t installSignals;     /* -1: no signal handlers for SIGINT, SIGTERM, SIGHUP, SIGUSR1/2 */
    int32_t ioPool;             /* -1: no I/O worker threads (blocking work runs inline) */
    int32_t jit;                /* tri-state: native code for typed functions (default on) */
    int32_t optimize;           /* tri-state: tree and bytecode optimisations (default on) */
    int32_t debugInfo;          /* tri-state: line and name records in chunks (default on) */
    int32_t ffiPins;            /* tri-state: plug-in pin checks (default on) */
    int32_t requireSigned;      /* tri-state: load only signed packages from trusted keys */
    int32_t verbose;            /* tri-state: information log lines */
    int32_t color;              /* tri-state: colour in log and diagnostic output */
    int32_t stackSlots;         /* operand-stack slots per fiber: 64..65535 */
    uint16_t fifoSlots;         /* deferred-free ring: a power of two 8..1024 */
    uint16_t maxSlabs;          /* most slabs of 4096 cells the allocator may hold */
    uint16_t maxFibers;         /* ready-queue size: a power of two 2..1024 */
    uint16_t maxFrames;         /* call frames per fiber: 8..1024 */
    uint32_t ioThreads;         /* worker threads 0..16 (0: max(4, CPUs / 2)) */
    uint32_t permissionsAdd;    /* PELKOR_PERM_* bits added to the default (local imports) */
    uint32_t permissionsRemove; /* PELKOR_PERM_* bits then removed */
    uint64_t moduleDisableMask; /* PELKOR_MODULE_* bits disabled for every fiber */
    const char* libraryPath;    /* ';'-separated module directories, or NULL */
    int32_t stats;              /* tri-state: statistics at shutdown (runner: --stats) */
    int32_t debugger;           /* tri-state: post-mortem debugger on unhandled exceptions
                                   (runner: --debug); when on, the JIT is off unless
                                   jit is 1 */
    int32_t fuse;               /* tri-state: before a chunk first runs, rewrite common
                                   instruction sequences into fused in-memory forms of the
                                   same length (default on; runner: --fuse=off); never
                                   changes what a program does, nor stored packages */
    int32_t jitReport;          /* tri-state: after each compile, list the typed functions and
                                   why any stays interpreted (runner: --jit-report) */
} VmConfig;

/* Type masks: the kinds of script values, for the result and parameter masks
 * of host functions.  A mask may combine kinds; 0 or PELKOR_TYPE_ANY takes any
 * value, and nil passes every parameter mask. */
#define PELKOR_TYPE_NIL 0x1
#define PELKOR_TYPE_CHAR 0x2
#define PELKOR_TYPE_FLOAT 0x4
#define PELKOR_TYPE_INT 0x8
#define PELKOR_TYPE_STRING 0x10
#define PELKOR_TYPE_OBJECT 0x20
#define PELKOR_TYPE_ARRAY 0x40
#define PELKOR_TYPE_BOOL 0x80
#define PELKOR_TYPE_BLOCK 0x100
#define PELKOR_TYPE_FUNCTION 0x10000
#define PELKOR_TYPE_BUILTIN 0x20000
#define PELKOR_TYPE_MODULE 0x40000
#define PELKOR_TYPE_EXCEPTION 0x80000
#define PELKOR_TYPE_BOUND_METHOD 0x100000
#define PELKOR_TYPE_POINTER 0x200000
#define PELKOR_TYPE_FIBER 0x400000
#define PELKOR_TYPE_FFI_FUNCTION 0x800000
#define PELKOR_TYPE_CLASS 0x1000000
#define PELKOR_TYPE_INSTANCE 0x2000000
#define PELKOR_TYPE_STREAM 0x4000000
#define PELKOR_TYPE_NUMBER (PELKOR_TYPE_INT | PELKOR_TYPE_FLOAT)
#define PELKOR_TYPE_ANY (-1)

/* Module-disable bits for VmConfig.moduleDisableMask and
 * ContextOptions.disableModules: one bit per builtin module. */
#define PELKOR_MODULE_OBJECT (1ull << 0)
#define PELKOR_MODULE_VM (1ull << 1)
#define PELKOR_MODULE_ARRAY (1ull << 2)
#define PELKOR_MODULE_HASH (1ull << 3)
#define PELKOR_MODULE_JSON (1ull << 4)
#define PELKOR_MODULE_MATH (1ull << 5)
#define PELKOR_MODULE_NET (1ull << 6)
#define PELKOR_MODULE_STRING (1ull << 7)
#define PELKOR_MODULE_STREAM (1ull << 8)
#define PELKOR_MODULE_TIMERS (1ull << 9)
#define PELKOR_MODULE_CONSOLE (1ull << 10)
#define PELKOR_MODULE_DEBUG (1ull << 11)
#define PELKOR_MODULE_FILE (1ull << 12)
#define PELKOR_MODULE_PATH (1ull << 13)
#define PELKOR_MODULE_DIRECTORY (1ull << 14)
#define PELKOR_MODULE_TIME (1ull << 15)
#define PELKOR_MODULE_OS (1ull << 16)
#define PELKOR_MODULE_BUFFER (1ull << 17)
#define PELKOR_MODULE_REGEX (1ull << 18)
#define PELKOR_MODULE_FIBER (1ull << 19)
#define PELKOR_MODULE_SCHEDULER (1ull << 20)
#define PELKOR_MODULE_COLLECTIONS (1ull << 21)
#define PELKOR_MODULE_MEMORY (1ull << 22)
#define PELKOR_MODULE_EVENT (1ull << 23)
#define PELKOR_MODULE_CRYPTO (1ull << 24)
#define PELKOR_MODULE_CONVERT (1ull << 25)
#define PELKOR_MODULE_CLASS (1ull << 26)
#define PELKOR_MODULE_FFI (1ull << 27)
#define PELKOR_MODULE_FILEWATCH (1ull << 28)
#define PELKOR_MODULE_TYPE (1ull << 29)
#define PELKOR_MODULE_CHAR (1ull << 30)
#define PELKOR_MODULE_RANDOM (1ull << 31)

/* Flags of a host function (HostFunctionEntry.flags); no other bit is taken. */
#define PELKOR_MEMBER_PURE 0x80u         /* deterministic and free of side effects */
#define PELKOR_MEMBER_NATIVE_CALL 0x200u /* callable straight from native code */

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
    uint64_t disableModules;    /* PELKOR_MODULE_* bits disabled besides the VM's */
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
/* A host function: borrowed arguments in, one owned value out; 0 for none,
 * which the script sees as nil.  It runs on the VM thread inside the call that
 * reached it and may call back into the library. */
typedef PelkorValue (*PelkorHostFunction)(PelkorValue* args, int count);

/* One function of a host module (56 bytes). */
typedef struct HostFunctionEntry {
    const char* name; /* non-empty */
    PelkorHostFunction function;
    int32_t returnKind;    /* PELKOR_TYPE_* mask of the result, 0 any: told to the
                              script analyser and, for PURE or NATIVE_CALL
                              functions, to native code; the value returned is
                              not checked, so it must be of the declared kind */
    int32_t paramKinds[6]; /* PELKOR_TYPE_* masks of the parameters, 0 any */
    uint8_t required;      /* required arguments (at most 6) */
    uint8_t optional;      /* optional arguments (required + optional at most 6) */
    uint32_t flags;        /* PELKOR_MEMBER_* bits */
} HostFunctionEntry;

/* All-zero records: PelkorInitVM(NULL) uses the first, and passing the second
 * to PelkorCreateContext is the same as passing NULL. */
PELKOR_API extern const VmConfig pelkorConfigDefaults;
PELKOR_API extern const ContextOptions pelkorOptionsDefaults;

/* --- the VM ---
 * Before PelkorInitVM only the setters and the value constructors work:
 * contexts cannot be created (-1), loads fail (-11), calls give -1. */

/* Starts the VM (a running one is shut down first, with every context).
 * NULL means pelkorConfigDefaults.  0, or -10 for a limit out of range or no
 * memory. */
PELKOR_API int PelkorInitVM(const VmConfig* config);
/* Destroys every context and tears the VM down; values of the VM are dead
 * from then on (releasing one does nothing).  exitCode goes to a connected
 * debugger. */
PELKOR_API void PelkorShutdownVM(int exitCode);
/* The script's arguments (count clamped to 0..128, none for NULL), which
 * scripts read with Os.Args(); Main itself takes no parameters.  The array is
 * kept, not copied: it must stay valid while scripts may read it. */
PELKOR_API void PelkorSetArgs(int count, const char** args);
/* Sends every log line that passes the level tests to handler instead of
 * standard error; NULL restores standard error.  The library writes nothing
 * to standard output (that is the script's Console alone): diagnostics,
 * syntax errors, the error counts of a load and reports of uncaught
 * exceptions all go to the handler, else to standard error, coloured only
 * when standard error is a terminal and NO_COLOR is not set. */
PELKOR_API void PelkorSetLogHandler(PelkorLogHandler handler, void* user);
/* The receiver of VM.NotifyHost; NULL removes it. */
PELKOR_API void PelkorSetNotifyHandler(PelkorNotifyHandler handler, void* user);
/* Registers a host module that scripts reach as name.Function, for the VM's
 * life (the table is copied).  0, -3 (a bad table or count), -13 (name taken,
 * a builtin module's name or a duplicate function) or -14 (a name hash
 * clash). */
PELKOR_API int PelkorRegisterModule(const char* name, const HostFunctionEntry* entries, int count);

/* --- contexts --- */

/* A new context in *out (NULL on failure).  options NULL: the VM's values.
 * 0, -1 (no VM), -3 (out is NULL) or -10 (a limit out of range). */
PELKOR_API int PelkorCreateContext(const ContextOptions* options, PelkorContext** out);
/* Ends the context's fibers, timers and handlers and frees it.  0, -3 (NULL or
 * not a live context) or -15 (its code is running now). */
PELKOR_API int PelkorDestroyContext(PelkorContext* context);
/* Asks the context's code to stop; safe from any thread.  The call running in
 * the context ends with PELKOR_ERR_INTERRUPTED at its next safe point (a loop
 * turn or a call), as do the context's fibers; catch bodies are skipped and
 * finally bodies run only up to their first safe point.  An interrupt is never
 * lost: one that arrives while no call of the context runs, or after the
 * running call's last safe point, stops the next call or load into the
 * context before it runs.  It is spent when a call or load ends by it.  A
 * call into another context is never stopped by it, also one made from a
 * host function inside this context's call (the outer call stops once the
 * inner one has returned). */
PELKOR_API void PelkorInterrupt(PelkorContext* context);

/* --- loading and running ---
 * A load compiles code and runs its top level in the context: 0, -3 (a NULL
 * argument or dead context), -4 (the top level raised, also by an interrupt;
 * the report goes to the log handler, else standard error), -5 (the top level was suspended), -11
 * (not read, compiled or linked) or -15 (another thread is inside the library). */

/* Loads a source file. */
PELKOR_API int PelkorLoadSource(PelkorContext* context, const char* path);
/* Loads source text (not copied); name (NULL: "<host>") stands for the file in
 * messages. */
PELKOR_API int PelkorLoadSourceText(PelkorContext* context, const char* source, const char* name);
/* Loads a compiled package file. */
PELKOR_API int PelkorLoadBytecode(PelkorContext* context, const char* path);
/* Runs a program (a package when the path ends in ".pkb", else source) to its
 * end in the VM's global scope.  Main is started with no arguments (scripts
 * read the ones of PelkorSetArgs with Os.Args()).  The result is the value
 * Main returns as an int (0 when it returns nothing), passed on unchanged:
 * a Main that returns a negative number cannot be told from the codes below,
 * so a host that needs to tell them apart keeps Main's results at 0 or above.
 * -3 when the top level or Main ends by an uncaught exception (reported
 * through the log handler, else on standard error); -11 when the file cannot
 * be read or compiled, which for source includes a program without Main (the
 * missing-entry error) and a Main that declares parameters; -1 for a package
 * that has no Main; -2 when it cannot be linked. */
PELKOR_API int PelkorRunFile(const char* path);
/* 1 when the context's own namespace binds name to a callable, else 0. */
PELKOR_API int PelkorHasFunction(PelkorContext* context, const char* name);
/* That callable as an owned value, else nil. */
PELKOR_API PelkorValue PelkorGetFunction(PelkorContext* context, const char* name);
/* Calls the context's function name with count (0..16) borrowed arguments.
 * *result (may be NULL) receives the owned result, nil on failure; error (may
 * be NULL) receives "code: message" of an uncaught error, cut to errorSize.
 * 0, -1 (no VM), -3 (bad arguments), -4 (the script raised), -5 (it gave no
 * result: it yielded or waited, and the wait, I/O included, is dropped with
 * the call), -12 (no such callable), -15 or -16.  A function that starts a
 * fiber (Fiber.Run) goes on and gives its result; the fiber runs on the next
 * PelkorPump. */
PELKOR_API int PelkorCall(PelkorContext* context, const char* name, const PelkorValue* args,
                          int count, PelkorValue* result, char* error, size_t errorSize);
/* As PelkorCall with a callable value (borrowed); -2 when it is not callable. */
PELKOR_API int PelkorCallValue(PelkorContext* context, PelkorValue callable,
                               const PelkorValue* args, int count, PelkorValue* result, char* error,
                               size_t errorSize);
/* One scheduler pass of at most maxSlices fiber slices (context NULL: any
 * context's fibers); the number of slices run. */
PELKOR_API int PelkorPump(PelkorContext* context, int maxSlices);
/* 1 while fibers, timers, events or I/O of the context (NULL: of the VM) can
 * still run, else 0. */
PELKOR_API int PelkorHasWork(PelkorContext* context);
/* Runs the scheduler until no work is left. */
PELKOR_API void PelkorRunToCompletion(void);

/* --- the debugger ---
 * The library opens no socket of its own: a host that is its own transport
 * connects (or accepts) a Debug Adapter Protocol client and hands the socket
 * over here, before it runs the program. */

/* Gives the debugger a connected stream socket (made blocking; the library
 * owns it from now on and closes it at PelkorShutdownVM), then serves the
 * client's setup requests until its configurationDone, so that breakpoints set
 * before that hold from the program's first line.  0 when the client is
 * attached; -1 (no VM); -3 (not a stream socket, or a client is attached
 * already; the descriptor stays the caller's); -5 (the client went away or
 * disconnected before configurationDone; the program then runs without it);
 * -15 (another thread is inside the library). */
PELKOR_API int PelkorAttachDebugClient(int socket);

/* --- values ---
 * Constructors give owned values; a string longer than 256 MiB raises error 6
 * on the running code and gives nil. */

PELKOR_API PelkorValue PelkorNil(void);
PELKOR_API PelkorValue PelkorBool(int b);
PELKOR_API PelkorValue PelkorInt(int64_t n);
PELKOR_API PelkorValue PelkorFloat(double d);
/* A copy of the NUL-terminated text; NULL gives nil. */
PELKOR_API PelkorValue PelkorString(const char* text);
/* A copy of exactly length bytes (NUL bytes included); NULL gives nil. */
PELKOR_API PelkorValue PelkorStringN(const char* bytes, int length);
/* An empty array with room for capacity elements. */
PELKOR_API PelkorValue PelkorArrayNew(int capacity);
PELKOR_API PelkorValue PelkorObjectNew(void);

/* Predicates: 1 or 0.  PelkorIsArray and PelkorIsCallable answer 1 for a 0
 * handle, the others 0; PelkorIsObject is 1 only for plain objects. */
PELKOR_API int PelkorIsNil(PelkorValue v);
PELKOR_API int PelkorIsBool(PelkorValue v);
PELKOR_API int PelkorIsInt(PelkorValue v);
PELKOR_API int PelkorIsFloat(PelkorValue v);
PELKOR_API int PelkorIsString(PelkorValue v);
PELKOR_API int PelkorIsArray(PelkorValue v);
PELKOR_API int PelkorIsObject(PelkorValue v);
PELKOR_API int PelkorIsInstance(PelkorValue v);
PELKOR_API int PelkorIsCallable(PelkorValue v);

/* The number of an int, float, char or bool (floats truncated and saturated,
 * NaN 0); 0 for anything else. */
PELKOR_API int64_t PelkorAsInt(PelkorValue v);
/* The same as a double; 0.0 for anything else. */
PELKOR_API double PelkorAsFloat(PelkorValue v);
/* 1 only for true. */
PELKOR_API int PelkorAsBool(PelkorValue v);
/* A string's NUL-terminated bytes and their length (borrowed: valid while the
 * value lives); NULL and length 0 for anything else. */
PELKOR_API const char* PelkorAsString(PelkorValue v, size_t* length);
/* A block's bytes and their size (borrowed); NULL and 0 for anything else. */
PELKOR_API void* PelkorBlockData(PelkorValue v, size_t* size);
/* The class name of an instance or class (borrowed), else NULL. */
PELKOR_API const char* PelkorClassName(PelkorValue v);

/* The element count of an array, else 0. */
PELKOR_API int PelkorArrayLen(PelkorValue array);
/* Element index as an owned value; nil when out of range or not an array. */
PELKOR_API PelkorValue PelkorArrayGet(PelkorValue array, int index);
/* Element index as an int (float elements truncated; NaN and out-of-range
 * doubles give INT64_MIN); 0 when out of range. */
PELKOR_API int64_t PelkorArrayGetInt(PelkorValue array, int index);
/* Element index as a double; 0.0 when out of range. */
PELKOR_API double PelkorArrayGetFloat(PelkorValue array, int index);
/* Appends element, taking over the reference.  A value of the wrong kind for
 * a typed array raises error 22; an array that cannot grow raises 10 (typed)
 * or 6 (generic).  Nothing happens for a non-array. */
PELKOR_API void PelkorArrayAppend(PelkorValue array, PelkorValue element);

/* Members of an object, instance or class (fields of the latter two); else 0. */
PELKOR_API int PelkorObjectLen(PelkorValue object);
/* The member key as a borrowed value; nil when absent. */
PELKOR_API PelkorValue PelkorObjectGet(PelkorValue object, const char* key);
/* Sets member key, taking over the reference to value. */
PELKOR_API void PelkorObjectSet(PelkorValue object, const char* key, PelkorValue value);
/* Iterates members in insertion order: start *cursor at 0 and call while it
 * gives 1.  Key and value are borrowed; key, keyLength and value may be NULL. */
PELKOR_API int PelkorObjectNext(PelkorValue object, int* cursor, const char** key,
                                size_t* keyLength, PelkorValue* value);

/* Adds a reference and returns v (makes a borrowed value owned). */
PELKOR_API PelkorValue PelkorRetain(PelkorValue v);
/* Gives a reference back; the value is freed with the last one.  A value of a
 * VM that was shut down is ignored, as are 0, small values and nil. */
PELKOR_API void PelkorReleaseValue(PelkorValue v);

#ifdef __cplusplus
}
#endif

#endif /* PELKOR_H */
