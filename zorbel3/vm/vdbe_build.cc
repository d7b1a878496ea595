// The program builder: creating a program, appending instructions, setting
// and releasing their fourth operands, labels, result-column names, making a
// program ready (label resolution and the one-pass allocation of registers,
// parameters, arguments and cursors), and releasing, swapping and expiring
// programs.
#include <cstdarg>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// Handed out by zorbel3VdbeGetOp while out of memory, so that callers may
// write to "the instruction" unconditionally.
VdbeOp dummyOp;

// Failures are sticky: once the connection's flag is raised, the builder functions that touch an
// existing instruction test it first and turn into no-ops, so callers need not check each append.
bool outOfMemory(const Vdbe* program) { return program->db->oomRaised != 0; }

// Grows the instruction array (42, then doubling, then whatever the block
// really holds). On failure the array is unchanged and ZORBEL_NOMEM returned.
int growOpArray(Vdbe* program, int atLeast) {
  zorbel3* db = program->db;
  // Doubling starts from the current capacity and repeats until the request fits. With capacity 42
  // and atLeast 100 it tries 84, then settles on 168.
  int64_t capacity =
      program->opCapacity > 0 ? 2 * int64_t{program->opCapacity} : kInitialOpCapacity;
  while (capacity < atLeast) capacity *= 2;
  auto* ops = static_cast<VdbeOp*>(
      zorbel3DbRealloc(db, program->ops, static_cast<uint64_t>(capacity) * sizeof(VdbeOp)));
  // Leaving before either field is assigned keeps the old array owned by the program, so it is
  // still released with it.
  if (ops == nullptr) return ZORBEL_NOMEM;
  program->ops = ops;
  // The allocator may hand back a larger block than was asked for. Counting the whole block delays
  // the next growth and leaves a longer tail for zorbel3VdbeMakeReady to carve registers from.
  program->opCapacity = zorbel3DbMallocSize(db, ops) / static_cast<int>(sizeof(VdbeOp));
  return ZORBEL_OK;
}

// Releases what the instructions own before the array that holds the pointers. It serves both the
// main program and its subprograms.
void freeOpArray(zorbel3* db, VdbeOp* ops, int count) {
  if (ops == nullptr) return;
  for (int i = 0; i < count; i++) {
    if (ops[i].p4Kind != P4_NONE) zorbel3VdbeFreeP4(db, ops[i].p4Kind, ops[i].p4.pointer);
  }
  zorbel3DbFree(db, ops);
}

// An instruction owns its function definition only when the ephemeral flag is set. Other
// definitions are left alone, since freeing one here would break whoever else points to it.
void freeEphemeralFunction(zorbel3* db, Funcdef* function) {
  if (function != nullptr && (function->flags & FUNC_EPHEMERAL) != 0) zorbel3DbFree(db, function);
}

// The next free byte of `region` of `remaining` bytes for an array of
// `bytes`, or null when it does not fit (the shortfall is added to *missing).
void* carve(char** region, int64_t* remaining, int64_t bytes, int64_t* missing) {
  // Sizes are rounded up to a multiple of 8 so that the next array starts as well aligned as this
  // one: 20 bytes become 24, while 24 stay 24.
  bytes = (bytes + 7) & ~int64_t{7};
  // An empty array yields null without adding to the shortfall, so a caller has to tell this null
  // from a failed fit by looking at the size.
  if (bytes == 0) return nullptr;
  if (*region != nullptr && bytes <= *remaining) {
    void* result = *region;
    *region += bytes;
    *remaining -= bytes;
    return result;
  }
  *missing += bytes;
  // The region is left untouched on a miss, which lets a smaller array that comes later still use
  // the remaining bytes.
  return nullptr;
}

// The step functions of the B-tree cursor loops.
constexpr CursorStepFunction kBtreeNext = zorbel3BtreeNext;
constexpr CursorStepFunction kBtreePrevious = zorbel3BtreePrevious;

