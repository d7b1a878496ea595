// CREATE TABLE and CREATE VIEW: the builders the grammar calls while it parses
// a table definition (start, columns, constraints, foreign keys, end), the
// conversion of a WITHOUT ROWID table, CHECK resolution, the width
// estimates, CREATE TABLE ... AS SELECT, the view builder, and the table's
// affinity string.
//
// While a catalog is loaded these builders rebuild the in-memory objects from
// the stored CREATE text and link them into the catalog. Outside loading they
// check and build the same objects and emit the program that makes the
// table: the start reserves a catalog row (and creates the B-tree), the end
// fills that row with the canonical CREATE text, changes the schema cookie
// and makes the running program read the new rows back into the catalog.
// The object built while compiling is only a draft: the catalog learns about
// the table when that read-back runs.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/schema/schema_int.h"
#include "zorbel3/vm/vm.h"

namespace {

Column* lastColumn(Table* table) {
  return table != nullptr && table->columnCount > 0 ? &table->columns[table->columnCount - 1]
                                                    : nullptr;
}

// A string literal used where a name is expected (PRIMARY KEY ('a'), an index
// on ('a')) names the column: it becomes an identifier, also under COLLATE.
void stringToIdentifier(Expr* expr) {
  if (expr->op == TK_STRING_LITERAL) {
    expr->op = TK_IDENTIFIER;
  } else if (expr->op == TK_COLLATE && expr->left != nullptr &&
             expr->left->op == TK_STRING_LITERAL) {
    expr->left->op = TK_IDENTIFIER;
  }
}

bool hasColumn(const int16_t* columns, int count, int16_t column) {
  for (int i = 0; i < count; i++) {
    if (columns[i] == column) return true;
  }
  return false;
}

void estimateTableWidth(Table* table) {
  uint64_t width = 0;
  for (int i = 0; i < table->columnCount; i++) width += table->columns[i].sizeEstimate;
  if (table->integerKey < 0) width++;
  table->rowSizeEstimate = zorbel3LogEst(width * 4);
}

// The table's rows live in its primary-key index: every primary-key column
// becomes NOT NULL, a rowid-alias key becomes a real primary-key index, the
// other indexes carry the primary-key columns they lack, and the
// primary-key index carries every column.
void convertToWithoutRowidTable(ParseContext* parse, Table* table) {
  zorbel3* db = parse->db;
  if (db->initState.imposterTable == 0) {
    for (int i = 0; i < table->columnCount; i++) {
      if ((table->columns[i].flags & kColumnPrimaryKey) != 0) {
        table->columns[i].notNull = kConflictAbort;
      }
    }
  }
  // The table's B-tree holds index records.
  const bool coding = !db->initState.busy && parse->vdbe != nullptr;
  if (coding && parse->createTableAddress > 0) {
    zorbel3VdbeChangeOpcode(parse->vdbe, parse->createTableAddress, OP_CreateIndex);
  }
  Index* pk = nullptr;
  if (table->integerKey >= 0) {
    Token name{table->columns[table->integerKey].name, 0};
    name.length = static_cast<unsigned>(std::strlen(name.text));
    ExprList* list =
        zorbel3ExprListAppend(db, nullptr, zorbel3ExprAlloc(db, TK_IDENTIFIER, &name, 0));
    if (list == nullptr) return;
    zorbel3ExprListSetSortOrder(list, parse->primaryKeyOrder);
    table->integerKey = -1;
    zorbel3CreateIndex(parse, nullptr, nullptr, nullptr, list, table->keyConflict, nullptr, nullptr,
                       0, 0, kIndexKindPrimaryKey);
    if (db->oomRaised || parse->errorCount > 0) return;
    pk = zorbel3PrimaryKeyIndex(table);
    // A UNIQUE constraint on the same column, made before the table was
    // known to be WITHOUT ROWID, took the primary key over and has its own
    // B-tree code (its Noop's address is in rootPage): it is jumped over as
    // below, or the table's B-tree would never be used.
    if (coding && pk != nullptr && pk->rootPage > 0) {
      zorbel3VdbeChangeOpcode(parse->vdbe, pk->rootPage, OP_Goto);
    }
  } else {
    pk = zorbel3PrimaryKeyIndex(table);
    if (pk == nullptr) return;
    // The key's own B-tree would duplicate the table's: its code (which
    // starts at the address kept in rootPage) is jumped over.
    if (coding) zorbel3VdbeChangeOpcode(parse->vdbe, pk->rootPage, OP_Goto);
    // A column named twice in the key counts once.
    int kept = 1;
    for (int i = 1; i < pk->keyColumnCount; i++) {
      if (hasColumn(pk->columns, kept, pk->columns[i])) {
        pk->columnCount--;
      } else {
        pk->collations[kept] = pk->collations[i];
        pk->sortOrders[kept] = pk->sortOrders[i];
        pk->columns[kept++] = pk->columns[i];
      }
    }
    pk->keyColumnCount = static_cast<uint16_t>(kept);
  }
  if (pk == nullptr) return;
  pk->covering = 1;
  if (db->initState.imposterTable == 0) pk->uniqueNotNull = 1;
  const int pkColumns = pk->keyColumnCount;
  pk->rootPage = table->rootPage;

  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    if (zorbel3IsPrimaryKeyIndex(index)) continue;
    int missing = 0;
    for (int i = 0; i < pkColumns; i++) {
      if (!hasColumn(index->columns, index->keyColumnCount, pk->columns[i])) missing++;
    }
    if (missing == 0) {
      index->columnCount = index->keyColumnCount;
      continue;
    }
    if (zorbel3ResizeIndexObject(db, index, index->keyColumnCount + missing) != ZORBEL_OK) return;
    int next = index->keyColumnCount;
    for (int i = 0; i < pkColumns; i++) {
      if (!hasColumn(index->columns, index->keyColumnCount, pk->columns[i])) {
        index->columns[next] = pk->columns[i];
        index->collations[next] = pk->collations[i];
        next++;
      }
    }
  }
  if (pkColumns < table->columnCount) {
    if (zorbel3ResizeIndexObject(db, pk, table->columnCount) != ZORBEL_OK) return;
    int next = pkColumns;
    for (int i = 0; i < table->columnCount; i++) {
      if (!hasColumn(pk->columns, next, static_cast<int16_t>(i))) {
        pk->columns[next] = static_cast<int16_t>(i);
        pk->collations[next] = "BINARY";
        next++;
      }
    }
  } else {
    pk->columnCount = static_cast<uint16_t>(table->columnCount);
  }
}

