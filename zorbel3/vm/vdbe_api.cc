// The public face of a prepared statement: stepping it (with recompilation
// when the schema changed under it), reset and finalize, the parameter
// bindings, the result columns and their names, and the statement-level
// queries (SQL text, status counters, read-only, busy, expired).
#include <bit>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/os/os.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// Recompilations one step allows before it reports the schema change.
constexpr int kMaxSchemaRetries = 50;

// The native byte order of UTF-16 text given as ZORBEL_UTF16.
constexpr uint8_t kUtf16Native =
    std::endian::native == std::endian::little ? ZORBEL_UTF16LE : ZORBEL_UTF16BE;

// The public handle is the Vdbe itself under another type, so this cast is free and does no
// checking; a null handle stays null and each caller tests for it.
Vdbe* toProgram(zorbel3_stmt* stmt) { return reinterpret_cast<Vdbe*>(stmt); }

// True (after logging the misuse) when `program` is null or finalized.
bool misusedStatement(const Vdbe* program) {
  // Null is tested first because the next test reads through the pointer. A null db is the mark of
  // a finalized statement. This only logs and answers; the caller returns the misuse code with its
  // own line number.
  if (program == nullptr) {
    zorbel3_log(ZORBEL_MISUSE, "API called with NULL prepared statement");
    return true;
  }
  if (program->db == nullptr) {
    zorbel3_log(ZORBEL_MISUSE, "API called with finalized prepared statement");
    return true;
  }
  return false;
}

// Reports the elapsed time of a run whose start was recorded by stepOnce; a startTime of 0 means
// the run was not timed. The start is passed by address through a local and stored back, so what
// the callee leaves there decides whether a later call reports again. Step, reset and finalize all
// come through here, so a run abandoned after a few rows is reported too.
void invokeProfileIfTimed(zorbel3* db, Vdbe* program) {
  if (program->startTime > 0) {
    zorbel3_int64 start = program->startTime;
    zorbel3InvokeProfile(db, reinterpret_cast<zorbel3_stmt*>(program), program->sql, &start);
    program->startTime = start;
  }
}

// After a statement ends: the write-ahead-log hook hears, for each database
// whose last commit left frames in its log, how many there are. The first
// non-zero answer of the hook is the result.
//
// A run that ends inside an explicit transaction it did not open itself has
// nothing to report: no commit happened since the run that opened the
// transaction, and that run's own end took the count of the commit before
// it. The loop over the databases is skipped then (each row of a prepared
// INSERT loop in one transaction would otherwise pay it).
int runWalHooks(zorbel3* db, const Vdbe* program) {
  if (db->autoCommit == 0 && program->controlsTransaction == 0) return ZORBEL_OK;
  int rc = ZORBEL_OK;
  for (int i = 0; i < db->dbCount; i++) {
    Btree* btree = db->dbs[i].btree;
    if (btree == nullptr) continue;
    zorbel3BtreeEnter(btree);
    // The count is fetched for each open database, even when no hook is set or an earlier one has
    // failed: rc only stops further hook calls, not the fetching. The btree is entered just for
    // the fetch and left before the hook runs.
    const int frames = zorbel3PagerWalCallback(zorbel3BtreePager(btree));
    zorbel3BtreeLeave(btree);
    if (rc == ZORBEL_OK && frames > 0 && db->walCallback != nullptr) {
      rc = db->walCallback(db->walArg, db, db->dbs[i].name, frames);
    }
  }
  return rc;
}

