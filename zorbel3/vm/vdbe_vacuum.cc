// The rebuild behind the Vacuum instruction: the database is written afresh
// into a new temporary database (attached as "vacuum_db") by SQL statements
// generated from its own catalog, and the new file is then copied back over
// the old one page by page with the online backup. The copy runs inside the
// exclusive write transaction the rebuild holds on the old file, so a power
// cut at any point leaves the old content or the new one, never a mix: the
// backup writes through the old file's pager and rollback journal (or WAL).
//
// The rebuild runs nested statements on the connection while the VACUUM
// statement itself is running: the Vacuum instruction has checked that no
// other statement is active and that no transaction is open.
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vdbe_ops.h"
#include "zorbel3/vm/vm.h"

namespace {

// The connection flags of the rebuild: VACUUM in progress, built-in
// functions preferred, CHECK constraints ignored, the catalog table writable;
// and those it switches off: foreign keys, reverse unordered scans, change
// counting. All are restored afterwards.
constexpr uint32_t kVacuumFlagsOn = 0x10202800;
constexpr uint32_t kVacuumFlagsOff = 0x000A0080;
static_assert((kVacuumFlagsOn & kDbFlagVacuum) != 0);

// Pager flags of the new database: no syncs (it is a scratch file; the copy
// back is what must be durable), cache spill.
constexpr unsigned kScratchPagerFlags = PAGER_SYNCHRONOUS_OFF | PAGER_CACHESPILL;

// The meta values that survive a rebuild, with the increment each gets: the
// schema cookie rises so that other connections read the catalog again.
struct MetaCopy {
  int index;
  uint32_t increment;
};
constexpr MetaCopy kCopiedMeta[] = {
    {kMetaSchemaCookie, 1}, {kMetaDefaultCacheSize, 0}, {kMetaTextEncoding, 0},
    {kMetaUserVersion, 0},  {kMetaApplicationId, 0},
};

// Runs `sql` (one statement) and then, in turn, the text in the first column
// of each of its rows that is text. Stops at the first error: *errorMessage
// receives a copy of the connection's message (connection memory; an
// earlier one is freed) and its code is returned.
int execSql(zorbel3* db, char** errorMessage, const char* sql) {
  zorbel3_stmt* stmt = nullptr;
  int rc = zorbel3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != ZORBEL_OK) {
    zorbel3DbFree(db, *errorMessage);
    *errorMessage = zorbel3DbStrDup(db, zorbel3_errmsg(db));
    return rc;
  }
  while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
    const auto* text = reinterpret_cast<const char*>(zorbel3_column_text(stmt, 0));
    if (text == nullptr || zorbel3_column_type(stmt, 0) != ZORBEL_TEXT) continue;
    // The generated statement runs while this one still holds its row: it
    // may not change the table this one reads, which it never does.
    rc = execSql(db, errorMessage, text);
    if (rc != ZORBEL_OK) {
      zorbel::ignoreResult(zorbel3_finalize(stmt));  // its error is the nested one's
      return rc;
    }
  }
  if (rc == ZORBEL_DONE) rc = ZORBEL_OK;
  const int finalized = zorbel3_finalize(stmt);
  if (rc == ZORBEL_OK) rc = finalized;
  if (rc != ZORBEL_OK) {
    zorbel3DbFree(db, *errorMessage);
    *errorMessage = zorbel3DbStrDup(db, zorbel3_errmsg(db));
  }
  return rc;
}

// execSql of the text formatted from `format` and its arguments.
template <typename... Args>
int execSqlF(zorbel3* db, char** errorMessage, zorbel::Format<Args...> format, Args... args) {
  char* sql = zorbel3MPrintf(db, format, args...);
  if (sql == nullptr) return ZORBEL_NOMEM;
  const int rc = execSql(db, errorMessage, sql);
  zorbel3DbFree(db, sql);
  return rc;
}

// What the rebuild changes on the connection and gives back at its end, on
// every path.
class VacuumState {
 public:
  explicit VacuumState(zorbel3* db)
      : db_(db),
        flags_(db->flags),
        changeCount_(db->changeCount),
        totalChanges_(db->totalChanges),
        traceMask_(db->traceMask),
        profileCallback_(db->profileCallback) {
    db->traceMask = 0;
    db->profileCallback = nullptr;
    db->flags = (db->flags | kVacuumFlagsOn) & ~kVacuumFlagsOff;
  }
  VacuumState(const VacuumState&) = delete;
  VacuumState& operator=(const VacuumState&) = delete;

  ~VacuumState() {
    db_->initState.iDb = 0;
    db_->flags = flags_;
    db_->changeCount = changeCount_;
    db_->totalChanges = totalChanges_;
    db_->traceMask = traceMask_;
    db_->profileCallback = profileCallback_;
  }

 private:
  zorbel3* db_;
  uint32_t flags_;
  int changeCount_;
  int totalChanges_;
  uint8_t traceMask_;
  void (*profileCallback_)(void*, const char*, zorbel3_uint64);
};

