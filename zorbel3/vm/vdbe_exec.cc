// The interpreter loop: one switch over the opcode per instruction, the
// interrupt and progress checks on backward jumps and result rows, the
// common exits (interrupt, out of memory, too big, error) with their log
// line, and the control-flow, constant, register, result-row, function-call
// and conversion opcodes. The expression opcodes are in vdbe_exec_expr.cc.
#include <cstdarg>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/global.h"
#include "zorbel3/os/os.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// How an instruction leaves the loop.
using Exit = VdbeExit;

// Indexed by a Halt instruction's p5. Entry 0 is null because p5 = 0 means no constraint kind, and
// the 1 to 4 test in haltProgram keeps it out of the format string.
const char* const kConstraintKinds[] = {nullptr, "NOT NULL", "UNIQUE", "CHECK", "FOREIGN KEY"};

// The fallback wording for an error that reaches the common exit with no message set. One code has
// its own text here; the others use the library's table.
const char* standardText(int code) {
  return code == ZORBEL_ABORT_ROLLBACK ? "abort due to ROLLBACK" : zorbel3_errstr(code);
}

// Widened to 64 bits so that a byte count plus a zero tail can be compared with the limit without
// overflow.
int64_t lengthLimit(const zorbel3* db) { return db->aLimit[ZORBEL_LIMIT_LENGTH]; }

