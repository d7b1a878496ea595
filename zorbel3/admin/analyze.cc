// ANALYZE and the statistics it leaves for the planner.
//
// ANALYZE walks every index of the tables it is asked about in key order and
// counts, for each prefix of the key, how many distinct values it holds; the
// row count and the average number of rows per distinct prefix go into the
// ordinary table zorbel_stat1 (tbl, idx, stat), one row per index, plus a
// row with a NULL idx for a table that has no index other than partial ones.
// zorbel3AnalysisLoad reads those rows back into the LogEst estimates of the
// catalog's tables and indexes whenever a catalog is loaded and at the end of
// every ANALYZE.
//
// The counting is done by three internal functions the generated program
// calls (stat_init, stat_push, stat_get, never in the registry): comparing
// each entry with the previous one is ordinary code of the program, so that
// every collating sequence and affinity the index compares with applies
// unchanged. The counts live in an accumulator blob owned by one register.
//
// zorbel_stat3 and zorbel_stat4 are cleared when present, never created or
// read.
#include <cstring>

#include "zorbel3/admin/admin_int.h"
#include "zorbel3/api/func.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/schema/schema.h"

namespace {

// Insert P5: the new row goes at the end (NewRowid just chose its rowid).
constexpr uint16_t kInsertAppend = BTREE_APPEND;
// OpenWrite P5: P2 is the register holding the root page.
constexpr uint16_t kOpenRootInRegister = 0x10;

// ---------------------------------------------------------------------------
// The statistics accumulator and the three internal functions

// What stat_init hands to stat_push and stat_get: one block, the two count
// arrays after the header.
struct StatAccum {
  zorbel3* db;          // the allocating connection
  uint32_t rowCount;    // entries pushed so far
  int columnCount;      // columns compared (nCol)
  int keyColumnCount;   // key columns reported (nKeyCol)
  uint32_t* equalRuns;  // per column: entries in the current run of equal prefixes
  uint32_t* distinct;   // per column: prefix changes seen (distinct prefixes - 1)
};

void statAccumFree(void* block) {
  auto* accum = static_cast<StatAccum*>(block);
  zorbel3DbFree(accum->db, accum);
}

// The accumulator in argument `value`, or null when it is not one (the
// functions are called only by the program ANALYZE generates, which always
// passes the blob stat_init returned).
StatAccum* statAccumOf(zorbel3_value* value) {
  if (zorbel3_value_bytes(value) != static_cast<int>(sizeof(StatAccum))) return nullptr;
  return static_cast<StatAccum*>(const_cast<void*>(zorbel3_value_blob(value)));
}

// stat_init(nCol, nKeyCol): a zeroed accumulator.
void statInit(zorbel3_context* context, int /*argCount*/, zorbel3_value** args) {
  zorbel3* db = zorbel3_context_db_handle(context);
  const int columnCount = zorbel3_value_int(args[0]);
  const int keyColumnCount = zorbel3_value_int(args[1]);
  if (columnCount <= 0 || keyColumnCount < 0 || keyColumnCount > columnCount) {
    zorbel3_result_error(context, "stat_init: bad column counts", -1);
    return;
  }
  // Both arrays rounded up to an even count, so that the second one starts
  // 8-byte aligned after the first.
  const uint64_t slots = (static_cast<uint64_t>(columnCount) + 1) & ~uint64_t{1};
  const uint64_t bytes = sizeof(StatAccum) + 2 * slots * sizeof(uint32_t);
  auto* accum = static_cast<StatAccum*>(zorbel3DbMallocZero(db, bytes));
  if (accum == nullptr) {
    zorbel3_result_error_nomem(context);
    return;
  }
  accum->db = db;
  accum->columnCount = columnCount;
  accum->keyColumnCount = keyColumnCount;
  accum->equalRuns = reinterpret_cast<uint32_t*>(accum + 1);
  accum->distinct = accum->equalRuns + slots;
  // The register owns the block from here: its destructor frees it.
  zorbel3_result_blob(context, accum, static_cast<int>(sizeof(StatAccum)), statAccumFree);
}

// stat_push(accumulator, iChng): one more entry whose first iChng columns
// equal the previous entry's.
void statPush(zorbel3_context* /*context*/, int /*argCount*/, zorbel3_value** args) {
  StatAccum* accum = statAccumOf(args[0]);
  if (accum == nullptr) return;
  int changed = zorbel3_value_int(args[1]);
  if (changed < 0) changed = 0;
  if (changed > accum->columnCount) changed = accum->columnCount;
  if (accum->rowCount == 0) {
    for (int i = 0; i < accum->columnCount; i++) accum->equalRuns[i] = 1;
  } else {
    for (int i = 0; i < changed; i++) accum->equalRuns[i]++;
    for (int i = changed; i < accum->columnCount; i++) {
      accum->distinct[i]++;
      accum->equalRuns[i] = 1;
    }
  }
  accum->rowCount++;
}

// Room for one number of the stat text: 20 digits, a blank, and slack.
constexpr int kStatNumberBytes = 25;

// stat_get(accumulator): the stat text, the row count followed by the
// average rows per distinct value of each key prefix, rounded up.
void statGet(zorbel3_context* context, int /*argCount*/, zorbel3_value** args) {
  StatAccum* accum = statAccumOf(args[0]);
  if (accum == nullptr) return;
  const uint64_t bytes = static_cast<uint64_t>(kStatNumberBytes) * (accum->keyColumnCount + 1);
  auto* text = static_cast<char*>(zorbel3_malloc64(bytes));
  if (text == nullptr) {
    zorbel3_result_error_nomem(context);
    return;
  }
  const uint64_t rows = accum->rowCount;
  zorbel3_snprintf(kStatNumberBytes, text, "%llu", static_cast<unsigned long long>(rows));
  int used = zorbel3Strlen30(text);
  for (int i = 0; i < accum->keyColumnCount; i++) {
    const uint64_t prefixes = static_cast<uint64_t>(accum->distinct[i]) + 1;
    const uint64_t average = (rows + prefixes - 1) / prefixes;
    zorbel3_snprintf(kStatNumberBytes, text + used, " %llu",
                     static_cast<unsigned long long>(average));
    used += zorbel3Strlen30(text + used);
  }
  zorbel3_result_text(context, text, used, zorbel3_free);
}

// Not in the registry: only the program ANALYZE generates calls them.
constinit Funcdef statInitFuncdef = {2,        ZORBEL_UTF8, nullptr,     nullptr,
                                     statInit, nullptr,     "stat_init", {nullptr}};
constinit Funcdef statPushFuncdef = {2,        ZORBEL_UTF8, nullptr,     nullptr,
                                     statPush, nullptr,     "stat_push", {nullptr}};
constinit Funcdef statGetFuncdef = {1,       ZORBEL_UTF8, nullptr,    nullptr,
                                    statGet, nullptr,     "stat_get", {nullptr}};

// Emits a call of `function` on the `argCount` registers from `firstArg`,
// its result into `result`.
void callStatFunction(Vdbe* program, Funcdef* function, int firstArg, int result) {
  zorbel::ignoreResult(zorbel3VdbeAddOp4(program, OP_Function0, 0, firstArg, result,
                                         reinterpret_cast<const char*>(function), P4_FUNCTION));
  zorbel3VdbeChangeP5(program, static_cast<uint16_t>(function->argCount));
}

// ---------------------------------------------------------------------------
// Code generation

// The registers and cursors one ANALYZE statement shares between the tables
// it analyses, so that a database of many tables needs no more of them than
// its widest index.
struct AnalyzeFrame {
  int statCursor;    // write cursor on zorbel_stat1
  int tableCursor;   // the table being analysed
  int indexCursor;   // the index being walked
  int newRowid;      // rowid of the statistics row
  int accumulator;   // the stat_init blob; stat_push's arguments start here
  int changed;       // accumulator + 1, iChng: first column that differs from the previous entry
  int initArgs;      // 2 registers: nCol, nKeyCol
  int temp;          // a column read, a record, a discarded result
  int record;        // 3 registers: tbl, idx, stat
  int previous;      // the previous entry's compared columns (grows on demand)
  int previousRoom;  // registers reserved at `previous`
};

// Opens zorbel_stat1 for writing on `frame.statCursor`, after removing the
// rows it replaces from the statistics tables present in slot `slot`: the
// rows whose `column` is `name`, or every row when `name` is null.
// zorbel_stat1 is created when missing.
void openStatTable(ParseContext* parse, int slot, const AnalyzeFrame& frame, const char* name,
                   const char* column) {
  struct StatTable {
    const char* name;
    const char* columns;  // the definition when the table is created; null: never created
  };
  static constexpr StatTable kStatTables[] = {
      {"zorbel_stat1", "tbl,idx,stat"},
      {"zorbel_stat3", nullptr},
      {"zorbel_stat4", nullptr},
  };
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  const char* database = db->dbs[slot].name;
  int statRoot = 0;
  uint16_t statOpenFlags = 0;
  for (const StatTable& stat : kStatTables) {
    Table* table = zorbel3FindTable(db, stat.name, database);
    if (table == nullptr) {
      if (stat.columns == nullptr) continue;
      zorbel3NestedParse(parse, "CREATE TABLE %Q.%s(%s)", database, stat.name, stat.columns);
      statRoot = parse->newRootPageRegister;
      statOpenFlags = kOpenRootInRegister;
      continue;
    }
    if (stat.columns != nullptr) statRoot = table->rootPage;
    zorbel3TableLock(parse, slot, table->rootPage, 1, stat.name);
    if (name != nullptr) {
      zorbel3NestedParse(parse, "DELETE FROM %Q.%s WHERE %s=%Q", database, stat.name, column, name);
    } else {
      zorbel3VdbeAddOp2(program, OP_Clear, table->rootPage, slot);
    }
  }
  zorbel3VdbeAddOp4Int(program, OP_OpenWrite, frame.statCursor, statRoot, slot, 3);
  zorbel3VdbeChangeP5(program, statOpenFlags);
}

// Registers for the first `count` compared columns of the previous entry.
void reservePrevious(ParseContext* parse, AnalyzeFrame* frame, int count) {
  if (count <= frame->previousRoom) return;
  // The range is the last one allocated, so it can grow in place.
  if (frame->previous + frame->previousRoom - 1 == parse->builder.memCount) {
    zorbel::ignoreResult(zorbel3NewRegisters(parse, count - frame->previousRoom));
  } else {
    frame->previous = zorbel3NewRegisters(parse, count);
  }
  frame->previousRoom = count;
}

// Emits the insertion of the record (tbl, idx, stat) in frame.record.
void insertStatRow(Vdbe* program, const AnalyzeFrame& frame) {
  zorbel3VdbeAddOp4(program, OP_MakeRecord, frame.record, 3, frame.temp, "BBB", 0);
  zorbel3VdbeAddOp2(program, OP_NewRowid, frame.statCursor, frame.newRowid);
  zorbel3VdbeAddOp3(program, OP_Insert, frame.statCursor, frame.temp, frame.newRowid);
  zorbel3VdbeChangeP5(program, kInsertAppend);
}

// Emits the walk of one index: every entry in key order, counted by
// stat_push, then its statistics row.
void analyzeOneIndex(ParseContext* parse, Table* table, Index* index, int slot,
                     AnalyzeFrame* frame) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  int columnCount = 0;    // nCol: what stat_init is told
  int compared = 0;       // columns compared with the previous entry
  const char* indexName;  // the idx column of the row
  if (!zorbel3HasRowid(table) && zorbel3IsPrimaryKeyIndex(index)) {
    columnCount = index->keyColumnCount;
    indexName = table->name;
    compared = columnCount - 1;
  } else {
    columnCount = index->columnCount;
    indexName = index->name;
    compared = index->uniqueNotNull ? index->keyColumnCount - 1 : columnCount - 1;
  }
  zorbel3VdbeLoadString(program, frame->record + 1, indexName);
  reservePrevious(parse, frame, compared);

  KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(parse, index);
  if (keyInfo == nullptr) return;
  zorbel3VdbeAddOp3(program, OP_OpenRead, frame->indexCursor, index->rootPage, slot);
  zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);

  zorbel3VdbeAddOp2(program, OP_Integer, columnCount, frame->initArgs);
  zorbel3VdbeAddOp2(program, OP_Integer, index->keyColumnCount, frame->initArgs + 1);
  callStatFunction(program, &statInitFuncdef, frame->initArgs, frame->accumulator);

  const int rewind = zorbel3VdbeAddOp1(program, OP_Rewind, frame->indexCursor);
  zorbel3VdbeAddOp2(program, OP_Integer, 0, frame->changed);
  int nextRow = zorbel3VdbeCurrentAddr(program);
  if (compared > 0) {
    // The first entry goes straight to the copy of its columns. Each later
    // one compares column by column, under the index's collations, and
    // enters the copy at the first column that differs: the columns before
    // it are equal to those already held.
    auto* copyTargets =
        static_cast<int*>(zorbel3DbMallocRaw(db, sizeof(int) * static_cast<uint64_t>(compared)));
    if (copyTargets == nullptr) return;
    const int endCompare = zorbel3VdbeMakeLabel(program);
    zorbel3VdbeAddOp0(program, OP_Goto);
    nextRow = zorbel3VdbeCurrentAddr(program);
    if (compared == 1 && index->keyColumnCount == 1 && index->onError != kConflictNone) {
      // A unique single-column key repeats only NULLs; once the previous
      // value is not NULL, every entry is a new value.
      zorbel3VdbeAddOp2(program, OP_NotNull, frame->previous, endCompare);
    }
    for (int i = 0; i < compared; i++) {
      CollSeq* collation = zorbel3LocateCollSeq(parse, index->collations[i]);
      zorbel3VdbeAddOp2(program, OP_Integer, i, frame->changed);
      zorbel3VdbeAddOp3(program, OP_Column, frame->indexCursor, i, frame->temp);
      copyTargets[i] = zorbel3VdbeAddOp4(program, OP_Ne, frame->temp, 0, frame->previous + i,
                                         reinterpret_cast<const char*>(collation), P4_COLLATION);
      zorbel3VdbeChangeP5(program, CMP_NULL_EQ);
    }
    zorbel3VdbeAddOp2(program, OP_Integer, compared, frame->changed);
    zorbel3VdbeAddOp2(program, OP_Goto, 0, endCompare);

    zorbel3VdbeJumpHere(program, nextRow - 1);
    for (int i = 0; i < compared; i++) {
      zorbel3VdbeJumpHere(program, copyTargets[i]);
      zorbel3VdbeAddOp3(program, OP_Column, frame->indexCursor, i, frame->previous + i);
    }
    zorbel3VdbeResolveLabel(program, endCompare);
    zorbel3DbFree(db, copyTargets);
  }
  callStatFunction(program, &statPushFuncdef, frame->accumulator, frame->temp);
  zorbel3VdbeAddOp2(program, OP_Next, frame->indexCursor, nextRow);

  callStatFunction(program, &statGetFuncdef, frame->accumulator, frame->record + 2);
  insertStatRow(program, *frame);
  zorbel3VdbeJumpHere(program, rewind);
}

