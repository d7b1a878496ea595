// Halting a program at the end of a run: the part of statement halting that
// the interpreter itself needs (registers and auxiliary data released, state
// word set to halted).
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vm.h"

int zorbel3VdbeHalt(Vdbe* program) {
  zorbel3* db = program->db;
  if (db->oomRaised) program->rc = ZORBEL_NOMEM;
  zorbel3VdbeCloseCursorsAndFrames(program);
  if (program->magic != kVdbeMagicRun) return ZORBEL_OK;
  // TODO: end the statement journal or the autocommit transaction (commit or
  // roll back), count changes and update the connection's statement counters
  // once the statement interface and the B-tree layer exist.
  program->magic = kVdbeMagicHalt;
  return program->rc == ZORBEL_BUSY ? ZORBEL_BUSY : ZORBEL_OK;
}