// The header of a record of five NULLs: the header size, then five NULL
// types.
constexpr char kEmptyCatalogRecord[6] = {6, 0, 0, 0, 0, 0};

// Insert P5: the row goes at the end of the table.
constexpr uint16_t kInsertAppend = 0x08;
// OpenWrite P5: P2 names the register that holds the root page.
constexpr uint16_t kOpenRootInRegister = 0x10;

// The schema format a new database is given.
constexpr int kLegacyFileFormat = 1;
constexpr int kCurrentFileFormat = 4;

// Emits, for CREATE TABLE or CREATE VIEW (`noBtree`: a view or a virtual
// table) in slot `slot`, the start of the program: the schema format and
// text encoding of a database that has none yet, the new B-tree (its
// CreateTable is remembered, WITHOUT ROWID turns it into CreateIndex), and a
// catalog row of five NULLs whose rowid the end fills in.
void reserveCatalogRow(ParseContext* parse, int slot, bool noBtree) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  zorbel3BeginWriteOperation(parse, 1, slot);
  if (zorbel3IsVirtual(parse->newTable)) zorbel3VdbeAddOp0(program, OP_VBegin);
  parse->newRowidRegister = zorbel3NewRegister(parse);
  parse->newRootPageRegister = zorbel3NewRegister(parse);
  const int scratch = zorbel3NewRegister(parse);
  zorbel3VdbeAddOp3(program, OP_ReadCookie, slot, scratch, kMetaSchemaFormat);
  zorbel3VdbeUsesBtree(program, slot);
  const int formatSet = zorbel3VdbeAddOp1(program, OP_If, scratch);
  const int format =
      (db->flags & kFlagLegacyFileFormat) != 0 ? kLegacyFileFormat : kCurrentFileFormat;
  zorbel3VdbeAddOp3(program, OP_SetCookie, slot, kMetaSchemaFormat, format);
  zorbel3VdbeAddOp3(program, OP_SetCookie, slot, kMetaTextEncoding, db->encoding);
  zorbel3VdbeJumpHere(program, formatSet);
  if (noBtree) {
    zorbel3VdbeAddOp2(program, OP_Integer, 0, parse->newRootPageRegister);
  } else {
    parse->createTableAddress =
        zorbel3VdbeAddOp2(program, OP_CreateTable, slot, parse->newRootPageRegister);
  }
  zorbel3TableLock(parse, slot, 1, 1, zorbel3MasterName(slot));
  zorbel3VdbeAddOp4Int(program, OP_OpenWrite, 0, 1, slot, 5);
  if (parse->builder.cursorCount == 0) parse->builder.cursorCount = 1;
  zorbel3VdbeAddOp2(program, OP_NewRowid, 0, parse->newRowidRegister);
  zorbel3VdbeAddOp4(program, OP_Blob, sizeof(kEmptyCatalogRecord), scratch, 0, kEmptyCatalogRecord,
                    P4_TEXT_STATIC);
  zorbel3VdbeAddOp3(program, OP_Insert, 0, scratch, parse->newRowidRegister);
  zorbel3VdbeChangeP5(program, kInsertAppend);
  zorbel3VdbeAddOp1(program, OP_Close, 0);
}