// Emits the statistics of `table`: one row per index (only `onlyIndex` when
// given) and, for a whole table whose indexes are all partial, its row count.
void analyzeOneTable(ParseContext* parse, Table* table, Index* onlyIndex, AnalyzeFrame* frame) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr || table == nullptr) return;
  // Views and virtual tables have no rows of their own; the engine's own
  // tables are not described.
  if (table->rootPage == 0) return;
  if (zorbel3_strlike("zorbel_%", table->name, 0) == 0) return;
  const int slot = zorbel3SchemaToIndex(db, table->schema);
  if (slot < 0) return;
  if (zorbel3AuthCheck(parse, ZORBEL_ANALYZE, table->name, nullptr, db->dbs[slot].name) !=
      ZORBEL_OK) {
    return;
  }
  zorbel3TableLock(parse, slot, table->rootPage, 0, table->name);
  zorbel3OpenTable(parse, frame->tableCursor, slot, table, OP_OpenRead);
  zorbel3VdbeLoadString(program, frame->record, table->name);

  bool needTableCount = true;
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    if (onlyIndex != nullptr && index != onlyIndex) continue;
    if (index->partialWhere == nullptr) needTableCount = false;
    analyzeOneIndex(parse, table, index, slot, frame);
  }
  if (onlyIndex == nullptr && needTableCount) {
    zorbel3VdbeAddOp2(program, OP_Count, frame->tableCursor, frame->record + 2);
    const int noRows = zorbel3VdbeAddOp1(program, OP_IfNot, frame->record + 2);
    zorbel3VdbeAddOp2(program, OP_Null, 0, frame->record + 1);
    insertStatRow(program, *frame);
    zorbel3VdbeJumpHere(program, noRows);
  }
}

