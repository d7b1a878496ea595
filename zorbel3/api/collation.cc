// Collating sequences: the built-in BINARY, NOCASE and RTRIM comparisons, the
// per-connection groups of three encodings per name, registration through
// zorbel3_create_collation*, the collation-needed callbacks, and resolution
// of a name for the compilers (with synthesis from another encoding).
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace {

// A group's entries sit in encoding order, so the entry for an encoding is at index encoding -
// ZORBEL_UTF8: UTF-8 first, then UTF-16LE, then UTF-16BE.
constexpr int kEncodingsPerGroup = 3;

// Compares the common prefix bytewise and lets the length decide a tie: "ab" against "abc" gives 2
// - 3 = -1. With `trimSpaces`, "ab" against "ab" plus two spaces gives 0, but "ab" against "ab c"
// still gives -2, since a non-space byte remains.
int compareBytes(const void* bytes1, int length1, const void* bytes2, int length2,
                 bool trimSpaces) {
  int common = length1 < length2 ? length1 : length2;
  // An empty value may come with a null pointer, which memcmp must not receive even for zero
  // bytes.
  int result = common > 0 ? std::memcmp(bytes1, bytes2, static_cast<size_t>(common)) : 0;
  if (result != 0) return result;
  if (trimSpaces) {
    // Equal prefixes: the longer value still equals the shorter when all its
    // remaining bytes are spaces.
    const auto* longer = static_cast<const unsigned char*>(length1 > length2 ? bytes1 : bytes2);
    int longerLength = length1 > length2 ? length1 : length2;
    // For equal lengths the loop has nothing to scan and the test after it returns 0 at once.
    int i = common;
    while (i < longerLength && longer[i] == ' ') i++;
    if (i == longerLength) return 0;
  }
  return length1 - length2;
}

// The group of three entries for `name`, or null (creating it with `create`).
CollSeq* findGroup(zorbel3* db, const char* name, bool create) {
  auto* group = static_cast<CollSeq*>(zorbel3HashFind(&db->collations, name));
  if (group != nullptr || !create) return group;
  size_t nameBytes = std::strlen(name) + 1;
  // One allocation holds the three entries and, behind them, the name they share, so freeing the
  // group frees everything. Zeroed memory leaves each `compare` null, which marks an entry as not
  // yet defined.
  group = static_cast<CollSeq*>(
      zorbel3DbMallocZero(db, kEncodingsPerGroup * sizeof(CollSeq) + nameBytes));
  if (group == nullptr) return nullptr;
  char* storedName = reinterpret_cast<char*>(group + kEncodingsPerGroup);
  std::memcpy(storedName, name, nameBytes);
  for (int i = 0; i < kEncodingsPerGroup; i++) {
    group[i].name = storedName;
    group[i].encoding = static_cast<uint8_t>(ZORBEL_UTF8 + i);
  }
  // The key is the group's own copy of the name, not the caller's `name`, which may be freed right
  // after registration, as zorbel3_create_collation16 does.
  if (zorbel3HashInsert(&db->collations, storedName, group) == group) {
    // The hash could not add the element: nothing refers to the group.
    zorbel3DbFree(db, group);
    zorbel3OomFault(db);
    return nullptr;
  }
  return group;
}

// Asks the collation-needed callbacks to register `name`.
void callCollationNeeded(zorbel3* db, uint8_t encoding, const char* name) {
  // The setters clear one callback when they store the other, so only one of the two branches
  // runs. Nothing is returned: the caller has to look the name up again to see whether the
  // callback registered it.
  if (db->collNeeded != nullptr) {
    char* copy = zorbel3DbStrDup(db, name);
    if (copy == nullptr) return;
    db->collNeeded(db->collNeededArg, db, encoding, copy);
    zorbel3DbFree(db, copy);
  }
  if (db->collNeeded16 != nullptr) {
    Mem cell;
    zorbel3VdbeMemInit(&cell, db, CELL_NULL);
    if (zorbel3VdbeMemSetStr(&cell, name, -1, ZORBEL_UTF8, ZORBEL_STATIC) == ZORBEL_OK) {
      // UTF-16 text needs a byte order: the database's own when it is UTF-16, the machine's when
      // it is UTF-8. The callback's encoding argument is db->encoding in both cases.
      uint8_t wide = db->encoding == ZORBEL_UTF8 ? zorbel3NativeUtf16() : db->encoding;
      const void* text = zorbel3ValueText(&cell, wide);
      if (text != nullptr) db->collNeeded16(db->collNeededArg, db, db->encoding, text);
    }
    // The text passed to the callback belongs to the cell, so the cell is released only after the
    // call.
    zorbel3VdbeMemRelease(&cell);
  }
}

// Copies the first implemented entry of another encoding (UTF-16BE, then
// UTF-16LE, then UTF-8) of `group` into its entry `slot`. Returns true when
// one was found.
bool synthesizeCollSeq(CollSeq* group, CollSeq* slot) {
  // `slot` itself has no compare function when this is called, so the loop passes over it. For
  // NOCASE wanted in UTF-16LE, entries 2 and 1 are empty and entry 0, the UTF-8 one, is copied.
  for (int encoding = ZORBEL_UTF16BE; encoding >= ZORBEL_UTF8; encoding--) {
    const CollSeq& other = group[encoding - 1];
    if (other.compare == nullptr) continue;
    slot->compare = other.compare;
    slot->userData = other.userData;
    // The slot takes the encoding its function expects, not the one of its position. This mismatch
    // is what lets zorbel3CreateCollation tell a synthesized entry from a registered one.
    slot->encoding = other.encoding;
    slot->destructor = nullptr;  // the original entry keeps ownership
    return true;
  }
  return false;
}

}  // namespace

