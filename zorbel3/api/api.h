// The library interface's internal entry points: the hard limits, URI file
// name parsing, library initialisation state, and the connection registry.
//
// The public functions themselves are declared in zorbel3/zorbel3.h; the
// record-level helpers that lower layers call (error recording, safety checks,
// the busy handler, the zombie close) are declared with the record in
// zorbel3/api/connection.h. This header holds what the rest of the engine may
// need beyond those: ATTACH parses file names like open does, PRAGMA reads the
// hard limits, tests inspect the registry.
#pragma once

#include <cstdint>
#include <string_view>

#include "zorbel3/api/connection.h"
#include "zorbel3/zorbel3.h"

namespace zorbel {

// The hard maxima of the twelve run-time limits, by ZORBEL_LIMIT_* index.
inline constexpr int kHardLimits[kLimitCount] = {
    1000000000,  // length
    1000000000,  // sql_length
    2000,        // column
    1000,        // expr_depth
    500,         // compound_select
    25000,       // vdbe_op
    127,         // function_arg
    10,          // attached
    50000,       // like_pattern_length
    999,         // variable_number
    1000,        // trigger_depth
    8,           // worker_threads
};
static_assert(sizeof(kHardLimits) / sizeof(kHardLimits[0]) == kLimitCount);

// Open flags a caller may not pass: the file-kind bits, which only the engine
// gives to a VFS.
inline constexpr uint32_t kFileKindFlags =
    ZORBEL_OPEN_DELETEONCLOSE | ZORBEL_OPEN_EXCLUSIVE | ZORBEL_OPEN_MAIN_DB | ZORBEL_OPEN_TEMP_DB |
    ZORBEL_OPEN_TRANSIENT_DB | ZORBEL_OPEN_MAIN_JOURNAL | ZORBEL_OPEN_TEMP_JOURNAL |
    ZORBEL_OPEN_SUBJOURNAL | ZORBEL_OPEN_MASTER_JOURNAL | ZORBEL_OPEN_WAL;

// The result of parsing a file name for open or ATTACH.
struct ParsedUri {
  uint32_t flags;      // the caller's flags with the URI, cache and mode bits updated
  zorbel3_vfs* vfs;    // the VFS chosen by name (the "vfs" parameter wins)
  char* fileName;      // name, NUL, key, NUL, value, NUL, ..., NUL, NUL (engine memory)
  char* errorMessage;  // on failure: the message (engine memory), or null for none
};

}  // namespace zorbel

// Parses `fileName` (null counts as empty) for opening with `flags` through the
// VFS named `vfsName` (null: the default). URI names ("file:...") are decoded
// when `flags` has ZORBEL_OPEN_URI or the process-wide URI setting is on; the
// parameters vfs, cache and mode are applied to the result and every other
// key stays in the parsed name for zorbel3_uri_parameter.
// On success returns ZORBEL_OK with out->fileName owned by the caller (free
// with zorbel3_free). On failure returns ZORBEL_ERROR, ZORBEL_PERM or
// ZORBEL_NOMEM with out->fileName null and out->errorMessage set (null for
// ZORBEL_NOMEM); the caller frees the message with zorbel3_free.
[[nodiscard]] int zorbel3ParseUri(const char* vfsName, const char* fileName, uint32_t flags,
                                  zorbel::ParsedUri* out);

// Looks `key` up among the URI parameters that follow the file name `parsed`
// (as produced by zorbel3ParseUri). Returns the value, or null when absent.
const char* zorbel3UriParameterOf(const char* parsed, std::string_view key);

// Adds `db` to / removes it from the registry of live connection records. The
// safety checks consult the registry first so that a freed or foreign pointer
// is reported as misuse without its memory being read.
// zorbel3RegistryAdd returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int zorbel3RegistryAdd(zorbel3* db);
void zorbel3RegistryRemove(zorbel3* db);
// True while `db` is a live connection record.
[[nodiscard]] bool zorbel3RegistryContains(const zorbel3* db);
// Number of live connection records (for tests).
int zorbel3RegistryCount();

// True once zorbel3_initialize has completed and zorbel3_shutdown has not run.
[[nodiscard]] int zorbel3IsInitialized();

// Initialises the library if that has not been done (the common first step of
// public entry points). Returns ZORBEL_OK or the failure of initialisation.
[[nodiscard]] inline int zorbel3AutoInit() {
  return zorbel3IsInitialized() ? ZORBEL_OK : zorbel3_initialize();
}