// Sets up the registers and cursors of one ANALYZE of slot `slot`.
AnalyzeFrame newFrame(ParseContext* parse) {
  AnalyzeFrame frame{};
  frame.statCursor = zorbel3NewCursor(parse);
  frame.tableCursor = zorbel3NewCursor(parse);
  frame.indexCursor = zorbel3NewCursor(parse);
  frame.newRowid = zorbel3NewRegister(parse);
  frame.accumulator = zorbel3NewRegisters(parse, 2);
  frame.changed = frame.accumulator + 1;
  frame.initArgs = zorbel3NewRegisters(parse, 2);
  frame.temp = zorbel3NewRegister(parse);
  frame.record = zorbel3NewRegisters(parse, 3);
  frame.previous = zorbel3NewRegister(parse);
  frame.previousRoom = 1;
  return frame;
}

// Refreshes the estimates of slot `slot` once the statistics are written.
void loadAnalysis(ParseContext* parse, int slot) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program != nullptr) zorbel3VdbeAddOp1(program, OP_LoadAnalysis, slot);
}

// ANALYZE of every table of slot `slot`; the statistics tables are emptied
// first.
void analyzeDatabase(ParseContext* parse, int slot) {
  Schema* schema = parse->db->dbs[slot].schema;
  if (schema == nullptr) return;
  zorbel3BeginWriteOperation(parse, 0, slot);
  AnalyzeFrame frame = newFrame(parse);
  openStatTable(parse, slot, frame, nullptr, nullptr);
  for (HashElem* elem = zorbel3HashFirst(&schema->tables); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    analyzeOneTable(parse, static_cast<Table*>(zorbel3HashData(elem)), nullptr, &frame);
  }
  loadAnalysis(parse, slot);
}

