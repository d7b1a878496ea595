// Placeholders for the ANALYZE builder and the statistics loader until
// ANALYZE is built: the builder records that its statement is not supported
// yet, so that the statement parses completely and then fails cleanly.
#include "zorbel3/admin/admin.h"

// TODO: ANALYZE and the statistics tables are not built yet.
void zorbel3Analyze(ParseContext* parse, const Token* /*name1*/, const Token* /*name2*/) {
  zorbel3PendingStatement(parse, "ANALYZE");
}

// TODO: the statistics tables (zorbel_stat1) are read by ANALYZE's loader,
// which is not built yet; until then every table and index keeps the default
// estimates it was built with.
int zorbel3AnalysisLoad(zorbel3* /*db*/, int /*slot*/) { return ZORBEL_OK; }
