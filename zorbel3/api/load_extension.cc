// Loading of shared-library extensions (zorbel3_load_extension), the
// process-wide list of automatic extensions run for every new connection, and
// the table of public functions handed to every extension entry point.
#include <cstring>

#include "zorbel3/api/api.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/core/core.h"
#include "zorbel3/os/os.h"
#include "zorbel3/zorbel3.h"

namespace {

using ApiSlot = void (*)(void);

// Erases a function's own type so that functions of many signatures can share one array. The
// pointer must be cast back to its real type before it is called. A weakly bound function that is
// not linked has a null address, and the cast keeps it null, so its slot reads as null.
template <typename F>
constexpr ApiSlot slot(F* function) {
  return reinterpret_cast<ApiSlot>(function);
}

// Extensions index this table by position; the order never changes.
const ApiSlot kApiRoutines[kApiRoutineCount] = {
    /* 0 */ slot(&zorbel3_aggregate_context),
    /* 1 */ slot(&zorbel3_aggregate_count),
    /* 2 */ slot(&zorbel3_bind_blob),
    /* 3 */ slot(&zorbel3_bind_double),
    /* 4 */ slot(&zorbel3_bind_int),
    /* 5 */ slot(&zorbel3_bind_int64),
    /* 6 */ slot(&zorbel3_bind_null),
    /* 7 */ slot(&zorbel3_bind_parameter_count),
    /* 8 */ slot(&zorbel3_bind_parameter_index),
    /* 9 */ slot(&zorbel3_bind_parameter_name),
    /* 10 */ slot(&zorbel3_bind_text),
    /* 11 */ slot(&zorbel3_bind_text16),
    /* 12 */ slot(&zorbel3_bind_value),
    /* 13 */ slot(&zorbel3_busy_handler),
    /* 14 */ slot(&zorbel3_busy_timeout),
    /* 15 */ slot(&zorbel3_changes),
    /* 16 */ slot(&zorbel3_close),
    /* 17 */ slot(&zorbel3_collation_needed),
    /* 18 */ slot(&zorbel3_collation_needed16),
    /* 19 */ slot(&zorbel3_column_blob),
    /* 20 */ slot(&zorbel3_column_bytes),
    /* 21 */ slot(&zorbel3_column_bytes16),
    /* 22 */ slot(&zorbel3_column_count),
    /* 23 */ nullptr,
    /* 24 */ nullptr,
    /* 25 */ slot(&zorbel3_column_decltype),
    /* 26 */ slot(&zorbel3_column_decltype16),
    /* 27 */ slot(&zorbel3_column_double),
    /* 28 */ slot(&zorbel3_column_int),
    /* 29 */ slot(&zorbel3_column_int64),
    /* 30 */ slot(&zorbel3_column_name),
    /* 31 */ slot(&zorbel3_column_name16),
    /* 32 */ nullptr,
    /* 33 */ nullptr,
    /* 34 */ nullptr,
    /* 35 */ nullptr,
    /* 36 */ slot(&zorbel3_column_text),
    /* 37 */ slot(&zorbel3_column_text16),
    /* 38 */ slot(&zorbel3_column_type),
    /* 39 */ slot(&zorbel3_column_value),
    /* 40 */ slot(&zorbel3_commit_hook),
    /* 41 */ slot(&zorbel3_complete),
    /* 42 */ slot(&zorbel3_complete16),
    /* 43 */ slot(&zorbel3_create_collation),
    /* 44 */ slot(&zorbel3_create_collation16),
    /* 45 */ slot(&zorbel3_create_function),
    /* 46 */ slot(&zorbel3_create_function16),
    /* 47 */ slot(&zorbel3_create_module),
    /* 48 */ slot(&zorbel3_data_count),
    /* 49 */ slot(&zorbel3_db_handle),
    /* 50 */ slot(&zorbel3_declare_vtab),
    /* 51 */ slot(&zorbel3_enable_shared_cache),
    /* 52 */ slot(&zorbel3_errcode),
    /* 53 */ slot(&zorbel3_errmsg),
    /* 54 */ slot(&zorbel3_errmsg16),
    /* 55 */ slot(&zorbel3_exec),
    /* 56 */ slot(&zorbel3_expired),
    /* 57 */ slot(&zorbel3_finalize),
    /* 58 */ slot(&zorbel3_free),
    /* 59 */ slot(&zorbel3_free_table),
    /* 60 */ slot(&zorbel3_get_autocommit),
    /* 61 */ slot(&zorbel3_get_auxdata),
    /* 62 */ slot(&zorbel3_get_table),
    /* 63 */ nullptr,
    /* 64 */ slot(&zorbel3_interrupt),
    /* 65 */ slot(&zorbel3_last_insert_rowid),
    /* 66 */ slot(&zorbel3_libversion),
    /* 67 */ slot(&zorbel3_libversion_number),
    /* 68 */ slot(&zorbel3_malloc),
    /* 69 */ slot(&zorbel3_mprintf),
    /* 70 */ slot(&zorbel3_open),
    /* 71 */ slot(&zorbel3_open16),
    /* 72 */ slot(&zorbel3_prepare),
    /* 73 */ slot(&zorbel3_prepare16),
    /* 74 */ slot(&zorbel3_profile),
    /* 75 */ slot(&zorbel3_progress_handler),
    /* 76 */ slot(&zorbel3_realloc),
    /* 77 */ slot(&zorbel3_reset),
    /* 78 */ slot(&zorbel3_result_blob),
    /* 79 */ slot(&zorbel3_result_double),
    /* 80 */ slot(&zorbel3_result_error),
    /* 81 */ slot(&zorbel3_result_error16),
    /* 82 */ slot(&zorbel3_result_int),
    /* 83 */ slot(&zorbel3_result_int64),
    /* 84 */ slot(&zorbel3_result_null),
    /* 85 */ slot(&zorbel3_result_text),
    /* 86 */ slot(&zorbel3_result_text16),
    /* 87 */ slot(&zorbel3_result_text16be),
    /* 88 */ slot(&zorbel3_result_text16le),
    /* 89 */ slot(&zorbel3_result_value),
    /* 90 */ slot(&zorbel3_rollback_hook),
    /* 91 */ slot(&zorbel3_set_authorizer),
    /* 92 */ slot(&zorbel3_set_auxdata),
    /* 93 */ slot(&zorbel3_snprintf),
    /* 94 */ slot(&zorbel3_step),
    /* 95 */ slot(&zorbel3_table_column_metadata),
    /* 96 */ slot(&zorbel3_thread_cleanup),
    /* 97 */ slot(&zorbel3_total_changes),
    /* 98 */ slot(&zorbel3_trace),
    /* 99 */ slot(&zorbel3_transfer_bindings),
    /* 100 */ slot(&zorbel3_update_hook),
    /* 101 */ slot(&zorbel3_user_data),
    /* 102 */ slot(&zorbel3_value_blob),
    /* 103 */ slot(&zorbel3_value_bytes),
    /* 104 */ slot(&zorbel3_value_bytes16),
    /* 105 */ slot(&zorbel3_value_double),
    /* 106 */ slot(&zorbel3_value_int),
    /* 107 */ slot(&zorbel3_value_int64),
    /* 108 */ slot(&zorbel3_value_numeric_type),
    /* 109 */ slot(&zorbel3_value_text),
    /* 110 */ slot(&zorbel3_value_text16),
    /* 111 */ slot(&zorbel3_value_text16be),
    /* 112 */ slot(&zorbel3_value_text16le),
    /* 113 */ slot(&zorbel3_value_type),
    /* 114 */ slot(&zorbel3_vmprintf),
    /* 115 */ slot(&zorbel3_overload_function),
    /* 116 */ slot(&zorbel3_prepare_v2),
    /* 117 */ slot(&zorbel3_prepare16_v2),
    /* 118 */ slot(&zorbel3_clear_bindings),
    /* 119 */ slot(&zorbel3_create_module_v2),
    /* 120 */ slot(&zorbel3_bind_zeroblob),
    /* 121 */ slot(&zorbel3_blob_bytes),
    /* 122 */ slot(&zorbel3_blob_close),
    /* 123 */ slot(&zorbel3_blob_open),
    /* 124 */ slot(&zorbel3_blob_read),
    /* 125 */ slot(&zorbel3_blob_write),
    /* 126 */ slot(&zorbel3_create_collation_v2),
    /* 127 */ slot(&zorbel3_file_control),
    /* 128 */ slot(&zorbel3_memory_highwater),
    /* 129 */ slot(&zorbel3_memory_used),
    /* 130 */ slot(&zorbel3_mutex_alloc),
    /* 131 */ slot(&zorbel3_mutex_enter),
    /* 132 */ slot(&zorbel3_mutex_free),
    /* 133 */ slot(&zorbel3_mutex_leave),
    /* 134 */ slot(&zorbel3_mutex_try),
    /* 135 */ slot(&zorbel3_open_v2),
    /* 136 */ slot(&zorbel3_release_memory),
    /* 137 */ slot(&zorbel3_result_error_nomem),
    /* 138 */ slot(&zorbel3_result_error_toobig),
    /* 139 */ slot(&zorbel3_sleep),
    /* 140 */ slot(&zorbel3_soft_heap_limit),
    /* 141 */ slot(&zorbel3_vfs_find),
    /* 142 */ slot(&zorbel3_vfs_register),
    /* 143 */ slot(&zorbel3_vfs_unregister),
    /* 144 */ slot(&zorbel3_threadsafe),
    /* 145 */ slot(&zorbel3_result_zeroblob),
    /* 146 */ slot(&zorbel3_result_error_code),
    /* 147 */ slot(&zorbel3_test_control),
    /* 148 */ slot(&zorbel3_randomness),
    /* 149 */ slot(&zorbel3_context_db_handle),
    /* 150 */ slot(&zorbel3_extended_result_codes),
    /* 151 */ slot(&zorbel3_limit),
    /* 152 */ slot(&zorbel3_next_stmt),
    /* 153 */ slot(&zorbel3_sql),
    /* 154 */ slot(&zorbel3_status),
    /* 155 */ slot(&zorbel3_backup_finish),
    /* 156 */ slot(&zorbel3_backup_init),
    /* 157 */ slot(&zorbel3_backup_pagecount),
    /* 158 */ slot(&zorbel3_backup_remaining),
    /* 159 */ slot(&zorbel3_backup_step),
    /* 160 */ slot(&zorbel3_compileoption_get),
    /* 161 */ slot(&zorbel3_compileoption_used),
    /* 162 */ slot(&zorbel3_create_function_v2),
    /* 163 */ slot(&zorbel3_db_config),
    /* 164 */ slot(&zorbel3_db_mutex),
    /* 165 */ slot(&zorbel3_db_status),
    /* 166 */ slot(&zorbel3_extended_errcode),
    /* 167 */ slot(&zorbel3_log),
    /* 168 */ slot(&zorbel3_soft_heap_limit64),
    /* 169 */ slot(&zorbel3_sourceid),
    /* 170 */ slot(&zorbel3_stmt_status),
    /* 171 */ slot(&zorbel3_strnicmp),
    /* 172 */ nullptr,
    /* 173 */ slot(&zorbel3_wal_autocheckpoint),
    /* 174 */ slot(&zorbel3_wal_checkpoint),
    /* 175 */ slot(&zorbel3_wal_hook),
    /* 176 */ slot(&zorbel3_blob_reopen),
    /* 177 */ slot(&zorbel3_vtab_config),
    /* 178 */ slot(&zorbel3_vtab_on_conflict),
    /* 179 */ slot(&zorbel3_close_v2),
    /* 180 */ slot(&zorbel3_db_filename),
    /* 181 */ slot(&zorbel3_db_readonly),
    /* 182 */ slot(&zorbel3_db_release_memory),
    /* 183 */ slot(&zorbel3_errstr),
    /* 184 */ slot(&zorbel3_stmt_busy),
    /* 185 */ slot(&zorbel3_stmt_readonly),
    /* 186 */ slot(&zorbel3_stricmp),
    /* 187 */ slot(&zorbel3_uri_boolean),
    /* 188 */ slot(&zorbel3_uri_int64),
    /* 189 */ slot(&zorbel3_uri_parameter),
    /* 190 */ slot(&zorbel3_vsnprintf),
    /* 191 */ slot(&zorbel3_wal_checkpoint_v2),
    /* 192 */ slot(&zorbel3_auto_extension),
    /* 193 */ slot(&zorbel3_bind_blob64),
    /* 194 */ slot(&zorbel3_bind_text64),
    /* 195 */ slot(&zorbel3_cancel_auto_extension),
    /* 196 */ slot(&zorbel3_load_extension),
    /* 197 */ slot(&zorbel3_malloc64),
    /* 198 */ slot(&zorbel3_msize),
    /* 199 */ slot(&zorbel3_realloc64),
    /* 200 */ slot(&zorbel3_reset_auto_extension),
    /* 201 */ slot(&zorbel3_result_blob64),
    /* 202 */ slot(&zorbel3_result_text64),
    /* 203 */ slot(&zorbel3_strglob),
    /* 204 */ slot(&zorbel3_value_dup),
    /* 205 */ slot(&zorbel3_value_free),
    /* 206 */ slot(&zorbel3_result_zeroblob64),
    /* 207 */ slot(&zorbel3_bind_zeroblob64),
    /* 208 */ slot(&zorbel3_value_subtype),
    /* 209 */ slot(&zorbel3_result_subtype),
    /* 210 */ slot(&zorbel3_status64),
    /* 211 */ slot(&zorbel3_strlike),
    /* 212 */ slot(&zorbel3_db_cacheflush),
    /* 213 */ slot(&zorbel3_system_errno),
    /* 214 */ slot(&zorbel3_trace_v2),
    /* 215 */ slot(&zorbel3_expanded_sql),
};
// The array is sized by kApiRoutineCount, so this pins that constant to 216, positions 0 to 215.
// Adding a function means appending it at the end and raising both numbers. An entry dropped from
// the middle would not trip this check: the later ones would move down by one and the last slot
// would become null.
static_assert(sizeof(kApiRoutines) / sizeof(kApiRoutines[0]) == 216);

}  // namespace