// ANALYZE of one table, or of one index of it; only their rows are replaced.
void analyzeTable(ParseContext* parse, Table* table, Index* onlyIndex) {
  const int slot = zorbel3SchemaToIndex(parse->db, table->schema);
  if (slot < 0) return;
  zorbel3BeginWriteOperation(parse, 0, slot);
  AnalyzeFrame frame = newFrame(parse);
  if (onlyIndex != nullptr) {
    openStatTable(parse, slot, frame, onlyIndex->name, "idx");
  } else {
    openStatTable(parse, slot, frame, table->name, "tbl");
  }
  analyzeOneTable(parse, table, onlyIndex, &frame);
  loadAnalysis(parse, slot);
}

// ---------------------------------------------------------------------------
// Loading

// Reads up to `count` blank-separated numbers of `text` into `estimates` as
// LogEsts, then the option words that follow into `index` (unordered, sz=N,
// noskipscan). Numbers missing from the text leave their estimates as they
// were; a non-digit reads as 0.
void decodeIntArray(const char* text, int count, LogEst* estimates, Index* index) {
  const char* cursor = text;
  for (int i = 0; *cursor != 0 && i < count; i++) {
    uint64_t value = 0;
    while (*cursor >= '0' && *cursor <= '9') {
      value = value * 10 + static_cast<uint64_t>(*cursor - '0');
      cursor++;
    }
    estimates[i] = zorbel3LogEst(value);
    if (*cursor == ' ') cursor++;
  }
  index->unordered = 0;
  index->noSkipScan = 0;
  while (*cursor != 0) {
    if (zorbel3_strglob("unordered*", cursor) == 0) {
      index->unordered = 1;
    } else if (zorbel3_strglob("sz=[0-9]*", cursor) == 0) {
      int width = 0;
      for (const char* digit = cursor + 3; *digit >= '0' && *digit <= '9'; digit++) {
        // Wraps as a 32-bit integer would, without the undefined overflow.
        width = static_cast<int>(static_cast<uint32_t>(width) * 10u +
                                 static_cast<uint32_t>(*digit - '0'));
      }
      index->rowSizeEstimate = zorbel3LogEst(width < 0 ? 0 : static_cast<uint64_t>(width));
    } else if (zorbel3_strglob("noskipscan*", cursor) == 0) {
      index->noSkipScan = 1;
    }
    while (*cursor != 0 && *cursor != ' ') cursor++;
    while (*cursor == ' ') cursor++;
  }
}

