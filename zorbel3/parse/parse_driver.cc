// The parse driver and the table-driven LALR(1) parser engine.
//
// zorbel3RunParser tokenizes the SQL text, skips whitespace and comments, and
// feeds every other token to the engine, which shifts and reduces by the
// tables that pgen generated from grammar.y (parse_tables.h). The engine keeps
// its 100-entry stack inside the driver's frame and passes tokens as spans of
// the caller's text, so parsing itself allocates nothing; only error messages
// (and, later, the rule actions) use the connection's allocator.
//
// Action values (see parse_tables.h for the bases):
//   below kParserStateCount              shift, go to that state
//   kParserShiftReduceMin ..             shift, then reduce by a rule at once: the
//                                        pushed entry holds the reduce action so
//                                        that the next step reduces without
//                                        looking at the token
//   kParserReduceMin .. kParserErrorAction-1   reduce by a rule
//   kParserErrorAction                   syntax error
//   kParserAcceptAction                  accept (only as a goto)
#include <cstdint>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/parse/parse_int.h"
#include "zorbel3/parse/parse_tables.h"
#include "zorbel3/parse/tokens.h"

static_assert(kParserTerminalCount == kLastTerminal + 1, "terminals are the token codes 0-143");
static_assert(kParserWildcard == TK_WILDCARD);
static_assert(kParserSymbolCount <= 255, "symbols must fit the stack entry's byte");
static_assert(kParserAcceptAction <= UINT16_MAX);

namespace {

// Extended result code of a statement rolled back by a trigger's RAISE.
constexpr int kAbortRollback = ZORBEL_ABORT | (2 << 8);

class ParserEngine {
 public:
  // With `runActions` false the engine only recognises the text: no rule
  // action runs, so no value is built and nothing is allocated; reducing a
  // whole statement still ends the parse.
  ParserEngine(ParseContext* parse, bool runActions) : parse_(parse), runActions_(runActions) {
    stack_[0].state = 0;
    stack_[0].symbol = 0;
    std::memset(&stack_[0].value, 0, sizeof stack_[0].value);
  }
  ParserEngine(const ParserEngine&) = delete;
  ParserEngine& operator=(const ParserEngine&) = delete;
  // Whatever is still on the stack is owned by the engine.
  ~ParserEngine() { unwind(); }

  // Feeds one token (code and text) to the parser.
  void feed(int tokenCode, Token token);

  // Pops every entry above entry 0, destroying the values they own.
  void unwind();

 private:
  static int findShiftAction(int state, int tokenCode);
  static int findGoto(int state, int lhs);
  // Reduces by `rule`; returns false when the stack overflowed.
  bool reduce(int rule);
  void overflow();