// Gives the table in the untyped form that both loading paths, loadExtension and
// zorbel3AutoLoadExtensions, cast to zorbel3_api_routines for the entry point. The table has
// static storage, so the pointer stays valid for the whole process and is not to be freed.
const void* const* zorbel3ApiRoutines() {
  return reinterpret_cast<const void* const*>(kApiRoutines);
}

// ---------------------------------------------------------------------------
// zorbel3_load_extension

namespace {

// Tried first when the caller names no entry point. The name built by fallbackEntryPoint is tried
// only if the library does not export this one.
constexpr const char* kDefaultEntryPoint = "zorbel3_extension_init";

// Formats a message into a new buffer of `capacity` bytes from the global
// allocator (the caller frees it with zorbel3_free) and lets the loader's
// own error text, when it has one, overwrite it. Null when out of memory.
char* loaderMessage(zorbel3_vfs* vfs, int capacity, const char* format, const char* first,
                    const char* second) {
  // A null result is handed on as the caller's message, so running out of memory here loses the
  // text but leaves the result code of loadExtension as it was.
  auto* message = static_cast<char*>(zorbel3_malloc(capacity));
  if (message == nullptr) return nullptr;
  // Our own text goes in first so that the buffer holds a usable message even when the loader has
  // nothing to add. The open failure uses a format with a single %s, and its surplus argument is
  // ignored.
  zorbel3_snprintf(capacity, message, format, first, second);
  zorbel3OsDlError(vfs, capacity - 1, message);
  // The loader is offered one byte less than the buffer holds, and the last byte is set here, so
  // the string ends inside the buffer however much text was written.
  message[capacity - 1] = 0;
  return message;
}

// The fallback entry point for a library file: "zorbel3_" + the letters of
// its base name (a leading "lib" skipped, up to the first '.'), lower-cased,
// + "_init". Engine memory of the global allocator, or null when out of memory.
char* fallbackEntryPoint(const char* file) {
  // For "/usr/lib/libFoo2.so" the base is "libFoo2.so", then "Foo2.so" once "lib" is skipped. The
  // letters before the dot give "foo", the digit is dropped, and the result is "zorbel3_foo_init".
  // A path without a slash is used whole.
  const char* base = std::strrchr(file, '/');
  base = base == nullptr ? file : base + 1;
  if (zorbel3_strnicmp(base, "lib", 3) == 0) base += 3;
  size_t baseLength = std::strlen(base);
  // The name needs at most 8 bytes of prefix, one byte for each character of the base, and 6 for
  // "_init" with its terminator, which is baseLength + 14. The 30 spare bytes cover that, so the
  // loop below needs no bounds check.
  auto* name = static_cast<char*>(zorbel3_malloc(static_cast<int>(baseLength + 30)));
  if (name == nullptr) return nullptr;
  std::memcpy(name, "zorbel3_", 8);
  size_t length = 8;
  for (const char* p = base; *p != 0 && *p != '.'; p++) {
    // Digits, underscores and dashes are left out, so "my_ext-1.so" yields "myext". The cast to
    // unsigned char keeps bytes above 127 from turning into negative arguments. A base name with
    // no letters gives "zorbel3__init".
    if (zorbel3Isalpha(static_cast<unsigned char>(*p))) {
      name[length++] = static_cast<char>(zorbel3Tolower(static_cast<unsigned char>(*p)));
    }
  }
  // Copies six bytes, the five characters and the terminating zero, which is what ends the string.
  std::memcpy(name + length, "_init", 6);
  return name;
}

int loadExtension(zorbel3* db, const char* file, const char* entryPoint, char** errorOut) {
  zorbel3_vfs* vfs = db->vfs;
  if (errorOut != nullptr) *errorOut = nullptr;
  if (file == nullptr) return zorbel3MisuseAt(__LINE__);
  int capacity = zorbel3Strlen30(file) + 300;

  if ((db->flags & kFlagLoadExtension) == 0) {
    if (errorOut != nullptr) *errorOut = zorbel3_mprintf("not authorized");
    return ZORBEL_ERROR;
  }
  if (vfs == nullptr) {
    // Open always sets a VFS; a record without one cannot reach the loader.
    if (errorOut != nullptr) {
      *errorOut = zorbel3_mprintf("unable to open shared library [%s]", file);
    }
    return ZORBEL_ERROR;
  }

  const char* entryName = entryPoint != nullptr ? entryPoint : kDefaultEntryPoint;
  void* library = zorbel3OsDlOpen(vfs, file);
  if (library == nullptr) {
    // A name that already ends in the suffix is what the caller meant, so
    // the loader's reason for refusing it (a missing symbol, a wrong
    // architecture) is the one to report: the second try, with the suffix
    // doubled, would replace it with a file that never existed. It is taken
    // now, before the second try overwrites the loader's text.
    zorbel::Owned<char> refusal;
    const size_t nameLength = std::strlen(file);
    if (errorOut != nullptr && nameLength >= 3 && std::strcmp(file + nameLength - 3, ".so") == 0) {
      refusal.reset(loaderMessage(vfs, capacity, "unable to open shared library [%s]", file, ""));
    }
    char* withSuffix = zorbel3_mprintf("%s.%s", file, "so");
    if (withSuffix == nullptr) return ZORBEL_NOMEM;
    library = zorbel3OsDlOpen(vfs, withSuffix);
    zorbel3_free(withSuffix);
    if (library == nullptr && refusal != nullptr) {
      *errorOut = refusal.release();
      return ZORBEL_ERROR;
    }
  }
  if (library == nullptr) {
    if (errorOut != nullptr) {
      *errorOut = loaderMessage(vfs, capacity, "unable to open shared library [%s]", file, "");
    }
    return ZORBEL_ERROR;
  }

  auto entry = reinterpret_cast<zorbel3_loadext_entry>(zorbel3OsDlSym(vfs, library, entryName));
  zorbel::Owned<char> fallbackName;
  if (entry == nullptr && entryPoint == nullptr) {
    fallbackName.reset(fallbackEntryPoint(file));
    if (fallbackName == nullptr) {
      zorbel3OsDlClose(vfs, library);
      return ZORBEL_NOMEM;
    }
    entryName = fallbackName.get();
    entry = reinterpret_cast<zorbel3_loadext_entry>(zorbel3OsDlSym(vfs, library, entryName));
  }
  if (entry == nullptr) {
    if (errorOut != nullptr) {
      *errorOut = loaderMessage(vfs, capacity + zorbel3Strlen30(entryName),
                                "no entry point [%s] in shared library [%s]", entryName, file);
    }
    zorbel3OsDlClose(vfs, library);
    return ZORBEL_ERROR;
  }

  char* entryMessage = nullptr;
  int rc =
      entry(db, &entryMessage, reinterpret_cast<const zorbel3_api_routines*>(zorbel3ApiRoutines()));
  if (rc == kExtensionKeepLoaded) {
    zorbel3_free(entryMessage);
    return ZORBEL_OK;
  }
  if (rc != ZORBEL_OK) {
    if (errorOut != nullptr) {
      *errorOut = zorbel3_mprintf("error during initialization: %s",
                                  entryMessage != nullptr ? entryMessage : "");
    }
    zorbel3_free(entryMessage);
    zorbel3OsDlClose(vfs, library);
    return ZORBEL_ERROR;
  }
  zorbel3_free(entryMessage);

  auto* handles = static_cast<void**>(
      zorbel3DbMallocZero(db, sizeof(void*) * static_cast<uint64_t>(db->extensionCount + 1)));
  if (handles == nullptr) {
    // The entry point has run and may have registered functions that live in
    // the library, so it stays loaded (unrecorded) rather than being closed
    // under them.
    return ZORBEL_NOMEM;
  }
  if (db->extensionCount > 0) {
    std::memcpy(handles, db->extensions, sizeof(void*) * static_cast<size_t>(db->extensionCount));
  }
  zorbel3DbFree(db, db->extensions);
  db->extensions = handles;
  db->extensions[db->extensionCount++] = library;
  return ZORBEL_OK;
}

}  // namespace

