// The EXPLAIN listing of a program: rendering of the fourth operand as text,
// and the row-by-row listing of the instructions (with the trigger
// sub-programs met on the way) or, for EXPLAIN QUERY PLAN, of its Explain
// instructions.
#include <cstdarg>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// Appends to a fixed buffer, cutting at its end.
struct FixedText {
  char* buffer;
  // Includes the terminator, so a capacity of 100 holds 99 characters. It must be at least 1,
  // since append writes the terminator even when nothing fits.
  int capacity;
  int length = 0;

  void append(const char* text) {
    while (*text != 0 && length < capacity - 1) buffer[length++] = *text++;
    buffer[length] = 0;
  }
  template <typename... Args>
  void appendFormat(zorbel::Format<Args...> format, Args... args) {
    // One formatted piece has to fit in these 64 bytes with its terminator, whatever room the
    // target has left. Text of unknown length should go through append.
    char piece[64];
    StrAccum acc;
    zorbel3StrAccumInit(&acc, nullptr, piece, sizeof(piece), 0);
    zorbel3XPrintf(&acc, format, args...);
    piece[acc.len] = 0;
    append(piece);
  }
};

// Register 9 of a listing: the sub-programs met so far, as a blob of pointers.
constexpr int kSubProgramRegister = 9;

// A register that holds no blob counts as an empty list, which is its state before the first
// sub-program is met. With 8-byte pointers, 16 bytes mean two entries.
int subProgramCount(const Mem* list) {
  if ((list->flags & CELL_BLOB) == 0) return 0;
  return list->byteCount / static_cast<int>(sizeof(SubProgram*));
}

SubProgram** subPrograms(const Mem* list) { return reinterpret_cast<SubProgram**>(list->text); }

// Adds `sub` to the list unless present. Returns ZORBEL_OK or ZORBEL_NOMEM.
int rememberSubProgram(Mem* list, SubProgram* sub) {
  int count = subProgramCount(list);
  // Without this scan, a trigger program that calls itself would be added again each time its call
  // is listed, and the listing would never end.
  for (int i = 0; i < count; i++) {
    if (subPrograms(list)[i] == sub) return ZORBEL_OK;
  }
  int bytes = (count + 1) * static_cast<int>(sizeof(SubProgram*));
  // Growing may move the buffer, so the pointers stored so far must be carried over, and callers
  // must fetch subPrograms again afterwards.
  bool keep = count > 0;
  if (int rc = zorbel3VdbeMemGrow(list, bytes, keep); rc != ZORBEL_OK) return rc;
  std::memcpy(list->text + count * sizeof(SubProgram*), &sub, sizeof(sub));
  list->flags = CELL_BLOB;
  list->byteCount = bytes;
  return ZORBEL_OK;
}

void setInt(Mem* cell, int64_t value) { zorbel3VdbeMemSetInt64(cell, value); }

}  // namespace

