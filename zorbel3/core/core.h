// Core services used by every layer of the engine: assertions and error
// reports, character classes and case folding.
//
// This is the only header of core/ that other subsystems include.
#pragma once

#include "zorbel3/core/assert.h"
#include "zorbel3/core/ctype.h"
#include "zorbel3/zorbel3.h"
