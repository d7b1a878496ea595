// The expression opcodes of the interpreter: arithmetic with its overflow
// and numeric-type rules, comparisons with affinity and NULL handling,
// three-valued logic, bit operations and shifts, concatenation and the
// vector Compare. The loop in vdbe_exec.cc dispatches here.
#include <cmath>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// INT, REAL or 0 (not numeric) as an arithmetic operand, without changing it.
uint16_t numericType(const Mem* cell) {
  // INT is tested first, so a cell that also has a text form is used as an integer without
  // parsing.
  if ((cell->flags & CELL_INT) != 0) return CELL_INT;
  if ((cell->flags & CELL_REAL) != 0) return CELL_REAL;
  if ((cell->flags & (CELL_TEXT | CELL_BLOB)) != 0) return computeNumericType(cell);
  return 0;
}

// The integer value of an operand whose numeric type is INT (fast for INT cells).
int64_t integerOf(const Mem* cell) {
  return (cell->flags & CELL_INT) != 0 ? cell->value.intValue : zorbel3VdbeIntValue(cell);
}

// A double truncated toward zero and clamped into the 64-bit range (NaN: 0).
int64_t doubleToInt64(double value) {
  // The tests come before the cast because converting NaN or an out-of-range double is undefined.
  // The upper bound is 2^63, which a double holds exactly, unlike INT64_MAX; hence `>=`.
  if (std::isnan(value)) return 0;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  if (value >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(value);
}

// The integer operation; false on overflow. *isNull for division by zero.
bool integerArithmetic(uint8_t opcode, int64_t left, int64_t right, int64_t* result, bool* isNull) {
  switch (opcode) {
    case OP_Add:
      return !__builtin_add_overflow(left, right, result);
    case OP_Subtract:
      return !__builtin_sub_overflow(left, right, result);
    case OP_Multiply:
      return !__builtin_mul_overflow(left, right, result);
    case OP_Divide:
      // Returning true with *isNull set means that the answer is final and is NULL. Returning
      // false would send the caller on to the floating-point path.
      if (right == 0) {
        *isNull = true;
        return true;
      }
      // The quotient would be 2^63, one more than an int64_t can hold, and the division would be
      // undefined. It is reported as overflow.
      if (right == -1 && left == INT64_MIN) return false;
      *result = left / right;
      return true;
    // Remainder cannot overflow in value, but INT64_MIN % -1 is undefined in C++. Any number
    // divided by -1 leaves 0, so that is returned without dividing.
    default:  // OP_Remainder
      if (right == 0) {
        *isNull = true;
        return true;
      }
      *result = right == -1 ? 0 : left % right;
      return true;
  }
}

// Comparing avoids the overflow that a subtraction could have for operands far apart.
int compareInts(int64_t left, int64_t right) { return left < right ? -1 : (left > right ? 1 : 0); }

bool comparisonOutcome(uint8_t opcode, int res) {
  switch (opcode) {
    case OP_Eq:
      return res == 0;
    case OP_Ne:
      return res != 0;
    case OP_Lt:
      return res < 0;
    case OP_Le:
      return res <= 0;
    case OP_Gt:
      return res > 0;
    default:  // OP_Ge
      return res >= 0;
  }
}

// 0 false, 1 true, 2 NULL.
int truthValue(const Mem* cell) {
  // The values double as table indices in vdbeLogic, so NULL has to stay 2.
  if ((cell->flags & CELL_NULL) != 0) return 2;
  return zorbel3VdbeIntValue(cell) != 0 ? 1 : 0;
}

// Restores the datatype bits of `cell` to `flags`, keeping its storage bits.
void restoreType(Mem* cell, uint16_t flags) {
  // An integer that was given a text form for a comparison is an integer again afterwards.
  cell->flags = static_cast<uint16_t>((cell->flags & ~kCellTypeMask) | (flags & kCellTypeMask));
}

// Gives a number operand of Concat back its own type when the concatenation
// is done. The text form is only borrowed: the operand's register may be
// shared (a constant computed once in the program head for every use of it,
// a cached column), and a later comparison that applies TEXT affinity would
// take a number that also carries text for a number and compare it wrongly.
class ConcatOperandGuard {
 public:
  ConcatOperandGuard(Mem* cell, const Mem* out)
      : cell_(cell),
        savedFlags_(cell->flags),
        restore_(cell != out && (cell->flags & (CELL_TEXT | CELL_BLOB)) == 0) {}
  ConcatOperandGuard(const ConcatOperandGuard&) = delete;
  ConcatOperandGuard& operator=(const ConcatOperandGuard&) = delete;
  ~ConcatOperandGuard() {
    if (restore_ && (cell_->flags & (CELL_INT | CELL_REAL)) != 0) restoreType(cell_, savedFlags_);
  }

 private:
  Mem* cell_;
  uint16_t savedFlags_;
  bool restore_;
};

// Makes a concatenation operand text (or leaves a blob), in `encoding`.
int prepareConcatOperand(Mem* cell, uint8_t encoding) {
  // Concatenation copies only the stored bytes, so a zero tail has to be written out first.
  // Numbers become text, text is brought to the target encoding, and the bytes of a blob are left
  // as they are.
  if ((cell->flags & CELL_ZERO_TAIL) != 0) {
    if (int rc = zorbel3VdbeMemExpandBlob(cell); rc != ZORBEL_OK) return rc;
  }
  if ((cell->flags & (CELL_TEXT | CELL_BLOB)) == 0) {
    return zorbel3VdbeMemStringify(cell, encoding, false);
  }
  if ((cell->flags & CELL_TEXT) != 0 && (cell->flags & CELL_BLOB) == 0 &&
      cell->encoding != encoding) {
    return zorbel3VdbeChangeEncoding(cell, encoding);
  }
  return ZORBEL_OK;
}

}  // namespace