// One attempt of zorbel3_step (before any recompilation).
int stepOnce(Vdbe* program) {
  zorbel3* db = program->db;
  if (program->magic != kVdbeMagicRun) {
    // Any state other than ready-to-run, such as halted after the last row, is reset here, so a
    // caller may step a finished statement again without calling zorbel3_reset. The code that
    // reset returns belongs to the previous run and is dropped.
    zorbel::ignoreResult(zorbel3_reset(reinterpret_cast<zorbel3_stmt*>(program)));  // auto reset
  }
  int rc = ZORBEL_OK;
  if (db->oomRaised) {
    program->rc = ZORBEL_NOMEM;
    return ZORBEL_NOMEM;
  }
  // An expired plan is refused only while pc is at most 0, before the run has got anywhere; one
  // already under way goes on. The caller sees ZORBEL_ERROR unless the statement is prepareV2:
  // then the transfer near the end swaps in program->rc, which is ZORBEL_SCHEMA, and that starts
  // the recompilation in zorbel3_step.
  if (program->pc <= 0 && program->expired != 0) {
    program->rc = ZORBEL_SCHEMA;
    rc = ZORBEL_ERROR;
  } else {
    if (program->pc < 0) {
      // A negative pc means the run has not begun, so this block happens once per run, not once
      // per row. The interrupt flag is cleared only when no other statement is active; otherwise a
      // new statement would cancel an interrupt meant for those still running. The test must
      // therefore precede the increment of activeStmts.
      if (db->activeStmts == 0) __atomic_store_n(&db->interrupted, 0, __ATOMIC_RELAXED);
      if ((db->profileCallback != nullptr || (db->traceMask & ZORBEL_TRACE_PROFILE) != 0) &&
          !db->initState.busy && program->sql != nullptr) {
        zorbel::ignoreResult(zorbel3OsCurrentTimeInt64(db->vfs, &program->startTime));
      }
      // The three counts overlap: a statement that reads and writes raises all of them. They are
      // raised before pc becomes 0, the value that marks the run as begun for the later steps and
      // for unbind.
      db->activeStmts++;
      if (!program->readOnly) db->writingStmts++;
      if (program->isReader) db->readingStmts++;
      program->pc = 0;
    }
    if (program->explain != 0) {
      rc = zorbel3VdbeList(program);
    } else {
      db->execDepth++;
      rc = zorbel3VdbeExec(program);
      db->execDepth--;
    }
    // A row is only a pause in the run, so the profile waits for any other result.
    if (rc != ZORBEL_ROW) invokeProfileIfTimed(db, program);
    if (rc == ZORBEL_DONE) {
      // The hooks run only after a successful end. A failing hook puts its code in program->rc and
      // turns ZORBEL_DONE into ZORBEL_ERROR, so the step reports failure although the program
      // itself finished.
      const int hookRc = runWalHooks(db, program);
      if (hookRc != ZORBEL_OK) {
        program->rc = hookRc;
        rc = ZORBEL_ERROR;
      }
    }
    db->errCode = rc;
    if (zorbel3ApiExit(db, program->rc) == ZORBEL_NOMEM) program->rc = ZORBEL_NOMEM;
  }
  // A prepareV2 statement gives its specific code and message straight from the step. Others
  // return the result as it stands, and the specific code comes out through zorbel3_reset or
  // zorbel3_finalize.
  if (program->prepareV2 && rc != ZORBEL_ROW && rc != ZORBEL_DONE) {
    zorbel3VdbeTransferError(program);
    rc = program->rc;
  }
  return rc & db->errMask;
}

// The cell of result column `column`, with the connection's mutex entered
// (left by columnDone). Outside the row, or with no row, a NULL cell and
// ZORBEL_RANGE on the connection.
Mem* columnCell(Vdbe* program, int column) {
  // One cell shared by all connections, built once on first use; C++ makes that initialisation
  // thread-safe. It must stay unchanged, since callers on different connections may read it at the
  // same time.
  static Mem nullCell = [] {
    Mem cell;
    std::memset(&cell, 0, sizeof(cell));
    cell.flags = CELL_NULL;
    return cell;
  }();
  if (program == nullptr) return &nullCell;
  // The mutex is entered before resultRow is looked at and stays held while the caller converts
  // the cell. Both the row and the out-of-range return hold it, so every call needs a matching
  // columnDone; a null program enters nothing, and columnDone skips it likewise.
  zorbel3_mutex_enter(program->db->mutex);
  if (program->resultRow != nullptr && column >= 0 && column < program->resultColumnCount) {
    return &program->resultRow[column];
  }
  zorbel3Error(program->db, ZORBEL_RANGE);
  return &nullCell;
}

// Records an out-of-memory condition of a column conversion as the
// statement's code and leaves the mutex.
void columnDone(Vdbe* program) {
  if (program == nullptr) return;
  // The conversion may have had to allocate, so the exit check comes after it and before the mutex
  // is left. Passing in program->rc keeps the statement's present code when nothing went wrong.
  program->rc = zorbel3ApiExit(program->db, program->rc);
  zorbel3_mutex_leave(program->db->mutex);
}

