// The function and collation registry: function definitions (`Funcdef`) and
// their flag bits, the process-wide registry of built-in functions, the
// per-connection hashes of caller functions and collating sequences, the
// built-in collations BINARY, NOCASE and RTRIM, and extension loading.
//
// Like connection.h this is a shared data type header: the interpreter (vm/)
// calls functions through `Funcdef` and resolves collations through the
// lookups below, so lower layers include it even though it lives in api/.
//
// Invariants:
//   1. A caller definition lives in the connection's `functions` hash: the
//      hash value for a name is the newest definition; older definitions of
//      the same name (other argument count or encoding) follow through
//      nextSameName. Each is one allocation holding the record and its name.
//   2. A caller definition with a destructor holds one reference on its
//      FuncDestructor; the destructor runs once, when the last reference goes.
//   3. The collations of one name are one allocation of three CollSeq records
//      (UTF-8, UTF-16LE, UTF-16BE, encodings 1, 2, 3 preset) followed by the
//      name; the `collations` hash maps the name to the first of them.
//   4. The built-in registry is written only during library initialisation
//      and read without locks afterwards.
// Thread rules: registration and lookup run under the connection's mutex;
// the automatic-extension list is guarded by the static master mutex.
#pragma once

#include <bit>
#include <cstdint>

#include "zorbel3/api/connection.h"
#include "zorbel3/vm/coll_seq.h"
#include "zorbel3/zorbel3.h"

struct ParseContext;

// Shared destructor of a caller function's user data (zorbel3_create_function_v2).
struct FuncDestructor {
  int refCount;  // definitions holding this record
  void (*destructor)(void* userData);
  void* userData;
};

// Implementation entry points of an SQL function.
using FuncScalar = void (*)(zorbel3_context* context, int argc, zorbel3_value** argv);
using FuncFinal = void (*)(zorbel3_context* context);

// One definition of an SQL function for one argument count and encoding.
struct Funcdef {
  int8_t argCount;          // number of arguments, -1 = any
  uint16_t flags;           // FUNC_* bits
  void* userData;           // handed to the implementation (zorbel3_user_data)
  Funcdef* nextSameName;    // next definition with this name
  FuncScalar scalarOrStep;  // scalar implementation, or an aggregate's step
  FuncFinal finalize;       // aggregate finaliser; null for scalars
  const char* name;         // the name as registered
  union {
    Funcdef* hashNext;           // built-in: next chain in the registry bucket
    FuncDestructor* destructor;  // caller: the destructor record, or null
  } link;
};

// Flag bits of Funcdef::flags.
inline constexpr uint16_t FUNC_ENCODING_MASK = 0x0003;  // 1 UTF-8, 2 UTF-16LE, 3 UTF-16BE
inline constexpr uint16_t FUNC_LIKE = 0x0004;           // LIKE-style pattern function
inline constexpr uint16_t FUNC_CASE = 0x0008;           // the pattern function is case-sensitive
inline constexpr uint16_t FUNC_EPHEMERAL = 0x0010;      // freed with the program holding it
inline constexpr uint16_t FUNC_NEEDCOLL = 0x0020;       // needs its arguments' collation
inline constexpr uint16_t FUNC_LENGTH = 0x0040;         // the length() function
inline constexpr uint16_t FUNC_TYPEOF = 0x0080;         // the typeof() function
inline constexpr uint16_t FUNC_COUNT = 0x0100;          // the count(*) function
inline constexpr uint16_t FUNC_COALESCE = 0x0200;       // coalesce-style, coded inline
inline constexpr uint16_t FUNC_UNLIKELY = 0x0400;       // unlikely-style, coded inline
inline constexpr uint16_t FUNC_CONSTANT = 0x0800;       // same arguments, same result
inline constexpr uint16_t FUNC_MINMAX = 0x1000;         // min()/max() aggregate
inline constexpr uint16_t FUNC_SLOW_CHANGE = 0x2000;    // constant within one statement
static_assert(FUNC_CONSTANT == ZORBEL_DETERMINISTIC);

// Buckets of the built-in registry.
inline constexpr int kBuiltinFuncBuckets = 23;

// The process-wide registry of built-in functions.
struct BuiltinFuncRegistry {
  Funcdef* buckets[kBuiltinFuncBuckets];
};
extern constinit BuiltinFuncRegistry zorbel3BuiltinFunctions;

// Largest name of a registered function, in bytes.
inline constexpr int kMaxFunctionNameBytes = 255;

// Connection behaviour flags read by the registry.
inline constexpr uint32_t kFlagPreferBuiltin = 0x00200000;  // set while parsing
inline constexpr uint32_t kFlagLoadExtension = 0x00400000;  // zorbel3_load_extension allowed

// Result of an extension entry point that keeps the library without
// recording it on the connection.
inline constexpr int kExtensionKeepLoaded = 256;

// ---------------------------------------------------------------------------
// Built-in functions (func_registry.cc)

// Empties the built-in registry (library initialisation, before inserting).
// Requires: the init mutex is held; no connection is using the registry.
void zorbel3BuiltinFunctionsReset();

// Adds the `count` static definitions at `definitions` to the built-in
// registry. A name already present gets the new definition right after its
// first one on its same-name chain; a new name goes to the head of its bucket.
// The definitions must stay alive until the registry is reset.
// Requires: the init mutex is held (library initialisation only).
void zorbel3InsertBuiltinFuncs(Funcdef* definitions, int count);

// The first built-in definition named `name` (case-insensitive) or null.
Funcdef* zorbel3FindBuiltinFunction(const char* name);

// ---------------------------------------------------------------------------
// Caller functions (func_registry.cc)

