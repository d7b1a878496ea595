// The stand-in SELECT compiler of fake_select.h.
#include "test/support/fake_select.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "zorbel3/api/connection.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

namespace zorbel::test {
namespace {

// Whether every result expression is a value the stand-in can load.
bool loadable(const Expr* expr) {
  if (expr == nullptr) return false;
  // A minus is accepted only directly above a number literal, so load() recurses at most once and
  // a minus over a string, a parameter or another minus is refused.
  if (expr->op == TK_NEGATE) {
    return expr->left != nullptr &&
           (expr->left->op == TK_INTEGER_LITERAL || expr->left->op == TK_FLOAT_LITERAL);
  }
  switch (expr->op) {
    case TK_INTEGER_LITERAL:
    case TK_FLOAT_LITERAL:
    case TK_STRING_LITERAL:
    case TK_BLOB_LITERAL:
    case TK_NULL:
    case TK_PARAMETER:
      return true;
    default:
      return false;
  }
}

// Valid for hex digits only. Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f'
// (0x66), giving 5 + 10 = 15.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Adds the one instruction that puts the value in `reg`. TK_NEGATE adds none itself: it flips
// `negate` for its operand, and just the two number cases read the flag. The expression must have
// passed loadable(), since the default case leaves the register unset.
void load(Vdbe* program, const Expr* expr, int reg, bool negate) {
  switch (expr->op) {
    case TK_NEGATE:
      load(program, expr->left, reg, !negate);
      break;
    case TK_INTEGER_LITERAL: {
      // The value and the token share the union `u`, so the flag decides which of them may be
      // read.
      long long value = (expr->flags & kExprIntValue) != 0
                            ? expr->u.intValue
                            : std::strtoll(expr->u.token, nullptr, 10);
      if (negate) value = -value;
      zorbel3VdbeAddOp4Dup8(program, OP_Int64, 0, reg, 0, &value, P4_INT64_VALUE);
      break;
    }
    case TK_FLOAT_LITERAL: {
      double value = std::strtod(expr->u.token, nullptr);
      if (negate) value = -value;
      zorbel3VdbeAddOp4Dup8(program, OP_Real, 0, reg, 0, &value, P4_REAL_VALUE);
      break;
    }
    case TK_STRING_LITERAL:
      zorbel3VdbeAddOp4(program, OP_String8, 0, reg, 0, expr->u.token, 0);
      break;
    case TK_BLOB_LITERAL: {
      // The token is x'HEX'.
      const char* hex = expr->u.token + 2;
      // The closing quote is not counted: for x'00ff', `hex` is 00ff' with length 5, and (5 - 1) /
      // 2 = 2 bytes.
      const int bytes = static_cast<int>((std::strlen(hex) - 1) / 2);
      std::string data;
      for (int i = 0; i < bytes; i++) {
        data += static_cast<char>(hexValue(hex[2 * i]) * 16 + hexValue(hex[2 * i + 1]));
      }
      zorbel3VdbeAddOp2(program, OP_Blob, bytes, reg);
      // The length is passed explicitly because a blob may contain zero bytes, as x'00ff' does.
      zorbel3VdbeChangeP4(program, -1, data.data(), bytes);
      break;
    }
    case TK_NULL:
      zorbel3VdbeAddOp2(program, OP_Null, 0, reg);
      break;
    case TK_PARAMETER:
      zorbel3VdbeAddOp2(program, OP_Variable, expr->column, reg);
      break;
    default:
      break;
  }
}

}  // namespace

// onCall() casts the hook's context back to this object, so it must stay at this address until the
// destructor clears the hook.
FakeSelect::FakeSelect(bool readsMain) : readsMain_(readsMain) {
  zorbel3SetBuilderCallHook(&FakeSelect::onCall, this);
}

FakeSelect::~FakeSelect() { zorbel3SetBuilderCallHook(nullptr, nullptr); }

// Returns 0 for a call it does not take. All result expressions are checked before anything is
// emitted, so a refused SELECT leaves no partly coded row.
int FakeSelect::onCall(void* context, const BuilderCall* call) {
  auto* self = static_cast<FakeSelect*>(context);
  if (std::strcmp(call->builder, "zorbel3Select") != 0) return 0;
  const Select* select = call->args[0].select;
  if (select == nullptr || select->prior != nullptr || select->from->count != 0 ||
      select->where != nullptr) {
    return 0;
  }
  const ExprList* list = select->resultList;
  for (int i = 0; i < list->count; i++) {
    if (!loadable(list->items[i].expr)) return 0;
  }
  auto* parse = const_cast<ParseContext*>(call->parse);
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return 0;
  if (self->readsMain_) {
    // As a compiler that looks a table up: the catalog is loaded first.
    if (zorbel3ReadSchema(parse) != ZORBEL_OK) return 1;
    zorbel3CodeVerifySchema(parse, 0);
  }
  // OP_ResultRow takes a first register and a count, so the values need consecutive registers:
  // with first = 4, three columns fill 4, 5 and 6.
  const int first = zorbel3NewRegisters(parse, list->count);
  for (int i = 0; i < list->count; i++) load(program, list->items[i].expr, first + i, false);
  zorbel3VdbeAddOp2(program, OP_ResultRow, first, list->count);
  zorbel3VdbeSetNumCols(program, list->count);
  for (int i = 0; i < list->count; i++) {
    const ExprListItem& item = list->items[i];
    const char* name = item.name != nullptr ? item.name : item.span != nullptr ? item.span : "?";
    zorbel::ignoreResult(zorbel3VdbeSetColName(program, i, 0, name, ZORBEL_TRANSIENT));
  }
  self->compiled_++;
  return 1;
}

}  // namespace zorbel::test