// The name (which 0) or declared type (1) of column `column`.
const void* columnName(zorbel3_stmt* stmt, int column, int which, bool utf16) {
  Vdbe* program = toProgram(stmt);
  if (program == nullptr || program->db == nullptr) return nullptr;
  const int count = program->resultColumnCount;
  if (column < 0 || column >= count || program->columnNames == nullptr) return nullptr;
  zorbel3* db = program->db;
  zorbel::MutexGuard guard(db->mutex);
  // The array holds all the names first and then all the declared types. With 3 columns, the
  // declared type of column 1 is at 1 + 1 * 3 = 4, and its name is at 1.
  Mem* cell = &program->columnNames[column + which * count];
  const void* text = utf16 ? zorbel3_value_text16(cell) : zorbel3_value_text(cell);
  // A failed conversion to the wanted encoding gives null, and the fault is cleared here so that
  // it does not fail the next, unrelated call on the connection.
  if (db->oomRaised) {
    zorbel3OomClear(db);
    text = nullptr;
  }
  return text;
}

// The common part of every bind: checks, releases the old value and clears
// the connection's error. On ZORBEL_OK the connection's mutex is held and
// the caller leaves it.
int unbind(Vdbe* program, int index) {
  if (misusedStatement(program)) return zorbel3MisuseAt(__LINE__);
  zorbel3* db = program->db;
  zorbel3_mutex_enter(db->mutex);
  // Parameters can change only before a run starts. Once stepOnce has moved pc from negative to 0,
  // a bind is refused, because the running program may be using the values. This path and the
  // range error below leave the mutex themselves; only success keeps it held.
  if (program->magic != kVdbeMagicRun || program->pc >= 0) {
    zorbel3Error(db, ZORBEL_MISUSE);
    zorbel3_mutex_leave(db->mutex);
    zorbel3_log(ZORBEL_MISUSE, "bind on a busy prepared statement: [%s]",
                program->sql != nullptr ? program->sql : "");
    return zorbel3MisuseAt(__LINE__);
  }
  if (index < 1 || index > program->varCount) {
    zorbel3Error(db, ZORBEL_RANGE);
    zorbel3_mutex_leave(db->mutex);
    return ZORBEL_RANGE;
  }
  // Parameters are numbered from 1 and the array from 0, so parameter 1 is slot 0.
  const int slot = index - 1;
  zorbel3VdbeMemRelease(&program->vars[slot]);
  zorbel3Error(db, ZORBEL_OK);
  // A plan that depended on this parameter's value is stale now.
  const uint32_t mask = program->expiryMask;
  // Bit n of the mask stands for slot n: binding parameter 3 tests slot 2, the bit with value 4.
  // Slots from 32 up have no bit of their own and expire the plan only when the mask is all ones.
  // The slot < 32 test also keeps the shift within the width of the type.
  if (program->prepareV2 &&
      ((slot < 32 && (mask & (uint32_t{1} << slot)) != 0) || mask == 0xFFFFFFFFu)) {
    program->expired = 1;
  }
  return ZORBEL_OK;
}

// ZORBEL_STATIC and ZORBEL_TRANSIENT are markers rather than functions, so they must never be
// called; any other value is a real destructor.
bool ownedByCaller(void (*destructor)(void*)) {
  return destructor != ZORBEL_STATIC && destructor != ZORBEL_TRANSIENT;
}