// Computes `left` op `right`. Two integers are tried first, and any other pair, or an integer
// overflow, is computed in floating point. The operands stay unchanged, and a result that is not a
// number becomes NULL.
void vdbeArithmetic(uint8_t opcode, const Mem* right, const Mem* left, Mem* out) {
  if (((left->flags | right->flags) & CELL_NULL) != 0) {
    zorbel3VdbeMemSetNull(out);
    return;
  }
  uint16_t leftType = numericType(left);
  uint16_t rightType = numericType(right);
  bool overflowed = false;
  if (leftType == CELL_INT && rightType == CELL_INT) {
    int64_t result = 0;
    bool isNull = false;
    if (integerArithmetic(opcode, integerOf(left), integerOf(right), &result, &isNull)) {
      if (isNull) {
        zorbel3VdbeMemSetNull(out);
      } else {
        zorbel3VdbeMemSetInt64(out, result);
      }
      return;
    }
    // INT64_MAX + 1 arrives here and yields about 9.22e18 as a real. The flag keeps the last step
    // from turning such a result back into an integer.
    overflowed = true;
  }

  double leftValue = zorbel3VdbeRealValue(left);
  double rightValue = zorbel3VdbeRealValue(right);
  double result;
  switch (opcode) {
    case OP_Add:
      result = leftValue + rightValue;
      break;
    case OP_Subtract:
      result = leftValue - rightValue;
      break;
    case OP_Multiply:
      result = leftValue * rightValue;
      break;
    case OP_Divide:
      // This also catches text that has no numeric value and counts as zero.
      if (rightValue == 0.0) {
        zorbel3VdbeMemSetNull(out);
        return;
      }
      result = leftValue / rightValue;
      break;
    default: {  // OP_Remainder: on the integer values
      // Fractions are dropped before dividing: 7.9 and 2.9 give 7 % 2 = 1, returned as 1.0. A
      // divisor of 0.5 becomes 0 and therefore gives NULL.
      int64_t dividend = doubleToInt64(leftValue);
      int64_t divisor = doubleToInt64(rightValue);
      if (divisor == 0) {
        zorbel3VdbeMemSetNull(out);
        return;
      }
      // Both divisors leave the remainder 0, but dividing INT64_MIN by -1 would be undefined.
      if (divisor == -1) divisor = 1;
      result = static_cast<double>(dividend % divisor);
      break;
    }
  }
  // Infinity minus infinity, for example, ends here.
  if (std::isnan(result)) {
    zorbel3VdbeMemSetNull(out);
    return;
  }
  zorbel3VdbeMemSetDouble(out, result);
  // Reached with neither operand REAL when at least one has no numeric type. An integer 3 plus
  // such an operand worth 0 gives 3.0, which is stored as the integer 3 again.
  if (leftType != CELL_REAL && rightType != CELL_REAL && !overflowed) vdbeRealToIntIfExact(out);
}