// True when the file of the database holding `schema` is read-only.
bool databaseIsReadOnly(zorbel3* db, const Schema* schema) {
  const int slot = zorbel3SchemaToIndex(db, schema);
  Btree* btree = slot >= 0 ? db->dbs[slot].btree : nullptr;
  return btree != nullptr && zorbel3PagerIsReadonly(zorbel3BtreePager(btree));
}

// The length `identPut` gives `name` when quoted, as used in the estimate of
// the canonical text's length: the name with its double quotes doubled, and
// the two quote marks.
int quotedLength(const char* name) {
  int length = 0;
  for (const char* at = name; *at != 0; at++) length += *at == '"' ? 2 : 1;
  return length + 2;
}

// Appends `name` to `text`: bare when it is letters, digits and underscores
// not starting with a digit and not a keyword, otherwise in double quotes
// with inner double quotes doubled.
void identPut(StrAccum* text, const char* name) {
  const int length = zorbel3Strlen30(name);
  bool bare = length > 0 && !zorbel3Isdigit(static_cast<unsigned char>(name[0]));
  for (int i = 0; bare && i < length; i++) {
    const auto c = static_cast<unsigned char>(name[i]);
    bare = c < 0x80 && (zorbel3Isalnum(c) || c == '_');
  }
  if (bare) {
    int code = TK_IDENTIFIER;
    keywordCode(name, length, &code);
    bare = code == TK_IDENTIFIER;
  }
  if (bare) {
    zorbel3StrAccumAppend(text, name, length);
    return;
  }
  zorbel3AppendChar(text, 1, '"');
  for (int i = 0; i < length; i++) {
    if (name[i] == '"') zorbel3AppendChar(text, 1, '"');
    zorbel3AppendChar(text, 1, name[i]);
  }
  zorbel3AppendChar(text, 1, '"');
}

// The CREATE text of a table made by CREATE TABLE ... AS: its name and each
// column with the type word of its affinity, on one line when short, else
// one column per line. Null after an error (recorded).
char* canonicalCreateText(ParseContext* parse, const Table* table) {
  zorbel3* db = parse->db;
  int estimate = quotedLength(table->name);
  for (int i = 0; i < table->columnCount; i++) estimate += quotedLength(table->columns[i].name) + 5;
  const bool long_ = estimate >= 50;
  const char* first = long_ ? "\n  " : "";
  const char* separator = long_ ? ",\n  " : ",";
  const char* last = long_ ? "\n)" : ")";
  StrAccum text;
  zorbel3StrAccumInit(&text, db, nullptr, 0, db->aLimit[ZORBEL_LIMIT_LENGTH]);
  zorbel3StrAccumAppendAll(&text, "CREATE TABLE ");
  identPut(&text, table->name);
  zorbel3AppendChar(&text, 1, '(');
  for (int i = 0; i < table->columnCount; i++) {
    zorbel3StrAccumAppendAll(&text, i == 0 ? first : separator);
    identPut(&text, table->columns[i].name);
    switch (table->columns[i].affinity) {
      case AFFINITY_TEXT:
        zorbel3StrAccumAppendAll(&text, " TEXT");
        break;
      case AFFINITY_NUMERIC:
        zorbel3StrAccumAppendAll(&text, " NUM");
        break;
      case AFFINITY_INTEGER:
        zorbel3StrAccumAppendAll(&text, " INT");
        break;
      case AFFINITY_REAL:
        zorbel3StrAccumAppendAll(&text, " REAL");
        break;
      default:  // BLOB: no type word
        break;
    }
  }
  zorbel3StrAccumAppendAll(&text, last);
  const uint8_t error = text.error;
  char* result = zorbel3StrAccumFinish(&text);
  if (result == nullptr || error != 0) {
    zorbel3DbFree(db, result);
    if (error == kStrAccumTooBig) {
      zorbel3ErrorMsg(parse, "string or blob too big");
    } else {
      zorbel3OomFault(db);
    }
    return nullptr;
  }
  return result;
}

