// Where the renderer takes its rows from.
//
// exec_prepared_stmt and explain_data_prepare read rows through RowSource
// rather than through a statement handle, so that every output mode can be
// driven with fixed rows of every storage class in the tests, and by a
// generator in the benchmarks. The shell itself always uses StatementRows.
//
// The methods mirror the statement interface: step to the next row, read the
// columns of the current row, rewind. Texts stay valid until the next step,
// reset or type conversion of the same column, as with a statement.
#pragma once

#include "zorbel3/zorbel3.h"

class RowSource {
 public:
  virtual ~RowSource() = default;

  // ZORBEL_ROW when a row is available, ZORBEL_DONE at the end, else an error.
  virtual int step() = 0;
  // Rewinds to before the first row.
  virtual int reset() = 0;
  virtual int columnCount() = 0;
  // Null when out of memory.
  virtual const char* columnName(int column) = 0;
  // ZORBEL_INTEGER ... ZORBEL_NULL.
  virtual int columnType(int column) = 0;
  // The value as UTF-8 text; null for NULL or when out of memory.
  virtual const char* columnText(int column) = 0;
  // Bytes of the text (after columnText) or of the blob (after columnBlob).
  virtual int columnBytes(int column) = 0;
  virtual const void* columnBlob(int column) = 0;
  virtual int columnInt(int column) = 0;
  // The text of the statement, or null.
  virtual const char* sql() = 0;
};

// The rows of a prepared statement. Does not own the statement.
class StatementRows final : public RowSource {
 public:
  explicit StatementRows(zorbel3_stmt* stmt) : stmt_(stmt) {}

  int step() override { return zorbel3_step(stmt_); }
  int reset() override { return zorbel3_reset(stmt_); }
  int columnCount() override { return zorbel3_column_count(stmt_); }
  const char* columnName(int column) override { return zorbel3_column_name(stmt_, column); }
  int columnType(int column) override { return zorbel3_column_type(stmt_, column); }
  const char* columnText(int column) override {
    return reinterpret_cast<const char*>(zorbel3_column_text(stmt_, column));
  }
  int columnBytes(int column) override { return zorbel3_column_bytes(stmt_, column); }
  const void* columnBlob(int column) override { return zorbel3_column_blob(stmt_, column); }
  int columnInt(int column) override { return zorbel3_column_int(stmt_, column); }
  const char* sql() override { return zorbel3_sql(stmt_); }

 private:
  zorbel3_stmt* stmt_;
};