  ParseContext* parse_;
  bool runActions_;
  int top_ = 0;  // index of the top entry; entry 0 is the bottom marker
  ParserStackEntry stack_[kParserStackDepth];
};

// The code of the non-terminal whose reduction completes a statement, found
// once by name so that a syntax-only parse needs no action to see it.
int statementBodySymbol() {
  static const int symbol = [] {
    for (int code = kParserTerminalCount; code < kParserSymbolCount; code++) {
      if (std::strcmp(yySymbolName[code], "statement_body") == 0) return code;
    }
    return -1;
  }();
  return symbol;
}

int ParserEngine::findShiftAction(int state, int tokenCode) {
  ZORBEL_ASSERT(state < kParserStateCount, "a pending reduce is handled by the caller");
  const int offset = yyShiftOffset[state];
  int index = offset + tokenCode;
  if (index >= 0 && index < kParserActionCount && yyLookahead[index] == tokenCode) {
    return yyAction[index];
  }
  // A non-reserved keyword without an action of its own is retried as a name.
  if (tokenCode < kParserFallbackCount && yyFallback[tokenCode] != 0) {
    return findShiftAction(state, yyFallback[tokenCode]);
  }
  index = offset + kParserWildcard;
  if (tokenCode != TK_END_OF_INPUT && index >= 0 && index < kParserActionCount &&
      yyLookahead[index] == kParserWildcard) {
    return yyAction[index];
  }
  return yyDefault[state];
}

int ParserEngine::findGoto(int state, int lhs) {
  ZORBEL_ASSERT(state < kParserGotoStateCount, "every exposed state has gotos");
  if (state >= kParserGotoStateCount) return kParserErrorAction;
  const int index = yyReduceOffset[state] + lhs;
  ZORBEL_ASSERT(index >= 0 && index < kParserActionCount && yyLookahead[index] == lhs,
                "LALR tables give a successor state for every reduction");
  if (index < 0 || index >= kParserActionCount || yyLookahead[index] != lhs) {
    return kParserErrorAction;
  }
  return yyAction[index];
}

void ParserEngine::unwind() {
  while (top_ > 0) {
    ParserStackEntry& entry = stack_[top_];
    parserDestroyValue(parse_, entry.symbol, &entry.value);
    top_--;
  }
}

void ParserEngine::overflow() {
  unwind();
  zorbel3ErrorMsg(parse_, "parser stack overflow");
}

bool ParserEngine::reduce(int rule) {
  const int rhsCount = yyRuleInfo[rule].rhsCount;
  const int lhsSymbol = yyRuleInfo[rule].lhs;
  if (rhsCount == 0 && top_ + 1 >= kParserStackDepth) {
    overflow();
    return false;
  }
  ParserValue lhs;
  std::memset(&lhs, 0, sizeof lhs);
  if (runActions_) {
    parserReduceAction(parse_, rule, &stack_[top_ - rhsCount + 1], &lhs);
  } else if (lhsSymbol == statementBodySymbol()) {
    if (parse_->errorCount == 0) parse_->rc = ZORBEL_DONE;
  }
  top_ -= rhsCount;
  const int next = findGoto(stack_[top_].state, lhsSymbol);
  if (next >= kParserReduceMin) {
    // The start symbol was reduced with only the bottom entry below it.
    ZORBEL_ASSERT(next == kParserAcceptAction && top_ == 0, "the successor is a state or accept");
    return true;
  }
  top_++;
  ParserStackEntry& entry = stack_[top_];
  entry.state = static_cast<uint16_t>(next < kParserStateCount ? next : next + kParserRuleCount);
  entry.symbol = static_cast<uint8_t>(lhsSymbol);
  entry.value = lhs;
  return true;
}

void ParserEngine::feed(int tokenCode, Token token) {
  do {
    const int state = stack_[top_].state;
    const int action = state >= kParserReduceMin ? state : findShiftAction(state, tokenCode);
    if (action < kParserReduceMin) {
      if (top_ + 1 >= kParserStackDepth) {
        overflow();
        return;
      }
      top_++;
      ParserStackEntry& entry = stack_[top_];
      entry.state =
          static_cast<uint16_t>(action < kParserStateCount ? action : action + kParserRuleCount);
      entry.symbol = static_cast<uint8_t>(tokenCode);
      entry.value.token = token;
      return;
    }
    if (action < kParserErrorAction) {
      if (!reduce(action - kParserReduceMin)) return;
      continue;
    }
    if (action == kParserAcceptAction) return;
    // Terminals own nothing, so the rejected token needs no destructor.
    zorbel3ErrorMsg(parse_, "near \"%T\": syntax error", &token);
    return;
  } while (top_ > 0);
}

}  // namespace