struct LoadContext {
  zorbel3* db;
  const char* database;  // the slot's name
};

// The row handler of the statistics query: one row (tbl, idx, stat).
int analysisLoader(void* arg, int /*columnCount*/, char** values, char** /*names*/) {
  auto* load = static_cast<LoadContext*>(arg);
  if (values == nullptr || values[0] == nullptr || values[2] == nullptr) return 0;
  Table* table = zorbel3FindTable(load->db, values[0], load->database);
  if (table == nullptr) return 0;
  Index* index = nullptr;
  if (values[1] == nullptr) {
    index = nullptr;
  } else if (zorbel3_stricmp(values[0], values[1]) == 0) {
    index = zorbel3PrimaryKeyIndex(table);
  } else {
    index = zorbel3FindIndex(load->db, values[1], load->database);
  }
  const char* stat = values[2];
  if (index != nullptr) {
    index->unordered = 0;
    decodeIntArray(stat, index->keyColumnCount + 1, index->rowEstimates, index);
    if (index->partialWhere == nullptr) table->rowEstimate = index->rowEstimates[0];
  } else {
    // A stand-in index carries the table's width through the option words.
    Index stand{};
    stand.rowSizeEstimate = table->rowSizeEstimate;
    decodeIntArray(stat, 1, &table->rowEstimate, &stand);
    table->rowSizeEstimate = stand.rowSizeEstimate;
  }
  return 0;
}

}  // namespace

void zorbel3Analyze(ParseContext* parse, const Token* name1, const Token* name2) {
  zorbel3* db = parse->db;
  if (zorbel3ReadSchema(parse) != ZORBEL_OK) return;
  const bool qualified = name2 != nullptr && name2->length > 0;
  if (name1 == nullptr) {
    for (int slot = 0; slot < db->dbCount; slot++) {
      if (slot == 1) continue;  // the temporary database is never analysed as a whole
      analyzeDatabase(parse, slot);
    }
  } else if (int slot = qualified ? -1 : zorbel3FindDb(db, name1); slot >= 0) {
    analyzeDatabase(parse, slot);
  } else {
    const Token* objectToken = nullptr;
    slot = zorbel3TwoPartName(parse, name1, name2, &objectToken);
    if (slot < 0) return;
    const char* database = qualified ? db->dbs[slot].name : nullptr;
    char* name = zorbel3NameFromToken(db, objectToken);
    if (name == nullptr) return;
    if (Index* index = zorbel3FindIndex(db, name, database); index != nullptr) {
      analyzeTable(parse, index->table, index);
    } else if (Table* table = zorbel3LocateTable(parse, 0, name, database); table != nullptr) {
      analyzeTable(parse, table, nullptr);
    }
    zorbel3DbFree(db, name);
  }
  // Plans made before are built on the old estimates.
  if (Vdbe* program = zorbel3GetVdbe(parse); program != nullptr) {
    zorbel3VdbeAddOp1(program, OP_Expire, 0);
  }
}

int zorbel3AnalysisLoad(zorbel3* db, int slot) {
  Schema* schema = db->dbs[slot].schema;
  if (schema == nullptr) return ZORBEL_OK;
  // A first estimate of 0 marks an index that no row describes.
  for (HashElem* elem = zorbel3HashFirst(&schema->indexes); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    static_cast<Index*>(zorbel3HashData(elem))->rowEstimates[0] = 0;
  }
  int rc = ZORBEL_OK;
  LoadContext load{db, db->dbs[slot].name};
  if (zorbel3FindTable(db, "zorbel_stat1", load.database) != nullptr) {
    char* sql = zorbel3MPrintf(db, "SELECT tbl,idx,stat FROM %Q.zorbel_stat1", load.database);
    if (sql == nullptr) {
      rc = ZORBEL_NOMEM;
    } else {
      rc = zorbel3_exec(db, sql, analysisLoader, &load, nullptr);
      zorbel3DbFree(db, sql);
    }
  }
  for (HashElem* elem = zorbel3HashFirst(&schema->indexes); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    auto* index = static_cast<Index*>(zorbel3HashData(elem));
    if (index->rowEstimates[0] == 0) zorbel3DefaultRowEst(index);
  }
  if (rc == ZORBEL_NOMEM) zorbel3OomFault(db);
  return rc;
}
