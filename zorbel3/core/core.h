// Core services used by every layer of the engine: assertions and error
// reports, character classes and case folding, the global configuration
// record, the allocator, mutexes and threads, bit vectors, row sets and the
// random generator, the formatting engine, UTF-8/16, numeric text, varints,
// LogEst, the string-keyed hash table, the host-parameter name list and small
// text helpers.
//
// This is the only header of core/ that other subsystems include.
#pragma once

#include "zorbel3/core/alloc.h"
#include "zorbel3/core/assert.h"
#include "zorbel3/core/bitvec.h"
#include "zorbel3/core/ctype.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/hash.h"
#include "zorbel3/core/logest.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/core/number.h"
#include "zorbel3/core/printf.h"
#include "zorbel3/core/random.h"
#include "zorbel3/core/rowset.h"
#include "zorbel3/core/text.h"
#include "zorbel3/core/token.h"
#include "zorbel3/core/utf.h"
#include "zorbel3/core/varint.h"
#include "zorbel3/core/vlist.h"
#include "zorbel3/zorbel3.h"
