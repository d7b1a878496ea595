// Placeholders for the PRAGMA and ANALYZE builders until the administrative
// statements are built: each reports its call (see schema/builders.h) and
// records that the statement is not supported yet, so that the statement
// parses completely and then fails cleanly.
#include "zorbel3/admin/admin.h"
#include "zorbel3/schema/builders.h"

// TODO: PRAGMA compilation (the pragma table and the code of each pragma) is
// not built yet.
void zorbel3Pragma(ParseContext* parse, const Token* name1, const Token* name2, const Token* value,
                   int minus) {
  zorbel::BuilderCallReport(parse, "zorbel3Pragma")
      .add("name1", name1)
      .add("name2", name2)
      .add("value", value)
      .addInt("minus", minus);
  zorbel3PendingStatement(parse, "PRAGMA");
}

// TODO: ANALYZE and the statistics tables are not built yet.
void zorbel3Analyze(ParseContext* parse, const Token* name1, const Token* name2) {
  zorbel::BuilderCallReport(parse, "zorbel3Analyze").add("name1", name1).add("name2", name2);
  zorbel3PendingStatement(parse, "ANALYZE");
}
