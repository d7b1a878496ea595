// A RowSource over rows written out in the test, for driving the renderer
// without a statement: each value has a storage class and its text (for a
// blob, its bytes), which may hold NUL bytes.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "shell/row_source.h"

struct FixedValue {
  int type;  // ZORBEL_INTEGER ... ZORBEL_NULL
  std::string text;
};

inline FixedValue Int(std::string text) { return {ZORBEL_INTEGER, std::move(text)}; }
inline FixedValue Real(std::string text) { return {ZORBEL_FLOAT, std::move(text)}; }
inline FixedValue Text(std::string text) { return {ZORBEL_TEXT, std::move(text)}; }
inline FixedValue Blob(std::string bytes) { return {ZORBEL_BLOB, std::move(bytes)}; }
inline FixedValue Null() { return {ZORBEL_NULL, ""}; }

class FixedRows final : public RowSource {
 public:
  FixedRows(std::vector<std::string> names, std::vector<std::vector<FixedValue>> rows,
            std::string sql = "SELECT")
      : names_(std::move(names)), rows_(std::move(rows)), sql_(std::move(sql)) {}

  // Makes step() fail with `rc` instead of producing row `index`.
  void failAt(size_t index, int rc) {
    failIndex_ = index;
    failRc_ = rc;
  }
  // Makes columnText() of a value that is not NULL return null, as when the
  // engine runs out of memory converting it, from row `index` on.
  void noTextFrom(size_t index) { noTextFrom_ = index; }

  int step() override {
    if (next_ == failIndex_) return failRc_;
    if (next_ >= rows_.size()) return ZORBEL_DONE;
    current_ = next_++;
    steps_++;
    return ZORBEL_ROW;
  }
  int reset() override {
    next_ = 0;
    resets_++;
    return ZORBEL_OK;
  }
  int columnCount() override { return static_cast<int>(names_.size()); }
  const char* columnName(int column) override { return names_[column].c_str(); }
  int columnType(int column) override { return value(column).type; }
  const char* columnText(int column) override {
    const FixedValue& v = value(column);
    if (v.type == ZORBEL_NULL || current_ >= noTextFrom_) return nullptr;
    return v.text.c_str();
  }
  int columnBytes(int column) override { return static_cast<int>(value(column).text.size()); }
  const void* columnBlob(int column) override {
    const FixedValue& v = value(column);
    return v.text.empty() ? nullptr : v.text.data();
  }
  int columnInt(int column) override { return std::atoi(value(column).text.c_str()); }
  const char* sql() override { return sql_.c_str(); }

  int steps() const { return steps_; }
  int resets() const { return resets_; }

 private:
  const FixedValue& value(int column) const { return rows_[current_][column]; }

  std::vector<std::string> names_;
  std::vector<std::vector<FixedValue>> rows_;
  std::string sql_;
  size_t next_ = 0;
  size_t current_ = 0;
  size_t failIndex_ = static_cast<size_t>(-1);
  int failRc_ = ZORBEL_OK;
  size_t noTextFrom_ = static_cast<size_t>(-1);
  int steps_ = 0;
  int resets_ = 0;
};