// CREATE TABLE ... AS: runs `select` as a co-routine and appends each of its
// rows to the new table, whose columns become those of the result. Returns
// false after an error.
bool fillFromSelect(ParseContext* parse, Table* table, int slot, Select* select) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  schemaMayAbort(parse);
  const int yield = zorbel3NewRegister(parse);
  const int record = zorbel3NewRegister(parse);
  const int rowid = zorbel3NewRegister(parse);
  const int cursor = zorbel3NewCursor(parse);
  zorbel3VdbeAddOp3(program, OP_OpenWrite, cursor, parse->newRootPageRegister, slot);
  zorbel3VdbeChangeP5(program, kOpenRootInRegister);
  const int body = zorbel3VdbeCurrentAddr(program) + 1;
  zorbel3VdbeAddOp3(program, OP_InitCoroutine, yield, 0, body);
  SelectTarget target;
  zorbel3SelectDestInit(&target, SelectDest::kCoroutine, yield);
  zorbel::ignoreResult(zorbel3Select(parse, select, &target));  // errors are in `parse`
  zorbel3VdbeAddOp1(program, OP_EndCoroutine, yield);
  zorbel3VdbeJumpHere(program, body - 1);
  if (parse->errorCount > 0 || db->oomRaised) return false;
  Table* result = zorbel3ResultSetOfSelect(parse, select);
  if (result == nullptr) return false;
  table->columnCount = result->columnCount;
  table->columns = result->columns;
  result->columnCount = 0;
  result->columns = nullptr;
  zorbel3DeleteTable(db, result);
  const int loop = zorbel3VdbeAddOp1(program, OP_Yield, yield);
  zorbel3VdbeAddOp3(program, OP_MakeRecord, target.firstRegister, target.registerCount, record);
  zorbel3TableAffinity(program, table, 0);
  zorbel3VdbeAddOp2(program, OP_NewRowid, cursor, rowid);
  zorbel3VdbeAddOp3(program, OP_Insert, cursor, record, rowid);
  zorbel3VdbeAddOp2(program, OP_Goto, 0, loop);
  zorbel3VdbeJumpHere(program, loop);
  zorbel3VdbeAddOp1(program, OP_Close, cursor);
  return true;
}

// The end of CREATE TABLE or CREATE VIEW outside loading: fills the reserved
// catalog row with the object's CREATE text and root page, changes the
// schema cookie, creates the sequence table an AUTOINCREMENT needs, and has
// the running program read the new rows back into the catalog.
void codeEndTable(ParseContext* parse, Table* table, const Token* end, int options,
                  Select* select) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  const int slot = zorbel3SchemaToIndex(db, table->schema);
  const bool isView = zorbel3IsView(table);
  zorbel3VdbeAddOp1(program, OP_Close, 0);
  char* sql = nullptr;
  if (select != nullptr) {
    if (!fillFromSelect(parse, table, slot, select)) return;
    sql = canonicalCreateText(parse, table);
  } else {
    // From the name to the end of the statement: what CREATE, TEMP and IF
    // NOT EXISTS said is not kept.
    const char* name = parse->nameToken.text;
    const char* stop = end->text[0] == ';' ? end->text : end->text + end->length;
    if (options != 0) stop = schemaStatementEnd(parse, end->text);
    sql = zorbel3MPrintf(db, "CREATE %s %.*s", isView ? "VIEW" : "TABLE",
                         static_cast<int>(stop - name), name);
  }
  if (sql == nullptr) return;
  schemaCodeWriteCatalogRow(parse, slot, parse->newRowidRegister, isView ? "view" : "table",
                            table->name, table->name, parse->newRootPageRegister, sql);
  zorbel3DbFree(db, sql);
  zorbel3ChangeCookie(parse, slot);
  if ((table->flags & kTableAutoincrement) != 0 && table->schema->sequenceTable == nullptr) {
    zorbel3NestedParse(parse, "CREATE TABLE %Q.zorbel_sequence(name,seq)", db->dbs[slot].name);
  }
  zorbel3VdbeAddParseSchemaOp(program, slot,
                              zorbel3MPrintf(db, "tbl_name='%q' AND type!='trigger'", table->name));
}

}  // namespace

const char* schemaStatementEnd(const ParseContext* parse, const char* from) {
  const Token& last = parse->lastToken;
  const char* limit = last.text;
  if (limit != nullptr && limit[0] != ';') limit += last.length;
  const char* end = from;
  const char* at = from;
  while (limit != nullptr && at < limit && *at != 0) {
    int code = 0;
    const int length = zorbel3GetToken(reinterpret_cast<const unsigned char*>(at), &code);
    if (code == TK_SEMICOLON) break;
    at += length;
    if (code != TK_WHITESPACE) end = at;
  }
  return end;
}

void zorbel3TableAffinity(Vdbe* program, Table* table, int reg) {
  if (table->columnAffinity == nullptr) {
    // Kept with the table, which lives in the catalog: global memory, so
    // that clearing the catalog needs no connection.
    auto* text = static_cast<char*>(
        zorbel3DbMallocRaw(nullptr, static_cast<uint64_t>(table->columnCount) + 1));
    if (text == nullptr) {
      zorbel3OomFault(program->db);
      return;
    }
    int length = 0;
    for (int i = 0; i < table->columnCount; i++) {
      text[i] = table->columns[i].affinity;
      if (text[i] != AFFINITY_BLOB) length = i + 1;
    }
    text[length] = 0;
    table->columnAffinity = text;
  }
  const int length = zorbel3Strlen30(table->columnAffinity);
  if (length == 0) return;
  if (reg == 0) {
    zorbel3VdbeChangeP4(program, -1, table->columnAffinity, length);
  } else {
    zorbel3VdbeAddOp4(program, OP_Affinity, reg, length, 0, table->columnAffinity, length);
    zorbel3VdbeChangeP5(program, kAffinityAsStored);
  }
}

