// The opcodes of the virtual machine: their numbers, names and operand
// properties, as one table from which the constants, the name table
// (`azName`, for EXPLAIN) and the property table (`zorbel3OpcodeProperty`)
// are generated.
//
// Numbers are fixed: the comparison, arithmetic, bit and logic opcodes share
// their numbers with the parser's token codes, and label resolution relies on
// every jump opcode being numbered below kFirstNonJumpOpcode.
#pragma once

#include <cstdint>

// X(name, number, properties) for every opcode, in number order.
#define ZORBEL_OPCODE_TABLE(X) \
  X(Savepoint, 0, 0x00)        \
  X(AutoCommit, 1, 0x00)       \
  X(Transaction, 2, 0x00)      \
  X(SorterNext, 3, 0x01)       \
  X(PrevIfOpen, 4, 0x01)       \
  X(NextIfOpen, 5, 0x01)       \
  X(Prev, 6, 0x01)             \
  X(Next, 7, 0x01)             \
  X(Checkpoint, 8, 0x00)       \
  X(JournalMode, 9, 0x10)      \
  X(Vacuum, 10, 0x00)          \
  X(VFilter, 11, 0x01)         \
  X(VUpdate, 12, 0x00)         \
  X(Goto, 13, 0x01)            \
  X(Gosub, 14, 0x01)           \
  X(InitCoroutine, 15, 0x01)   \
  X(Yield, 16, 0x03)           \
  X(MustBeInt, 17, 0x03)       \
  X(Jump, 18, 0x01)            \
  X(Not, 19, 0x12)             \
  X(Once, 20, 0x01)            \
  X(If, 21, 0x03)              \
  X(IfNot, 22, 0x03)           \
  X(SeekLT, 23, 0x09)          \
  X(SeekLE, 24, 0x09)          \
  X(SeekGE, 25, 0x09)          \
  X(SeekGT, 26, 0x09)          \
  X(Or, 27, 0x26)              \
  X(And, 28, 0x26)             \
  X(NoConflict, 29, 0x09)      \
  X(NotFound, 30, 0x09)        \
  X(Found, 31, 0x09)           \
  X(SeekRowid, 32, 0x09)       \
  X(NotExists, 33, 0x09)       \
  X(IsNull, 34, 0x03)          \
  X(NotNull, 35, 0x03)         \
  X(Ne, 36, 0x0B)              \
  X(Eq, 37, 0x0B)              \
  X(Gt, 38, 0x0B)              \
  X(Le, 39, 0x0B)              \
  X(Lt, 40, 0x0B)              \
  X(Ge, 41, 0x0B)              \
  X(ElseNotEq, 42, 0x01)       \
  X(BitAnd, 43, 0x26)          \
  X(BitOr, 44, 0x26)           \
  X(ShiftLeft, 45, 0x26)       \
  X(ShiftRight, 46, 0x26)      \
  X(Add, 47, 0x26)             \
  X(Subtract, 48, 0x26)        \
  X(Multiply, 49, 0x26)        \
  X(Divide, 50, 0x26)          \
  X(Remainder, 51, 0x26)       \
  X(Concat, 52, 0x26)          \
  X(Last, 53, 0x01)            \
  X(BitNot, 54, 0x12)          \
  X(SorterSort, 55, 0x01)      \
  X(Sort, 56, 0x01)            \
  X(Rewind, 57, 0x01)          \
  X(IdxLE, 58, 0x01)           \
  X(IdxGT, 59, 0x01)           \
  X(IdxLT, 60, 0x01)           \
  X(IdxGE, 61, 0x01)           \
  X(RowSetRead, 62, 0x23)      \
  X(RowSetTest, 63, 0x0B)      \
  X(Program, 64, 0x01)         \
  X(FkIfZero, 65, 0x01)        \
  X(IfPos, 66, 0x03)           \
  X(IfNotZero, 67, 0x03)       \
  X(DecrJumpZero, 68, 0x03)    \
  X(IncrVacuum, 69, 0x01)      \
  X(VNext, 70, 0x01)           \
  X(Init, 71, 0x01)            \
  X(Return, 72, 0x02)          \
  X(EndCoroutine, 73, 0x02)    \
  X(HaltIfNull, 74, 0x08)      \
  X(Halt, 75, 0x00)            \
  X(Integer, 76, 0x10)         \
  X(Int64, 77, 0x10)           \
  X(String, 78, 0x10)          \
  X(Null, 79, 0x10)            \
  X(SoftNull, 80, 0x00)        \
  X(Blob, 81, 0x10)            \
  X(Variable, 82, 0x10)        \
  X(Move, 83, 0x00)            \
  X(Copy, 84, 0x00)            \
  X(SCopy, 85, 0x10)           \
  X(IntCopy, 86, 0x10)         \
  X(ResultRow, 87, 0x00)       \
  X(CollSeq, 88, 0x00)         \
  X(Function0, 89, 0x00)       \
  X(Function, 90, 0x00)        \
  X(AddImm, 91, 0x02)          \
  X(RealAffinity, 92, 0x02)    \
  X(Cast, 93, 0x02)            \
  X(Permutation, 94, 0x00)     \
  X(Compare, 95, 0x00)         \
  X(Column, 96, 0x00)          \
  X(String8, 97, 0x10)         \
  X(Affinity, 98, 0x00)        \
  X(MakeRecord, 99, 0x00)      \
  X(Count, 100, 0x10)          \
  X(ReadCookie, 101, 0x10)     \
  X(SetCookie, 102, 0x00)      \
  X(ReopenIdx, 103, 0x00)      \
  X(OpenRead, 104, 0x00)       \
  X(OpenWrite, 105, 0x00)      \
  X(OpenAutoindex, 106, 0x00)  \
  X(OpenEphemeral, 107, 0x00)  \
  X(SorterOpen, 108, 0x00)     \
  X(SequenceTest, 109, 0x00)   \
  X(OpenPseudo, 110, 0x00)     \
  X(Close, 111, 0x00)          \
  X(ColumnsUsed, 112, 0x00)    \
  X(Sequence, 113, 0x10)       \
  X(NewRowid, 114, 0x10)       \
  X(Insert, 115, 0x00)         \
  X(InsertInt, 116, 0x00)      \
  X(Delete, 117, 0x00)         \
  X(ResetCount, 118, 0x00)     \
  X(SorterCompare, 119, 0x00)  \
  X(SorterData, 120, 0x00)     \
  X(RowData, 121, 0x00)        \
  X(Rowid, 122, 0x10)          \
  X(NullRow, 123, 0x00)        \
  X(SorterInsert, 124, 0x04)   \
  X(IdxInsert, 125, 0x04)      \
  X(IdxDelete, 126, 0x00)      \
  X(Seek, 127, 0x00)           \
  X(IdxRowid, 128, 0x10)       \
  X(Destroy, 129, 0x10)        \
  X(Clear, 130, 0x00)          \
  X(ResetSorter, 131, 0x00)    \
  X(Real, 132, 0x10)           \
  X(CreateIndex, 133, 0x10)    \
  X(CreateTable, 134, 0x10)    \
  X(ParseSchema, 135, 0x00)    \
  X(LoadAnalysis, 136, 0x00)   \
  X(DropTable, 137, 0x00)      \
  X(DropIndex, 138, 0x00)      \
  X(DropTrigger, 139, 0x00)    \
  X(IntegrityCk, 140, 0x00)    \
  X(RowSetAdd, 141, 0x06)      \
  X(Param, 142, 0x10)          \
  X(FkCounter, 143, 0x00)      \
  X(MemMax, 144, 0x04)         \
  X(OffsetLimit, 145, 0x1A)    \
  X(AggStep0, 146, 0x00)       \
  X(AggStep, 147, 0x00)        \
  X(AggFinal, 148, 0x00)       \
  X(Expire, 149, 0x00)         \
  X(TableLock, 150, 0x00)      \
  X(VBegin, 151, 0x00)         \
  X(VCreate, 152, 0x00)        \
  X(VDestroy, 153, 0x00)       \
  X(VOpen, 154, 0x00)          \
  X(VColumn, 155, 0x00)        \
  X(VRename, 156, 0x00)        \
  X(Pagecount, 157, 0x10)      \
  X(MaxPgcnt, 158, 0x10)       \
  X(CursorHint, 159, 0x00)     \
  X(Noop, 160, 0x00)           \
  X(Explain, 161, 0x00)

