// A statement's SQL with the values bound to its parameters written in
// (zorbel3VdbeExpandSql, behind zorbel3_expanded_sql and the legacy trace).
// It needs the tokenizer to find the parameters, so it lives here, above
// both the virtual machine and the front end.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/vm/vm.h"

namespace {

// The bytes of `sql` before its next parameter token; *tokenBytes receives
// the parameter's length (0 when there is none).
int bytesBeforeParameter(const char* sql, int* tokenBytes) {
  int total = 0;
  *tokenBytes = 0;
  while (sql[0] != 0) {
    int code = 0;
    const int length = zorbel3GetToken(reinterpret_cast<const unsigned char*>(sql), &code);
    if (code == TK_PARAMETER) {
      *tokenBytes = length;
      break;
    }
    total += length;
    sql += length;
  }
  return total;
}

void appendValue(StrAccum* out, zorbel3* db, Mem* value) {
  const uint16_t flags = value->flags;
  if ((flags & CELL_NULL) != 0) {
    zorbel3StrAccumAppend(out, "NULL", 4);
  } else if ((flags & CELL_INT) != 0) {
    zorbel3XPrintf(out, "%lld", static_cast<long long>(value->value.intValue));
  } else if ((flags & CELL_REAL) != 0) {
    zorbel3XPrintf(out, "%!.15g", value->value.realValue);
  } else if ((flags & CELL_TEXT) != 0) {
    if (value->encoding != ZORBEL_UTF8) {
      Mem utf8;
      zorbel3VdbeMemInit(&utf8, db, CELL_NULL);
      if (zorbel3VdbeMemSetStr(&utf8, value->text, value->byteCount, value->encoding,
                               ZORBEL_STATIC) != ZORBEL_OK ||
          zorbel3VdbeChangeEncoding(&utf8, ZORBEL_UTF8) != ZORBEL_OK) {
        out->error = kStrAccumNoMem;
        out->capacity = 0;
        zorbel3VdbeMemRelease(&utf8);
        return;
      }
      zorbel3XPrintf(out, "'%.*q'", utf8.byteCount, utf8.text);
      zorbel3VdbeMemRelease(&utf8);
    } else {
      zorbel3XPrintf(out, "'%.*q'", value->byteCount, value->text);
    }
  } else if ((flags & CELL_ZERO_TAIL) != 0) {
    zorbel3XPrintf(out, "zeroblob(%d)", value->value.zeroTail);
  } else {
    zorbel3StrAccumAppend(out, "x'", 2);
    for (int i = 0; i < value->byteCount; i++) {
      zorbel3XPrintf(out, "%02x", static_cast<unsigned char>(value->text[i]));
    }
    zorbel3StrAccumAppend(out, "'", 1);
  }
}

}  // namespace

char* zorbel3VdbeExpandSql(Vdbe* program, const char* sql) {
  zorbel3* db = program->db;
  StrAccum out;
  zorbel3StrAccumInit(&out, nullptr, nullptr, 0, db->aLimit[ZORBEL_LIMIT_LENGTH]);
  if (db->execDepth > 1) {
    // A statement run from inside another one is shown as comments.
    while (sql[0] != 0) {
      const char* line = sql;
      while (*sql++ != '\n' && sql[0] != 0) {
      }
      zorbel3StrAccumAppend(&out, "-- ", 3);
      zorbel3StrAccumAppend(&out, line, static_cast<int>(sql - line));
    }
  } else if (program->varCount == 0) {
    zorbel3StrAccumAppendAll(&out, sql);
  } else {
    int nextIndex = 1;
    while (sql[0] != 0) {
      int tokenBytes = 0;
      const int before = bytesBeforeParameter(sql, &tokenBytes);
      zorbel3StrAccumAppend(&out, sql, before);
      sql += before;
      if (tokenBytes == 0) break;
      int index = 0;
      if (sql[0] == '?') {
        if (tokenBytes > 1) {
          zorbel::ignoreResult(zorbel3GetInt32(sql + 1, &index));  // bounded by the parse
        } else {
          index = nextIndex;
        }
      } else {
        index = zorbel3VListNameToNum(program->varNames, sql, tokenBytes);
      }
      sql += tokenBytes;
      nextIndex = index + 1;
      if (index >= 1 && index <= program->varCount) {
        appendValue(&out, db, &program->vars[index - 1]);
      }
    }
  }
  if (out.error != 0) {
    zorbel3StrAccumReset(&out);
    return nullptr;
  }
  return zorbel3StrAccumFinish(&out);
}
