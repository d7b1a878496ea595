// The SQL front end: statement completeness, tokenizer, parse driver and grammar.
//
// This is the only header of parse/ that other subsystems include. So far it
// holds the completeness test, which is public (zorbel3_complete in zorbel3.h).
#pragma once

#include "zorbel3/core/core.h"