// Resolves labels and sets up opcodes, walking backwards; computes the
// read-only and reader flags and the largest virtual-table argument count.
void resolveP2Values(Vdbe* program, VdbeBuilder* builder, int* maxArgs) {
  program->readOnly = 1;
  program->isReader = 0;
  program->controlsTransaction = 0;
  int* labels = builder->labels;
  for (int i = program->opCount - 1; i >= 0; i--) {
    VdbeOp* op = &program->ops[i];
    switch (op->opcode) {
      case OP_Transaction:
        if (op->p2 != 0) program->readOnly = 0;
        program->isReader = 1;
        break;
      case OP_Savepoint:
      case OP_AutoCommit:
        program->isReader = 1;
        program->controlsTransaction = 1;
        break;
      case OP_Checkpoint:
      case OP_JournalMode:
      case OP_Vacuum:
        program->readOnly = 0;
        program->isReader = 1;
        break;
      case OP_Next:
      case OP_NextIfOpen:
      case OP_SorterNext:
        op->p4.step = kBtreeNext;
        op->p4Kind = P4_STEP_FUNCTION;
        break;
      case OP_Prev:
      case OP_PrevIfOpen:
        op->p4.step = kBtreePrevious;
        op->p4Kind = P4_STEP_FUNCTION;
        break;
      case OP_VFilter:
        if (i > 0 && program->ops[i - 1].p1 > *maxArgs) *maxArgs = program->ops[i - 1].p1;
        break;
      case OP_VUpdate:
        if (op->p2 > *maxArgs) *maxArgs = op->p2;
        break;
      default:
        break;
    }
    if (op->opcode < kFirstNonJumpOpcode && (zorbel3OpcodeProperty[op->opcode] & OPFLG_JUMP) != 0 &&
        op->p2 < 0) {
      int index = -1 - op->p2;
      if (labels != nullptr && index < builder->labelCount) op->p2 = labels[index];
    }
  }
  zorbel3DbFree(program->db, builder->labels);
  builder->labels = nullptr;
  builder->labelCount = 0;
}

}  // namespace

// Clears the contents of the cells but not the array itself, which may be part of a larger block
// and is released by its owner.
void vdbeReleaseMemArray(Mem* cells, int count) {
  if (cells == nullptr) return;
  for (int i = 0; i < count; i++) vdbeMemClear(&cells[i]);
}

// ---------------------------------------------------------------------------
// Creating and appending

Vdbe* zorbel3VdbeCreate(VdbeBuilder* builder) {
  zorbel3* db = builder->db;
  // Zeroed memory matters: the later release code walks pointers and counts that may never have
  // been set, and a new list head needs a null prev.
  auto* program = static_cast<Vdbe*>(zorbel3DbMallocZero(db, sizeof(Vdbe)));
  if (program == nullptr) return nullptr;
  program->db = db;
  // New programs go to the head of the connection's list, which is doubly linked so that
  // zorbel3VdbeDelete can unlink one without a search.
  program->next = db->stmtList;
  if (db->stmtList != nullptr) db->stmtList->prev = program;
  db->stmtList = program;
  // This state permits appending. It also tells zorbel3VdbeClearObject that registers and
  // parameter names do not belong to the program yet.
  program->magic = kVdbeMagicInit;
  // The builder stays reachable from the program because labels live in the builder.
  // zorbel3VdbeMakeReady cuts the link.
  program->parse = builder;
  return program;
}

int zorbel3VdbeAddOp3(Vdbe* program, int opcode, int p1, int p2, int p3) {
  ZORBEL_ASSERT(program->magic == kVdbeMagicInit, "adding to a finished program");
  ZORBEL_ASSERT(opcode >= 0 && opcode < kOpcodeCount, "bad opcode");
  if (program->opCount >= program->opCapacity &&
      growOpArray(program, program->opCount + 1) != ZORBEL_OK) {
    // Failure returns a plausible address instead of an error code. Functions that take an address
    // must therefore test the out-of-memory flag before trusting it.
    return 1;
  }
  int address = program->opCount++;
  VdbeOp* op = &program->ops[address];
  op->opcode = static_cast<uint8_t>(opcode);
  op->p4Kind = P4_NONE;
  op->p5 = 0;
  op->p1 = p1;
  op->p2 = p2;
  op->p3 = p3;
  // P4 starts empty because growing the array does not clear new entries, and a leftover pointer
  // could otherwise be mistaken for an owned value.
  op->p4.pointer = nullptr;
  return address;
}

int zorbel3VdbeAddOp0(Vdbe* program, int opcode) {
  return zorbel3VdbeAddOp3(program, opcode, 0, 0, 0);
}
int zorbel3VdbeAddOp1(Vdbe* program, int opcode, int p1) {
  return zorbel3VdbeAddOp3(program, opcode, p1, 0, 0);
}
int zorbel3VdbeAddOp2(Vdbe* program, int opcode, int p1, int p2) {
  return zorbel3VdbeAddOp3(program, opcode, p1, p2, 0);
}