// Compares register P3 (left) with P1 (right). The outcome goes either into register P2 together
// with iCompare, or into *jump for the caller. Operands may be converted in place while comparing,
// and their type bits are put back before returning.
int vdbeCompare(Vdbe* program, const VdbeOp* op, bool* jump) {
  *jump = false;
  Mem* mem = program->mem;
  Mem* left = &mem[op->p3];
  Mem* right = &mem[op->p1];
  // Saved before any conversion, for restoreType on every path that may have converted.
  const uint16_t leftFlags = left->flags;
  const uint16_t rightFlags = right->flags;
  int res;
  if (((leftFlags | rightFlags) & CELL_NULL) != 0) {
    if ((op->p5 & CMP_NULL_EQ) == 0) {
      // The comparison itself is NULL.
      if ((op->p5 & CMP_STORE_P2) != 0) {
        // A NULL outcome counts as "not equal" for a following Jump or ElseNotEq.
        program->iCompare = 1;
        zorbel3VdbeMemSetNull(&mem[op->p2]);
      } else {
        *jump = (op->p5 & CMP_JUMP_IF_NULL) != 0;
      }
      return ZORBEL_OK;
    }
    // Two NULLs are equal unless the left one carries the cleared mark. A NULL against a value
    // gives 1, so Eq is false and Ne is true.
    res = ((leftFlags & rightFlags & CELL_NULL) != 0 && (leftFlags & CELL_CLEARED) == 0) ? 0 : 1;
  } else {
    char affinity = static_cast<char>(op->p5 & CMP_AFFINITY_MASK);
    bool decided = false;
    if (affinity >= AFFINITY_NUMERIC) {
      // Text is converted only when the cell has no numeric form yet, and whatever does not look
      // like a number stays text.
      if ((rightFlags & CELL_TEXT) != 0 && (rightFlags & (CELL_INT | CELL_REAL)) == 0) {
        applyNumericAffinity(right, false);
      }
      if ((leftFlags & CELL_TEXT) != 0 && (leftFlags & (CELL_INT | CELL_REAL)) == 0) {
        applyNumericAffinity(left, false);
      }
      // Two integers need no general comparison. Text '10' against the integer 9 is decided here
      // as greater, where comparing as text would say less.
      if ((left->flags & right->flags & CELL_INT) != 0) {
        res = compareInts(left->value.intValue, right->value.intValue);
        decided = true;
      }
    } else if (affinity == AFFINITY_TEXT) {
      uint8_t encoding = program->db->encoding;
      // With text affinity a number is compared by its written form, so 7 matches the text '7'.
      if ((rightFlags & (CELL_INT | CELL_REAL)) != 0 && (rightFlags & CELL_TEXT) == 0) {
        if (zorbel3VdbeMemStringify(right, encoding, true) != ZORBEL_OK) {
          restoreType(right, rightFlags);
          return ZORBEL_NOMEM;
        }
      }
      if ((leftFlags & (CELL_INT | CELL_REAL)) != 0 && (leftFlags & CELL_TEXT) == 0) {
        if (zorbel3VdbeMemStringify(left, encoding, true) != ZORBEL_OK) {
          restoreType(left, leftFlags);
          restoreType(right, rightFlags);
          return ZORBEL_NOMEM;
        }
      }
    }
    if (!decided) {
      const CollSeq* collation = op->p4Kind == P4_COLLATION ? op->p4.collation : nullptr;
      uint8_t errorCode = 0;
      // A null collation is passed when P4 does not carry one. Running out of memory is signalled
      // through errorCode and not through the result, which is meaningless in that case.
      res = zorbel3MemCompare(left, right, collation, &errorCode);
      if (errorCode == ZORBEL_NOMEM) {
        restoreType(left, leftFlags);
        restoreType(right, rightFlags);
        return ZORBEL_NOMEM;
      }
    }
    // Conversions made for comparing do not change the operands' types.
    restoreType(left, leftFlags);
    restoreType(right, rightFlags);
  }

  bool outcome = comparisonOutcome(op->opcode, res);
  if ((op->p5 & CMP_STORE_P2) != 0) {
    program->iCompare = res;
    // Serves comparisons done piece by piece into one register. If an earlier piece stored NULL,
    // an equal piece leaves it alone, while an unequal piece overwrites it with a definite answer:
    // (NULL, 1) = (2, 1) stays NULL, but (NULL, 1) = (2, 3) is false.
    bool keep = (op->p5 & CMP_KEEP_NULL) != 0 &&
                ((op->opcode == OP_Eq && outcome) || (op->opcode == OP_Ne && !outcome));
    if (!keep) zorbel3VdbeMemSetInt64(&mem[op->p2], outcome ? 1 : 0);
  } else {
    *jump = outcome;
  }
  return ZORBEL_OK;
}

