// The aggregate functions: sum, total and avg (one step, three finalisers),
// count, min and max, and group_concat.
//
// Each keeps its state in the aggregate context of its accumulator cell,
// which the interpreter hands out zero-filled on the first step. A finaliser
// also runs when a statement stops before its final step (the accumulator is
// released through it), so every finaliser gives back what its steps took.
#include <cstring>

#include "zorbel3/core/core.h"
#include "zorbel3/func/func_int.h"

namespace {

// State of sum(), total() and avg().
struct SumContext {
  double realSum;
  int64_t intSum;
  int64_t count;
  uint8_t overflow;     // the integer sum left the 64-bit range
  uint8_t approximate;  // a non-integer value was added
};

// State of group_concat(): the text so far. The accumulator's maxSize is 0
// until the first value has been added.
struct ConcatContext {
  StrAccum text;
};

}  // namespace

namespace zorbel::func {

void sumStep(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  auto* sum = static_cast<SumContext*>(zorbel3_aggregate_context(context, sizeof(SumContext)));
  if (sum == nullptr) {
    zorbel3_result_error_nomem(context);
    return;
  }
  // Numeric text counts as its number; other text and blobs count as reals.
  int type = zorbel3_value_numeric_type(argv[0]);
  if (type == ZORBEL_NULL) return;
  sum->count++;
  if (type == ZORBEL_INTEGER) {
    int64_t value = zorbel3_value_int64(argv[0]);
    sum->realSum += static_cast<double>(value);
    if (sum->approximate == 0 && sum->overflow == 0) {
      if (__builtin_add_overflow(sum->intSum, value, &sum->intSum)) sum->overflow = 1;
    }
  } else {
    sum->realSum += zorbel3_value_double(argv[0]);
    sum->approximate = 1;
  }
}

void sumFinalize(zorbel3_context* context) {
  auto* sum = static_cast<SumContext*>(zorbel3_aggregate_context(context, 0));
  if (sum == nullptr || sum->count == 0) return;
  if (sum->overflow != 0) {
    zorbel3_result_error(context, "integer overflow", -1);
  } else if (sum->approximate != 0) {
    zorbel3_result_double(context, sum->realSum);
  } else {
    zorbel3_result_int64(context, sum->intSum);
  }
}

void totalFinalize(zorbel3_context* context) {
  auto* sum = static_cast<SumContext*>(zorbel3_aggregate_context(context, 0));
  zorbel3_result_double(context, sum != nullptr ? sum->realSum : 0.0);
}

void avgFinalize(zorbel3_context* context) {
  auto* sum = static_cast<SumContext*>(zorbel3_aggregate_context(context, 0));
  if (sum != nullptr && sum->count > 0) {
    zorbel3_result_double(context, sum->realSum / static_cast<double>(sum->count));
  }
}

// count(*) counts every row; count(X) the rows where X is not NULL.
void countStep(zorbel3_context* context, int argc, zorbel3_value** argv) {
  auto* count = static_cast<int64_t*>(zorbel3_aggregate_context(context, sizeof(int64_t)));
  if (count == nullptr) {
    zorbel3_result_error_nomem(context);
    return;
  }
  if (argc == 0 || zorbel3_value_type(argv[0]) != ZORBEL_NULL) (*count)++;
}

void countFinalize(zorbel3_context* context) {
  auto* count = static_cast<int64_t*>(zorbel3_aggregate_context(context, 0));
  zorbel3_result_int64(context, count != nullptr ? *count : 0);
}

// min(X) and max(X): the held value is a private copy in the aggregate
// context (an empty cell, flags 0, until the first non-NULL value). A row that
// does not become the held value asks the caller to skip it, so that bare
// columns of the query keep the row that set the extreme.
void minmaxStep(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  auto* best = static_cast<Mem*>(zorbel3_aggregate_context(context, sizeof(Mem)));
  if (best == nullptr) {
    zorbel3_result_error_nomem(context);
    return;
  }
  Mem* argument = argv[0];
  if (zorbel3_value_type(argument) == ZORBEL_NULL) {
    if (best->flags != 0) context->skipFlag = 1;
    return;
  }
  if (best->flags != 0) {
    const bool isMax = *static_cast<const uint8_t*>(zorbel3_user_data(context)) == kMinMaxMax;
    const CollSeq* collation = zorbel3GetFuncCollSeq(context);
    uint8_t compareError = 0;
    int compared = zorbel3MemCompare(best, argument, collation, &compareError);
    if (compareError != 0) {
      zorbel3_result_error_nomem(context);
      return;
    }
    // Ties keep the earlier value.
    if (isMax ? compared >= 0 : compared <= 0) {
      context->skipFlag = 1;
      return;
    }
  } else {
    zorbel3VdbeMemInit(best, funcDb(context), CELL_NULL);
  }
  if (zorbel3VdbeMemCopy(best, argument) != ZORBEL_OK) zorbel3_result_error_nomem(context);
}

void minMaxFinalize(zorbel3_context* context) {
  auto* best = static_cast<Mem*>(zorbel3_aggregate_context(context, 0));
  if (best == nullptr || best->flags == 0) return;
  if ((best->flags & CELL_NULL) == 0) zorbel3_result_value(context, best);
  zorbel3VdbeMemRelease(best);
}

// group_concat(X [, S]): the non-NULL values' text joined by S (read on every
// row; NULL joins with nothing) or by ",".
void groupConcatStep(zorbel3_context* context, int argc, zorbel3_value** argv) {
  if (zorbel3_value_type(argv[0]) == ZORBEL_NULL) return;
  auto* concat =
      static_cast<ConcatContext*>(zorbel3_aggregate_context(context, sizeof(ConcatContext)));
  if (concat == nullptr) {
    zorbel3_result_error_nomem(context);
    return;
  }
  StrAccum* text = &concat->text;
  const bool first = text->maxSize == 0;
  if (first) {
    zorbel3StrAccumInit(text, funcDb(context), nullptr, 0,
                        static_cast<int>(funcLengthLimit(context)));
  } else {
    if (argc == 2) {
      const auto* separator = reinterpret_cast<const char*>(zorbel3_value_text(argv[1]));
      if (separator != nullptr) {
        zorbel3StrAccumAppend(text, separator, zorbel3_value_bytes(argv[1]));
      } else if (zorbel3_value_type(argv[1]) != ZORBEL_NULL) {
        zorbel3_result_error_nomem(context);
        return;
      }
    } else {
      zorbel3StrAccumAppend(text, ",", 1);
    }
  }
  const auto* value = reinterpret_cast<const char*>(zorbel3_value_text(argv[0]));
  if (value == nullptr) {
    zorbel3_result_error_nomem(context);
    return;
  }
  zorbel3StrAccumAppend(text, value, zorbel3_value_bytes(argv[0]));
}

void groupConcatFinalize(zorbel3_context* context) {
  auto* concat = static_cast<ConcatContext*>(zorbel3_aggregate_context(context, 0));
  if (concat == nullptr || concat->text.maxSize == 0) return;  // no value at all
  StrAccum* text = &concat->text;
  uint8_t error = text->error;
  if (error != 0) {
    zorbel3StrAccumReset(text);
    if (error == kStrAccumTooBig) {
      zorbel3_result_error_toobig(context);
    } else {
      zorbel3_result_error_nomem(context);
    }
    return;
  }
  uint32_t length = text->len;
  char* joined = zorbel3StrAccumFinish(text);
  if (joined != nullptr) {
    funcResultOwnedText(context, joined, length);
  } else if (text->error != 0) {
    zorbel3_result_error_nomem(context);
  } else {
    // Only empty values were added: the result is the empty text.
    zorbel3_result_text(context, "", 0, ZORBEL_STATIC);
  }
}

}  // namespace zorbel::func
