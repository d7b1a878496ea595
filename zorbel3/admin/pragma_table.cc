// The pragma table (every pragma with its kind, flags, result columns and
// argument), its lookup, and the readers of the words pragma values are
// written in: booleans and synchronous levels, journal mode names.
#include <cstring>

#include "zorbel3/admin/admin_int.h"
#include "zorbel3/core/core.h"

// The result column names of the pragmas that have several (or a name of
// their own). Rows of aPragmaName point at a run of these.
const char* const pragCName[] = {
    /*  0 */ "cid",
    "name",
    "type",
    "notnull",
    "dflt_value",
    "pk",                // table_info
    /*  6 */ "timeout",  // busy_timeout
    /*  7 */ "seqno",
    "cid",
    "name",
    "desc",
    "coll",
    "key",  // index_xinfo, index_info
    /* 13 */ "seq",
    "name",
    "unique",
    "origin",
    "partial",  // index_list, collation_list
    /* 18 */ "table",
    "index",
    "width",
    "height",  // stats
    /* 22 */ "seq",
    "name",
    "file",                 // database_list
    /* 25 */ "cache_size",  // default_cache_size
    /* 26 */ "id",
    "seq",
    "table",
    "from",
    "to",
    "on_update",
    "on_delete",
    "match",  // fk list
    /* 34 */ "table",
    "rowid",
    "parent",
    "fkid",  // foreign_key_check
    /* 38 */ "busy",
    "log",
    "checkpointed",  // wal_checkpoint
};
constexpr int kPragCNameCount = 41;
static_assert(sizeof(pragCName) / sizeof(pragCName[0]) == kPragCNameCount);

namespace {

constexpr uint8_t kind(PragmaKind value) { return static_cast<uint8_t>(value); }

using K = PragmaKind;

}  // namespace

constexpr PragmaName aPragmaName[kPragmaCount] = {
    {"application_id", kind(K::kHeaderValue), 0x14, 0, 0, 0x8},
    {"auto_vacuum", kind(K::kAutoVacuum), 0x95, 0, 0, 0},
    {"automatic_index", kind(K::kFlag), 0x14, 0, 0, 0x00100000},
    {"busy_timeout", kind(K::kBusyTimeout), 0x10, 6, 1, 0},
    {"cache_size", kind(K::kCacheSize), 0x95, 0, 0, 0},
    {"cache_spill", kind(K::kCacheSpill), 0x94, 0, 0, 0},
    {"case_sensitive_like", kind(K::kCaseSensitiveLike), 0x02, 0, 0, 0},
    {"cell_size_check", kind(K::kFlag), 0x14, 0, 0, 0x20000000},
    {"checkpoint_fullfsync", kind(K::kFlag), 0x14, 0, 0, 0x00000010},
    {"collation_list", kind(K::kCollationList), 0x10, 13, 2, 0},
    {"compile_options", kind(K::kCompileOptions), 0x10, 0, 0, 0},
    {"count_changes", kind(K::kFlag), 0x14, 0, 0, 0x00000080},
    {"data_version", kind(K::kHeaderValue), 0x18, 0, 0, 0xf},
    {"database_list", kind(K::kDatabaseList), 0x11, 22, 3, 0},
    {"default_cache_size", kind(K::kDefaultCacheSize), 0x95, 25, 1, 0},
    {"defer_foreign_keys", kind(K::kFlag), 0x14, 0, 0, 0x02000000},
    {"empty_result_callbacks", kind(K::kFlag), 0x14, 0, 0, 0x00000100},
    {"encoding", kind(K::kEncoding), 0x14, 0, 0, 0},
    {"foreign_key_check", kind(K::kForeignKeyCheck), 0x01, 34, 4, 0},
    {"foreign_key_list", kind(K::kForeignKeyList), 0x61, 26, 8, 0},
    {"foreign_keys", kind(K::kFlag), 0x14, 0, 0, 0x00080000},
    {"freelist_count", kind(K::kHeaderValue), 0x18, 0, 0, 0x0},
    {"full_column_names", kind(K::kFlag), 0x14, 0, 0, 0x00000004},
    {"fullfsync", kind(K::kFlag), 0x14, 0, 0, 0x00000008},
    {"ignore_check_constraints", kind(K::kFlag), 0x14, 0, 0, 0x00002000},
    {"incremental_vacuum", kind(K::kIncrementalVacuum), 0x03, 0, 0, 0},
    {"index_info", kind(K::kIndexInfo), 0x61, 7, 3, 0},
    {"index_list", kind(K::kIndexList), 0x61, 13, 5, 0},
    {"index_xinfo", kind(K::kIndexInfo), 0x61, 7, 6, 1},
    {"integrity_check", kind(K::kIntegrityCheck), 0x01, 0, 0, 0},
    {"journal_mode", kind(K::kJournalMode), 0x91, 0, 0, 0},
    {"journal_size_limit", kind(K::kJournalSizeLimit), 0x90, 0, 0, 0},
    {"legacy_file_format", kind(K::kFlag), 0x14, 0, 0, 0x00008000},
    {"locking_mode", kind(K::kLockingMode), 0x90, 0, 0, 0},
    {"max_page_count", kind(K::kPageCount), 0x91, 0, 0, 0},
    {"mmap_size", kind(K::kMmapSize), 0x00, 0, 0, 0},
    {"page_count", kind(K::kPageCount), 0x91, 0, 0, 0},
    {"page_size", kind(K::kPageSize), 0x94, 0, 0, 0},
    {"query_only", kind(K::kFlag), 0x14, 0, 0, 0x04000000},
    {"quick_check", kind(K::kIntegrityCheck), 0x01, 0, 0, 0},
    {"read_uncommitted", kind(K::kFlag), 0x14, 0, 0, 0x00004000},
    {"recursive_triggers", kind(K::kFlag), 0x14, 0, 0, 0x00040000},
    {"reverse_unordered_selects", kind(K::kFlag), 0x14, 0, 0, 0x00020000},
    {"schema_version", kind(K::kHeaderValue), 0x14, 0, 0, 0x1},
    {"secure_delete", kind(K::kSecureDelete), 0x10, 0, 0, 0},
    {"short_column_names", kind(K::kFlag), 0x14, 0, 0, 0x00000040},
    {"shrink_memory", kind(K::kShrinkMemory), 0x02, 0, 0, 0},
    {"soft_heap_limit", kind(K::kSoftHeapLimit), 0x10, 0, 0, 0},
    {"stats", kind(K::kStats), 0x91, 18, 4, 0},
    {"synchronous", kind(K::kSynchronous), 0x95, 0, 0, 0},
    {"table_info", kind(K::kTableInfo), 0x61, 0, 6, 0},
    {"temp_store", kind(K::kTempStore), 0x14, 0, 0, 0},
    {"temp_store_directory", kind(K::kTempStoreDirectory), 0x04, 0, 0, 0},
    {"threads", kind(K::kThreads), 0x10, 0, 0, 0},
    {"user_version", kind(K::kHeaderValue), 0x14, 0, 0, 0x6},
    {"wal_autocheckpoint", kind(K::kWalAutocheckpoint), 0x00, 0, 0, 0},
    {"wal_checkpoint", kind(K::kWalCheckpoint), 0x01, 38, 3, 0},
    {"writable_schema", kind(K::kFlag), 0x14, 0, 0, 0x00010800},
};