int zorbel3VdbeAddOp4(Vdbe* program, int opcode, int p1, int p2, int p3, const char* p4, int kind) {
  int address = zorbel3VdbeAddOp3(program, opcode, p1, p2, p3);
  // Runs even when the append failed, because zorbel3VdbeChangeP4 is also what releases a P4 value
  // that found no instruction to hold it.
  zorbel3VdbeChangeP4(program, address, p4, kind);
  return address;
}

int zorbel3VdbeAddOp4Int(Vdbe* program, int opcode, int p1, int p2, int p3, int value) {
  int address = zorbel3VdbeAddOp3(program, opcode, p1, p2, p3);
  // The failure address 1 may name a real, earlier instruction, so the range test alone would not
  // prevent overwriting its P4.
  if (!outOfMemory(program) && address < program->opCount) {
    VdbeOp* op = &program->ops[address];
    op->p4Kind = P4_INT32_VALUE;
    op->p4.intValue = value;
  }
  return address;
}

int zorbel3VdbeAddOp4Dup8(Vdbe* program, int opcode, int p1, int p2, int p3, const void* value,
                          int kind) {
  // The eight bytes are copied, so the caller may pass the address of a local variable. The copy
  // then belongs to the instruction, or is freed by zorbel3VdbeChangeP4 if it cannot be attached.
  auto* copy = static_cast<char*>(zorbel3DbMallocRaw(program->db, 8));
  if (copy != nullptr) std::memcpy(copy, value, 8);
  int address = zorbel3VdbeAddOp3(program, opcode, p1, p2, p3);
  zorbel3VdbeChangeP4(program, address, copy, kind);
  return address;
}

int zorbel3VdbeLoadString(Vdbe* program, int reg, const char* text) {
  return zorbel3VdbeAddOp4(program, OP_String8, 0, reg, 0, text, 0);
}

void zorbel3VdbeMultiLoad(Vdbe* program, int firstReg, const char* types, ...) {
  va_list args;
  va_start(args, types);
  int reg = firstReg;
  // Each type letter consumes one argument and fills one register. With firstReg 5 and types "si",
  // the text goes to register 5 and the integer to register 6.
  for (const char* type = types; *type != 0; type++, reg++) {
    if (*type == 's') {
      const char* text = va_arg(args, const char*);
      if (text != nullptr) {
        zorbel3VdbeAddOp4(program, OP_String8, 0, reg, 0, text, 0);
      } else {
        // A null string still takes up its register, as an SQL NULL, so the registers that follow
        // keep their positions.
        zorbel3VdbeAddOp2(program, OP_Null, 0, reg);
      }
    } else if (*type == 'i') {
      zorbel3VdbeAddOp2(program, OP_Integer, va_arg(args, int), reg);
    } else {
      // An unknown letter ends the loading, since the type of its argument, and so the position of
      // the later ones, cannot be known.
      break;
    }
  }
  va_end(args);
}

VdbeOp* zorbel3VdbeAddOpList(Vdbe* program, int count, const VdbeOpList* list) {
  // Space for the whole list is reserved at once, so a failure appends nothing rather than part of
  // the list.
  if (program->opCount + count > program->opCapacity &&
      growOpArray(program, program->opCount + count) != ZORBEL_OK) {
    return nullptr;
  }
  int first = program->opCount;
  VdbeOp* out = &program->ops[first];
  for (int i = 0; i < count; i++) {
    VdbeOp* op = &out[i];
    op->opcode = list[i].opcode;
    op->p1 = list[i].p1;
    op->p2 = list[i].p2;
    op->p3 = list[i].p3;
    op->p4Kind = P4_NONE;
    op->p4.pointer = nullptr;
    op->p5 = 0;
    // Jump targets in the list are relative to its own start. Appended at address 10, a target of
    // 3 becomes 13. Zero and negative values stay as they are, so a label can still be resolved
    // later.
    if ((zorbel3OpcodeProperty[op->opcode] & OPFLG_JUMP) != 0 && op->p2 > 0) op->p2 += first;
  }
  program->opCount += count;
  // The pointer lets the caller patch the new instructions, but only until the next append, which
  // may move the array.
  return out;
}

// ---------------------------------------------------------------------------
// Fourth operands