// Finds the definition of `name` best matching `argCount` (-2: any definition
// with an implementation) and `encoding` (1-3). Without `create`, caller
// definitions come first and the built-in registry is consulted when none
// matched or the connection prefers built-ins; the result has an
// implementation or is null. With `create`, a perfect caller match is returned
// or a new empty definition is inserted into the connection's hash and
// returned; null then means out of memory (the connection's fault is raised).
// Requires: the connection's mutex is held.
[[nodiscard]] Funcdef* zorbel3FindFunction(zorbel3* db, const char* name, int argCount,
                                           uint8_t encoding, bool create);

// Registers (or, with neither scalar nor step/final, deletes) a caller
// function. `flags` holds the encoding code (1-5) and ZORBEL_DETERMINISTIC.
// `destructor`, if not null, gains a reference when the registration takes it.
// Returns ZORBEL_OK; ZORBEL_MISUSE (logged) for invalid arguments;
// ZORBEL_BUSY with the connection's message set when a statement is active and
// the definition would be replaced; ZORBEL_NOMEM.
// Requires: the connection's mutex is held.
[[nodiscard]] int zorbel3CreateFunc(zorbel3* db, const char* name, int argCount, int flags,
                                    void* userData, FuncScalar scalar, FuncScalar step,
                                    FuncFinal final, FuncDestructor* destructor);

// Drops a reference on `destructor`; the last one calls the destructor on its
// user data and frees the record. Null is ignored.
void zorbel3FuncDestructorUnref(zorbel3* db, FuncDestructor* destructor);

// The UTF-16 byte order of this machine (ZORBEL_UTF16LE or ZORBEL_UTF16BE).
constexpr uint8_t zorbel3NativeUtf16() {
  return std::endian::native == std::endian::little ? ZORBEL_UTF16LE : ZORBEL_UTF16BE;
}

// A UTF-8 copy (connection memory) of the NUL-terminated UTF-16 text `name`
// in this machine's byte order, or null when out of memory.
[[nodiscard]] char* zorbel3Utf16NameToUtf8(zorbel3* db, const void* name);

// Destroys every caller definition of `db` (releasing destructor records) and
// clears the function hash. Called when the connection is finally closed.
void zorbel3FunctionsRelease(zorbel3* db);

// ---------------------------------------------------------------------------
// Collating sequences (collation.cc)

// Registers the built-in collations of a new connection: BINARY for the three
// encodings, NOCASE and RTRIM for UTF-8, and sets db->defaultColl to BINARY
// for UTF-8. Returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int zorbel3RegisterBuiltinCollations(zorbel3* db);

// The entry for `name` and `encoding` (1-3; null name: the connection's
// default BINARY) from the connection's hash, creating the three-entry group
// when `create` is set. Null when absent, or on out-of-memory with `create`
// (the fault is raised). The entry may still lack a compare function.
[[nodiscard]] CollSeq* zorbel3FindCollSeq(zorbel3* db, uint8_t encoding, const char* name,
                                          bool create);

// Registers a collation (the common part of zorbel3_create_collation*).
// `encoding` is 1-3, ZORBEL_UTF16 (4) or ZORBEL_UTF16_ALIGNED (8). A null
// `compare` removes the collation for that encoding.
// Returns ZORBEL_OK, ZORBEL_MISUSE, ZORBEL_BUSY (message set) or ZORBEL_NOMEM.
// Requires: the connection's mutex is held.
[[nodiscard]] int zorbel3CreateCollation(zorbel3* db, const char* name, int encoding,
                                         void* userData, CollSeq::Compare compare,
                                         void (*destructor)(void*));

// Resolves collation `name` (null: BINARY) for `encoding` for the compilers:
// a given `collation` with a compare function is returned as is; otherwise
// the registry is consulted, then the collation-needed callbacks, then an
// entry of another encoding is copied into the requested slot. Returns the
// collation, or null with "no such collation sequence: %s" left in `parse`.
[[nodiscard]] CollSeq* zorbel3GetCollSeq(ParseContext* parse, uint8_t encoding, CollSeq* collation,
                                         const char* name);
// The same lookup without a parse context, for callers outside the compilers
// (the interpreter, tests). Returns the collation, or null when none can be
// found (nothing is recorded).
[[nodiscard]] CollSeq* zorbel3ResolveCollSeq(zorbel3* db, uint8_t encoding, CollSeq* collation,
                                             const char* name);
// zorbel3GetCollSeq for the connection's encoding. While the schema is being
// loaded an unknown name yields an empty entry (no error).
[[nodiscard]] CollSeq* zorbel3LocateCollSeq(ParseContext* parse, const char* name);

// Calls the destructor of every collation of `db` and frees them; clears the
// collation hash and db->defaultColl. Called when the connection is closed.
void zorbel3CollationsRelease(zorbel3* db);

// The built-in comparisons, exposed for tests and for the value code.
int zorbel3BinaryCollate(void* userData, int length1, const void* bytes1, int length2,
                         const void* bytes2);
int zorbel3NocaseCollate(void* userData, int length1, const void* bytes1, int length2,
                         const void* bytes2);

// ---------------------------------------------------------------------------
// Extensions (load_extension.cc)

// Runs the automatic extensions on a newly opened connection, in order, until
// one fails; a failure is recorded on the connection as "automatic extension
// loading failed: %s". Requires: the connection's mutex is held.
void zorbel3AutoLoadExtensions(zorbel3* db);

// Closes every shared library `db` loaded and frees the handle array.
void zorbel3CloseExtensions(zorbel3* db);

// The table of public functions handed to extension entry points, indexed
// by position (216 slots; empty slots are null).
inline constexpr int kApiRoutineCount = 216;
const void* const* zorbel3ApiRoutines();
