// The connection record (`struct zorbel3`, the public database handle).
//
// Every layer reads and updates parts of the connection: the allocator its
// lookaside and out-of-memory mark, the compilers its limits and flags, the
// interpreter its interrupt flag. The record is therefore defined here, as a
// shared data type, even though the functions that open and close a connection
// live at the top of the engine. Lower layers include this header for the
// record only; they never call up into api/.
//
// Each group of fields belongs to the layer named in its comment; that layer
// keeps the group's invariants.
#pragma once

#include "zorbel3/zorbel3.h"

struct zorbel3 {
  // --- Connection lifecycle (api/) ---
  // TODO: the full connection object: safety state, databases, registries,
  // counters and last error. Until it lands a connection records its file name
  // and interrupt flag and can run nothing.
  char* fileName;
  volatile int interrupted;
};