int zorbel3SchemaToIndex(zorbel3* db, const Schema* schema) {
  for (int slot = 0; slot < db->dbCount; slot++) {
    if (db->dbs[slot].schema == schema) return slot;
  }
  return -1;
}

Index* zorbel3PrimaryKeyIndex(Table* table) {
  Index* index = table->indexes;
  while (index != nullptr && !zorbel3IsPrimaryKeyIndex(index)) index = index->next;
  return index;
}

void zorbel3StartTable(ParseContext* parse, const Token* name1, const Token* name2, int isTemp,
                       int isView, int isVirtual, int noError) {
  zorbel3* db = parse->db;
  int slot = 0;
  const Token* nameToken = name1;
  char* name = nullptr;
  if (db->initState.busy && db->initState.newTnum == 1) {
    // The definition of the catalog table itself.
    slot = db->initState.iDb;
    name = zorbel3DbStrDup(db, zorbel3MasterName(slot));
  } else {
    slot = zorbel3TwoPartName(parse, name1, name2, &nameToken);
    if (slot < 0) return;
    if (isTemp && name2 != nullptr && name2->length > 0 && slot != 1) {
      zorbel3ErrorMsg(parse, "temporary table name must be unqualified");
      return;
    }
    if (isTemp) slot = 1;
    name = zorbel3NameFromToken(db, nameToken);
  }
  parse->nameToken = *nameToken;
  if (name == nullptr) return;  // out of memory: the connection's fault is raised
  if (zorbel3CheckObjectName(parse, name) != 0) {
    zorbel3DbFree(db, name);
    return;
  }
  {
    // Writing the catalog row, then making the object itself.
    const char* database = db->dbs[slot].name;
    const bool temp = slot == 1;
    const int action = isView != 0 ? (temp ? ZORBEL_CREATE_TEMP_VIEW : ZORBEL_CREATE_VIEW)
                                   : (temp ? ZORBEL_CREATE_TEMP_TABLE : ZORBEL_CREATE_TABLE);
    if (zorbel3AuthCheck(parse, ZORBEL_INSERT, zorbel3MasterName(slot), nullptr, database) !=
            ZORBEL_OK ||
        (isVirtual == 0 && zorbel3AuthCheck(parse, action, name, nullptr, database) != ZORBEL_OK)) {
      zorbel3DbFree(db, name);
      return;
    }
  }
  if (parse->declareVtab == 0) {
    const char* database = db->dbs[slot].name;
    if (zorbel3ReadSchema(parse) != ZORBEL_OK) {
      zorbel3DbFree(db, name);
      return;
    }
    if (zorbel3FindTable(db, name, database) != nullptr) {
      if (noError == 0) {
        zorbel3ErrorMsg(parse, "table %T already exists", nameToken);
      } else {
        zorbel3CodeVerifySchema(parse, slot);
      }
      zorbel3DbFree(db, name);
      return;
    }
    if (zorbel3FindIndex(db, name, database) != nullptr) {
      zorbel3ErrorMsg(parse, "there is already an index named %s", name);
      zorbel3DbFree(db, name);
      return;
    }
  }
  auto* table = static_cast<Table*>(zorbel3DbMallocZero(db, sizeof(Table)));
  if (table == nullptr) {
    parse->rc = ZORBEL_NOMEM;
    parse->errorCount++;
    zorbel3DbFree(db, name);
    return;
  }
  table->name = name;
  table->integerKey = -1;
  table->schema = db->dbs[slot].schema;
  table->refCount = 1;
  table->rowEstimate = kDefaultRowEstimate;
  parse->newTable = table;
  // Only a table that will join the catalog becomes its sequence table: a
  // draft compiled outside loading is freed with the parse, and the catalog
  // would be left pointing at freed memory.
  if (db->initState.busy && parse->nested == 0 && std::strcmp(name, "zorbel_sequence") == 0) {
    table->schema->sequenceTable = table;
  }
  if (isVirtual != 0) table->flags |= kTableVirtual;
  if (!db->initState.busy) reserveCatalogRow(parse, slot, isView != 0 || isVirtual != 0);
}

