// Administrative statements: PRAGMA, ANALYZE and the statistics tables.
//
// This is the only header of admin/ that other subsystems include. admin/
// sits above change/. Its builders (zorbel3Pragma, zorbel3Analyze) are
// declared with the other grammar entry points in parse/builders.h, and the
// statistics loader the catalog calls (zorbel3AnalysisLoad) in
// schema/catalog.h; so far nothing else is shared.
#pragma once

#include "zorbel3/change/change.h"
