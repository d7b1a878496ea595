// Small helpers of the robustness sweeps: a database's content as text, its
// integrity check, and a statement run to its end with its result code.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zorbel3/zorbel3.h"

namespace robust {

// Runs every statement of `sql` to its end; returns the first failing code
// (ZORBEL_OK when all succeeded).
inline int runAll(zorbel3* db, const std::string& sql) {
  const char* at = sql.c_str();
  while (at != nullptr && *at != 0) {
    zorbel3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = zorbel3_prepare_v2(db, at, -1, &stmt, &tail);
    if (rc != ZORBEL_OK) return rc;
    at = tail;
    if (stmt == nullptr) continue;
    while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
      for (int i = 0; i < zorbel3_column_count(stmt); i++) zorbel3_column_text(stmt, i);
    }
    const int finalRc = zorbel3_finalize(stmt);
    if (rc != ZORBEL_DONE) return finalRc != ZORBEL_OK ? finalRc : rc;
  }
  return ZORBEL_OK;
}

// The rows of `sql`, one text line each ("|" between values); on an error
// the last line is "error: <code>".
inline std::string rowsOf(zorbel3* db, const std::string& sql) {
  zorbel3_stmt* stmt = nullptr;
  if (zorbel3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != ZORBEL_OK) {
    return "error: " + std::to_string(zorbel3_extended_errcode(db)) + "\n";
  }
  std::string out;
  int rc;
  while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
    for (int i = 0; i < zorbel3_column_count(stmt); i++) {
      const unsigned char* text = zorbel3_column_text(stmt, i);
      out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      out += "|";
    }
    out += "\n";
  }
  const int finalRc = zorbel3_finalize(stmt);
  if (rc != ZORBEL_DONE) out += "error: " + std::to_string(finalRc) + "\n";
  return out;
}

// The schema and every table's rows, sorted, as text.
inline std::string contentOf(zorbel3* db) {
  std::string out = rowsOf(db, "SELECT type, name, sql FROM zorbel_master ORDER BY name");
  zorbel3_stmt* stmt = nullptr;
  std::vector<std::string> tables;
  if (zorbel3_prepare_v2(db, "SELECT name FROM zorbel_master WHERE type = 'table' ORDER BY name",
                         -1, &stmt, nullptr) == ZORBEL_OK) {
    while (zorbel3_step(stmt) == ZORBEL_ROW) {
      tables.emplace_back(reinterpret_cast<const char*>(zorbel3_column_text(stmt, 0)));
    }
  }
  zorbel3_finalize(stmt);
  for (const std::string& table : tables) {
    std::string rows = rowsOf(db, "SELECT * FROM \"" + table + "\"");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < rows.size()) {
      size_t end = rows.find('\n', at);
      lines.push_back(rows.substr(at, end - at));
      at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    out += "table " + table + "\n";
    for (const std::string& line : lines) out += line + "\n";
  }
  return out;
}

inline std::string integrityOf(zorbel3* db) {
  std::string out = rowsOf(db, "PRAGMA integrity_check");
  return out == "ok|\n" ? "ok" : out;
}

}  // namespace robust