void zorbel3AddColumn(ParseContext* parse, const Token* name, const Token* type) {
  zorbel3* db = parse->db;
  Table* table = parse->newTable;
  if (table == nullptr) return;
  if (table->columnCount + 1 > db->aLimit[ZORBEL_LIMIT_COLUMN]) {
    zorbel3ErrorMsg(parse, "too many columns on %s", table->name);
    return;
  }
  const uint64_t typeBytes = type != nullptr ? type->length : 0;
  auto* text = static_cast<char*>(zorbel3DbMallocRaw(db, name->length + typeBytes + 2));
  if (text == nullptr) return;
  std::memcpy(text, name->text, name->length);
  text[name->length] = 0;
  zorbel3Dequote(text);
  for (int i = 0; i < table->columnCount; i++) {
    if (zorbel3_stricmp(text, table->columns[i].name) == 0) {
      zorbel3ErrorMsg(parse, "duplicate column name: %s", text);
      zorbel3DbFree(db, text);
      return;
    }
  }
  if ((table->columnCount & 7) == 0) {
    auto* grown = static_cast<Column*>(zorbel3DbRealloc(
        db, table->columns, (static_cast<uint64_t>(table->columnCount) + 8) * sizeof(Column)));
    if (grown == nullptr) {
      zorbel3DbFree(db, text);
      return;
    }
    table->columns = grown;
  }
  Column* column = &table->columns[table->columnCount];
  std::memset(column, 0, sizeof(*column));
  column->name = text;
  if (typeBytes == 0) {
    column->affinity = AFFINITY_BLOB;
    column->sizeEstimate = 1;
  } else {
    char* typeText = text + std::strlen(text) + 1;
    std::memcpy(typeText, type->text, typeBytes);
    typeText[typeBytes] = 0;
    zorbel3Dequote(typeText);
    column->affinity = zorbel3AffinityType(typeText, &column->sizeEstimate);
    column->flags |= kColumnHasType;
  }
  table->columnCount++;
  parse->constraintName.length = 0;
}

void zorbel3AddNotNull(ParseContext* parse, int onError) {
  Column* column = lastColumn(parse->newTable);
  if (column != nullptr) column->notNull = static_cast<uint8_t>(onError);
}

void zorbel3AddDefaultValue(ParseContext* parse, Expr* expr, const char* start, const char* end) {
  zorbel3* db = parse->db;
  Column* column = lastColumn(parse->newTable);
  if (column != nullptr && expr != nullptr) {
    if (!zorbel3ExprIsConstantOrFunction(expr, db->initState.busy)) {
      zorbel3ErrorMsg(parse, "default value of column [%s] is not constant", column->name);
    } else {
      // The column keeps the expression under a SPAN node whose token is the
      // DEFAULT text as written, for the catalog and for PRAGMA table_info.
      Expr span;
      std::memset(&span, 0, sizeof(span));
      span.op = TK_SPAN;
      span.u.token = zorbel3DbStrNDup(db, start, static_cast<uint64_t>(end - start));
      span.left = expr;
      span.flags = kExprSkip;
      span.height = expr->height + 1;
      span.aggIndex = -1;
      if (span.u.token != nullptr) {
        zorbel3ExprDelete(db, column->defaultValue);
        column->defaultValue = zorbel3ExprDup(db, &span, 1);
      }
      zorbel3DbFree(db, span.u.token);
    }
  }
  zorbel3ExprDelete(db, expr);
}

void zorbel3AddPrimaryKey(ParseContext* parse, ExprList* columns, int onError, int autoIncrement,
                          int sortOrder) {
  zorbel3* db = parse->db;
  Table* table = parse->newTable;
  if (table == nullptr) {
    zorbel3ExprListDelete(db, columns);
    return;
  }
  if ((table->flags & kTableHasPrimaryKey) != 0) {
    zorbel3ErrorMsg(parse, "table \"%s\" has more than one primary key", table->name);
    zorbel3ExprListDelete(db, columns);
    return;
  }
  table->flags |= kTableHasPrimaryKey;
  int keyColumn = -1;
  int terms = 1;
  if (columns == nullptr) {
    keyColumn = table->columnCount - 1;
    if (keyColumn >= 0) table->columns[keyColumn].flags |= kColumnPrimaryKey;
  } else {
    terms = columns->count;
    for (int i = 0; i < terms; i++) {
      Expr* term = zorbel3ExprSkipCollate(columns->items[i].expr);
      if (term == nullptr) continue;
      stringToIdentifier(term);
      if (term->op != TK_IDENTIFIER) continue;
      for (int j = 0; j < table->columnCount; j++) {
        if (zorbel3_stricmp(term->u.token, table->columns[j].name) == 0) {
          table->columns[j].flags |= kColumnPrimaryKey;
          keyColumn = j;
          break;
        }
      }
    }
  }
  const Column* column = keyColumn >= 0 ? &table->columns[keyColumn] : nullptr;
  if (terms == 1 && column != nullptr &&
      zorbel3_stricmp(zorbel3ColumnType(column, ""), "INTEGER") == 0 && sortOrder != 1) {
    table->integerKey = static_cast<int16_t>(keyColumn);
    table->keyConflict = static_cast<uint8_t>(onError);
    if (autoIncrement != 0) table->flags |= kTableAutoincrement;
    if (columns != nullptr) parse->primaryKeyOrder = columns->items[0].sortOrder;
    zorbel3ExprListDelete(db, columns);
  } else if (autoIncrement != 0) {
    zorbel3ErrorMsg(parse, "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY");
    zorbel3ExprListDelete(db, columns);
  } else {
    zorbel3CreateIndex(parse, nullptr, nullptr, nullptr, columns, onError, nullptr, nullptr,
                       sortOrder, 0, kIndexKindPrimaryKey);
  }
}