void zorbel3VdbeFreeP4(zorbel3* db, int kind, void* value) {
  if (value == nullptr) return;
  switch (kind) {
    case P4_TEXT_OWNED:
    case P4_REAL_VALUE:
    case P4_INT64_VALUE:
    case P4_INT_ARRAY:
      zorbel3DbFree(db, value);
      break;
    case P4_FUNCTION:
      // A plain function P4 may point to a shared definition, so the helper decides whether there
      // is anything to free.
      freeEphemeralFunction(db, static_cast<Funcdef*>(value));
      break;
    case P4_FUNCTION_CONTEXT: {
      auto* context = static_cast<zorbel3_context*>(value);
      // The function is reached through the context, so it has to be dealt with before the context
      // is freed.
      freeEphemeralFunction(db, context->function);
      zorbel3DbFree(db, context);
      break;
    }
    case P4_KEY_INFO:
      // Key descriptions are reference counted; this gives up the instruction's reference rather
      // than freeing the object outright.
      zorbel3KeyInfoUnref(static_cast<KeyInfo*>(value));
      break;
    case P4_VALUE:
      zorbel3ValueFree(static_cast<Mem*>(value));
      break;
    case P4_VTABLE:
      // TODO: unlock the virtual-table instance once vtab/ exists.
      break;
    // Kinds without a case own nothing. That includes integers, whose bits reach this function as
    // a meaningless pointer and must never be followed.
    default:
      break;
  }
}

// The last argument has two meanings. Zero or more is a text length, and the text is copied; a
// negative number is a P4 kind, and the instruction takes over the pointer as it is.
void zorbel3VdbeChangeP4(Vdbe* program, int address, const char* value, int count) {
  zorbel3* db = program->db;
  void* pointer = const_cast<char*>(value);
  if (outOfMemory(program) || program->opCount == 0 || address >= program->opCount) {
    // Nothing can hold the value: release it now so that it cannot leak.
    if (count != P4_VTABLE) zorbel3VdbeFreeP4(db, count, pointer);
    return;
  }
  // A negative address means the last instruction. The check above has already ruled out an empty
  // program, so the result is at least 0.
  if (address < 0) address = program->opCount - 1;
  VdbeOp* op = &program->ops[address];
  // The old operand is released before it is overwritten, as nothing else would remember it.
  if (count >= 0 || op->p4Kind != P4_NONE) {
    zorbel3VdbeFreeP4(db, op->p4Kind, op->p4.pointer);
    op->p4Kind = P4_NONE;
    op->p4.pointer = nullptr;
  }
  if (count == P4_INT32_VALUE) {
    // For this kind the pointer itself carries the integer and is not dereferenced.
    op->p4.intValue = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
    op->p4Kind = P4_INT32_VALUE;
  } else if (count < 0) {
    // A null value leaves the instruction without a P4, so code that tests the kind does not meet
    // a typed null.
    if (value != nullptr) {
      op->p4.pointer = pointer;
      op->p4Kind = static_cast<int8_t>(count);
      // TODO: a P4_VTABLE gains a reference once vtab/ exists.
    }
  } else if (value != nullptr) {
    // A count of 0 copies up to the terminator, and a count of 5 copies five bytes. The caller
    // keeps its own buffer either way.
    uint64_t length = count == 0 ? std::strlen(value) : static_cast<uint64_t>(count);
    op->p4.text = zorbel3DbStrNDup(db, value, length);
    // The kind is set only once the copy exists; after a failed copy the instruction simply has no
    // P4.
    if (op->p4.text != nullptr) op->p4Kind = P4_TEXT_OWNED;
  }
}

void zorbel3VdbeAppendP4(Vdbe* program, void* value, int kind) {
  if (outOfMemory(program) || program->opCount == 0) {
    // Ownership passes to this call even when it fails, so the value is released here and the
    // caller must not free it again.
    if (kind != P4_VTABLE) zorbel3VdbeFreeP4(program->db, kind, value);
    return;
  }
  VdbeOp* op = &program->ops[program->opCount - 1];
  ZORBEL_ASSERT(op->p4Kind == P4_NONE, "the last instruction already has a P4");
  // Unlike zorbel3VdbeChangeP4, nothing is copied or released first, which is why the last
  // instruction must have an empty P4.
  op->p4.pointer = value;
  op->p4Kind = static_cast<int8_t>(kind);
}

