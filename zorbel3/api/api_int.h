// Helpers private to api/: the connection guard of public entry points, the
// out-of-memory test, the misuse report macro and the pieces open and close
// share.
#pragma once

#include <cstdint>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/zorbel3.h"

namespace zorbel {

// True while the connection's out-of-memory fault is raised.
inline bool apiFaultRaised(const zorbel3* db) { return db->oomRaised != 0; }

// The library's own default busy callback, installed by zorbel3_busy_timeout
// with the connection as its argument.
int defaultBusyCallback(void* arg, int count);

// Frees everything a connection record owns and the record itself. Called by
// the zombie close once nothing is alive, and by open when it fails for lack
// of memory. Requires: the mutex is held when there is one; it is freed here.
void connectionTearDown(zorbel3* db);

// Logs "API call with %s database connection pointer" for `db`, describing it
// as "NULL", "unopened" or "invalid".
void logBadConnection(const zorbel3* db);

}  // namespace zorbel

// Reports misuse at the current line of the calling file: logs it and yields
// ZORBEL_MISUSE.
#define ZORBEL_MISUSE_BKPT zorbel3MisuseAt(__LINE__)