void vdbeLogic(uint8_t opcode, const Mem* first, const Mem* second, Mem* out) {
  // Indexed by 3 * first + second with 0 false, 1 true and 2 NULL. NULL AND false is entry 6,
  // which is 0; NULL OR true is entry 7, which is 1.
  static constexpr uint8_t kAnd[9] = {0, 0, 0, 0, 1, 2, 0, 2, 2};
  static constexpr uint8_t kOr[9] = {0, 1, 2, 1, 1, 1, 2, 1, 2};
  int index = 3 * truthValue(first) + truthValue(second);
  uint8_t result = opcode == OP_And ? kAnd[index] : kOr[index];
  if (result == 2) {
    zorbel3VdbeMemSetNull(out);
  } else {
    zorbel3VdbeMemSetInt64(out, result);
  }
}

void vdbeBitOperation(uint8_t opcode, const Mem* right, const Mem* left, Mem* out) {
  if (((left->flags | right->flags) & CELL_NULL) != 0) {
    zorbel3VdbeMemSetNull(out);
    return;
  }
  int64_t value = zorbel3VdbeIntValue(left);
  int64_t count = zorbel3VdbeIntValue(right);
  int64_t result;
  if (opcode == OP_BitAnd) {
    result = value & count;
  } else if (opcode == OP_BitOr) {
    result = value | count;
  } else {
    bool shiftRight = opcode == OP_ShiftRight;
    // A negative count shifts the other way, so 8 << -2 gives 2. The clamp to 64 comes before the
    // negation because INT64_MIN cannot be negated.
    if (count < 0) {
      shiftRight = !shiftRight;
      count = count <= -64 ? 64 : -count;
    }
    // Shifting a 64-bit value by 64 or more is undefined in C++. The result is what remains once
    // all bits are shifted out: the sign for a right shift, zeros for a left shift.
    if (count >= 64) {
      result = (value < 0 && shiftRight) ? -1 : 0;
    } else if (shiftRight) {
      result = value >> count;  // arithmetic: the sign is kept
    } else {
      // Shifting as unsigned lets bits move into and past the sign position without signed
      // overflow.
      result = static_cast<int64_t>(static_cast<uint64_t>(value) << count);
    }
  }
  zorbel3VdbeMemSetInt64(out, result);
}