VdbeOp* zorbel3VdbeGetOp(Vdbe* program, int address) {
  // A negative address again selects the last instruction. In an empty program it remains -1 and
  // is caught by the range test below.
  if (address < 0) address = program->opCount - 1;
  if (outOfMemory(program) || address < 0 || address >= program->opCount) {
    ZORBEL_ASSERT(outOfMemory(program), "instruction address out of range");
    // The dummy is shared by all callers, so it is wiped each time to keep one caller's writes
    // from showing up in the next one's reads.
    std::memset(&dummyOp, 0, sizeof(dummyOp));
    return &dummyOp;
  }
  return &program->ops[address];
}

void zorbel3VdbeChangeOpcode(Vdbe* program, int address, uint8_t opcode) {
  zorbel3VdbeGetOp(program, address)->opcode = opcode;
}
void zorbel3VdbeChangeP1(Vdbe* program, int address, int value) {
  zorbel3VdbeGetOp(program, address)->p1 = value;
}
void zorbel3VdbeChangeP2(Vdbe* program, int address, int value) {
  zorbel3VdbeGetOp(program, address)->p2 = value;
}
void zorbel3VdbeChangeP3(Vdbe* program, int address, int value) {
  zorbel3VdbeGetOp(program, address)->p3 = value;
}
void zorbel3VdbeChangeP5(Vdbe* program, uint16_t value) {
  // Applies to the instruction appended last and does nothing in an empty program.
  if (program->opCount > 0) program->ops[program->opCount - 1].p5 = value;
}

bool zorbel3VdbeChangeToNoop(Vdbe* program, int address) {
  if (outOfMemory(program) || address < 0 || address >= program->opCount) return false;
  VdbeOp* op = &program->ops[address];
  // The instruction is disabled in place rather than removed. Removal would shift the addresses
  // behind it and break jumps that already hold them.
  zorbel3VdbeFreeP4(program->db, op->p4Kind, op->p4.pointer);
  op->p4Kind = P4_NONE;
  op->p4.pointer = nullptr;
  op->opcode = OP_Noop;
  return true;
}

// This is the address that the next appended instruction will get, so it can be saved as the
// target of a backward jump.
int zorbel3VdbeCurrentAddr(const Vdbe* program) { return program->opCount; }

// ---------------------------------------------------------------------------
// Labels

int zorbel3VdbeMakeLabel(Vdbe* program) {
  VdbeBuilder* builder = program->parse;
  int index = builder->labelCount++;
  // Grow at 0, 1, 2, 4, ... entries. After a failed growth the array stays
  // gone: the compilation has failed and its labels are never resolved.
  if ((index & (index - 1)) == 0 && (index == 0 || builder->labels != nullptr)) {
    // The new size is 2 * index + 1, so growth at index 4 gives 9 entries, enough until index 8
    // asks for 17. A failed growth also frees the old array.
    builder->labels = static_cast<int*>(zorbel3DbReallocOrFree(
        builder->db, builder->labels, sizeof(int) * (2 * static_cast<uint64_t>(index) + 1)));
  }
  // Marks the label as not yet placed; real addresses are zero or more.
  if (builder->labels != nullptr) builder->labels[index] = -1;
  // Labels are negative so that they cannot be confused with addresses: the first is -1, the
  // second -2. A jump may carry one in p2 before its target is known.
  return -1 - index;
}

void zorbel3VdbeResolveLabel(Vdbe* program, int label) {
  VdbeBuilder* builder = program->parse;
  int index = -1 - label;
  ZORBEL_ASSERT(index >= 0 && index < builder->labelCount, "unknown label");
  if (builder->labels != nullptr && index >= 0 && index < builder->labelCount) {
    // Binds the label to the next instruction to be appended. Jumps that use it are patched
    // together in resolveP2Values, whether they were written before or after this point.
    builder->labels[index] = program->opCount;
  }
}

void zorbel3VdbeJumpHere(Vdbe* program, int address) {
  // For a forward jump whose own address was saved: the target is filled in directly and no label
  // is needed.
  zorbel3VdbeChangeP2(program, address, program->opCount);
}

// ---------------------------------------------------------------------------
// Databases used