// `userData` is only tested for null and never dereferenced; non-null asks for trailing spaces to
// be ignored.
int zorbel3BinaryCollate(void* userData, int length1, const void* bytes1, int length2,
                         const void* bytes2) {
  return compareBytes(bytes1, length1, bytes2, length2, userData != nullptr);
}

// Folds both values byte by byte and stops at the first difference: "ABC" against "abd" gives 'c'
// - 'd' = -1. Values equal over the common length are ordered by length.
int zorbel3NocaseCollate(void* /*userData*/, int length1, const void* bytes1, int length2,
                         const void* bytes2) {
  int common = length1 < length2 ? length1 : length2;
  const auto* left = static_cast<const unsigned char*>(bytes1);
  const auto* right = static_cast<const unsigned char*>(bytes2);
  for (int i = 0; i < common; i++) {
    int difference = zorbel3Tolower(left[i]) - zorbel3Tolower(right[i]);
    if (difference != 0) return difference;
  }
  return length1 - length2;
}

// A returned entry may still have a null `compare`, because the group exists as soon as one
// encoding is registered or a schema mentions the name; callers must test it. Null is returned for
// an unknown name without `create`, when memory runs out, or for a null name before the built-ins
// are registered.
CollSeq* zorbel3FindCollSeq(zorbel3* db, uint8_t encoding, const char* name, bool create) {
  ZORBEL_ASSERT(encoding >= ZORBEL_UTF8 && encoding <= ZORBEL_UTF16BE, "bad encoding");
  if (name == nullptr) {
    if (db->defaultColl == nullptr) return nullptr;
    return db->defaultColl + (encoding - ZORBEL_UTF8);
  }
  CollSeq* group = findGroup(db, name, create);
  return group == nullptr ? nullptr : group + (encoding - ZORBEL_UTF8);
}