namespace {

// Frees what an unfinished or failed statement leaves in the context: the
// program of a failed top-level statement, the pending virtual-table locks and
// the variable-name list (the program took its own copy at make-ready).
void releaseUnfinished(ParseContext* parse, int errors) {
  zorbel3* db = parse->db;
  if (parse->vdbe != nullptr && errors > 0 && parse->nested == 0) {
    zorbel3VdbeDelete(parse->vdbe);
    parse->vdbe = nullptr;
  }
  zorbel3DbFree(db, parse->vtabLocks);
  parse->vtabLocks = nullptr;
  parse->vtabLockCount = 0;
  zorbel3DbFree(db, parse->builder.varNames);
  parse->builder.varNames = nullptr;
  // The Table and Trigger under construction are released with the parse
  // context (zorbel3ParserReset, and each nested parse for its own); the
  // table locks with it too. The WITH clause of a data-change statement is
  // freed by its grammar action as soon as the builder returns.
  // TODO: the autoincrement entries and deferred table deletions are
  // released here once INSERT and DROP TABLE create them.
}

int runParser(ParseContext* parse, const char* sql, char** errorMessage, bool runActions) {
  zorbel3* db = parse->db;
  if (db->activeStmts == 0) __atomic_store_n(&db->interrupted, 0, __ATOMIC_RELAXED);
  parse->rc = ZORBEL_OK;
  parse->tail = sql;
  const int64_t maxLength = db->aLimit[ZORBEL_LIMIT_SQL_LENGTH];
  const auto* text = reinterpret_cast<const unsigned char*>(sql);
  int64_t position = 0;
  int lastFed = -1;  // none yet
  {
    ParserEngine engine(parse, runActions);
    for (;;) {
      int tokenCode = 0;
      Token token;
      if (text[position] != 0) {
        const int length = zorbel3GetToken(text + position, &tokenCode);
        token.text = sql + position;
        token.length = static_cast<unsigned int>(length);
        parse->lastToken = token;
        position += length;
        if (position > maxLength) {
          parse->rc = ZORBEL_TOOBIG;
          break;
        }
        if (tokenCode == TK_WHITESPACE || tokenCode == TK_ILLEGAL_TOKEN) {
          if (__atomic_load_n(&db->interrupted, __ATOMIC_RELAXED) != 0) {
            parse->rc = ZORBEL_INTERRUPT;
            break;
          }
          if (tokenCode == TK_ILLEGAL_TOKEN) {
            zorbel3ErrorMsg(parse, "unrecognized token: \"%T\"", &token);
            break;
          }
          continue;
        }
      } else {
        // At the end of the text: close the last statement, then end the input.
        if (lastFed == TK_SEMICOLON) {
          tokenCode = TK_END_OF_INPUT;
        } else if (lastFed == TK_END_OF_INPUT) {
          break;
        } else {
          tokenCode = TK_SEMICOLON;
        }
        // The synthetic token points at the last real one, for error messages.
        token = parse->lastToken;
      }
      engine.feed(tokenCode, token);
      if (parse->rc != ZORBEL_OK || db->oomRaised) break;
      lastFed = tokenCode;
    }
    parse->tail = sql + position;
    engine.unwind();
  }

  if (db->oomRaised) {
    parse->rc = ZORBEL_NOMEM;
    if (parse->errorMessage == nullptr) {
      parse->errorMessage = zorbel3DbStrDup(db, zorbel3_errstr(ZORBEL_NOMEM));
    }
  } else if (parse->rc != ZORBEL_OK && parse->rc != ZORBEL_DONE && parse->errorMessage == nullptr) {
    parse->errorMessage = zorbel3DbStrDup(
        db, parse->rc == kAbortRollback ? "abort due to ROLLBACK" : zorbel3_errstr(parse->rc));
  }
  int errors = 0;
  if (parse->errorMessage != nullptr) {
    *errorMessage = parse->errorMessage;
    zorbel3_log(parse->rc, "%s", parse->errorMessage);
    parse->errorMessage = nullptr;
    errors++;
  }
  releaseUnfinished(parse, errors);
  return errors;
}

}  // namespace

int zorbel3RunParser(ParseContext* parse, const char* sql, char** errorMessage) {
  return runParser(parse, sql, errorMessage, true);
}

int parserRunSyntaxOnly(ParseContext* parse, const char* sql, char** errorMessage) {
  return runParser(parse, sql, errorMessage, false);
}