// Renders into the caller's buffer and returns it. The buffer starts as an empty string, so
// operand kinds without a text form give "".
const char* zorbel3VdbeDisplayP4(zorbel3* db, const VdbeOp* op, char* buffer, int capacity) {
  static_cast<void>(db);
  FixedText out{buffer, capacity};
  buffer[0] = 0;
  const P4Union& p4 = op->p4;
  switch (op->p4Kind) {
    case P4_KEY_INFO: {
      const KeyInfo* keyInfo = p4.keyInfo;
      // Two BINARY key columns, the second with a nonzero sort order, give "k(2,B,-B)". A missing
      // collation leaves its place between the commas empty.
      out.appendFormat("k(%d", keyInfo->keyFieldCount);
      for (int i = 0; i < keyInfo->keyFieldCount; i++) {
        out.append(",");
        if (keyInfo->sortOrders[i] != 0) out.append("-");
        const CollSeq* collation = keyInfo->collations[i];
        if (collation != nullptr) {
          out.append(std::strcmp(collation->name, "BINARY") == 0 ? "B" : collation->name);
        }
      }
      out.append(")");
      break;
    }
    case P4_COLLATION:
      out.appendFormat("(%.20s)", p4.collation->name);
      break;
    case P4_FUNCTION:
    case P4_FUNCTION_CONTEXT: {
      // "%s(%d)"; a context is rendered as its function (it is not text).
      // The name goes in whole (cut only at the buffer's end), not through
      // the small formatting piece.
      const Funcdef* function = op->p4Kind == P4_FUNCTION ? p4.function : p4.context->function;
      out.append(function->name);
      out.appendFormat("(%d)", function->argCount);
      break;
    }
    case P4_INT64_VALUE:
      out.appendFormat("%lld", static_cast<long long>(*p4.int64Value));
      break;
    case P4_INT32_VALUE:
      out.appendFormat("%d", p4.intValue);
      break;
    case P4_REAL_VALUE:
      out.appendFormat("%.16g", *p4.realValue);
      break;
    case P4_VALUE: {
      const Mem* cell = p4.cell;
      if ((cell->flags & CELL_TEXT) != 0) {
        // The copy goes by byte count, so it does not rely on a terminator in the cell. It
        // bypasses `out`, whose length stays 0, so nothing may be appended after it.
        int length = cell->byteCount < capacity - 1 ? cell->byteCount : capacity - 1;
        std::memcpy(buffer, cell->text, static_cast<size_t>(length));
        buffer[length] = 0;
      } else if ((cell->flags & CELL_INT) != 0) {
        out.appendFormat("%lld", static_cast<long long>(cell->value.intValue));
      } else if ((cell->flags & CELL_REAL) != 0) {
        out.appendFormat("%.16g", cell->value.realValue);
      } else if ((cell->flags & CELL_NULL) != 0) {
        out.append("NULL");
      } else {
        out.append("(blob)");
      }
      break;
    }
    case P4_VTABLE:
      // TODO: the virtual table's implementation pointer once vtab/ exists.
      out.appendFormat("vtab:%p", p4.pointer);
      break;
    case P4_INT_ARRAY: {
      const int* elements = p4.intArray;
      out.append("[");
      // Element 0 is the number of values that follow: {2, 5, 7} becomes "[5,7]".
      for (int i = 1; i <= elements[0]; i++) {
        if (i > 1) out.append(",");
        out.appendFormat("%d", elements[i]);
      }
      out.append("]");
      break;
    }
    case P4_PROGRAM:
      out.append("program");
      break;
    case P4_STEP_FUNCTION:
      break;
    case P4_TABLE_DEF:
      // TODO: the table's name once the schema's Table record exists.
      break;
    case P4_TEXT_OWNED:
    case P4_TEXT_STATIC:
      if (p4.text != nullptr) out.append(p4.text);
      break;
    default:
      break;
  }
  return buffer;
}