int vdbeConcat(zorbel3* db, Mem* right, Mem* left, Mem* out) {
  if (((left->flags | right->flags) & CELL_NULL) != 0) {
    zorbel3VdbeMemSetNull(out);
    return ZORBEL_OK;
  }
  uint8_t encoding = db->encoding;
  // Both guards are made before either operand changes: when the two are
  // one register, the first guard holds its number flags.
  ConcatOperandGuard leftGuard(left, out);
  ConcatOperandGuard rightGuard(right, out);
  if (int rc = prepareConcatOperand(left, encoding); rc != ZORBEL_OK) return rc;
  if (int rc = prepareConcatOperand(right, encoding); rc != ZORBEL_OK) return rc;
  int64_t total = int64_t{left->byteCount} + right->byteCount;
  if (total > db->aLimit[ZORBEL_LIMIT_LENGTH]) return ZORBEL_TOOBIG;

  // Growing the output would lose the second operand's bytes when they are
  // the output's own: take a copy first. (The code generators never emit
  // that form; it costs nothing when they do not.)
  Mem secondCopy;
  zorbel3VdbeMemInit(&secondCopy, db, CELL_NULL);
  const Mem* second = right;
  if (out == right && out != left) {
    if (int rc = zorbel3VdbeMemCopy(&secondCopy, right); rc != ZORBEL_OK) return rc;
    if (int rc = zorbel3VdbeMemMakeWriteable(&secondCopy); rc != ZORBEL_OK) {
      vdbeMemClear(&secondCopy);
      return rc;
    }
    second = &secondCopy;
  }
  int leftBytes = left->byteCount;
  int secondBytes = second->byteCount;
  if (out != left) {
    if (int rc = zorbel3VdbeMemGrow(out, static_cast<int>(total) + 2, false); rc != ZORBEL_OK) {
      vdbeMemClear(&secondCopy);
      return rc;
    }
    if (leftBytes > 0) std::memcpy(out->text, left->text, static_cast<size_t>(leftBytes));
  } else if (int rc = zorbel3VdbeMemGrow(out, static_cast<int>(total) + 2, true); rc != ZORBEL_OK) {
    vdbeMemClear(&secondCopy);
    return rc;
  }
  if (secondBytes > 0) {
    std::memcpy(out->text + leftBytes, second->text, static_cast<size_t>(secondBytes));
  }
  vdbeMemClear(&secondCopy);
  out->text[total] = 0;
  out->text[total + 1] = 0;
  out->flags = static_cast<uint16_t>(CELL_TEXT | CELL_TERMINATED);
  out->byteCount = static_cast<int32_t>(total);
  out->encoding = encoding;
  return ZORBEL_OK;
}

// Compares two runs of P3 registers column by column and leaves the sign of the first difference
// in iCompare for a following Jump. With no columns, or with all equal, that is 0.
void vdbeCompareVectors(Vdbe* program, const VdbeOp* op, const int* permutation) {
  const KeyInfo* keyInfo = op->p4Kind == P4_KEY_INFO ? op->p4.keyInfo : nullptr;
  Mem* mem = program->mem;
  int result = 0;
  for (int i = 0; i < op->p3; i++) {
    // The permutation picks the registers only; collation and sort order go by position. With {2,
    // 0} the first step compares the registers at offset 2 under collation 0.
    int index = permutation != nullptr ? permutation[i] : i;
    const CollSeq* collation = nullptr;
    bool descending = false;
    // Columns beyond the key description compare ascending and without a collation.
    if (keyInfo != nullptr && i < keyInfo->keyFieldCount + keyInfo->extraFieldCount) {
      collation = keyInfo->collations[i];
      descending = keyInfo->sortOrders[i] != 0;
    }
    result = zorbel3MemCompare(&mem[op->p1 + index], &mem[op->p2 + index], collation);
    if (result != 0) {
      if (descending) result = -result;
      break;
    }
  }
  program->iCompare = result;
}