void zorbel3AddCheckConstraint(ParseContext* parse, Expr* expr) {
  zorbel3* db = parse->db;
  Table* table = parse->newTable;
  // A file that cannot be written never needs its CHECK constraints, and
  // does not fail to load when one cannot be compiled here.
  if (table != nullptr && parse->declareVtab == 0 && !databaseIsReadOnly(db, table->schema)) {
    table->checks = zorbel3ExprListAppend(db, table->checks, expr);
    if (parse->constraintName.length > 0) {
      zorbel3ExprListSetName(parse, table->checks, &parse->constraintName, 1);
    }
  } else {
    zorbel3ExprDelete(db, expr);
  }
}

void zorbel3AddCollateType(ParseContext* parse, const Token* name) {
  zorbel3* db = parse->db;
  Table* table = parse->newTable;
  if (table == nullptr || table->columnCount == 0) return;
  const int columnIndex = table->columnCount - 1;
  char* collation = zorbel3NameFromToken(db, name);
  if (collation == nullptr) return;
  if (zorbel3LocateCollSeq(parse, collation) == nullptr) {
    zorbel3DbFree(db, collation);
    return;
  }
  Column* column = &table->columns[columnIndex];
  zorbel3DbFree(db, column->collation);
  column->collation = collation;
  // Indexes already made on this column (by its own UNIQUE or PRIMARY KEY)
  // take the collation too.
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    if (index->columns[0] == columnIndex) index->collations[0] = column->collation;
  }
}

void zorbel3CreateForeignKey(ParseContext* parse, ExprList* fromColumns, const Token* toTable,
                             ExprList* toColumns, int actions) {
  zorbel3* db = parse->db;
  Table* table = parse->newTable;
  ForeignKey* key = nullptr;
  auto done = [&]() {
    zorbel3DbFree(db, key);
    zorbel3ExprListDelete(db, fromColumns);
    zorbel3ExprListDelete(db, toColumns);
  };
  if (table == nullptr || parse->declareVtab != 0) return done();
  int columnCount = 0;
  if (fromColumns == nullptr) {
    if (table->columnCount == 0) return done();
    if (toColumns != nullptr && toColumns->count != 1) {
      zorbel3ErrorMsg(parse, "foreign key on %s should reference only one column of table %T",
                      table->columns[table->columnCount - 1].name, toTable);
      return done();
    }
    columnCount = 1;
  } else if (toColumns != nullptr && toColumns->count != fromColumns->count) {
    zorbel3ErrorMsg(parse,
                    "number of columns in foreign key does not match the number of "
                    "columns in the referenced table");
    return done();
  } else {
    columnCount = fromColumns->count;
  }
  uint64_t bytes = sizeof(ForeignKey) +
                   static_cast<uint64_t>(columnCount - 1) * sizeof(ForeignKeyColumn) +
                   toTable->length + 1;
  if (toColumns != nullptr) {
    for (int i = 0; i < toColumns->count; i++) {
      bytes += static_cast<uint64_t>(std::strlen(toColumns->items[i].name)) + 1;
    }
  }
  key = static_cast<ForeignKey*>(zorbel3DbMallocZero(db, bytes));
  if (key == nullptr) return done();
  key->child = table;
  key->nextOfChild = table->foreignKeys;
  auto* text = reinterpret_cast<char*>(&key->columns[columnCount]);
  key->parentTable = text;
  std::memcpy(text, toTable->text, toTable->length);
  text[toTable->length] = 0;
  zorbel3Dequote(text);
  text += std::strlen(text) + 1;
  key->columnCount = columnCount;
  if (fromColumns == nullptr) {
    key->columns[0].childColumn = table->columnCount - 1;
  } else {
    for (int i = 0; i < columnCount; i++) {
      int j = 0;
      for (; j < table->columnCount; j++) {
        if (zorbel3_stricmp(table->columns[j].name, fromColumns->items[i].name) == 0) {
          key->columns[i].childColumn = j;
          break;
        }
      }
      if (j >= table->columnCount) {
        zorbel3ErrorMsg(parse, "unknown column \"%s\" in foreign key definition",
                        fromColumns->items[i].name);
        return done();
      }
    }
  }
  if (toColumns != nullptr) {
    for (int i = 0; i < columnCount; i++) {
      size_t length = std::strlen(toColumns->items[i].name);
      key->columns[i].parentColumn = text;
      std::memcpy(text, toColumns->items[i].name, length);
      text[length] = 0;
      text += length + 1;
    }
  }
  key->deferred = 0;
  key->actions[0] = static_cast<uint8_t>(actions & 0xFF);
  key->actions[1] = static_cast<uint8_t>((actions >> 8) & 0xFF);

  // Chain the key before any other key of the same parent name.
  auto* next = static_cast<ForeignKey*>(
      zorbel3HashInsert(&table->schema->foreignKeys, key->parentTable, key));
  if (next == key) {
    zorbel3OomFault(db);
    return done();
  }
  if (next != nullptr) {
    key->nextSameParent = next;
    next->prevSameParent = key;
  }
  table->foreignKeys = key;
  key = nullptr;
  done();
}