// The shared path of the text and blob binds. An encoding of 0 means a blob, whose bytes are
// stored without conversion; text is converted to the connection's encoding.
int bindText(zorbel3_stmt* stmt, int index, const void* data, int bytes, void (*destructor)(void*),
             uint8_t encoding) {
  Vdbe* program = toProgram(stmt);
  int rc = unbind(program, index);
  if (rc != ZORBEL_OK) {
    // The caller gives up its bytes whether or not the bind succeeds, so when they never reach a
    // cell the destructor has to run here, or they would leak.
    if (data != nullptr && ownedByCaller(destructor)) destructor(const_cast<void*>(data));
    return rc;
  }
  zorbel3* db = program->db;
  // Null data stores nothing further: the slot stays as unbind released it and the result is
  // ZORBEL_OK. The mutex that unbind left held is still left below.
  if (data != nullptr) {
    Mem* cell = &program->vars[index - 1];
    rc = zorbel3VdbeMemSetStr(cell, static_cast<const char*>(data), bytes, encoding, destructor);
    if (rc == ZORBEL_OK && encoding != 0) rc = zorbel3VdbeChangeEncoding(cell, db->encoding);
    zorbel3Error(db, rc);
    rc = zorbel3ApiExit(db, rc);
  }
  zorbel3_mutex_leave(db->mutex);
  return rc;
}

