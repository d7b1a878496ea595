// The statistics report written after each statement with .stats on: memory
// and page-cache counters of the process, lookaside and cache counters of the
// connection, counters of the current statement, and the process's I/O
// counters from /proc.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "shell/shell.h"

namespace {

// Reads a process-wide counter; on failure both values stay -1.
void readStatus(int op, int* current, int* highwater) {
  *current = -1;
  *highwater = -1;
  // The last argument asks for no reset, so showing the statistics leaves the high-water marks as
  // they were.
  static_cast<void>(zorbel3_status(op, current, highwater, 0));
}

// Works like readStatus for one connection, but the caller chooses whether the counter starts over
// after being read.
void readDbStatus(zorbel3* db, int op, int* current, int* highwater, int reset) {
  *current = -1;
  *highwater = -1;
  static_cast<void>(zorbel3_db_status(db, op, current, highwater, reset));
}

// The lines of /proc/PID/io worth showing, with their labels.
void displayIoStats(FILE* out) {
  // Each key includes the colon and space, so the value begins right after it. Keys are compared
  // at the start of the line, so write_bytes does not match the cancelled_write_bytes line.
  static const struct {
    const char* key;
    const char* label;
  } kIoLines[] = {
      {"rchar: ", "Bytes received by read():"},
      {"wchar: ", "Bytes sent to write():"},
      {"syscr: ", "Read() system calls:"},
      {"syscw: ", "Write() system calls:"},
      {"read_bytes: ", "Bytes read from storage:"},
      {"write_bytes: ", "Bytes written to storage:"},
      {"cancelled_write_bytes: ", "Cancelled write bytes:"},
  };
  char path[64];
  zorbel3_snprintf(sizeof(path), path, "/proc/%d/io", static_cast<int>(getpid()));
  FILE* in = std::fopen(path, "rb");
  // Where /proc cannot be read, the report simply ends without these lines.
  if (in == nullptr) return;
  char line[1000];
  while (std::fgets(line, sizeof(line), in) != nullptr) {
    for (const auto& entry : kIoLines) {
      size_t keyLength = std::strlen(entry.key);
      if (std::strncmp(line, entry.key, keyLength) == 0) {
        // The format has no newline because fgets keeps the one from the file. Padding to 36 plus
        // a space puts the value in the same column as the figures of display_stats: "syscr: 12"
        // becomes "Read() system calls:", 17 spaces and 12.
        std::fprintf(out, "%-36s %s", entry.label, line + keyLength);
        break;
      }
    }
  }
  std::fclose(in);
}

}  // namespace