// Checks the connection and then does the whole load under its mutex, including the run of the
// extension's entry point. The result passes through zorbel3ApiExit while the mutex is still held,
// since the guard is released only after the return value has been computed.
extern "C" int zorbel3_load_extension(zorbel3* db, const char* file, const char* entryPoint,
                                      char** errorMessage) {
  // Comes before the guard because reading db->mutex from a bad handle would already be a fault.
  // On this path errorMessage is not written at all, so a caller should set its pointer to null
  // beforehand.
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  int rc = loadExtension(db, file, entryPoint, errorMessage);
  return zorbel3ApiExit(db, rc);
}

// Closes the recorded libraries in the order they were loaded. Functions registered by an
// extension live in its library, so nothing may call them once this has run. Libraries that asked
// to stay loaded, or whose handle could not be recorded, are not in the list and remain open. The
// fields are reset so that a second call finds no handles to close.
void zorbel3CloseExtensions(zorbel3* db) {
  for (int i = 0; i < db->extensionCount; i++) zorbel3OsDlClose(db->vfs, db->extensions[i]);
  zorbel3DbFree(db, db->extensions);
  db->extensions = nullptr;
  db->extensionCount = 0;
}

// ---------------------------------------------------------------------------
// Automatic extensions

namespace {

using AutoEntry = void (*)(void);

// The process-wide list, guarded by the static master mutex.
struct AutoExtensionList {
  // The first `count` entries are in use and no entry point appears twice. Cancelling lowers the
  // count without shrinking the array, so entries can be non-null while count is 0.
  int count;
  AutoEntry* entries;  // global allocator
};
// Initialised at compile time, so the list is ready before any constructor of a static object
// runs, and an entry point may be registered from one.
constinit AutoExtensionList autoExtensions = {0, nullptr};

// Returns null when core mutexes are turned off in the configuration. The callers pass the result
// straight to MutexGuard, which therefore has to accept null and lock nothing. The mutex is a
// static one and is not freed.
zorbel3_mutex* masterMutex() {
  return zorbel3Config.coreMutex ? zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MASTER) : nullptr;
}

}  // namespace