// Opcode numbers: OP_Goto, OP_Add, ...
#define ZORBEL_DEFINE_OPCODE(name, number, properties) inline constexpr uint8_t OP_##name = number;
ZORBEL_OPCODE_TABLE(ZORBEL_DEFINE_OPCODE)
#undef ZORBEL_DEFINE_OPCODE

// Number of opcodes.
inline constexpr int kOpcodeCount = 162;
// Jump opcodes (property bit OPFLG_JUMP) are all numbered below this.
inline constexpr int kFirstNonJumpOpcode = 72;

// Property bits of zorbel3OpcodeProperty.
inline constexpr uint8_t OPFLG_JUMP = 0x01;  // P2 is a jump target
inline constexpr uint8_t OPFLG_IN1 = 0x02;   // P1 is an input register
inline constexpr uint8_t OPFLG_IN2 = 0x04;   // P2 is an input register
inline constexpr uint8_t OPFLG_IN3 = 0x08;   // P3 is an input register
inline constexpr uint8_t OPFLG_OUT2 = 0x10;  // P2 is an output register
inline constexpr uint8_t OPFLG_OUT3 = 0x20;  // P3 is an output register

namespace zorbel::detail {
struct OpcodeTables {
  uint8_t properties[kOpcodeCount];
  const char* names[kOpcodeCount];
};
constexpr OpcodeTables buildOpcodeTables() {
  OpcodeTables tables{};
  int next = 0;
#define ZORBEL_OPCODE_ROW(name, number, props) \
  if (next != (number)) return OpcodeTables{}; \
  tables.properties[number] = (props);         \
  tables.names[number] = #name;                \
  next++;
  ZORBEL_OPCODE_TABLE(ZORBEL_OPCODE_ROW)
#undef ZORBEL_OPCODE_ROW
  return next == kOpcodeCount ? tables : OpcodeTables{};
}
inline constexpr OpcodeTables kOpcodeTables = buildOpcodeTables();
}  // namespace zorbel::detail