// Writes the process counters first, then those of the connection, then those of the current
// statement, and last the I/O figures. The connection and statement parts are skipped
// independently when db or curStmt is null.
void display_stats(zorbel3* db, ShellContext* p) {
  FILE* out = p->out;
  // Output can be switched off, which leaves a null stream.
  if (out == nullptr) return;
  int current;
  int highwater;
  // The same two variables serve every counter below, so each read must come right before the line
  // that prints it.
  readStatus(ZORBEL_STATUS_MEMORY_USED, &current, &highwater);
  std::fprintf(out, "Memory Used:                         %d (max %d) bytes\n", current, highwater);
  readStatus(ZORBEL_STATUS_MALLOC_COUNT, &current, &highwater);
  std::fprintf(out, "Number of Outstanding Allocations:   %d (max %d)\n", current, highwater);
  // The page and scratch usage lines appear only when that memory was configured; their overflow
  // lines are printed regardless.
  if (p->memConfigFlags & kMemConfigPageCache) {
    readStatus(ZORBEL_STATUS_PAGECACHE_USED, &current, &highwater);
    std::fprintf(out, "Number of Pcache Pages Used:         %d (max %d) pages\n", current,
                 highwater);
  }
  readStatus(ZORBEL_STATUS_PAGECACHE_OVERFLOW, &current, &highwater);
  std::fprintf(out, "Number of Pcache Overflow Bytes:     %d (max %d) bytes\n", current, highwater);
  if (p->memConfigFlags & kMemConfigScratch) {
    readStatus(ZORBEL_STATUS_SCRATCH_USED, &current, &highwater);
    std::fprintf(out, "Number of Scratch Allocations Used:  %d (max %d)\n", current, highwater);
  }
  readStatus(ZORBEL_STATUS_SCRATCH_OVERFLOW, &current, &highwater);
  std::fprintf(out, "Number of Scratch Overflow Bytes:    %d (max %d) bytes\n", current, highwater);
  // For the three size counters the line reports the largest request, so the high-water value is
  // printed and the current one ignored.
  readStatus(ZORBEL_STATUS_MALLOC_SIZE, &current, &highwater);
  std::fprintf(out, "Largest Allocation:                  %d bytes\n", highwater);
  readStatus(ZORBEL_STATUS_PAGECACHE_SIZE, &current, &highwater);
  std::fprintf(out, "Largest Pcache Allocation:           %d bytes\n", highwater);
  readStatus(ZORBEL_STATUS_SCRATCH_SIZE, &current, &highwater);
  std::fprintf(out, "Largest Scratch Allocation:          %d bytes\n", highwater);

  if (db != nullptr) {
    if (p->memConfigFlags & kMemConfigLookaside) {
      readDbStatus(db, ZORBEL_DBSTATUS_LOOKASIDE_USED, &current, &highwater, 0);
      std::fprintf(out, "Lookaside Slots Used:                %d (max %d)\n", current, highwater);
      // The hit and miss counts are taken from the high-water value, unlike the cache counters
      // further down, which use the current one.
      readDbStatus(db, ZORBEL_DBSTATUS_LOOKASIDE_HIT, &current, &highwater, 0);
      std::fprintf(out, "Successful lookaside attempts:       %d\n", highwater);
      readDbStatus(db, ZORBEL_DBSTATUS_LOOKASIDE_MISS_SIZE, &current, &highwater, 0);
      std::fprintf(out, "Lookaside failures due to size:      %d\n", highwater);
      readDbStatus(db, ZORBEL_DBSTATUS_LOOKASIDE_MISS_FULL, &current, &highwater, 0);
      std::fprintf(out, "Lookaside failures due to OOM:       %d\n", highwater);
    }
    readDbStatus(db, ZORBEL_DBSTATUS_CACHE_USED, &current, &highwater, 0);
    std::fprintf(out, "Pager Heap Usage:                    %d bytes\n", current);
    // Hits, misses and writes are reset as they are read, so each report covers the time since the
    // previous one: with 40 hits reported and 15 more since, the next report shows 15. The heap
    // figures around them are amounts in use and are not reset.
    readDbStatus(db, ZORBEL_DBSTATUS_CACHE_HIT, &current, &highwater, 1);
    std::fprintf(out, "Page cache hits:                     %d\n", current);
    readDbStatus(db, ZORBEL_DBSTATUS_CACHE_MISS, &current, &highwater, 1);
    std::fprintf(out, "Page cache misses:                   %d\n", current);
    readDbStatus(db, ZORBEL_DBSTATUS_CACHE_WRITE, &current, &highwater, 1);
    std::fprintf(out, "Page cache writes:                   %d\n", current);
    readDbStatus(db, ZORBEL_DBSTATUS_SCHEMA_USED, &current, &highwater, 0);
    std::fprintf(out, "Schema Heap Usage:                   %d bytes\n", current);
    readDbStatus(db, ZORBEL_DBSTATUS_STMT_USED, &current, &highwater, 0);
    std::fprintf(out, "Statement Heap/Lookaside Usage:      %d bytes\n", current);
  }

  // Reads the live statement, so the report has to be made before that statement is finalized. The
  // 0 passed with each counter leaves it running.
  if (p->curStmt != nullptr) {
    zorbel3_stmt* stmt = p->curStmt;
    std::fprintf(out, "Fullscan Steps:                      %d\n",
                 zorbel3_stmt_status(stmt, ZORBEL_STMTSTATUS_FULLSCAN_STEP, 0));
    std::fprintf(out, "Sort Operations:                     %d\n",
                 zorbel3_stmt_status(stmt, ZORBEL_STMTSTATUS_SORT, 0));
    std::fprintf(out, "Autoindex Inserts:                   %d\n",
                 zorbel3_stmt_status(stmt, ZORBEL_STMTSTATUS_AUTOINDEX, 0));
    std::fprintf(out, "Virtual Machine Steps:               %d\n",
                 zorbel3_stmt_status(stmt, ZORBEL_STMTSTATUS_VM_STEP, 0));
  }
  // These figures cover the whole process, so they are shown even without a connection or
  // statement.
  displayIoStats(out);
}