// Defines or replaces the entry of one encoding. `destructor` is stored only on success, so after
// a misuse, busy or out-of-memory result `userData` still belongs to the caller.
int zorbel3CreateCollation(zorbel3* db, const char* name, int encoding, void* userData,
                           CollSeq::Compare compare, void (*destructor)(void*)) {
  uint8_t aligned = 0;
  // The two generic UTF-16 codes become the native byte order before the range check, because only
  // the three concrete encodings have an entry. The alignment request is kept apart and joins the
  // encoding when the entry is filled, so it never disturbs the index calculation.
  if (encoding == ZORBEL_UTF16 || encoding == ZORBEL_UTF16_ALIGNED) {
    aligned = encoding == ZORBEL_UTF16_ALIGNED ? kCollAlignedBit : 0;
    encoding = zorbel3NativeUtf16();
  }
  if (name == nullptr || encoding < ZORBEL_UTF8 || encoding > ZORBEL_UTF16BE) {
    return zorbel3MisuseAt(__LINE__);
  }
  auto slotEncoding = static_cast<uint8_t>(encoding);

  CollSeq* existing = zorbel3FindCollSeq(db, slotEncoding, name, false);
  if (existing != nullptr && existing->compare != nullptr) {
    // A running statement may be using the function and user data about to be dropped, so
    // replacement is refused until none is active.
    if (db->activeStmts > 0) {
      zorbel3ErrorWithMsg(db, ZORBEL_BUSY,
                          "unable to delete/modify collation sequence due to active statements");
      return ZORBEL_BUSY;
    }
    // Prepared statements may refer to the old definition, so they are expired before its
    // destructor runs.
    zorbel3ExpirePreparedStatements(db, 0);
    // Entries copied from this one by synthesis share its user data; they
    // lose their compare function with it. A synthesized entry (another
    // encoding) is simply overwritten below.
    if ((existing->encoding & ~kCollAlignedBit) == slotEncoding) {
      CollSeq* group = findGroup(db, name, false);
      // Saved first because `existing` points into this group and the loop rewrites its encoding;
      // comparing with the live field would miss later copies when the alignment bit was set.
      uint8_t replaced = existing->encoding;
      for (int i = 0; i < kEncodingsPerGroup; i++) {
        if (group[i].encoding != replaced) continue;
        // Synthesized copies carry no destructor, so the shared user data is destroyed once.
        if (group[i].destructor != nullptr) group[i].destructor(group[i].userData);
        group[i].destructor = nullptr;
        group[i].compare = nullptr;
        group[i].encoding = static_cast<uint8_t>(ZORBEL_UTF8 + i);
      }
    }
  }

  CollSeq* slot = zorbel3FindCollSeq(db, slotEncoding, name, true);
  if (slot == nullptr) return ZORBEL_NOMEM;
  // A null `compare` leaves the entry in place but undefined, which resolution treats as not
  // registered.
  slot->compare = compare;
  slot->userData = userData;
  slot->destructor = destructor;
  slot->encoding = static_cast<uint8_t>(slotEncoding | aligned);
  zorbel3Error(db, ZORBEL_OK);
  return ZORBEL_OK;
}

// Must run before a null name can be resolved, since it sets defaultColl. BINARY gets an entry for
// each encoding; NOCASE and RTRIM exist in UTF-8 only and are synthesized for UTF-16 on demand.
int zorbel3RegisterBuiltinCollations(zorbel3* db) {
  struct Builtin {
    const char* name;
    uint8_t encoding;
    CollSeq::Compare compare;
    void* userData;
  };
  // RTRIM shares the BINARY comparison; its non-null user data selects the
  // trailing-space rule.
  static const Builtin kBuiltins[] = {
      {"BINARY", ZORBEL_UTF8, zorbel3BinaryCollate, nullptr},
      {"BINARY", ZORBEL_UTF16BE, zorbel3BinaryCollate, nullptr},
      {"BINARY", ZORBEL_UTF16LE, zorbel3BinaryCollate, nullptr},
      {"NOCASE", ZORBEL_UTF8, zorbel3NocaseCollate, nullptr},
      {"RTRIM", ZORBEL_UTF8, zorbel3BinaryCollate, reinterpret_cast<void*>(1)},
  };
  for (const Builtin& builtin : kBuiltins) {
    CollSeq* slot = zorbel3FindCollSeq(db, builtin.encoding, builtin.name, true);
    if (slot == nullptr) return ZORBEL_NOMEM;
    slot->compare = builtin.compare;
    slot->userData = builtin.userData;
    slot->destructor = nullptr;
  }
  // Points at the group's UTF-8 entry, from which zorbel3FindCollSeq steps to the other encodings.
  db->defaultColl = findGroup(db, "BINARY", false);
  return ZORBEL_OK;
}

// Tries in turn the entry given, the registered one, the collation-needed callback, and a copy
// from another encoding. The callback comes before synthesis so that the application can supply a
// function for the exact encoding. Null means that all of these failed, and no error is recorded
// here.
CollSeq* zorbel3ResolveCollSeq(zorbel3* db, uint8_t encoding, CollSeq* collation,
                               const char* name) {
  if (collation != nullptr && collation->compare != nullptr) return collation;
  CollSeq* slot = zorbel3FindCollSeq(db, encoding, name, false);
  if (slot != nullptr && slot->compare != nullptr) return slot;
  // A null name stands for the default collation, so there is no name to ask the callback for.
  if (name == nullptr) return nullptr;
  callCollationNeeded(db, encoding, name);
  // Looked up afresh because the callback may have created the group, in any encoding.
  CollSeq* group = findGroup(db, name, false);
  if (group == nullptr) return nullptr;
  slot = group + (encoding - ZORBEL_UTF8);
  if (slot->compare != nullptr || synthesizeCollSeq(group, slot)) return slot;
  return nullptr;
}