void zorbel3VdbeUsesBtree(Vdbe* program, int slot) {
  ZORBEL_ASSERT(slot >= 0 && slot < 32, "database slot out of range");
  // Slot 2 sets bit value 4. The assertion above bounds the slot because a shift by 32 or more is
  // undefined for this type.
  const uint32_t bit = uint32_t{1} << slot;
  program->btreeMask |= bit;
  zorbel3* db = program->db;
  // The temp database is private to its connection and never locked.
  if (slot != 1 && slot < db->dbCount && db->dbs[slot].btree != nullptr &&
      zorbel3BtreeSharable(db->dbs[slot].btree)) {
    // lockMask is a subset of btreeMask, holding just the databases whose B-tree can be shared
    // with other connections.
    program->lockMask |= bit;
  }
}

void zorbel3VdbeAddParseSchemaOp(Vdbe* program, int slot, char* where) {
  // The text is handed over, not copied: the owned-text kind is negative, so the instruction frees
  // it later, or the call does at once on failure.
  zorbel3VdbeAddOp4(program, OP_ParseSchema, slot, 0, 0, where, P4_TEXT_OWNED);
  // All attached databases are marked as used, up to the 32 that the masks can represent.
  for (int i = 0; i < program->db->dbCount && i < 32; i++) zorbel3VdbeUsesBtree(program, i);
}

void zorbel3VdbeBuilderClear(VdbeBuilder* builder) {
  // After zorbel3VdbeMakeReady both pointers are null, the labels freed and the names moved to the
  // program. This therefore releases what an abandoned compilation left behind.
  zorbel3DbFree(builder->db, builder->labels);
  builder->labels = nullptr;
  builder->labelCount = 0;
  zorbel3DbFree(builder->db, builder->varNames);
  builder->varNames = nullptr;
}

// ---------------------------------------------------------------------------
// Result columns

VdbeOp* zorbel3VdbeTakeOpArray(Vdbe* program, VdbeBuilder* builder, int* opCount, int* maxArgs) {
  resolveP2Values(program, builder, maxArgs);
  VdbeOp* ops = program->ops;
  *opCount = program->opCount;
  program->ops = nullptr;
  program->opCount = 0;
  program->opCapacity = 0;
  return ops;
}

void zorbel3VdbeLinkSubProgram(Vdbe* program, SubProgram* sub) {
  sub->next = program->programs;
  program->programs = sub;
}

void zorbel3VdbeSetNumCols(Vdbe* program, int count) {
  zorbel3* db = program->db;
  // Old names go first, contents before array. The count is then zeroed before the new allocation,
  // so a failure leaves a consistent program without names.
  vdbeReleaseMemArray(program->columnNames, 2 * program->resultColumnCount);
  zorbel3DbFree(db, program->columnNames);
  program->columnNames = nullptr;
  program->resultColumnCount = 0;
  if (count <= 0) return;
  auto* cells =
      static_cast<Mem*>(zorbel3DbMallocRaw(db, sizeof(Mem) * 2 * static_cast<uint64_t>(count)));
  if (cells == nullptr) return;
  // The allocation is raw, so each cell must be initialised before anything stores into it or
  // clears it.
  for (int i = 0; i < 2 * count; i++) zorbel3VdbeMemInit(&cells[i], db, CELL_NULL);
  program->columnNames = cells;
  program->resultColumnCount = static_cast<uint16_t>(count);
}

int zorbel3VdbeSetColName(Vdbe* program, int column, int which, const char* text,
                          void (*destructor)(void*)) {
  if (program->columnNames == nullptr || column < 0 || column >= program->resultColumnCount ||
      which < 0 || which > 1) {
    ZORBEL_ASSERT(program->columnNames == nullptr, "column name index out of range");
    // Engine-allocated text was given away by the caller, so it must be freed even though there is
    // no cell to store it in.
    if (destructor == ZORBEL_DYNAMIC) zorbel3DbFree(program->db, const_cast<char*>(text));
    return ZORBEL_NOMEM;
  }
  // The array holds one full row of cells for each value of which. With 3 columns, which 1 and
  // column 2 select cell 1 * 3 + 2 = 5.
  Mem* cell = &program->columnNames[which * program->resultColumnCount + column];
  return zorbel3VdbeMemSetStr(cell, text, -1, ZORBEL_UTF8, destructor);
}

// ---------------------------------------------------------------------------
// Making ready

void zorbel3VdbeRewind(Vdbe* program) {
  program->magic = kVdbeMagicRun;
  program->pc = -1;
  program->rc = ZORBEL_OK;
  program->errorAction = OE_Abort;
  program->changeCount = 0;
  program->cacheCtr = 1;
  program->minWriteFileFormat = 255;
  program->statementId = 0;
  program->fkConstraintCount = 0;
  program->iCompare = 0;
  program->resultRow = nullptr;
  program->currentTime = 0;
}

