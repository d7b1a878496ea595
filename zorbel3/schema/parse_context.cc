// The parse context's own services: set-up and reset, the program under
// construction and its labels, new registers and cursors, the pool of
// temporary registers (an 8-entry stack plus one saved range) through which
// expression code reuses registers, and error recording (zorbel3ErrorMsg).
#include <cstdarg>
#include <cstring>

#include "zorbel3/parse/parse.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

void zorbel3ParseInit(ParseContext* parse, zorbel3* db) {
  std::memset(static_cast<void*>(parse), 0, sizeof(*parse));
  parse->db = db;
  parse->builder.db = db;
}

void zorbel3ParseReleaseDefinitions(ParseContext* parse) {
  zorbel3* db = parse->db;
  if (parse->declareVtab == 0) zorbel3DeleteTable(db, parse->newTable);
  parse->newTable = nullptr;
  zorbel3DeleteTrigger(db, parse->newTrigger);
  parse->newTrigger = nullptr;
}

void zorbel3ParserReset(ParseContext* parse) {
  zorbel3* db = parse->db;
  zorbel3ParseReleaseDefinitions(parse);
  zorbel3AutoincRelease(parse);
  zorbel3VdbeBuilderClear(&parse->builder);
  zorbel3ExprListDelete(db, parse->constantExprs);
  parse->constantExprs = nullptr;
  zorbel3DbFree(db, parse->tableLocks);
  parse->tableLocks = nullptr;
  parse->tableLockCount = 0;
  zorbel3DbFree(db, parse->errorMessage);
  parse->errorMessage = nullptr;
  // The sub-programs belong to the program; only the records go.
  while (parse->triggerPrograms != nullptr) {
    RowTriggerProgram* next = parse->triggerPrograms->next;
    zorbel3DbFree(db, parse->triggerPrograms);
    parse->triggerPrograms = next;
  }
  while (parse->disableLookasideCount > 0) zorbel3ParseEnableLookaside(parse);
}

void zorbel3ParseDisableLookaside(ParseContext* parse) {
  parse->disableLookasideCount++;
  zorbel3LookasideDisable(parse->db);
}

void zorbel3ParseEnableLookaside(ParseContext* parse) {
  if (parse->disableLookasideCount == 0) return;
  parse->disableLookasideCount--;
  zorbel3LookasideEnable(parse->db);
}

Vdbe* zorbel3GetVdbe(ParseContext* parse) {
  if (parse->vdbe != nullptr) return parse->vdbe;
  parse->builder.db = parse->db;
  parse->builder.explain = parse->explain;
  parse->vdbe = zorbel3VdbeCreate(&parse->builder);
  // Every program opens with Init: its P2 jumps to the body at address 1, and
  // the finishing code points it at the program head (transactions, locks,
  // factored constants) when the statement needs one. A failed append leaves
  // the connection out of memory, which fails the statement.
  if (parse->vdbe != nullptr) zorbel::ignoreResult(zorbel3VdbeAddOp2(parse->vdbe, OP_Init, 0, 1));
  return parse->vdbe;
}

int zorbel3ParseMakeLabel(ParseContext* parse) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return 0;
  return zorbel3VdbeMakeLabel(program);
}

int zorbel3NewRegister(ParseContext* parse) { return ++parse->builder.memCount; }

int zorbel3NewRegisters(ParseContext* parse, int count) {
  int first = parse->builder.memCount + 1;
  parse->builder.memCount += count;
  return first;
}

int zorbel3NewCursor(ParseContext* parse) { return parse->builder.cursorCount++; }

int zorbel3GetTempReg(ParseContext* parse) {
  if (parse->tempRegCount == 0) return ++parse->builder.memCount;
  return parse->tempRegs[--parse->tempRegCount];
}

void zorbel3ReleaseTempReg(ParseContext* parse, int reg) {
  if (reg == 0) return;
  // A register the column cache still maps must not be handed out again while
  // the cache entry lives: the entry gives it back when it is evicted.
  for (int i = 0; i < parse->columnCacheCount; i++) {
    ColumnCacheEntry& entry = parse->columnCache[i];
    if (entry.reg == reg) {
      entry.tempReg = 1;
      return;
    }
  }
  if (parse->tempRegCount < kTempRegPoolSize) parse->tempRegs[parse->tempRegCount++] = reg;
}

namespace {

// Drops the column-cache entries whose register lies in [first, first+count).
// Their registers are being released as a range, so an entry's own "give
// back to the pool" mark is dropped with it rather than honoured (the range
// takes the registers).
void parseCacheRemoveRange(ParseContext* parse, int first, int count) {
  int last = first + count - 1;
  int kept = 0;
  for (int i = 0; i < parse->columnCacheCount; i++) {
    const ColumnCacheEntry& entry = parse->columnCache[i];
    if (entry.reg >= first && entry.reg <= last) continue;
    parse->columnCache[kept++] = entry;
  }
  parse->columnCacheCount = static_cast<uint8_t>(kept);
}

}  // namespace

int zorbel3GetTempRange(ParseContext* parse, int count) {
  if (count == 1) return zorbel3GetTempReg(parse);
  if (count <= parse->rangeSize) {
    int first = parse->rangeFirst;
    parse->rangeFirst += count;
    parse->rangeSize -= count;
    return first;
  }
  int first = parse->builder.memCount + 1;
  parse->builder.memCount += count;
  return first;
}

void zorbel3ReleaseTempRange(ParseContext* parse, int first, int count) {
  if (count == 1) {
    zorbel3ReleaseTempReg(parse, first);
    return;
  }
  if (count <= 0) return;
  parseCacheRemoveRange(parse, first, count);
  if (count > parse->rangeSize) {
    parse->rangeSize = count;
    parse->rangeFirst = first;
  }
}

void zorbel3ClearTempRegCache(ParseContext* parse) {
  parse->tempRegCount = 0;
  parse->rangeSize = 0;
}

// A compilation error: the message replaces any earlier one and the error
// count grows, unless the connection suppresses errors around a lookup whose
// failure is not an error.
void zorbel::detail::errorMsg(ParseContext* parse, const char* format, ...) {
  zorbel3* db = parse->db;
  va_list args;
  va_start(args, format);
  char* message = zorbel3VMPrintf(db, format, args);
  va_end(args);
  if (db->suppressErr != 0) {
    zorbel3DbFree(db, message);
    return;
  }
  parse->errorCount++;
  zorbel3DbFree(db, parse->errorMessage);
  parse->errorMessage = message;
  parse->rc = ZORBEL_ERROR;
}