// Initialises the library first, before the mutex is fetched and the list is grown. Registering
// the same entry point again returns ZORBEL_OK and leaves a single entry, so it runs once for each
// new connection. Connections that are already open are not affected.
extern "C" int zorbel3_auto_extension(void (*entry)(void)) {
  if (int rc = zorbel3AutoInit(); rc != ZORBEL_OK) return rc;
  if (entry == nullptr) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(masterMutex());
  for (int i = 0; i < autoExtensions.count; i++) {
    if (autoExtensions.entries[i] == entry) return ZORBEL_OK;
  }
  // The result goes into a separate pointer because a failed reallocation leaves the old array in
  // place. Overwriting `entries` at once would lose it, whereas this way the list and its count
  // are unchanged when ZORBEL_NOMEM is returned.
  auto* grown = static_cast<AutoEntry*>(zorbel3Realloc(
      autoExtensions.entries, sizeof(AutoEntry) * static_cast<uint64_t>(autoExtensions.count + 1)));
  if (grown == nullptr) return ZORBEL_NOMEM;
  autoExtensions.entries = grown;
  autoExtensions.entries[autoExtensions.count++] = entry;
  return ZORBEL_OK;
}

// Returns 1 if the entry point was in the list and 0 if not; these are not result codes. Stopping
// at the first match is enough because registration keeps out duplicates.
extern "C" int zorbel3_cancel_auto_extension(void (*entry)(void)) {
  zorbel::MutexGuard guard(masterMutex());
  for (int i = 0; i < autoExtensions.count; i++) {
    if (autoExtensions.entries[i] != entry) continue;
    // The last entry fills the gap, so removal needs no shifting but does not keep the order:
    // cancelling A in A, B, C leaves C, B. Removing the last entry copies it onto itself and just
    // lowers the count.
    autoExtensions.entries[i] = autoExtensions.entries[--autoExtensions.count];
    return 1;
  }
  return 0;
}