// Sets the program's message to a copy of `text` (null clears it). The copy
// comes from the global allocator, which still serves while the connection's
// out-of-memory fault is raised, so "out of memory" itself can be reported;
// zorbel3DbFree releases such a block like any other heap block.
void setErrorText(Vdbe* program, const char* text) {
  // The old message goes before the new one is copied, so `text` must not point into
  // program->errMsg. If the copy cannot be allocated, the message stays null, which the log calls
  // print as an empty string.
  zorbel3DbFree(program->db, program->errMsg);
  program->errMsg = nullptr;
  if (text == nullptr) return;
  size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(zorbel3Malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  program->errMsg = copy;
}

// The Halt opcode (also HaltIfNull on a NULL) outside a sub-program return:
// returns the loop's result.
int haltProgram(Vdbe* program, const VdbeOp* op, int pc, Exit* exit) {
  // The outcome is stored before zorbel3VdbeHalt runs, and rc is read again after it, so an rc
  // changed while halting decides the returned result too.
  program->rc = op->p1;
  program->errorAction = static_cast<uint8_t>(op->p2);
  program->pc = pc;
  if (op->p1 != ZORBEL_OK) {
    const char* detail = op->p4Kind != P4_NONE ? op->p4.text : nullptr;
    // With p5 = 2 and the detail "t.a" the message is "UNIQUE constraint failed: t.a", and without
    // a detail it ends after "failed". With p5 outside 1 to 4 the detail alone is the message, and
    // without one any earlier message stands.
    if (op->p5 >= 1 && op->p5 <= 4) {
      const char* kind = kConstraintKinds[op->p5];
      zorbel3DbFree(program->db, program->errMsg);
      program->errMsg = detail != nullptr
                            ? zorbel3MPrintf(program->db, "%s constraint failed: %s", kind, detail)
                            : zorbel3MPrintf(program->db, "%s constraint failed", kind);
    } else if (detail != nullptr) {
      setErrorText(program, detail);
    }
    zorbel3_log(op->p1, "abort at %d in [%s]: %s", pc, program->sql != nullptr ? program->sql : "",
                program->errMsg != nullptr ? program->errMsg : "");
  }
  *exit = Exit::kReturn;
  // A busy halt returns its own code. Any other failure returns the general ZORBEL_ERROR and
  // leaves the precise code in program->rc.
  if (zorbel3VdbeHalt(program) == ZORBEL_BUSY) {
    program->rc = ZORBEL_BUSY;
    return ZORBEL_BUSY;
  }
  return program->rc != ZORBEL_OK ? ZORBEL_ERROR : ZORBEL_DONE;
}

// The function-call opcodes Function0 and Function.
Exit callFunction(Vdbe* program, VdbeOp* op, int pc, int* errorCode) {
  zorbel3* db = program->db;
  Mem* mem = program->mem;
  if (op->opcode == OP_Function0) {
    // The first run allocates the call's context once and becomes Function.
    int argCount = op->p5;
    // If this allocation fails, the instruction is still a Function0 with its function in p4, so a
    // later run can try again.
    zorbel3_context* context = zorbel3VdbeContextAlloc(db, op->p4.function, program, pc, argCount);
    if (context == nullptr) return Exit::kNoMem;
    // The context replaces the function in p4. Kind and opcode must change with it, since they
    // tell later readers how to interpret p4.
    op->p4.context = context;
    op->p4Kind = P4_FUNCTION_CONTEXT;
    op->opcode = OP_Function;
  }
  zorbel3_context* context = op->p4.context;
  Mem* out = &mem[op->p3];
  // The argument pointers are kept between calls and rebuilt when the output register has another
  // address. That happens when the same trigger instruction runs in a new frame, whose registers
  // are a different array.
  if (context->output != out) {
    context->output = out;
    for (int i = 0; i < context->argCount; i++) context->args[i] = &mem[op->p2 + i];
  }
  // The result starts as NULL, so a function that sets no result returns NULL.
  zorbel3VdbeMemSetNull(out);
  context->errorOrAux = 0;
  context->function->scalarOrStep(context, context->argCount, context->args);

  // One flag covers two cases, an error or auxiliary data to tidy up, so the usual call pays for a
  // single test. Auxiliary data is dropped in both cases, and only a nonzero errorCode ends the
  // statement.
  if (context->errorOrAux != 0) {
    if (context->errorCode != ZORBEL_OK) {
      // A failing function leaves its message as the text of the result register. It is copied
      // into the program because the common exit keeps a message that is already set.
      const auto* text = static_cast<const char*>(zorbel3ValueText(out, ZORBEL_UTF8));
      setErrorText(program, text);
      *errorCode = context->errorCode;
    }
    zorbel3VdbeDeleteAuxData(db, &program->auxData, pc, op->p1);
    if (context->errorCode != ZORBEL_OK) return Exit::kError;
  }
  if ((out->flags & CELL_TEXT) != 0 && out->encoding != db->encoding) {
    if (zorbel3VdbeChangeEncoding(out, db->encoding) != ZORBEL_OK) return Exit::kNoMem;
  }
  if ((out->flags & (CELL_TEXT | CELL_BLOB)) != 0) {
    // A blob's zero tail counts towards the limit although its bytes are not stored: 10 stored
    // bytes with a tail of 990 count as 1000.
    int64_t length = out->byteCount;
    if ((out->flags & CELL_ZERO_TAIL) != 0) length += out->value.zeroTail;
    if (length > lengthLimit(db)) return Exit::kTooBig;
  }
  return Exit::kNone;
}

// String8's one-time conversion into String (translating the text when the
// connection is not UTF-8).
Exit convertString8(Vdbe* program, VdbeOp* op) {
  zorbel3* db = program->db;
  if (op->p4Kind == P4_NONE || op->p4.text == nullptr) {
    // No text stands for the empty string, never for a null text pointer.
    op->p4.text = const_cast<char*>("");
    op->p4Kind = P4_TEXT_STATIC;
  }
  // From here p1 is the text's byte length, which the String case uses instead of measuring the
  // text on each run.
  op->p1 = zorbel3Strlen30(op->p4.text);
  if (db->encoding != ZORBEL_UTF8) {
    Mem translated;
    zorbel3VdbeMemInit(&translated, db, CELL_NULL);
    if (zorbel3VdbeMemSetStr(&translated, op->p4.text, -1, ZORBEL_UTF8, ZORBEL_STATIC) !=
            ZORBEL_OK ||
        zorbel3VdbeChangeEncoding(&translated, db->encoding) != ZORBEL_OK) {
      vdbeMemClear(&translated);
      return Exit::kNoMem;
    }
    int bytes = translated.byteCount;
    // The two extra bytes hold a 16-bit terminator. "ab" in UTF-16 has 4 bytes, so 6 are allocated
    // and the last two set to zero; the length in p1 stays 4.
    auto* copy = static_cast<char*>(zorbel3DbMallocRaw(db, static_cast<uint64_t>(bytes) + 2));
    if (copy == nullptr) {
      vdbeMemClear(&translated);
      return Exit::kNoMem;
    }
    std::memcpy(copy, translated.text, static_cast<size_t>(bytes));
    copy[bytes] = 0;
    copy[bytes + 1] = 0;
    vdbeMemClear(&translated);
    // The source text was passed to `translated` as static, so it is freed only after that cell is
    // cleared. A static p4, such as the empty string set above, is not freed.
    if (op->p4Kind == P4_TEXT_OWNED) zorbel3DbFree(db, op->p4.text);
    op->p4.text = copy;
    op->p4Kind = P4_TEXT_OWNED;
    op->p1 = bytes;
  }
  if (op->p1 > lengthLimit(db)) return Exit::kTooBig;
  // Later runs go straight to the String case, with the text already in the connection's encoding
  // and its length in p1.
  op->opcode = OP_String;
  return Exit::kNone;
}

// Makes `out` a text cell that borrows `text` without copying. The text must outlive the cell's
// use of it and must end in a terminator, because the flags promise both.
void setStaticText(Mem* out, const char* text, int bytes, uint8_t encoding) {
  zorbel3VdbeMemSetNull(out);
  out->flags = static_cast<uint16_t>(CELL_TEXT | CELL_STATIC | CELL_TERMINATED);
  out->text = const_cast<char*>(text);
  out->byteCount = bytes;
  out->encoding = encoding;
}

// Statement tracing at Init.
void traceStatement(Vdbe* program, const VdbeOp* op) {
  zorbel3* db = program->db;
  // A program marked as a rerun is not traced, so one statement is not reported a second time.
  if ((db->traceMask & (ZORBEL_TRACE_STMT | kTraceLegacy)) == 0 || program->isRerun) return;
  // Text carried by the Init instruction wins over the program's own SQL. With neither, nothing is
  // reported.
  const char* text =
      op->p4Kind == P4_TEXT_OWNED || op->p4Kind == P4_TEXT_STATIC ? op->p4.text : program->sql;
  if (text == nullptr) return;
  // The legacy callback is used when its bit is the whole mask, hence the equality test. With any
  // other mask the event callback gets the unexpanded text.
  if (db->traceMask == kTraceLegacy) {
    // The legacy callback sees the values bound to the parameters; without
    // memory for the expansion it still sees the statement.
    char* expanded = zorbel3VdbeExpandSql(program, text);
    db->traceCallback.legacy(db->traceArg, expanded != nullptr ? expanded : text);
    zorbel3_free(expanded);
  } else {
    db->traceCallback.events(ZORBEL_TRACE_STMT, db->traceArg, program, const_cast<char*>(text));
  }
}

// Holds the B-tree mutexes of the databases in the program's lock mask for
// the duration of one call of the interpreter.
class BtreeMutexGuard {
 public:
  // The destructor walks the mask again instead of a saved list. Enters and leaves pair up only
  // while lockMask and the databases' B-trees are the same at both walks.
  explicit BtreeMutexGuard(const Vdbe* program) : program_(program) { walk(true); }
  ~BtreeMutexGuard() { walk(false); }
  BtreeMutexGuard(const BtreeMutexGuard&) = delete;
  BtreeMutexGuard& operator=(const BtreeMutexGuard&) = delete;

 private:
  void walk(bool enter) const {
    const uint32_t mask = program_->lockMask;
    if (mask == 0) return;
    const zorbel3* db = program_->db;
    // The bound of 32 keeps the shift within the width of the mask.
    for (int i = 0; i < db->dbCount && i < 32; i++) {
      Btree* btree = db->dbs[i].btree;
      if ((mask & (uint32_t{1} << i)) == 0 || btree == nullptr) continue;
      if (enter) {
        zorbel3BtreeEnter(btree);
      } else {
        zorbel3BtreeLeave(btree);
      }
    }
  }
  const Vdbe* program_;
};

// The progress handler, when due. True when it asked to stop.
bool progressStop(zorbel3* db, uint64_t steps, uint64_t* due) {
  if (db->progressCallback == nullptr || db->progressOps <= 0 || steps < *due) return false;
  // The next due point is the next multiple of the interval after `steps`, so a late check does
  // not cause a burst of calls. With an interval of 100 and 130 steps it is 130 + 100 - 30 = 200.
  uint64_t interval = static_cast<uint64_t>(db->progressOps);
  *due = steps + interval - (steps % interval);
  return db->progressCallback(db->progressArg) != 0;
}

}  // namespace