// One property byte per opcode (OPFLG_* bits).
inline constexpr const uint8_t (&zorbel3OpcodeProperty)[kOpcodeCount] =
    zorbel::detail::kOpcodeTables.properties;
// The name of each opcode, for EXPLAIN.
inline constexpr const char* const (&azName)[kOpcodeCount] = zorbel::detail::kOpcodeTables.names;

// The table is complete and in number order (a gap leaves the names empty).
static_assert(zorbel::detail::kOpcodeTables.names[kOpcodeCount - 1] != nullptr);
static_assert(OP_Savepoint == 0 && OP_Goto == 13 && OP_Init == 71 && OP_Return == 72);
static_assert(OP_Eq == 37 && OP_Concat == 52 && OP_BitNot == 54 && OP_Explain == 161);

// True when every opcode with the jump property is numbered below
// kFirstNonJumpOpcode (label resolution looks only at those).
constexpr bool zorbel3JumpOpcodesAreLow() {
  for (int op = kFirstNonJumpOpcode; op < kOpcodeCount; op++) {
    if ((zorbel3OpcodeProperty[op] & OPFLG_JUMP) != 0) return false;
  }
  return true;
}
static_assert(zorbel3JumpOpcodesAreLow());
static_assert(zorbel3OpcodeProperty[OP_Add] == 0x26 && zorbel3OpcodeProperty[OP_Eq] == 0x0B);
static_assert(zorbel3OpcodeProperty[OP_RowSetRead] == 0x23 && zorbel3OpcodeProperty[OP_Noop] == 0);
