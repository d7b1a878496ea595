// The calls INSERT, UPDATE and DELETE make into foreign-key enforcement,
// which is not built yet.
//
// TODO: foreign-key enforcement (parent lookups, child scans, counters,
// ON DELETE/ON UPDATE actions) replaces these stand-ins. Until then a
// statement that would have to check a foreign key with enforcement switched
// on fails to compile with "foreign keys are not supported yet" instead of
// silently skipping the work; every other statement is compiled exactly as
// it will be once it exists (no foreign-key work).
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

namespace {

// True when foreign keys are enforced and `table` is a child or a parent.
bool foreignKeysApply(ParseContext* parse, Table* table) {
  if ((parse->db->flags & kFlagForeignKeys) == 0) return false;
  return table->foreignKeys != nullptr || zorbel3FkReferences(table) != nullptr;
}

void foreignKeysPending(ParseContext* parse) {
  if (parse->errorCount == 0) zorbel3ErrorMsg(parse, "foreign keys are not supported yet");
}

}  // namespace

bool zorbel3FkRequired(ParseContext* parse, Table* table, const int* /*changed*/,
                       bool /*keyChanged*/) {
  if (foreignKeysApply(parse, table)) foreignKeysPending(parse);
  return false;
}

void zorbel3FkCheck(ParseContext* parse, Table* table, int /*oldRow*/, int /*newRow*/,
                    const int* /*changed*/, bool /*keyChanged*/) {
  if (foreignKeysApply(parse, table)) foreignKeysPending(parse);
}

void zorbel3FkActions(ParseContext* parse, Table* table, ExprList* /*changes*/, int /*oldRow*/,
                      const int* /*changed*/, bool /*keyChanged*/) {
  if (foreignKeysApply(parse, table)) foreignKeysPending(parse);
}

uint32_t zorbel3FkOldmask(ParseContext* /*parse*/, Table* /*table*/) { return 0; }

ForeignKey* zorbel3FkReferences(Table* table) {
  return static_cast<ForeignKey*>(zorbel3HashFind(&table->schema->foreignKeys, table->name));
}