void zorbel3VdbeMakeReady(Vdbe* program, VdbeBuilder* builder) {
  zorbel3* db = program->db;
  ZORBEL_ASSERT(program->magic == kVdbeMagicInit, "making a program ready twice");
  int varCount = builder->varCount;
  int memCount = builder->memCount;
  int cursorCount = builder->cursorCount;
  int argCount = builder->maxArgs;
  // Each cursor keeps its record in a register at the top of the array; a
  // program without cursors gets register 0 so that registers are 1-based.
  memCount += cursorCount;
  // Five registers and two cursors need 7 cells. Five registers without cursors need 6, so that
  // index 5 is still inside the array.
  if (cursorCount == 0 && memCount > 0) memCount++;

  // Has to run before the sizes are computed, because it may raise argCount to what the
  // virtual-table instructions need.
  resolveP2Values(program, builder, &argCount);
  // A statement journal is needed only when a statement makes several changes and can also fail
  // part-way, leaving earlier changes to be undone.
  program->usesStmtJournal = builder->isMultiWrite && builder->mayAbort;
  if (builder->explain != 0 && memCount < 10) memCount = 10;

  // Carve the arrays from the spare tail of the instruction array; whatever
  // does not fit comes from one allocation of exactly the shortfall.
  char* spare =
      program->ops != nullptr ? reinterpret_cast<char*>(program->ops + program->opCount) : nullptr;
  // With capacity 42 and 30 instructions, the room of 12 instructions is available. From here on
  // the instruction array must not be reallocated, since the arrays carved from its tail would
  // move with it.
  int64_t spareBytes = static_cast<int64_t>(program->opCapacity - program->opCount) *
                       static_cast<int64_t>(sizeof(VdbeOp));
  // The sizes are computed in 64 bits, so large counts cannot overflow an int multiplication.
  const int64_t memBytes = int64_t{memCount} * static_cast<int64_t>(sizeof(Mem));
  const int64_t varBytes = int64_t{varCount} * static_cast<int64_t>(sizeof(Mem));
  const int64_t argBytes = int64_t{argCount} * static_cast<int64_t>(sizeof(Mem*));
  const int64_t cursorBytes = int64_t{cursorCount} * static_cast<int64_t>(sizeof(VdbeCursor*));
  Mem* mem = nullptr;
  Mem* vars = nullptr;
  Mem** args = nullptr;
  VdbeCursor** cursors = nullptr;
  // Say 96 bytes are spare and mem needs 80, vars 64 and args 16. The first pass places mem and
  // args and reports 64 missing; the second places vars in a new block of 64.
  for (int pass = 0; pass < 2; pass++) {
    int64_t missing = 0;
    if (mem == nullptr) mem = static_cast<Mem*>(carve(&spare, &spareBytes, memBytes, &missing));
    if (vars == nullptr) vars = static_cast<Mem*>(carve(&spare, &spareBytes, varBytes, &missing));
    if (args == nullptr) args = static_cast<Mem**>(carve(&spare, &spareBytes, argBytes, &missing));
    if (cursors == nullptr) {
      cursors = static_cast<VdbeCursor**>(carve(&spare, &spareBytes, cursorBytes, &missing));
    }
    if (missing == 0 || pass == 1) break;
    // The shortfall is a sum of rounded sizes, so the second pass fits exactly. The block is
    // recorded in the program at once, so it is released later whatever happens next.
    program->extraAllocation = zorbel3DbMallocRaw(db, static_cast<uint64_t>(missing));
    spare = static_cast<char*>(program->extraAllocation);
    spareBytes = spare != nullptr ? missing : 0;
  }

  // The names change owner here. Clearing the builder's pointer keeps zorbel3VdbeBuilderClear from
  // freeing them a second time.
  program->varNames = builder->varNames;
  builder->varNames = nullptr;
  program->explain = builder->explain;
  program->parse = nullptr;

  // carve returns null for an empty array too, so a null counts as failure only when the size is
  // not zero.
  bool complete = (memBytes == 0 || mem != nullptr) && (varBytes == 0 || vars != nullptr) &&
                  (argBytes == 0 || args != nullptr) && (cursorBytes == 0 || cursors != nullptr);
  if (db->oomRaised || !complete) {
    // With the counts at zero, later release loops skip the arrays, whose cells have not been
    // initialised.
    program->memCount = 0;
    program->varCount = 0;
    program->cursorCount = 0;
    program->argCount = 0;
  } else {
    program->mem = mem;
    program->memCount = memCount;
    program->vars = vars;
    program->varCount = varCount;
    program->args = args;
    program->argCount = argCount;
    program->cursors = cursors;
    program->cursorCount = cursorCount;
    // Parameters start as NULL, which is what an unbound one reads as. Registers start as
    // undefined because the program must write them before reading.
    for (int i = 0; i < varCount; i++) zorbel3VdbeMemInit(&vars[i], db, CELL_NULL);
    for (int i = 0; i < memCount; i++) zorbel3VdbeMemInit(&mem[i], db, CELL_UNDEFINED);
    // A null entry stands for a cursor that is not open.
    if (cursorCount > 0) std::memset(cursors, 0, static_cast<size_t>(cursorBytes));
  }
  // Done after a failure as well. In the running state zorbel3VdbeClearObject releases the names
  // and the extra block, which it would skip in the initial state.
  zorbel3VdbeRewind(program);
}

