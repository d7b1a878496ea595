// The host-parameter name list (VList): which parameter numbers the named host
// parameters (":name", "@name", "$name", "?NNN") of a statement have.
//
// A VList is an array of 32-bit ints in engine memory. Element 0 is the
// allocated size in ints, element 1 the number of ints in use; from element 2
// follow entries, each: the parameter number, the entry's size in ints, then
// the parameter name as NUL-terminated bytes padded to a whole number of ints.
// A null list is empty. Thread rules: none inside; it belongs to one statement.
#pragma once

#include <cstdint>

#include "zorbel3/zorbel3.h"

// Opaque handle of the int array above; the functions below are its only readers.
struct VList;

// Appends an entry naming parameter `number` `name` (`length` bytes, no NUL
// needed) to `list` (may be null), growing it through `db`'s allocator.
// Returns the list (possibly moved), or null when out of memory; `list` is then
// left unchanged and still owned by the caller, and db's fault is raised.
// Requires: length >= 0.
[[nodiscard]] VList* zorbel3VListAdd(zorbel3* db, VList* list, const char* name, int length,
                                     int number);

// The name of the first entry with parameter `number`, or null. The text
// belongs to the list.
const char* zorbel3VListNumToName(const VList* list, int number);

// The number of the first entry whose name is exactly the `length` bytes at
// `name`, or 0.
int zorbel3VListNameToNum(const VList* list, const char* name, int length);