// The 64-bit length forms: lengths of 2^31 bytes or more are too big; the
// caller's bytes are handed to its destructor.
int tooBig(const void* data, void (*destructor)(void*)) {
  if (data != nullptr && ownedByCaller(destructor)) destructor(const_cast<void*>(data));
  return ZORBEL_TOOBIG;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

void zorbel3VdbeTransferError(Vdbe* program) {
  zorbel3* db = program->db;
  const int rc = program->rc;
  if (program->errMsg != nullptr) {
    // A message that cannot be copied leaves the code alone; that failure
    // must not turn into the statement's out-of-memory error.
    zorbel3OomBenignBegin(db);
    zorbel3ErrorWithMsg(db, rc, "%s", program->errMsg);
    zorbel3OomBenignEnd(db);
  } else {
    zorbel3Error(db, rc);
  }
  // Set again after both branches, so that the connection carries the statement's code even if
  // copying the message failed.
  db->errCode = rc;
}

void zorbel3VdbeResetStepResult(Vdbe* program) { program->rc = ZORBEL_OK; }

// Ends the current run and hands its error to the connection, but does not set pc back;
// zorbel3_reset does that with zorbel3VdbeRewind afterwards. Finalizing needs no rewind, as the
// program is deleted next.
int zorbel3VdbeReset(Vdbe* program) {
  zorbel3* db = program->db;
  if (program->magic == kVdbeMagicHalt) {
    // Halted already (the usual reset after a run to its end): all the halt
    // would still do is note a pending out-of-memory fault, and the cursors
    // it parked stay.
    if (db->oomRaised) program->rc = ZORBEL_NOMEM;
  } else {
    zorbel::ignoreResult(zorbel3VdbeHalt(program));  // the code is in program->rc
  }
  // pc is still the position of the finished run here. If it is negative nothing ran, and the
  // connection's error is left alone unless the statement expired with an error, as when stepOnce
  // refuses a stale plan.
  if (program->pc >= 0) {
    zorbel3VdbeTransferError(program);
    if (program->runOnlyOnce) program->expired = 1;
  } else if (program->rc != ZORBEL_OK && program->expired != 0) {
    zorbel3VdbeTransferError(program);
  }
  // The message is freed only after the transfer above has copied it to the connection. The row
  // pointer is cleared too, so zorbel3_data_count answers 0 and the column calls give the NULL
  // cell after a reset.
  zorbel3DbFree(db, program->errMsg);
  program->errMsg = nullptr;
  program->resultRow = nullptr;
  program->magic = kVdbeMagicReset;
  return program->rc & db->errMask;
}

// The result is that of the last run, so it is taken from the reset before the program is deleted.
// A program in any other state has no run to report and gives ZORBEL_OK.
int zorbel3VdbeFinalizeProgram(Vdbe* program) {
  int rc = ZORBEL_OK;
  if (program->magic == kVdbeMagicRun || program->magic == kVdbeMagicHalt) {
    rc = zorbel3VdbeReset(program);
  }
  zorbel3VdbeDelete(program);
  return rc;
}

// Moves the values rather than copying them, so `from` gives its bindings up. With unequal counts
// only the common leading slots move: from 5 to 3 parameters, slots 0 to 2.
void zorbel3TransferBindings(Vdbe* from, Vdbe* to) {
  for (int i = 0; i < from->varCount && i < to->varCount; i++) {
    zorbel3VdbeMemMove(&to->vars[i], &from->vars[i]);
  }
}

extern "C" int zorbel3_step(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  if (misusedStatement(program)) return zorbel3MisuseAt(__LINE__);
  zorbel3* db = program->db;
  zorbel::MutexGuard guard(db->mutex);
  program->isRerun = 0;
  int rc = ZORBEL_OK;
  int recompileRc = ZORBEL_OK;
  int attempts = 0;
  // The counter is tested after a failed attempt, so there can be 50 recompilations and 51
  // attempts; if the last still finds a changed schema, ZORBEL_SCHEMA goes to the caller. Only
  // prepareV2 statements get that code from an expired plan.
  while ((rc = stepOnce(program)) == ZORBEL_SCHEMA && attempts++ < kMaxSchemaRetries) {
    // Saved before the recompilation and reset, which start the program over. A value of 0 or more
    // means the failed attempt had already begun running, and the next attempt is then marked as a
    // rerun.
    const int savedPc = program->pc;
    recompileRc = zorbel3Reprepare(program);
    rc = recompileRc;
    if (rc != ZORBEL_OK) break;
    zorbel::ignoreResult(zorbel3_reset(stmt));  // a fresh program: nothing to report
    if (savedPc >= 0) program->isRerun = 1;
  }
  if (recompileRc != ZORBEL_OK) {
    // The compilation's message becomes the statement's.
    const char* message = zorbel3_errmsg(db);
    zorbel3DbFree(db, program->errMsg);
    program->errMsg = nullptr;
    if (!db->oomRaised) {
      program->errMsg = zorbel3DbStrDup(db, message);
      program->rc = recompileRc;
    } else {
      program->rc = rc = ZORBEL_NOMEM;
    }
  }
  return zorbel3ApiExit(db, rc);
}

extern "C" int zorbel3_reset(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  // Null is a harmless no-op here and in zorbel3_finalize, unlike in zorbel3_step, where it is
  // misuse.
  if (program == nullptr) return ZORBEL_OK;
  if (program->db == nullptr) {
    zorbel3_log(ZORBEL_MISUSE, "API called with finalized prepared statement");
    return zorbel3MisuseAt(__LINE__);
  }
  zorbel3* db = program->db;
  zorbel::MutexGuard guard(db->mutex);
  invokeProfileIfTimed(db, program);
  // The returned code is that of the run just ended, not a failure of the reset itself; the
  // statement is rewound in either case.
  int rc = zorbel3VdbeReset(program);
  zorbel3VdbeRewind(program);
  return zorbel3ApiExit(db, rc);
}

extern "C" int zorbel3_finalize(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  if (program == nullptr) return ZORBEL_OK;
  if (misusedStatement(program)) return zorbel3MisuseAt(__LINE__);
  zorbel3* db = program->db;
  // Entered by hand because zorbel3LeaveMutexAndCloseZombie takes care of leaving it; a guard
  // would leave it a second time. Nothing may use db after that call, so rc is settled before it.
  zorbel3_mutex_enter(db->mutex);
  invokeProfileIfTimed(db, program);
  int rc = zorbel3VdbeFinalizeProgram(program);
  rc = zorbel3ApiExit(db, rc);
  zorbel3LeaveMutexAndCloseZombie(db);
  return rc;
}

extern "C" int zorbel3_clear_bindings(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  if (misusedStatement(program)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(program->db->mutex);
  for (int i = 0; i < program->varCount; i++) {
    zorbel3VdbeMemRelease(&program->vars[i]);
    program->vars[i].flags = CELL_NULL;
  }
  // All values change at once, so any dependence recorded in the mask makes the plan stale, with
  // no need to look at single bits.
  if (program->prepareV2 && program->expiryMask != 0) program->expired = 1;
  return ZORBEL_OK;
}

extern "C" int zorbel3_transfer_bindings(zorbel3_stmt* fromStmt, zorbel3_stmt* toStmt) {
  Vdbe* from = toProgram(fromStmt);
  Vdbe* to = toProgram(toStmt);
  if (misusedStatement(from) || misusedStatement(to)) return zorbel3MisuseAt(__LINE__);
  // Unlike the internal transfer, the public one insists on equal counts and moves nothing
  // otherwise.
  if (from->varCount != to->varCount) return ZORBEL_ERROR;
  if (to->prepareV2 && to->expiryMask != 0) to->expired = 1;
  if (from->prepareV2 && from->expiryMask != 0) from->expired = 1;
  zorbel::MutexGuard guard(to->db->mutex);
  zorbel3TransferBindings(from, to);
  return ZORBEL_OK;
}

// ---------------------------------------------------------------------------
// Binding

extern "C" int zorbel3_bind_null(zorbel3_stmt* stmt, int index) {
  Vdbe* program = toProgram(stmt);
  int rc = unbind(program, index);
  // The mutex is held only when unbind succeeded; leaving it after a failure would unbalance it.
  // The other binds follow the same rule.
  if (rc == ZORBEL_OK) zorbel3_mutex_leave(program->db->mutex);
  return rc;
}

extern "C" int zorbel3_bind_int64(zorbel3_stmt* stmt, int index, zorbel3_int64 value) {
  Vdbe* program = toProgram(stmt);
  int rc = unbind(program, index);
  if (rc == ZORBEL_OK) {
    zorbel3VdbeMemSetInt64(&program->vars[index - 1], value);
    zorbel3_mutex_leave(program->db->mutex);
  }
  return rc;
}

extern "C" int zorbel3_bind_int(zorbel3_stmt* stmt, int index, int value) {
  return zorbel3_bind_int64(stmt, index, value);
}

extern "C" int zorbel3_bind_double(zorbel3_stmt* stmt, int index, double value) {
  Vdbe* program = toProgram(stmt);
  int rc = unbind(program, index);
  if (rc == ZORBEL_OK) {
    zorbel3VdbeMemSetDouble(&program->vars[index - 1], value);
    zorbel3_mutex_leave(program->db->mutex);
  }
  return rc;
}

extern "C" int zorbel3_bind_text(zorbel3_stmt* stmt, int index, const char* text, int bytes,
                                 void (*destructor)(void*)) {
  return bindText(stmt, index, text, bytes, destructor, ZORBEL_UTF8);
}

extern "C" int zorbel3_bind_text16(zorbel3_stmt* stmt, int index, const void* text, int bytes,
                                   void (*destructor)(void*)) {
  return bindText(stmt, index, text, bytes, destructor, kUtf16Native);
}

extern "C" int zorbel3_bind_text64(zorbel3_stmt* stmt, int index, const char* text,
                                   zorbel3_uint64 bytes, void (*destructor)(void*),
                                   unsigned char encoding) {
  // Checked before the length is narrowed to int: 2147483647 passes, and 2147483648 would become
  // negative.
  if (bytes > 0x7FFFFFFF) return tooBig(text, destructor);
  // ZORBEL_UTF16 names no byte order, so it is replaced by the machine's own before the bytes are
  // stored.
  if (encoding == ZORBEL_UTF16) encoding = kUtf16Native;
  return bindText(stmt, index, text, static_cast<int>(bytes), destructor, encoding);
}

extern "C" int zorbel3_bind_blob(zorbel3_stmt* stmt, int index, const void* data, int bytes,
                                 void (*destructor)(void*)) {
  return bindText(stmt, index, data, bytes, destructor, 0);
}

extern "C" int zorbel3_bind_blob64(zorbel3_stmt* stmt, int index, const void* data,
                                   zorbel3_uint64 bytes, void (*destructor)(void*)) {
  if (bytes > 0x7FFFFFFF) return tooBig(data, destructor);
  return bindText(stmt, index, data, static_cast<int>(bytes), destructor, 0);
}

extern "C" int zorbel3_bind_zeroblob(zorbel3_stmt* stmt, int index, int bytes) {
  Vdbe* program = toProgram(stmt);
  int rc = unbind(program, index);
  if (rc == ZORBEL_OK) {
    zorbel3VdbeMemSetZeroBlob(&program->vars[index - 1], bytes);
    zorbel3_mutex_leave(program->db->mutex);
  }
  return rc;
}

extern "C" int zorbel3_bind_zeroblob64(zorbel3_stmt* stmt, int index, zorbel3_uint64 bytes) {
  Vdbe* program = toProgram(stmt);
  if (misusedStatement(program)) return zorbel3MisuseAt(__LINE__);
  zorbel3* db = program->db;
  // The mutex is entered again inside zorbel3_bind_zeroblob while this guard holds it, so it has
  // to be a recursive one.
  zorbel::MutexGuard guard(db->mutex);
  int rc = ZORBEL_OK;
  // The limit is compared in 64 bits, before the cast to int. A length over it returns
  // ZORBEL_TOOBIG and the old binding stays.
  if (bytes > static_cast<zorbel3_uint64>(db->aLimit[ZORBEL_LIMIT_LENGTH])) {
    rc = ZORBEL_TOOBIG;
  } else {
    rc = zorbel3_bind_zeroblob(stmt, index, static_cast<int>(bytes));
  }
  return zorbel3ApiExit(db, rc);
}

extern "C" int zorbel3_bind_value(zorbel3_stmt* stmt, int index, const zorbel3_value* value) {
  auto* cell = const_cast<Mem*>(value);
  switch (zorbel3_value_type(cell)) {
    case ZORBEL_INTEGER:
      return zorbel3_bind_int64(stmt, index, cell->value.intValue);
    case ZORBEL_FLOAT:
      return zorbel3_bind_double(stmt, index, cell->value.realValue);
    case ZORBEL_BLOB:
      // A blob kept as a count of zero bytes is bound in the same short form, without writing the
      // zeros out.
      if ((cell->flags & CELL_ZERO_TAIL) != 0) {
        return zorbel3_bind_zeroblob(stmt, index, cell->value.zeroTail);
      }
      // The bytes belong to the source value, which may change or go away before the statement
      // runs, so ZORBEL_TRANSIENT asks for a private copy. The text case does the same and passes
      // the value's own encoding for bindText to convert from.
      return zorbel3_bind_blob(stmt, index, cell->text, cell->byteCount, ZORBEL_TRANSIENT);
    case ZORBEL_TEXT:
      return bindText(stmt, index, cell->text, cell->byteCount, ZORBEL_TRANSIENT, cell->encoding);
    default:
      return zorbel3_bind_null(stmt, index);
  }
}

extern "C" int zorbel3_bind_parameter_count(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  return program != nullptr ? program->varCount : 0;
}

extern "C" const char* zorbel3_bind_parameter_name(zorbel3_stmt* stmt, int index) {
  Vdbe* program = toProgram(stmt);
  if (program == nullptr) return nullptr;
  return zorbel3VListNumToName(program->varNames, index);
}

extern "C" int zorbel3_bind_parameter_index(zorbel3_stmt* stmt, const char* name) {
  Vdbe* program = toProgram(stmt);
  // Parameter numbers start at 1, so 0 can serve as the answer for no such parameter.
  if (program == nullptr || name == nullptr) return 0;
  return zorbel3VListNameToNum(program->varNames, name, zorbel3Strlen30(name));
}

// ---------------------------------------------------------------------------
// Result columns

extern "C" int zorbel3_column_count(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  return program != nullptr ? program->resultColumnCount : 0;
}

extern "C" int zorbel3_data_count(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  // Counts columns only while a row is at hand: 0 before the first step and after a reset, where
  // zorbel3_column_count still gives the full number.
  if (program == nullptr || program->resultRow == nullptr) return 0;
  return program->resultColumnCount;
}

extern "C" const void* zorbel3_column_blob(zorbel3_stmt* stmt, int column) {
  Vdbe* program = toProgram(stmt);
  const void* value = zorbel3_value_blob(columnCell(program, column));
  columnDone(program);
  return value;
}

extern "C" int zorbel3_column_bytes(zorbel3_stmt* stmt, int column) {
  Vdbe* program = toProgram(stmt);
  int value = zorbel3_value_bytes(columnCell(program, column));
  columnDone(program);
  return value;
}

extern "C" int zorbel3_column_bytes16(zorbel3_stmt* stmt, int column) {
  Vdbe* program = toProgram(stmt);
  int value = zorbel3_value_bytes16(columnCell(program, column));
  columnDone(program);
  return value;
}

extern "C" double zorbel3_column_double(zorbel3_stmt* stmt, int column) {
  Vdbe* program = toProgram(stmt);
  double value = zorbel3_value_double(columnCell(program, column));
  columnDone(program);
  return value;
}

extern "C" int zorbel3_column_int(zorbel3_stmt* stmt, int column) {
  Vdbe* program = toProgram(stmt);
  int value = zorbel3_value_int(columnCell(program, column));
  columnDone(program);
  return value;
}

extern "C" zorbel3_int64 zorbel3_column_int64(zorbel3_stmt* stmt, int column) {
  Vdbe* program = toProgram(stmt);
  zorbel3_int64 value = zorbel3_value_int64(columnCell(program, column));
  columnDone(program);
  return value;
}

extern "C" const unsigned char* zorbel3_column_text(zorbel3_stmt* stmt, int column) {
  Vdbe* program = toProgram(stmt);
  const unsigned char* value = zorbel3_value_text(columnCell(program, column));
  columnDone(program);
  return value;
}

extern "C" const void* zorbel3_column_text16(zorbel3_stmt* stmt, int column) {
  Vdbe* program = toProgram(stmt);
  const void* value = zorbel3_value_text16(columnCell(program, column));
  columnDone(program);
  return value;
}

extern "C" int zorbel3_column_type(zorbel3_stmt* stmt, int column) {
  Vdbe* program = toProgram(stmt);
  int value = zorbel3_value_type(columnCell(program, column));
  columnDone(program);
  return value;
}

extern "C" zorbel3_value* zorbel3_column_value(zorbel3_stmt* stmt, int column) {
  Vdbe* program = toProgram(stmt);
  Mem* cell = columnCell(program, column);
  // The caller may keep the value only while the row lasts: a static value
  // is shown as ephemeral so that a copy of it is made private.
  if ((cell->flags & CELL_STATIC) != 0 && program != nullptr && cell->db != nullptr) {
    cell->flags = static_cast<uint16_t>((cell->flags & ~CELL_STATIC) | CELL_EPHEMERAL);
  }
  columnDone(program);
  return cell;
}

extern "C" const char* zorbel3_column_name(zorbel3_stmt* stmt, int column) {
  return static_cast<const char*>(columnName(stmt, column, 0, false));
}

extern "C" const void* zorbel3_column_name16(zorbel3_stmt* stmt, int column) {
  return columnName(stmt, column, 0, true);
}

extern "C" const char* zorbel3_column_decltype(zorbel3_stmt* stmt, int column) {
  return static_cast<const char*>(columnName(stmt, column, 1, false));
}

extern "C" const void* zorbel3_column_decltype16(zorbel3_stmt* stmt, int column) {
  return columnName(stmt, column, 1, true);
}

// ---------------------------------------------------------------------------
// Statement queries

extern "C" const char* zorbel3_sql(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  // The text is given out only for prepareV2 statements, even if another kind has it stored.
  return program != nullptr && program->prepareV2 ? program->sql : nullptr;
}

extern "C" char* zorbel3_expanded_sql(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  if (program == nullptr || program->db == nullptr || program->sql == nullptr) return nullptr;
  zorbel::MutexGuard guard(program->db->mutex);
  return zorbel3VdbeExpandSql(program, program->sql);
}

extern "C" int zorbel3_stmt_readonly(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  // A null statement writes nothing, so it counts as read-only.
  return program != nullptr ? program->readOnly : 1;
}

extern "C" int zorbel3_stmt_busy(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  // Busy means begun and not yet ended: pc alone is not enough, because it can stay at 0 or above
  // after the program halts, when magic has changed.
  return program != nullptr && program->pc >= 0 && program->magic == kVdbeMagicRun;
}

extern "C" int zorbel3_expired(zorbel3_stmt* stmt) {
  Vdbe* program = toProgram(stmt);
  return program == nullptr || program->expired != 0;
}

extern "C" int zorbel3_stmt_status(zorbel3_stmt* stmt, int op, int reset) {
  Vdbe* program = toProgram(stmt);
  if (program == nullptr || op < 0 || op >= kStmtStatusCounters) return 0;
  // The value is read before the optional clearing, so a call with `reset` set returns the count
  // up to now and starts again from 0.
  const auto value = static_cast<int>(program->counters[op]);
  if (reset != 0) program->counters[op] = 0;
  return value;
}