// Unlike cancelling, this also gives the array's memory back. The pointer is set to null so that
// the next registration starts from a fresh allocation and does not reallocate freed memory.
extern "C" void zorbel3_reset_auto_extension(void) {
  zorbel::MutexGuard guard(masterMutex());
  zorbel3_free(autoExtensions.entries);
  autoExtensions.entries = nullptr;
  autoExtensions.count = 0;
}

// Runs the listed entry points on a new connection in list order, stopping at the first failure.
// It returns nothing, so a caller learns of a failure from the error stored on db.
void zorbel3AutoLoadExtensions(zorbel3* db) {
  for (int i = 0;; i++) {
    AutoEntry entry;
    {
      // The mutex is held only while one pointer is copied out, not during the call below, so an
      // entry point may itself use the functions that change the list. Such a change can move or
      // free the array, which is why the count and the array are read afresh on each round. An
      // entry added meanwhile at the end is still reached.
      zorbel::MutexGuard guard(masterMutex());
      if (i >= autoExtensions.count) return;
      entry = autoExtensions.entries[i];
    }
    char* message = nullptr;
    // The list stores entry points under a plain void(void) type. They are called with the same
    // three arguments as those of a loaded library, so a function registered here must really have
    // that signature.
    auto init = reinterpret_cast<zorbel3_loadext_entry>(entry);
    int rc =
        init(db, &message, reinterpret_cast<const zorbel3_api_routines*>(zorbel3ApiRoutines()));
    // Anything but ZORBEL_OK ends the run, and the later entries are skipped for this connection.
    // What earlier entry points have set up is not undone. The extension's own code is kept as the
    // error code here, and its message is freed only after it has been used in the error text.
    if (rc != ZORBEL_OK) {
      zorbel3ErrorWithMsg(db, rc, "automatic extension loading failed: %s",
                          message != nullptr ? message : "");
      zorbel3_free(message);
      return;
    }
    zorbel3_free(message);
  }
}