// Steps 3 to 7 of the rebuild of slot `slot`, with vacuum_db attached as the
// last slot once the first statement succeeded.
int rebuild(zorbel3* db, int slot, char** errorMessage) {
  Btree* main = db->dbs[slot].btree;
  const char* mainName = db->dbs[slot].name;
  const bool inMemory = zorbel3PagerIsMemdb(zorbel3BtreePager(main));

  // An empty file name gives a temporary file, deleted when it is closed.
  if (int rc = execSql(db, errorMessage, "ATTACH''AS vacuum_db"); rc != ZORBEL_OK) return rc;
  const int scratchSlot = db->dbCount - 1;
  Btree* scratch = db->dbs[scratchSlot].btree;
  const int reserve = zorbel3BtreeGetReserve(main);
  zorbel3BtreeSetCacheSize(scratch, db->dbs[slot].schema->cacheSize);
  zorbel::ignoreResult(zorbel3BtreeSetSpillSize(scratch, zorbel3BtreeSetSpillSize(main, 0)));
  zorbel3BtreeSetPagerFlags(scratch, kScratchPagerFlags);

  if (int rc = execSql(db, errorMessage, "BEGIN"); rc != ZORBEL_OK) return rc;
  if (int rc = zorbel3BtreeBeginTrans(main, 2); rc != ZORBEL_OK) return rc;
  // A database in WAL mode keeps its page size.
  if (zorbel3PagerJournalModeOf(zorbel3BtreePager(main)) == JOURNAL_MODE_WAL) {
    db->nextPageSize = 0;
  }
  if (zorbel3BtreeSetPageSize(scratch, zorbel3BtreeGetPageSize(main), reserve, false) !=
          ZORBEL_OK ||
      (!inMemory &&
       zorbel3BtreeSetPageSize(scratch, db->nextPageSize, reserve, false) != ZORBEL_OK) ||
      db->oomRaised) {
    return ZORBEL_NOMEM;
  }
  zorbel::ignoreResult(zorbel3BtreeSetAutoVacuum(
      scratch, db->nextAutovac >= 0 ? db->nextAutovac : zorbel3BtreeGetAutoVacuum(main)));

  // The tables and indexes are created anew in vacuum_db: unqualified CREATE
  // statements go to the database being loaded, which is vacuum_db now.
  db->initState.iDb = static_cast<uint8_t>(scratchSlot);
  int rc = execSqlF(db, errorMessage,
                    "SELECT sql FROM \"%w\".zorbel_master WHERE type='table'AND "
                    "name<>'zorbel_sequence' AND coalesce(rootpage,1)>0",
                    mainName);
  if (rc != ZORBEL_OK) return rc;
  rc = execSqlF(db, errorMessage,
                "SELECT sql FROM \"%w\".zorbel_master WHERE type='index' AND length(sql)>10",
                mainName);
  if (rc != ZORBEL_OK) return rc;
  db->initState.iDb = 0;

  // The rows, table by table; the sequence table comes along as a table.
  rc = execSqlF(db, errorMessage,
                "SELECT'INSERT INTO vacuum_db.'||quote(name)||' SELECT*FROM\"%w\".'||quote(name)"
                "FROM vacuum_db.zorbel_master WHERE type='table'AND coalesce(rootpage,1)>0",
                mainName);
  db->flags &= ~kDbFlagVacuum;
  if (rc != ZORBEL_OK) return rc;

  // Views, triggers and virtual tables have no content: their catalog rows
  // are copied as they are.
  rc = execSqlF(db, errorMessage,
                "INSERT INTO vacuum_db.zorbel_master SELECT*FROM \"%w\".zorbel_master WHERE type "
                "IN('view','trigger') OR(type='table'AND rootpage=0)",
                mainName);
  if (rc != ZORBEL_OK) return rc;

  for (const MetaCopy& copy : kCopiedMeta) {
    uint32_t value = 0;
    zorbel3BtreeGetMeta(main, copy.index, &value);
    if (rc = zorbel3BtreeUpdateMeta(scratch, copy.index, value + copy.increment); rc != ZORBEL_OK) {
      return rc;
    }
  }
  // The copy commits the old file's transaction; vacuum_db's is committed
  // after it, so that its pages stay readable until the copy is done.
  if (rc = zorbel3BtreeCopyDatabase(main, scratch); rc != ZORBEL_OK) return rc;
  if (rc = zorbel3BtreeCommit(scratch); rc != ZORBEL_OK) return rc;
  zorbel::ignoreResult(zorbel3BtreeSetAutoVacuum(main, zorbel3BtreeGetAutoVacuum(scratch)));
  return zorbel3BtreeSetPageSize(main, zorbel3BtreeGetPageSize(scratch), reserve, true);
}

}  // namespace

int zorbel3RunVacuum(zorbel3* db, int slot, char** errorMessage) {
  const int countBefore = db->dbCount;
  int rc = ZORBEL_OK;
  {
    VacuumState saved(db);
    rc = rebuild(db, slot, errorMessage);
  }
  Btree* main = db->dbs[slot].btree;
  // The whole-file copy left the page size free to change; it is the file's
  // again.
  zorbel::ignoreResult(zorbel3BtreeSetPageSize(main, 0, -1, true));
  // The SQL-level transaction of the rebuild holds no lock on any file but
  // vacuum_db, which goes now: closing it rolls back whatever it still holds.
  db->autoCommit = 1;
  if (db->dbCount > countBefore) {
    DbEntry* scratch = &db->dbs[db->dbCount - 1];
    zorbel::ignoreResult(zorbel3BtreeClose(scratch->btree));  // always succeeds
    scratch->btree = nullptr;
    scratch->schema = nullptr;
  }
  // Every catalog is read again; this also drops the vacuum_db slot.
  zorbel3ResetAllSchemasOfConnection(db);
  return rc;
}