namespace {

// The binary search needs the names in strictly increasing byte order, and
// every row's columns must lie inside pragCName.
consteval bool pragmaTableIsSound() {
  for (int i = 0; i < kPragmaCount; i++) {
    const PragmaName& row = aPragmaName[i];
    if (row.firstColumn + row.columnCount > kPragCNameCount) return false;
    if (i == 0) continue;
    const char* before = aPragmaName[i - 1].name;
    const char* name = row.name;
    int k = 0;
    while (before[k] != 0 && before[k] == name[k]) k++;
    if (static_cast<unsigned char>(before[k]) >= static_cast<unsigned char>(name[k])) return false;
  }
  return true;
}
static_assert(pragmaTableIsSound(), "aPragmaName must be sorted with columns inside pragCName");

}  // namespace

const PragmaName* pragmaLocate(const char* name) {
  int lower = 0;
  int upper = kPragmaCount - 1;
  while (lower <= upper) {
    const int middle = (lower + upper) / 2;
    const int cmp = zorbel3_stricmp(name, aPragmaName[middle].name);
    if (cmp == 0) return &aPragmaName[middle];
    if (cmp < 0) {
      upper = middle - 1;
    } else {
      lower = middle + 1;
    }
  }
  return nullptr;
}

// The boolean and level words, packed into one text: word i is iLength[i]
// bytes of zText from iOffset[i] and stands for iValue[i].
namespace {
constexpr char zText[] = "onoffalseyestruextrafull";
constexpr uint8_t iOffset[] = {0, 1, 2, 4, 9, 12, 15, 20};
constexpr uint8_t iLength[] = {2, 2, 3, 5, 3, 4, 5, 4};
constexpr uint8_t iValue[] = {1, 0, 0, 0, 1, 1, 3, 2};
static_assert(sizeof(iOffset) == sizeof(iLength) && sizeof(iLength) == sizeof(iValue));
static_assert(iOffset[7] + iLength[7] == sizeof(zText) - 1);
}  // namespace

uint8_t getSafetyLevel(const char* text, bool omitFull, uint8_t fallback) {
  if (zorbel3Isdigit(static_cast<unsigned char>(text[0]))) {
    return static_cast<uint8_t>(pragmaAtoi(text));
  }
  const int length = zorbel3Strlen30(text);
  for (size_t i = 0; i < sizeof(iLength); i++) {
    if (iLength[i] == length && zorbel3_strnicmp(&zText[iOffset[i]], text, length) == 0 &&
        (!omitFull || iValue[i] <= 1)) {
      return iValue[i];
    }
  }
  return fallback;
}

bool getBoolean(const char* text, bool fallback) {
  return getSafetyLevel(text, true, fallback ? 1 : 0) != 0;
}

int pragmaAtoi(const char* text) {
  int value = 0;
  if (text == nullptr || zorbel3GetInt32(text, &value) == 0) return 0;
  return value;
}

const char* const azModeName[6] = {"delete", "persist", "off", "truncate", "memory", "wal"};