// ---------------------------------------------------------------------------
// Releasing

void zorbel3VdbeClearObject(zorbel3* db, Vdbe* program) {
  vdbeReleaseMemArray(program->columnNames, 2 * program->resultColumnCount);
  zorbel3DbFree(db, program->columnNames);
  program->columnNames = nullptr;
  program->resultColumnCount = 0;
  for (SubProgram* sub = program->programs; sub != nullptr;) {
    SubProgram* next = sub->next;
    freeOpArray(db, sub->ops, sub->opCount);
    zorbel3DbFree(db, sub);
    sub = next;
  }
  program->programs = nullptr;
  if (program->magic != kVdbeMagicInit) {
    // Cursors, frames and registers are normally released when the program
    // halts; a program deleted in mid-run must not leak what they still hold.
    zorbel3VdbeCloseCursorsAndFrames(program);
    vdbeReleaseMemArray(program->vars, program->varCount);
    zorbel3DbFree(db, program->varNames);
    zorbel3DbFree(db, program->extraAllocation);
  }
  program->mem = nullptr;
  program->memCount = 0;
  program->vars = nullptr;
  program->varCount = 0;
  program->varNames = nullptr;
  program->extraAllocation = nullptr;
  freeOpArray(db, program->ops, program->opCount);
  program->ops = nullptr;
  program->opCount = 0;
  program->opCapacity = 0;
  zorbel3DbFree(db, program->errMsg);
  program->errMsg = nullptr;
  zorbel3DbFree(db, program->sql);
  program->sql = nullptr;
}

void zorbel3VdbeDelete(Vdbe* program) {
  if (program == nullptr) return;
  // Kept in a local because the program's own pointer is cleared before the final free.
  zorbel3* db = program->db;
  zorbel3VdbeClearObject(db, program);
  if (program->prev != nullptr) {
    // A program without a predecessor is normally the list head, so the head moves on instead; the
    // comparison confirms it before changing the list.
    program->prev->next = program->next;
  } else if (db->stmtList == program) {
    db->stmtList = program->next;
  }
  if (program->next != nullptr) program->next->prev = program->prev;
  program->magic = kVdbeMagicDead;
  program->db = nullptr;
  zorbel3DbFree(db, program);
}

void zorbel3VdbeSwap(Vdbe* a, Vdbe* b) {
  // Parked cursors belong to the program that ran, not to the handle.
  if (a->db->parkedProgram == a || a->db->parkedProgram == b) zorbel3VdbeUnparkCursors(a->db);
  Vdbe saved = *a;
  *a = *b;
  *b = saved;
  Vdbe* link = a->next;
  a->next = b->next;
  b->next = link;
  link = a->prev;
  a->prev = b->prev;
  b->prev = link;
  char* sql = a->sql;
  a->sql = b->sql;
  b->sql = sql;
  b->prepareV2 = a->prepareV2;
}

void zorbel3ExpirePreparedStatements(zorbel3* db, int mode) {
  for (Vdbe* program = db->stmtList; program != nullptr; program = program->next) {
    // Mode 0 stores 1 and mode 1 stores 2, so zero remains the mark of a program that has not
    // expired. Nothing is stopped or freed here.
    program->expired = static_cast<uint8_t>(mode + 1);
  }
}