// Adds the parse error to zorbel3ResolveCollSeq; a caller that gets null need not report it again.
CollSeq* zorbel3GetCollSeq(ParseContext* parse, uint8_t encoding, CollSeq* collation,
                           const char* name) {
  CollSeq* found = zorbel3ResolveCollSeq(parse->db, encoding, collation, name);
  if (found == nullptr) {
    zorbel3ErrorMsg(parse, "no such collation sequence: %s", name != nullptr ? name : "BINARY");
  }
  return found;
}

// While a schema is loading, an unknown name gets an empty entry instead of an error, so a
// database can be opened before its collations are registered. The returned entry may then lack a
// compare function and has to be resolved before use.
CollSeq* zorbel3LocateCollSeq(ParseContext* parse, const char* name) {
  zorbel3* db = parse->db;
  bool loadingSchema = db->initState.busy != 0;
  CollSeq* collation = zorbel3FindCollSeq(db, db->encoding, name, loadingSchema);
  if (loadingSchema) return collation;
  return zorbel3GetCollSeq(parse, db->encoding, collation, name);
}

// Runs the destructors, then frees each group with the name stored in it. The hash is cleared only
// after the walk, which still needs its elements, and defaultColl is reset because it pointed into
// the BINARY group.
void zorbel3CollationsRelease(zorbel3* db) {
  for (HashElem* elem = zorbel3HashFirst(&db->collations); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    auto* group = static_cast<CollSeq*>(zorbel3HashData(elem));
    for (int i = 0; i < kEncodingsPerGroup; i++) {
      if (group[i].destructor != nullptr) group[i].destructor(group[i].userData);
    }
    zorbel3DbFree(db, group);
  }
  zorbel3HashClear(&db->collations);
  db->defaultColl = nullptr;
}

// ---------------------------------------------------------------------------
// Public interface

extern "C" int zorbel3_create_collation_v2(zorbel3* db, const char* name, int encoding, void* arg,
                                           zorbel3_proto_collate compare,
                                           void (*destructor)(void*)) {
  // The check comes before the lock because db->mutex may be read only from a live connection.
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  int rc = zorbel3CreateCollation(db, name, encoding, arg, compare, destructor);
  return zorbel3ApiExit(db, rc);
}

extern "C" int zorbel3_create_collation(zorbel3* db, const char* name, int encoding, void* arg,
                                        zorbel3_proto_collate compare) {
  return zorbel3_create_collation_v2(db, name, encoding, arg, compare, nullptr);
}

extern "C" int zorbel3_create_collation16(zorbel3* db, const void* name, int encoding, void* arg,
                                          zorbel3_proto_collate compare) {
  if (!zorbel3SafetyCheckOk(db) || name == nullptr) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  char* utf8Name = zorbel3Utf16NameToUtf8(db, name);
  // Stays ZORBEL_NOMEM when the name could not be converted to UTF-8.
  int rc = ZORBEL_NOMEM;
  if (utf8Name != nullptr) {
    rc = zorbel3CreateCollation(db, utf8Name, encoding, arg, compare, nullptr);
    zorbel3DbFree(db, utf8Name);
  }
  return zorbel3ApiExit(db, rc);
}

// Both callback forms share collNeededArg, so setting one clears the other; otherwise the old
// callback would receive the new argument. A null `callback` removes whichever form was set.
extern "C" int zorbel3_collation_needed(zorbel3* db, void* arg,
                                        void (*callback)(void*, zorbel3*, int, const char*)) {
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  db->collNeeded = callback;
  db->collNeeded16 = nullptr;
  db->collNeededArg = arg;
  return zorbel3ApiExit(db, ZORBEL_OK);
}

extern "C" int zorbel3_collation_needed16(zorbel3* db, void* arg,
                                          void (*callback)(void*, zorbel3*, int, const void*)) {
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  db->collNeeded = nullptr;
  db->collNeeded16 = callback;
  db->collNeededArg = arg;
  return zorbel3ApiExit(db, ZORBEL_OK);
}
