// What the files of admin/ share and nothing else includes: the kinds of
// pragma actions, the state one PRAGMA statement is compiled with, the
// readers of the pragmas' value words, and the helpers that emit a pragma's
// single result row.
//
// Thread rules: as for every compiler, one thread holding the connection's
// mutex.
#pragma once

#include <cstdint>

#include "zorbel3/admin/admin.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

// The action that runs a pragma (PragmaName::kind).
enum class PragmaKind : uint8_t {
  kHeaderValue = 0,
  kAutoVacuum = 1,
  kFlag = 2,
  kBusyTimeout = 3,
  kCacheSize = 4,
  kCacheSpill = 5,
  kCaseSensitiveLike = 6,
  kCollationList = 7,
  kCompileOptions = 8,
  kDatabaseList = 10,
  kDefaultCacheSize = 11,
  kEncoding = 12,
  kForeignKeyCheck = 13,
  kForeignKeyList = 14,
  kIncrementalVacuum = 15,
  kIndexInfo = 16,
  kIndexList = 17,
  kIntegrityCheck = 18,
  kJournalMode = 19,
  kJournalSizeLimit = 20,
  kLockingMode = 22,
  kPageCount = 23,
  kMmapSize = 24,
  kPageSize = 25,
  kSecureDelete = 26,
  kShrinkMemory = 27,
  kSoftHeapLimit = 28,
  kStats = 29,
  kSynchronous = 30,
  kTableInfo = 31,
  kTempStore = 32,
  kTempStoreDirectory = 33,
  kThreads = 34,
  kWalAutocheckpoint = 35,
  kWalCheckpoint = 36,
};

// One PRAGMA statement being compiled.
struct PragmaRun {
  ParseContext* parse;
  zorbel3* db;
  Vdbe* program;
  const PragmaName* pragma;
  int slot;              // the database named, or main (0) when none was
  bool qualified;        // a schema name was written
  const char* name;      // the pragma's name as written, dequoted
  const char* value;     // the value, dequoted ("-" prepended for a minus sign), or null
  const char* database;  // the schema name when qualified, else null
};

// The actions (pragma_settings.cc, pragma_reports.cc, pragma_check.cc).
void pragmaHeaderValue(PragmaRun* run);
void pragmaAutoVacuum(PragmaRun* run);
void pragmaFlag(PragmaRun* run);
void pragmaBusyTimeout(PragmaRun* run);
void pragmaCacheSize(PragmaRun* run);
void pragmaCacheSpill(PragmaRun* run);
void pragmaCaseSensitiveLike(PragmaRun* run);
void pragmaDefaultCacheSize(PragmaRun* run);
void pragmaEncoding(PragmaRun* run);
void pragmaIncrementalVacuum(PragmaRun* run);
void pragmaJournalMode(PragmaRun* run);
void pragmaJournalSizeLimit(PragmaRun* run);
void pragmaLockingMode(PragmaRun* run);
void pragmaPageCount(PragmaRun* run);
void pragmaMmapSize(PragmaRun* run);
void pragmaPageSize(PragmaRun* run);
void pragmaSecureDelete(PragmaRun* run);
void pragmaShrinkMemory(PragmaRun* run);
void pragmaSoftHeapLimit(PragmaRun* run);
void pragmaSynchronous(PragmaRun* run);
void pragmaTempStore(PragmaRun* run);
void pragmaTempStoreDirectory(PragmaRun* run);
void pragmaThreads(PragmaRun* run);
void pragmaWalAutocheckpoint(PragmaRun* run);
void pragmaWalCheckpoint(PragmaRun* run);

void pragmaCollationList(PragmaRun* run);
void pragmaCompileOptions(PragmaRun* run);
void pragmaDatabaseList(PragmaRun* run);
void pragmaForeignKeyCheck(PragmaRun* run);
void pragmaForeignKeyList(PragmaRun* run);
void pragmaIndexInfo(PragmaRun* run);
void pragmaIndexList(PragmaRun* run);
void pragmaStats(PragmaRun* run);
void pragmaTableInfo(PragmaRun* run);

void pragmaIntegrityCheck(PragmaRun* run);

// ---------------------------------------------------------------------------
// Value words (pragma_table.cc)

// The synchronous level or boolean of `text`: a text beginning with a digit is
// read as a 32-bit integer and its low 8 bits are the value; otherwise the
// whole text, compared without regard to case, must be one of "on" 1, "no" 0,
// "off" 0, "false" 0, "yes" 1, "true" 1, "extra" 3 or "full" 2 (the last two
// not with `omitFull`). No match gives `fallback`.
uint8_t getSafetyLevel(const char* text, bool omitFull, uint8_t fallback);

// The boolean of `text` (getSafetyLevel with omitFull), `fallback` when the
// text is no boolean word.
bool getBoolean(const char* text, bool fallback);

// `text` as a 32-bit integer: its leading integer when that fits, else 0.
int pragmaAtoi(const char* text);

// Journal mode names, indexed by mode (delete 0 ... wal 5).
extern const char* const azModeName[6];

// ---------------------------------------------------------------------------
// Emitting results (pragma.cc)

// Declares the result columns of `pragma`: its column names, or one column
// named after the pragma.
void setPragmaResultColumnNames(Vdbe* program, const PragmaName* pragma);

// A row of one column: the 64-bit `value` (or the text, NULL for null) loaded
// into register 1 and a ResultRow of it.
void returnSingleInt(Vdbe* program, int64_t value);
void returnSingleText(Vdbe* program, const char* text);

// Makes sure the program has at least `count` registers, and that no
// temporary register handed out later falls among them.
void pragmaUseRegisters(PragmaRun* run, int count);

// Re-applies the synchronous level and the connection's sync and spill flags
// to the pager of every database (only outside a transaction).
void pragmaSetAllPagerFlags(zorbel3* db);

// Passes file-control operation `operation` with `argument` to the file of
// database slot `slot`, as the connection's file control passes codes it does
// not answer itself. ZORBEL_NOTFOUND when the slot has no open file or the
// file does not know the code.
int pragmaFileControl(zorbel3* db, int slot, int operation, void* argument);