void zorbel3DeferForeignKey(ParseContext* parse, int isDeferred) {
  Table* table = parse->newTable;
  if (table == nullptr || table->foreignKeys == nullptr) return;
  table->foreignKeys->deferred = static_cast<uint8_t>(isDeferred != 0);
}

void zorbel3EndTable(ParseContext* parse, const Token* columnsEnd, const Token* end, int options,
                     Select* select) {
  zorbel3* db = parse->db;
  if (end == nullptr && select == nullptr) return;
  Table* table = parse->newTable;
  if (table == nullptr) return;
  if (db->initState.busy) {
    table->rootPage = static_cast<int>(db->initState.newTnum);
    if (table->rootPage == 1) table->flags |= kTableReadOnly;
  }
  if ((options & kTableOptionWithoutRowid) != 0) {
    if ((table->flags & kTableAutoincrement) != 0) {
      zorbel3ErrorMsg(parse, "AUTOINCREMENT not allowed on WITHOUT ROWID tables");
      return;
    }
    if ((table->flags & kTableHasPrimaryKey) == 0) {
      zorbel3ErrorMsg(parse, "PRIMARY KEY missing on table %s", table->name);
      return;
    }
    table->flags |= kTableWithoutRowid | kTableNoVisibleRowid;
    convertToWithoutRowidTable(parse, table);
    if (parse->errorCount > 0 || db->oomRaised) return;
  }
  if (table->checks != nullptr && !zorbel3IsView(table)) {
    zorbel3ResolveSelfReference(parse, table, kResolveCheck, nullptr, table->checks);
    if (parse->errorCount > 0 || db->oomRaised) return;
  }
  estimateTableWidth(table);
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    zorbel3EstimateIndexWidth(index);
  }
  if (!db->initState.busy) {
    codeEndTable(parse, table, end, options, select);
    return;
  }
  Schema* schema = table->schema;
  if (zorbel3HashInsert(&schema->tables, table->name, table) != nullptr) {
    zorbel3OomFault(db);
    return;
  }
  parse->newTable = nullptr;
  db->flags |= kFlagSchemaChanged;
  if (!zorbel3IsView(table) && end != nullptr) {
    const char* name = parse->nameToken.text;
    const Token* constraints =
        columnsEnd != nullptr && columnsEnd->text != nullptr && columnsEnd->length > 0 ? columnsEnd
                                                                                       : end;
    if (name != nullptr && constraints->text != nullptr && constraints->text >= name) {
      table->addColumnOffset =
          13 + zorbel3Utf8CharLen(name, static_cast<int>(constraints->text - name));
    }
  }
}

void zorbel3CreateView(ParseContext* parse, const Token* begin, const Token* name1,
                       const Token* name2, ExprList* columns, Select* select, int isTemp,
                       int noError) {
  zorbel3* db = parse->db;
  auto done = [&]() {
    zorbel3SelectDelete(db, select);
    zorbel3ExprListDelete(db, columns);
  };
  // A view's SELECT is compiled again whenever the view is used, long after
  // the values bound to this statement are gone.
  if (parse->builder.varCount > 0) {
    zorbel3ErrorMsg(parse, "parameters are not allowed in views");
    return done();
  }
  zorbel3StartTable(parse, name1, name2, isTemp, 1, 0, noError);
  Table* table = parse->newTable;
  if (table == nullptr || parse->errorCount > 0) return done();
  const Token* name = nullptr;
  zorbel::ignoreResult(zorbel3TwoPartName(parse, name1, name2, &name));  // resolved by StartTable
  DbFixer fixer;
  zorbel3FixInit(&fixer, parse, zorbel3SchemaToIndex(db, table->schema), "view", name);
  if (zorbel3FixSelect(&fixer, select) != 0) return done();
  table->select = zorbel3SelectDup(db, select, 1);
  table->checks = zorbel3ExprListDup(db, columns, 1);
  if (db->oomRaised) return done();

  // The stored text ends with the statement's last token, without a final
  // ";" and without blanks or comments before it.
  const char* stop = schemaStatementEnd(parse, begin->text);
  Token end{stop - 1, 1};
  zorbel3EndTable(parse, nullptr, &end, 0, nullptr);
  done();
}