// Produces one row per call, with the program counter as the position between calls. Returns
// ZORBEL_ROW with resultRow set, ZORBEL_DONE after the last instruction, or ZORBEL_ERROR.
int zorbel3VdbeList(Vdbe* program) {
  zorbel3* db = program->db;
  Mem* mem = program->mem;
  ZORBEL_ASSERT(program->explain != 0 && program->memCount >= 10, "not an explain program");
  // Only the output registers 1 to 8 are released. Register 9 must survive, because it carries the
  // sub-program list from call to call.
  vdbeReleaseMemArray(&mem[1], 8);
  program->resultRow = nullptr;
  if (program->rc == ZORBEL_NOMEM) {
    zorbel3OomFault(db);
    return ZORBEL_ERROR;
  }

  Mem* subList = &mem[kSubProgramRegister];
  int rowCount = program->opCount;
  // Summed afresh on each call, since listing a Program instruction can lengthen the list and
  // thereby the listing. The query plan form covers the main program only.
  if (program->explain == 1) {
    for (int i = 0; i < subProgramCount(subList); i++) rowCount += subPrograms(subList)[i]->opCount;
  }
  int row;
  const VdbeOp* op = nullptr;
  for (;;) {
    row = program->pc++;
    if (row >= rowCount) {
      program->rc = ZORBEL_OK;
      return ZORBEL_DONE;
    }
    if (row < program->opCount) {
      op = &program->ops[row];
    } else {
      // Rows past the main program run through the sub-programs in the order they were met. With
      // 10 main instructions and sub-programs of 4 and 6, row 15 has index 5, which passes the
      // first and becomes instruction 1 of the second.
      int index = row - program->opCount;
      for (int i = 0; i < subProgramCount(subList); i++) {
        const SubProgram* sub = subPrograms(subList)[i];
        if (index < sub->opCount) {
          op = &sub->ops[index];
          break;
        }
        index -= sub->opCount;
      }
    }
    // The query plan form skips other instructions without returning a row for them.
    if (program->explain == 1 || op->opcode == OP_Explain) break;
  }

  // The flag can be set from another thread while the listing runs; only its value matters, so a
  // relaxed load is enough.
  if (__atomic_load_n(&db->interrupted, __ATOMIC_RELAXED) != 0) {
    program->rc = ZORBEL_INTERRUPT;
    zorbel3VdbeError(program, "interrupted");
    return ZORBEL_ERROR;
  }

  char p4Text[100];
  zorbel3VdbeDisplayP4(db, op, p4Text, sizeof(p4Text));
  Mem* out = &mem[1];
  int rc = ZORBEL_OK;
  if (program->explain == 1) {
    // A failure here is kept in rc and skips the text columns that need memory, then is reported
    // once below.
    if (op->p4Kind == P4_PROGRAM) rc = rememberSubProgram(subList, op->p4.program);
    // Addresses continue across programs: after 10 main instructions, the first sub-program starts
    // at 10.
    setInt(&out[0], row);
    zorbel::ignoreResult(  // a static text cannot fail
        zorbel3VdbeMemSetStr(&out[1], azName[op->opcode], -1, ZORBEL_UTF8, ZORBEL_STATIC));
    setInt(&out[2], op->p1);
    setInt(&out[3], op->p2);
    setInt(&out[4], op->p3);
    // The text lives in a local buffer, so the register must take its own copy. The opcode name
    // above is static and needs none.
    if (rc == ZORBEL_OK)
      rc = zorbel3VdbeMemSetStr(&out[5], p4Text, -1, ZORBEL_UTF8, ZORBEL_TRANSIENT);
    char p5Text[8];
    zorbel3_snprintf(sizeof(p5Text), p5Text, "%.2x", op->p5);
    if (rc == ZORBEL_OK)
      rc = zorbel3VdbeMemSetStr(&out[6], p5Text, -1, ZORBEL_UTF8, ZORBEL_TRANSIENT);
    zorbel3VdbeMemSetNull(&out[7]);
  } else {
    setInt(&out[0], op->p1);
    setInt(&out[1], op->p2);
    setInt(&out[2], op->p3);
    rc = zorbel3VdbeMemSetStr(&out[3], p4Text, -1, ZORBEL_UTF8, ZORBEL_TRANSIENT);
  }
  if (rc != ZORBEL_OK) {
    program->rc = ZORBEL_NOMEM;
    zorbel3OomFault(db);
    zorbel3VdbeError(program, "out of memory");
    return ZORBEL_ERROR;
  }
  // The texts were stored as UTF-8 and are converted to the connection's encoding before the row
  // is published, over 8 columns or the 4 of the query plan form.
  if (db->encoding != ZORBEL_UTF8) {
    for (int i = 0; i < (program->explain == 1 ? 8 : 4); i++) {
      if (zorbel3VdbeChangeEncoding(&out[i], db->encoding) != ZORBEL_OK) {
        program->rc = ZORBEL_NOMEM;
        return ZORBEL_ERROR;
      }
    }
  }
  // The row points into the program's own registers, so it is valid only until the next call
  // releases them.
  program->resultRow = out;
  program->rc = ZORBEL_OK;
  return ZORBEL_ROW;
}