// The old message is freed before the new one is formatted, so no argument may point into
// program->errMsg.
void zorbel::detail::vdbeError(Vdbe* program, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zorbel3DbFree(program->db, program->errMsg);
  program->errMsg = zorbel3VMPrintf(program->db, format, args);
  va_end(args);
}

// Runs until a row is ready, the program halts or an error occurs. `pc`, `ops` and `mem` are local
// copies: whatever switches frames must be followed by reloading `ops` and `mem`, and `pc` is
// written back on the way out, so that a call after a row resumes behind its ResultRow.
int zorbel3VdbeExec(Vdbe* program) {
  zorbel3* db = program->db;
  VdbeOp* ops = program->ops;
  Mem* mem = program->mem;
  const uint8_t encoding = db->encoding;
  int pc = program->pc;
  int result = ZORBEL_OK;
  int errorCode = ZORBEL_OK;
  uint64_t steps = 0;
  Exit exit = Exit::kNone;

  BtreeMutexGuard btreeMutexes(program);  // left on return, after the step count
  if (db->parkedProgram != nullptr) {
    if (db->parkedProgram == program) {
      // Its own cursors: they are this run's to reuse (or close at its halt).
      db->parkedProgram = nullptr;
      program->cursorsParked = 0;
    } else {
      // Another program's parked cursors are closed before the first instruction, so this run does
      // not work beside cursors that a finished run left open.
      zorbel3VdbeUnparkCursors(db);
    }
  }
  // With no handler at the start the due point stays out of reach, so a handler installed during
  // this call is first consulted in the next one.
  uint64_t progressDue = UINT64_MAX;
  if (db->progressCallback != nullptr && db->progressOps > 0) {
    // Steps from earlier calls count towards the first interval. With 250 steps on the counter and
    // an interval of 100, the handler is first due after 50 steps of this call.
    uint64_t interval = static_cast<uint64_t>(db->progressOps);
    progressDue = interval - (program->counters[kStmtStatusVmSteps] % interval);
  }
  // The current time is not cleared here but at each rewind, so that every
  // row of one run of the statement sees the same 'now'.
  program->resultRow = nullptr;
  program->resetSchemaOnFault = 0;
  db->busyHandler.count = 0;
  // An exit set here skips the loop entirely and goes through the same error handling as a failing
  // instruction.
  if (program->rc == ZORBEL_NOMEM) {
    exit = Exit::kNoMem;
  } else if (__atomic_load_n(&db->interrupted, __ATOMIC_RELAXED) != 0) {
    exit = Exit::kInterrupt;
  }

  // The checks of a backward-looking jump: interrupt, then progress.
  auto checkedJump = [&]() {
    // Relaxed ordering is enough, because the flag is the only thing read and no other data
    // depends on it.
    if (__atomic_load_n(&db->interrupted, __ATOMIC_RELAXED) != 0) {
      exit = Exit::kInterrupt;
    } else if (progressStop(db, steps, &progressDue)) {
      exit = Exit::kInterrupt;
    }
  };

  // Each pass ends with pc++, so an opcode that jumps sets pc to its target minus one: for p2 = 12
  // it stores 11. When `exit` is set the increment is skipped and pc still names the instruction
  // that stopped the loop.
  while (exit == Exit::kNone) {
    // The unsigned comparison also catches a negative pc.
    if (static_cast<unsigned>(pc) >= static_cast<unsigned>(program->opCount)) {
      // Running off the end halts as Halt does; a jump anywhere else (an
      // unresolved label) is a compiler fault that must not read outside the
      // program.
      if (pc == program->opCount) {
        static constexpr VdbeOp kImplicitHalt = {OP_Halt, P4_NONE, 0, 0, 0, 0, {0}};
        result = haltProgram(program, &kImplicitHalt, pc, &exit);
      } else {
        zorbel3VdbeError(program, "jump to invalid address %d", pc);
        errorCode = ZORBEL_INTERNAL;
        exit = Exit::kError;
      }
      continue;
    }
    VdbeOp* op = &ops[pc];
    steps++;
    switch (op->opcode) {
      // --- Control flow ---
      case OP_Init: {
        traceStatement(program, op);
        // Init's p1 numbers the runs, and a Once whose p1 equals it has already run. If Init goes
        // from 4 to 5, a Once still holding 4 executes and takes 5. At the threshold the numbering
        // restarts at 1, and each Once is set to 0 so that an old mark cannot match a new run.
        if (op->p1 < zorbel3Config.onceResetThreshold) {
          op->p1++;
        } else {
          op->p1 = 1;
          for (int i = 0; i < program->opCount; i++) {
            if (ops[i].opcode == OP_Once) ops[i].p1 = 0;
          }
        }
        pc = op->p2 - 1;
        break;
      }
      case OP_Goto:
        pc = op->p2 - 1;
        checkedJump();
        break;
      case OP_Gosub:
        // The register receives Gosub's own address, not the next one. A Gosub at 7 stores 7, and
        // after Return the loop's increment continues at 8.
        zorbel3VdbeMemSetInt64(&mem[op->p1], pc);
        pc = op->p2 - 1;
        break;
      case OP_Return:
        ZORBEL_ASSERT((mem[op->p1].flags & CELL_INT) != 0, "Return without Gosub");
        pc = static_cast<int>(mem[op->p1].value.intValue);
        // Marking the register undefined lets the assertion catch a second Return without a new
        // Gosub.
        mem[op->p1].flags = CELL_UNDEFINED;
        break;
      case OP_InitCoroutine:
        // The entry point is stored minus one, so the first Yield lands on p3. A p2 of 0 means
        // falling through instead of jumping over the body.
        zorbel3VdbeMemSetInt64(&mem[op->p1], op->p3 - 1);
        if (op->p2 != 0) pc = op->p2 - 1;
        break;
      case OP_Yield: {
        ZORBEL_ASSERT((mem[op->p1].flags & CELL_INT) != 0, "Yield without a co-routine");
        // Yield swaps pc with the register, so the old value must be read first. A Yield at 20
        // that finds 9 stores 20 and continues at 10; when the other side yields at 15, it stores
        // 15 and continues at 21.
        int destination = static_cast<int>(mem[op->p1].value.intValue);
        zorbel3VdbeMemSetInt64(&mem[op->p1], pc);
        pc = destination;
        break;
      }
      case OP_EndCoroutine: {
        ZORBEL_ASSERT((mem[op->p1].flags & CELL_INT) != 0, "EndCoroutine without a co-routine");
        // The register holds the address of the Yield that last resumed the co-routine. Control
        // goes to that instruction's p2, its target for the end of the rows, not to the
        // instruction after it.
        const VdbeOp* caller = &ops[mem[op->p1].value.intValue];
        pc = caller->p2 - 1;
        mem[op->p1].flags = CELL_UNDEFINED;
        break;
      }
      case OP_Once:
        if (op->p1 == ops[0].p1) {
          pc = op->p2 - 1;
        } else {
          op->p1 = ops[0].p1;
        }
        break;
      case OP_Jump:
        if (program->iCompare < 0) {
          pc = op->p1 - 1;
        } else if (program->iCompare == 0) {
          pc = op->p2 - 1;
        } else {
          pc = op->p3 - 1;
        }
        break;
      case OP_If:
      case OP_IfNot: {
        const Mem* cell = &mem[op->p1];
        bool jump;
        // For NULL, p3 alone decides, and in the same way for If and IfNot. Other values are
        // tested as reals, so 0.5 counts as true.
        if ((cell->flags & CELL_NULL) != 0) {
          jump = op->p3 != 0;
        } else {
          bool isTrue = zorbel3VdbeRealValue(cell) != 0.0;
          jump = op->opcode == OP_If ? isTrue : !isTrue;
        }
        if (jump) pc = op->p2 - 1;
        break;
      }
      case OP_IsNull:
        if ((mem[op->p1].flags & CELL_NULL) != 0) pc = op->p2 - 1;
        break;
      case OP_NotNull:
        if ((mem[op->p1].flags & CELL_NULL) == 0) pc = op->p2 - 1;
        break;
      case OP_ElseNotEq:
        if (program->iCompare != 0) pc = op->p2 - 1;
        break;
      case OP_MustBeInt: {
        Mem* cell = &mem[op->p1];
        if ((cell->flags & CELL_INT) == 0) {
          // The conversion works on the register itself, so it may stay changed even when no
          // integer results. In that case p2 = 0 raises a mismatch error, and any other p2 is the
          // jump target.
          if (applyAffinity(cell, AFFINITY_NUMERIC, encoding) != ZORBEL_OK) {
            exit = Exit::kNoMem;
            break;
          }
          if ((cell->flags & CELL_INT) == 0) {
            if (op->p2 == 0) {
              errorCode = ZORBEL_MISMATCH;
              exit = Exit::kError;
              break;
            }
            pc = op->p2 - 1;
            break;
          }
        }
        zorbel3VdbeMemSetTypeFlag(cell, CELL_INT);
        break;
      }
      case OP_HaltIfNull:
        if ((mem[op->p3].flags & CELL_NULL) == 0) break;
        [[fallthrough]];
      case OP_Halt:
        // Only a successful Halt returns from a trigger. One with an error code halts the whole
        // program, even inside a frame.
        if (op->p1 == ZORBEL_OK && program->frame != nullptr) {
          // The end of a trigger sub-program: back to the calling program.
          pc = vdbeReturnFromSubProgram(program, op->p2 == OE_Ignore);
          ops = program->ops;
          mem = program->mem;
          break;
        }
        result = haltProgram(program, op, pc, &exit);
        break;

      // --- Constants and registers ---
      case OP_Integer:
        zorbel3VdbeMemSetInt64(&mem[op->p2], op->p1);
        break;
      case OP_Int64:
        zorbel3VdbeMemSetInt64(&mem[op->p2], *op->p4.int64Value);
        break;
      case OP_Real:
        zorbel3VdbeMemSetDouble(&mem[op->p2], *op->p4.realValue);
        break;
      case OP_String8:
        exit = convertString8(program, op);
        if (exit != Exit::kNone) break;
        [[fallthrough]];
      case OP_String: {
        Mem* out = &mem[op->p2];
        setStaticText(out, op->p4.text, op->p1, encoding);
        // The same bytes become a blob instead of text when register p3 holds the value p5; p3 = 0
        // turns the test off.
        if (op->p3 > 0 && zorbel3VdbeIntValue(&mem[op->p3]) == op->p5) {
          out->flags = static_cast<uint16_t>(CELL_BLOB | CELL_STATIC | CELL_TERMINATED);
        }
        break;
      }
      case OP_Null: {
        auto nullFlags = static_cast<uint16_t>(CELL_NULL | (op->p1 != 0 ? CELL_CLEARED : 0));
        // The range runs from p2 to p3 inclusive, and a p3 not above p2 means p2 alone. With p2 =
        // 4, p3 = 6 clears registers 4 to 6 and p3 = 0 clears only 4.
        int last = op->p3 > op->p2 ? op->p3 : op->p2;
        for (int reg = op->p2; reg <= last; reg++) {
          zorbel3VdbeMemSetNull(&mem[reg]);
          mem[reg].flags = nullFlags;
          // A NULL register may start an aggregate, which counts its steps here.
          mem[reg].byteCount = 0;
        }
        break;
      }
      case OP_SoftNull:
        // Only flag bits change: the stored value is neither released nor overwritten, and its
        // other type bits stay set beside NULL.
        mem[op->p1].flags =
            static_cast<uint16_t>((mem[op->p1].flags & ~CELL_UNDEFINED) | CELL_NULL);
        break;
      case OP_Blob: {
        Mem* out = &mem[op->p2];
        // An empty blob may come without bytes; it is still a blob, not NULL.
        const char* bytes = op->p4.text != nullptr ? op->p4.text : "";
        if (zorbel3VdbeMemSetStr(out, bytes, op->p1, 0, ZORBEL_STATIC) != ZORBEL_OK) {
          exit = Exit::kTooBig;
          break;
        }
        out->encoding = encoding;
        break;
      }
      case OP_Variable: {
        ZORBEL_ASSERT(op->p1 >= 1 && op->p1 <= program->varCount, "parameter out of range");
        // Parameters are numbered from 1, so p1 = 1 reads vars[0]. The shallow copy below shares
        // the bytes of the binding, which must stay unchanged while the register is in use.
        const Mem* source = &program->vars[op->p1 - 1];
        if ((source->flags & (CELL_TEXT | CELL_BLOB)) != 0 && source->byteCount > lengthLimit(db)) {
          exit = Exit::kTooBig;
          break;
        }
        zorbel3VdbeMemShallowCopy(&mem[op->p2], source, CELL_STATIC);
        break;
      }
      case OP_Move:
        // Registers move in ascending order, so overlapping ranges work when p2 lies below p1: in
        // moving 5..7 to 4..6 each source is read before it is overwritten.
        for (int i = 0; i < op->p3; i++) {
          Mem* out = &mem[op->p2 + i];
          zorbel3VdbeMemMove(out, &mem[op->p1 + i]);
          if ((out->flags & CELL_EPHEMERAL) != 0 && zorbel3VdbeMemMakeWriteable(out) != ZORBEL_OK) {
            exit = Exit::kNoMem;
            break;
          }
        }
        break;
      case OP_Copy:
        // Here p3 counts the registers beyond the first, so p3 = 2 copies three. Move above takes
        // the exact count.
        for (int i = 0; i <= op->p3; i++) {
          if (zorbel3VdbeMemCopy(&mem[op->p2 + i], &mem[op->p1 + i]) != ZORBEL_OK) {
            exit = Exit::kNoMem;
            break;
          }
        }
        break;
      case OP_SCopy:
        // The copy borrows the source's bytes, so the source must keep its value while the copy is
        // used. Move and ResultRow give such a cell its own bytes before handing it on.
        zorbel3VdbeMemShallowCopy(&mem[op->p2], &mem[op->p1], CELL_EPHEMERAL);
        break;
      case OP_IntCopy:
        zorbel3VdbeMemSetInt64(&mem[op->p2], zorbel3VdbeIntValue(&mem[op->p1]));
        break;
      case OP_AddImm: {
        // The addition is done unsigned because signed overflow is undefined; adding 1 to the
        // largest integer wraps to the smallest.
        auto sum = static_cast<uint64_t>(zorbel3VdbeIntValue(&mem[op->p1])) +
                   static_cast<uint64_t>(static_cast<int64_t>(op->p2));
        zorbel3VdbeMemSetInt64(&mem[op->p1], static_cast<int64_t>(sum));
        break;
      }
      case OP_ResultRow: {
        // Only the progress handler is consulted here. A pending interrupt is seen by the next
        // call before its first instruction.
        if (progressStop(db, steps, &progressDue)) {
          exit = Exit::kInterrupt;
          break;
        }
        if (program->fkConstraintCount > 0) {
          errorCode = ZORBEL_CONSTRAINT_FOREIGNKEY;
          program->errorAction = OE_Abort;
          setErrorText(program, "FOREIGN KEY constraint failed");
          exit = Exit::kError;
          break;
        }
        // TODO: release an open statement journal once the statement
        // interface provides it (statementId is always 0 until then).
        program->cacheCtr = (program->cacheCtr + 2) | 1;
        Mem* row = &mem[op->p1];
        for (int i = 0; i < op->p2; i++) {
          Mem* cell = &row[i];
          // The caller reads the row after this function has returned, so borrowed bytes are
          // copied into the cell now, while their source is still valid.
          if ((cell->flags & CELL_EPHEMERAL) != 0 &&
              zorbel3VdbeMemMakeWriteable(cell) != ZORBEL_OK) {
            exit = Exit::kNoMem;
            break;
          }
          if ((cell->flags & CELL_TEXT) != 0 && (cell->flags & CELL_TERMINATED) == 0 &&
              vdbeMemAddTerminator(cell) != ZORBEL_OK) {
            exit = Exit::kNoMem;
            break;
          }
        }
        // The breaks above leave only the inner loop. Without this test a row with an unfinished
        // cell would be handed out.
        if (exit != Exit::kNone) break;
        program->resultRow = row;
        if ((db->traceMask & ZORBEL_TRACE_ROW) != 0 && db->traceMask != kTraceLegacy) {
          db->traceCallback.events(ZORBEL_TRACE_ROW, db->traceArg, program, nullptr);
        }
        // Returning skips the loop's increment, so the resume address is stored already advanced.
        program->pc = pc + 1;
        result = ZORBEL_ROW;
        exit = Exit::kReturn;
        break;
      }

      // --- Expressions ---
      case OP_Add:
      case OP_Subtract:
      case OP_Multiply:
      case OP_Divide:
      case OP_Remainder:
        vdbeArithmetic(op->opcode, &mem[op->p1], &mem[op->p2], &mem[op->p3]);
        break;
      case OP_Concat:
        switch (vdbeConcat(db, &mem[op->p1], &mem[op->p2], &mem[op->p3])) {
          case ZORBEL_OK:
            break;
          case ZORBEL_TOOBIG:
            exit = Exit::kTooBig;
            break;
          default:
            exit = Exit::kNoMem;
            break;
        }
        break;
      case OP_BitAnd:
      case OP_BitOr:
      case OP_ShiftLeft:
      case OP_ShiftRight:
        vdbeBitOperation(op->opcode, &mem[op->p1], &mem[op->p2], &mem[op->p3]);
        break;
      case OP_BitNot:
        if ((mem[op->p1].flags & CELL_NULL) != 0) {
          zorbel3VdbeMemSetNull(&mem[op->p2]);
        } else {
          zorbel3VdbeMemSetInt64(&mem[op->p2], ~zorbel3VdbeIntValue(&mem[op->p1]));
        }
        break;
      case OP_Not:
        if ((mem[op->p1].flags & CELL_NULL) != 0) {
          zorbel3VdbeMemSetNull(&mem[op->p2]);
        } else {
          zorbel3VdbeMemSetInt64(&mem[op->p2], zorbel3VdbeIntValue(&mem[op->p1]) == 0 ? 1 : 0);
        }
        break;
      case OP_And:
      case OP_Or:
        vdbeLogic(op->opcode, &mem[op->p1], &mem[op->p2], &mem[op->p3]);
        break;
      case OP_Eq:
      case OP_Ne:
      case OP_Lt:
      case OP_Le:
      case OP_Gt:
      case OP_Ge: {
        bool jump = false;
        if (vdbeCompare(program, op, &jump) != ZORBEL_OK) {
          exit = Exit::kNoMem;
          break;
        }
        if (jump) pc = op->p2 - 1;
        break;
      }
      case OP_Compare: {
        const int* permutation = nullptr;
        // The column order comes from a Permutation directly before this instruction, which does
        // nothing when executed itself; nothing may be placed between the two. The pc > 0 test
        // guards the look back, and entry 0 of the array is not part of the order.
        if ((op->p5 & 0x01) != 0 && pc > 0 && ops[pc - 1].opcode == OP_Permutation &&
            ops[pc - 1].p4Kind == P4_INT_ARRAY) {
          permutation = ops[pc - 1].p4.intArray + 1;
        }
        vdbeCompareVectors(program, op, permutation);
        break;
      }
      case OP_CollSeq:
        if (op->p1 != 0) zorbel3VdbeMemSetInt64(&mem[op->p1], 0);
        break;
      case OP_Function0:
      case OP_Function:
        exit = callFunction(program, op, pc, &errorCode);
        break;
      case OP_RealAffinity: {
        Mem* cell = &mem[op->p1];
        if ((cell->flags & CELL_INT) != 0) {
          cell->value.realValue = static_cast<double>(cell->value.intValue);
          zorbel3VdbeMemSetTypeFlag(cell, CELL_REAL);
        }
        break;
      }
      case OP_Cast: {
        Mem* cell = &mem[op->p1];
        // The cast runs even when expanding the zero tail failed, but the first error is the one
        // reported.
        int expandRc = ZORBEL_OK;
        if ((cell->flags & CELL_ZERO_TAIL) != 0) expandRc = zorbel3VdbeMemExpandBlob(cell);
        int castRc = zorbel3VdbeMemCast(cell, static_cast<char>(op->p2), encoding);
        int rc = expandRc != ZORBEL_OK ? expandRc : castRc;
        if (rc == ZORBEL_NOMEM) {
          exit = Exit::kNoMem;
        } else if (rc == ZORBEL_TOOBIG) {
          exit = Exit::kTooBig;
        } else if (rc != ZORBEL_OK) {
          errorCode = rc;
          exit = Exit::kError;
        }
        break;
      }
      case OP_Permutation:
      case OP_ColumnsUsed:
      case OP_CursorHint:
      case OP_Noop:
      case OP_Explain:
        break;

      // --- Every other opcode: the hot cursor opcodes (Column, the Next and
      // Prev loops) are called directly, the rest through one dispatcher ---
      default: {
        // The handler works on copies of the loop's variables, and they are copied back whatever
        // it returns, so an error is reported at the pc the handler left.
        VdbeOpState state{program, pc, ZORBEL_OK, result, false};
        // The range test below relies on the opcodes from OP_PrevIfOpen to OP_Next being numbered
        // together. A new opcode placed between them would be sent to vdbeOpNext.
        if (op->opcode == OP_Column) {
          exit = vdbeOpColumn(&state, op);
        } else if (op->opcode >= OP_PrevIfOpen && op->opcode <= OP_Next) {
          exit = vdbeOpNext(&state, op);
        } else {
          exit = vdbeExecOtherOp(&state, op);
        }
        pc = state.pc;
        errorCode = state.errorCode;
        result = state.result;
        // A sub-program call switches the arrays.
        ops = program->ops;
        mem = program->mem;
        if (exit == Exit::kNone && state.checkJump) checkedJump();
        break;
      }
    }
    if (exit == Exit::kNone) pc++;
  }

  switch (exit) {
    case Exit::kInterrupt:
      // A raised memory fault takes precedence over the interrupt, since it may be what stopped
      // the work.
      errorCode = db->oomRaised ? ZORBEL_NOMEM : ZORBEL_INTERRUPT;
      setErrorText(program, zorbel3_errstr(errorCode));
      exit = Exit::kError;
      break;
    case Exit::kNoMem:
      zorbel3OomFault(db);
      setErrorText(program, "out of memory");
      errorCode = ZORBEL_NOMEM;
      exit = Exit::kError;
      break;
    case Exit::kTooBig:
      setErrorText(program, "string or blob too big");
      errorCode = ZORBEL_TOOBIG;
      exit = Exit::kError;
      break;
    // kReturn passes through here and skips the error block: haltProgram, ResultRow or the opcode
    // handler has already set `result`.
    default:
      break;
  }

  if (exit == Exit::kError) {
    program->pc = pc;
    if (db->oomRaised) errorCode = ZORBEL_NOMEM;
    program->rc = errorCode;
    // A message set where the error arose is more specific, so the standard text only fills a gap.
    if (program->errMsg == nullptr) setErrorText(program, standardText(errorCode));
    // The low byte is the primary code, so extended I/O and open errors match too. The system
    // error is fetched before halting, whose own file operations could replace it.
    if ((errorCode & 0xFF) == ZORBEL_IOERR || (errorCode & 0xFF) == ZORBEL_CANTOPEN) {
      if (db->vfs != nullptr) db->sysErrno = zorbel3OsGetLastError(db->vfs);
    }
    zorbel3_log(errorCode, "statement aborts at %d: [%s] %s", pc,
                program->sql != nullptr ? program->sql : "",
                program->errMsg != nullptr ? program->errMsg : "");
    zorbel::ignoreResult(zorbel3VdbeHalt(program));  // the error is what is reported
    if (errorCode == ZORBEL_IOERR_NOMEM) zorbel3OomFault(db);
    // A catalog told of a moved root page must not outlive the failed
    // change.
    if (program->resetSchemaOnFault > 0) {
      // The field holds the database index plus one, so that 0 can mean none: 1 resets database 0.
      zorbel3ResetOneSchema(db, program->resetSchemaOnFault - 1);
    }
    result = ZORBEL_ERROR;
  }

  // Steps are added once per call, for rows, halts and errors alike. The next call uses this
  // counter to place its first progress check.
  program->counters[kStmtStatusVmSteps] += static_cast<uint32_t>(steps);
  return result;
}

int zorbel3VdbeRun(Vdbe* program) {
  // Running a finished program again starts it over without an explicit reset. Any state that is
  // still not runnable after this is reported as misuse.
  if (program->magic == kVdbeMagicHalt || program->magic == kVdbeMagicReset) {
    // As a reset would: the last run's message goes with it.
    setErrorText(program, nullptr);
    zorbel3VdbeRewind(program);
  }
  if (program->magic != kVdbeMagicRun) return ZORBEL_MISUSE;
  // A program made ready while memory ran out has no registers to run on.
  if (program->db->oomRaised) return ZORBEL_NOMEM;
  // A negative pc marks a program that has not started. After a row pc is already the resume
  // address and must be kept.
  if (program->pc < 0) program->pc = 0;
  if (program->explain != 0) return zorbel3VdbeList(program);
  return zorbel3VdbeExec(program);
}
