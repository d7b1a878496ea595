// Data-change compilation: INSERT, UPDATE and DELETE, constraint checks and
// index maintenance, triggers and foreign keys.
//
// This is the only header of change/ that other subsystems include. change/
// sits above query/ and schema/. Its statement builders (zorbel3Insert,
// zorbel3Update, zorbel3DeleteFrom, the trigger builders) and the trigger
// steps the grammar builds are declared below the compilers, in
// parse/builders.h and parse/trigger_step.h; so far nothing else is shared.
//
// Thread rules: everything runs inside one parse, under the connection's mutex.
#pragma once

#include "zorbel3/query/query.h"
