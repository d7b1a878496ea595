// AUTOINCREMENT: the per-statement record of each AUTOINCREMENT table that
// the statement (or one of its trigger programs) inserts into, the head that
// loads its counter from zorbel_sequence, the MemMax that keeps the counter
// at the largest rowid used, and the end that writes the counter back.
//
// The counter lives in three registers of the top-level program, reserved
// when the record is made: R - 1 the table name, R the counter (the largest
// rowid ever used), R + 1 the rowid of the table's zorbel_sequence row or
// NULL. NewRowid with P3 = R never hands out a rowid at or below R.
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

struct AutoIncRecord {
  AutoIncRecord* next;
  Table* table;  // the AUTOINCREMENT table (the statement holds a reference)
  int slot;      // its database
  int counter;   // register R
};

namespace {

ParseContext* outermostParse(ParseContext* parse) {
  return parse->outermost != nullptr ? parse->outermost : parse;
}

}  // namespace

int autoIncBegin(ParseContext* parse, int slot, Table* table) {
  zorbel3* db = parse->db;
  if ((table->flags & kTableAutoincrement) == 0 || (db->flags & kFlagVacuum) != 0) return 0;
  if (db->dbs[slot].schema->sequenceTable == nullptr) {
    // CREATE TABLE makes zorbel_sequence with the first AUTOINCREMENT table;
    // a catalog without it was damaged.
    zorbel3ErrorMsg(parse, "no such table: %s.%s", db->dbs[slot].name, "zorbel_sequence");
    return 0;
  }
  ParseContext* top = outermostParse(parse);
  for (AutoIncRecord* record = top->autoincrements; record != nullptr; record = record->next) {
    if (record->table == table) return record->counter;
  }
  auto* record = static_cast<AutoIncRecord*>(zorbel3DbMallocRaw(db, sizeof(AutoIncRecord)));
  if (record == nullptr) return 0;
  record->next = top->autoincrements;
  record->table = table;
  record->slot = slot;
  // Three consecutive registers of the top-level program: name, counter,
  // sequence rowid.
  record->counter = zorbel3NewRegisters(top, 3) + 1;
  top->autoincrements = record;
  return record->counter;
}

void autoIncStep(ParseContext* parse, int counter, int rowid) {
  if (counter > 0) zorbel3VdbeAddOp2(parse->vdbe, OP_MemMax, counter, rowid);
}

void zorbel3AutoincPrologue(ParseContext* parse) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  if (program == nullptr) return;
  for (AutoIncRecord* record = parse->autoincrements; record != nullptr; record = record->next) {
    const int counter = record->counter;
    Table* sequence = db->dbs[record->slot].schema->sequenceTable;
    zorbel3OpenTable(parse, 0, record->slot, sequence, OP_OpenRead);
    zorbel3VdbeLoadString(program, counter - 1, record->table->name);
    // Find the table's row: its seq column is the counter; without a row
    // the counter starts at 0 and the end inserts a row.
    static constexpr VdbeOpList kLoad[] = {
        {OP_Null, 0, 0, 0},     // 0: counter and sequence rowid NULL
        {OP_Rewind, 0, 9, 0},   // 1
        {OP_Column, 0, 0, 0},   // 2: name
        {OP_Ne, 0, 7, 0},       // 3: not this table: next row
        {OP_Rowid, 0, 0, 0},    // 4
        {OP_Column, 0, 1, 0},   // 5: seq
        {OP_Goto, 0, 9, 0},     // 6
        {OP_Next, 0, 2, 0},     // 7
        {OP_Integer, 0, 0, 0},  // 8: no row: the counter is 0
        {OP_Close, 0, 0, 0},    // 9
    };
    VdbeOp* ops = zorbel3VdbeAddOpList(program, 10, kLoad);
    if (ops == nullptr) return;
    ops[0].p2 = counter;
    ops[0].p3 = counter + 1;
    ops[2].p3 = counter;
    ops[3].p1 = counter - 1;
    ops[3].p3 = counter;
    ops[3].p5 = CMP_JUMP_IF_NULL;
    ops[4].p2 = counter + 1;
    ops[5].p3 = counter;
    ops[8].p2 = counter;
  }
}

void autoIncrementEnd(ParseContext* parse) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  if (program == nullptr) return;
  for (AutoIncRecord* record = parse->autoincrements; record != nullptr; record = record->next) {
    const int counter = record->counter;
    const int recordReg = zorbel3GetTempReg(parse);
    Table* sequence = db->dbs[record->slot].schema->sequenceTable;
    zorbel3OpenTable(parse, 0, record->slot, sequence, OP_OpenWrite);
    // The row is created on first use and rewritten with the counter.
    static constexpr VdbeOpList kStore[] = {
        {OP_NotNull, 0, 2, 0},     // 0: the table has a row already
        {OP_NewRowid, 0, 0, 0},    // 1
        {OP_MakeRecord, 0, 2, 0},  // 2: (name, seq)
        {OP_Insert, 0, 0, 0},      // 3
        {OP_Close, 0, 0, 0},       // 4
    };
    VdbeOp* ops = zorbel3VdbeAddOpList(program, 5, kStore);
    if (ops == nullptr) return;
    ops[0].p1 = counter + 1;
    ops[1].p2 = counter + 1;
    ops[2].p1 = counter - 1;
    ops[2].p3 = recordReg;
    ops[3].p2 = recordReg;
    ops[3].p3 = counter + 1;
    ops[3].p5 = 0x08;  // append hint
    zorbel3ReleaseTempReg(parse, recordReg);
  }
}

void zorbel3AutoincRelease(ParseContext* parse) {
  zorbel3* db = parse->db;
  while (parse->autoincrements != nullptr) {
    AutoIncRecord* record = parse->autoincrements;
    parse->autoincrements = record->next;
    zorbel3DbFree(db, record);
  }
}
