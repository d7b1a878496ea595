// Result tables: zorbel3_get_table collects every row of zorbel3_exec into one
// array of strings, and zorbel3_free_table releases it.
//
// The array handed out starts one slot after its allocation: slot 0 holds the
// number of slots in use, so that zorbel3_free_table can free every string
// without being told the size. All memory is the global allocator's.
#include <cstdint>
#include <cstring>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/zorbel3.h"

namespace {

constexpr uint32_t kInitialSlots = 20;

// The table under construction.
struct TableResult {
  char** slots;      // slot 0: count; then names, then values
  char* errMessage;  // the collector's own message (global allocator), or null
  uint32_t allocated;
  uint32_t rowCount;
  uint32_t columnCount;
  uint32_t used;  // slots in use, slot 0 included
  int rc;
};

char* copyText(const char* text) {
  size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(zorbel3Malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

// The zorbel3_exec callback: appends the names (first row only) and the values.
// Returns 1 to stop the run on failure, with result->rc set.
int collectRow(void* arg, int columnCount, char** values, char** names) {
  auto* result = static_cast<TableResult*>(arg);
  auto columns = static_cast<uint32_t>(columnCount);
  uint32_t needed = (result->rowCount == 0 && values != nullptr) ? columns * 2 : columns;
  if (result->used + needed > result->allocated) {
    uint32_t grown = result->allocated * 2 + needed;
    auto* slots =
        static_cast<char**>(zorbel3Realloc(result->slots, uint64_t{grown} * sizeof(char*)));
    if (slots == nullptr) {
      result->rc = ZORBEL_NOMEM;
      return 1;
    }
    result->slots = slots;
    result->allocated = grown;
  }
  if (result->rowCount == 0) {
    result->columnCount = columns;
    for (uint32_t i = 0; i < columns; i++) {
      char* name = copyText(names[i]);
      if (name == nullptr) {
        result->rc = ZORBEL_NOMEM;
        return 1;
      }
      result->slots[result->used++] = name;
    }
  } else if (result->columnCount != columns) {
    zorbel3_free(result->errMessage);
    result->errMessage =
        copyText("zorbel3_get_table() called with two or more incompatible queries");
    result->rc = ZORBEL_ERROR;
    return 1;
  }
  if (values != nullptr) {
    for (uint32_t i = 0; i < columns; i++) {
      char* value = nullptr;
      if (values[i] != nullptr) {
        value = copyText(values[i]);
        if (value == nullptr) {
          result->rc = ZORBEL_NOMEM;
          return 1;
        }
      }
      result->slots[result->used++] = value;
    }
    result->rowCount++;
  }
  return 0;
}

}  // namespace

extern "C" int zorbel3_get_table(zorbel3* db, const char* sql, char*** table, int* rowCount,
                                 int* columnCount, char** errorMessage) {
  if (!zorbel3SafetyCheckOk(db) || table == nullptr) return ZORBEL_MISUSE_BKPT;
  *table = nullptr;
  if (columnCount != nullptr) *columnCount = 0;
  if (rowCount != nullptr) *rowCount = 0;
  if (errorMessage != nullptr) *errorMessage = nullptr;

  TableResult result = {nullptr, nullptr, kInitialSlots, 0, 0, 1, ZORBEL_OK};
  result.slots = static_cast<char**>(zorbel3Malloc(uint64_t{kInitialSlots} * sizeof(char*)));
  if (result.slots == nullptr) {
    zorbel::MutexGuard guard(db->mutex);
    zorbel3Error(db, ZORBEL_NOMEM);
    return ZORBEL_NOMEM;
  }
  result.slots[0] = nullptr;
  int rc = zorbel3_exec(db, sql, collectRow, &result, errorMessage);
  result.slots[0] = reinterpret_cast<char*>(static_cast<intptr_t>(result.used));

  // ZORBEL_ABORT means the collector stopped the run only when it recorded a
  // code of its own. A statement can also fail with ZORBEL_ABORT (a function
  // result, a read aborted by ROLLBACK); that is an ordinary failure below,
  // not a success with no table.
  if ((rc & 0xFF) == ZORBEL_ABORT && result.rc != ZORBEL_OK) {
    zorbel3_free_table(&result.slots[1]);
    if (result.errMessage != nullptr) {
      if (errorMessage != nullptr) {
        zorbel3_free(*errorMessage);
        *errorMessage = copyText(result.errMessage);
      }
      zorbel3_free(result.errMessage);
    }
    zorbel::MutexGuard guard(db->mutex);
    db->errCode = result.rc;
    return result.rc;
  }
  zorbel3_free(result.errMessage);
  if (rc != ZORBEL_OK) {
    zorbel3_free_table(&result.slots[1]);
    return rc;
  }
  if (result.allocated > result.used) {
    auto* shrunk =
        static_cast<char**>(zorbel3Realloc(result.slots, uint64_t{result.used} * sizeof(char*)));
    if (shrunk == nullptr) {
      zorbel3_free_table(&result.slots[1]);
      zorbel::MutexGuard guard(db->mutex);
      zorbel3Error(db, ZORBEL_NOMEM);
      return ZORBEL_NOMEM;
    }
    result.slots = shrunk;
  }
  *table = &result.slots[1];
  if (columnCount != nullptr) *columnCount = static_cast<int>(result.columnCount);
  if (rowCount != nullptr) *rowCount = static_cast<int>(result.rowCount);
  return rc;
}

extern "C" void zorbel3_free_table(char** table) {
  if (table == nullptr) return;
  char** slots = table - 1;
  auto used = static_cast<intptr_t>(reinterpret_cast<intptr_t>(slots[0]));
  for (intptr_t i = 1; i < used; i++) zorbel3_free(slots[i]);
  zorbel3_free(slots);
}
