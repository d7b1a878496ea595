// SQL function definitions: the process-wide registry of built-in functions,
// the per-connection hash of caller functions with its best-match lookup, and
// the public registration interfaces zorbel3_create_function*, and
// zorbel3_overload_function.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

// Resolves an SQL function name, argument count and text encoding to one Funcdef, and installs or
// replaces the definitions it chooses from. Built-ins sit in a fixed bucket table shared by all
// connections, while each connection's hash maps a name to a chain of its own definitions; both
// are ranked by the same score. The public entry points check the handle, hold the connection
// mutex and go through zorbel3CreateFunc, which uses zorbel3FindFunction first to detect a
// conflict and then to obtain the slot to fill. User data with a destructor is owned by a counted
// record that the definitions share.
constinit BuiltinFuncRegistry zorbel3BuiltinFunctions = {};

namespace {

constexpr int kPerfectMatch = 6;

// The first letter is folded to lower case because lookup compares names without case: "ABS" and
// "abs" both give 3 + 97 = 100 before the modulo. Insertion and lookup must both use this
// function, or entries become unreachable.
int builtinBucket(const char* name) {
  size_t length = std::strlen(name);
  int first = zorbel3Tolower(static_cast<unsigned char>(name[0]));
  return static_cast<int>((length + static_cast<size_t>(first)) % kBuiltinFuncBuckets);
}

// How well `definition` serves a call with `argCount` arguments (-2: any) in
// `encoding`: 0 unusable ... 6 perfect.
int matchQuality(const Funcdef* definition, int argCount, uint8_t encoding) {
  if (argCount == -2) return definition->scalarOrStep == nullptr ? 0 : kPerfectMatch;
  if (definition->argCount != argCount && definition->argCount >= 0) return 0;
  // The argument count outweighs the encoding: an exact count in an unrelated encoding scores 4,
  // while a variadic definition in the right encoding scores 1 + 2 = 3. Only an exact count with
  // the same encoding reaches 6.
  int quality = definition->argCount == argCount ? 4 : 1;
  int definitionEncoding = definition->flags & FUNC_ENCODING_MASK;
  if (encoding == definitionEncoding) {
    // Two different encodings that both have bit 0x2 set earn one point instead of two, so an
    // exact count then scores 5.
    quality += 2;
  } else if ((encoding & definitionEncoding & 0x2) != 0) {
    quality += 1;
  }
  return quality;
}

// The implementation of a function registered by zorbel3_overload_function:
// its user data is the function's name.
void unusableFunction(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  const auto* name = static_cast<const char*>(zorbel3_user_data(context));
  char* message = zorbel3_mprintf("unable to use function %s in the requested context", name);
  if (message == nullptr) {
    zorbel3_result_error_nomem(context);
    return;
  }
  zorbel3_result_error(context, message, -1);
  zorbel3_free(message);
}

}  // namespace

// ---------------------------------------------------------------------------
// Built-in registry

void zorbel3BuiltinFunctionsReset() {
  // Only the chain heads are dropped; the definitions are not freed, since they live in the arrays
  // handed to zorbel3InsertBuiltinFuncs.
  for (Funcdef*& bucket : zorbel3BuiltinFunctions.buckets) bucket = nullptr;
}

Funcdef* zorbel3FindBuiltinFunction(const char* name) {
  for (Funcdef* chain = zorbel3BuiltinFunctions.buckets[builtinBucket(name)]; chain != nullptr;
       chain = chain->link.hashNext) {
    if (zorbel3_stricmp(chain->name, name) == 0) return chain;
  }
  return nullptr;
}

// Links the caller's array elements in place without copying, so the array must outlive its use in
// the registry. Only the first definition of a name joins the bucket chain; later ones hang off
// its nextSameName list.
void zorbel3InsertBuiltinFuncs(Funcdef* definitions, int count) {
  for (int i = 0; i < count; i++) {
    Funcdef* definition = &definitions[i];
    Funcdef* sameName = zorbel3FindBuiltinFunction(definition->name);
    if (sameName != nullptr) {
      // The newcomer goes second, behind the head that the bucket chain points to. Inserting A, B
      // and C under one name therefore yields A, C, B.
      definition->nextSameName = sameName->nextSameName;
      sameName->nextSameName = definition;
      definition->link.hashNext = nullptr;
    } else {
      Funcdef*& bucket = zorbel3BuiltinFunctions.buckets[builtinBucket(definition->name)];
      definition->nextSameName = nullptr;
      definition->link.hashNext = bucket;
      bucket = definition;
    }
  }
}

// ---------------------------------------------------------------------------
// Caller functions

Funcdef* zorbel3FindFunction(zorbel3* db, const char* name, int argCount, uint8_t encoding,
                             bool create) {
  Funcdef* best = nullptr;
  int bestScore = 0;
  // The chain runs newest first, so on a tie the newest definition wins.
  for (auto* p = static_cast<Funcdef*>(zorbel3HashFind(&db->functions, name)); p != nullptr;
       p = p->nextSameName) {
    int score = matchQuality(p, argCount, encoding);
    // The strict comparison against a starting score of 0 keeps unusable definitions out and
    // leaves the earlier candidate in place on a tie.
    if (score > bestScore) {
      best = p;
      bestScore = score;
    }
  }

  // Built-ins are consulted only for lookups, never when creating, so a registration cannot
  // overwrite a shared built-in. With kFlagPreferBuiltin the score restarts at 0, so any usable
  // built-in displaces the caller's function, which still stands if none fits.
  if (!create && (best == nullptr || (db->flags & kFlagPreferBuiltin) != 0)) {
    bestScore = 0;
    for (Funcdef* p = zorbel3FindBuiltinFunction(name); p != nullptr; p = p->nextSameName) {
      int score = matchQuality(p, argCount, encoding);
      if (score > bestScore) {
        best = p;
        bestScore = score;
      }
    }
  }

  // Anything below a perfect score means no definition has exactly this argument count and
  // encoding, so a new one is added beside the near matches.
  if (create && bestScore < kPerfectMatch) {
    size_t nameBytes = std::strlen(name) + 1;
    // The name is stored directly behind the struct in the same allocation, so freeing the
    // definition also frees its name, and zeroing leaves the implementation and destructor
    // pointers null.
    auto* created = static_cast<Funcdef*>(zorbel3DbMallocZero(db, sizeof(Funcdef) + nameBytes));
    if (created == nullptr) return nullptr;
    char* storedName = reinterpret_cast<char*>(created + 1);
    std::memcpy(storedName, name, nameBytes);
    created->name = storedName;
    created->argCount = static_cast<int8_t>(argCount);
    created->flags = encoding;
    void* previous = zorbel3HashInsert(&db->functions, storedName, created);
    // Getting the new element itself back signals that the insert failed; any other result is the
    // former chain head, or null for a new name.
    if (previous == created) {
      zorbel3DbFree(db, created);
      zorbel3OomFault(db);
      return nullptr;
    }
    created->nextSameName = static_cast<Funcdef*>(previous);
    return created;
  }

  // A definition without an implementation is a deleted function: a lookup that settles on it
  // reports nothing, but a create call may take it over and fill it again.
  if (best != nullptr && (best->scalarOrStep != nullptr || create)) return best;
  return nullptr;
}

// The count is the number of definitions sharing the record, so the user data is destroyed once,
// when the last of them lets go.
void zorbel3FuncDestructorUnref(zorbel3* db, FuncDestructor* destructor) {
  if (destructor == nullptr) return;
  destructor->refCount--;
  if (destructor->refCount > 0) return;
  if (destructor->destructor != nullptr) destructor->destructor(destructor->userData);
  zorbel3DbFree(db, destructor);
}

int zorbel3CreateFunc(zorbel3* db, const char* name, int argCount, int flags, void* userData,
                      FuncScalar scalar, FuncScalar step, FuncFinal final,
                      FuncDestructor* destructor) {
  // Accepted shapes are a scalar alone, step and final together, or all three null, which deletes
  // the function by leaving its definition without an implementation.
  bool shapeOk = scalar != nullptr ? (step == nullptr && final == nullptr)
                                   : ((step == nullptr) == (final == nullptr));
  if (name == nullptr || !shapeOk || argCount < -1 || argCount > 127 ||
      std::strlen(name) > kMaxFunctionNameBytes) {
    return zorbel3MisuseAt(__LINE__);
  }

  int constantFlag = flags & FUNC_CONSTANT;
  int encoding = flags & 0x07;
  if (encoding == ZORBEL_UTF16) {
    encoding = zorbel3NativeUtf16();
  } else if (encoding == ZORBEL_ANY) {
    // ZORBEL_ANY becomes three definitions: two recursive calls install UTF-8 and UTF-16LE, then
    // this call continues with UTF-16BE. All three count on the same destructor record, which ends
    // at 3.
    int rc = zorbel3CreateFunc(db, name, argCount, ZORBEL_UTF8 | constantFlag, userData, scalar,
                               step, final, destructor);
    if (rc == ZORBEL_OK) {
      rc = zorbel3CreateFunc(db, name, argCount, ZORBEL_UTF16LE | constantFlag, userData, scalar,
                             step, final, destructor);
    }
    if (rc != ZORBEL_OK) return rc;
    encoding = ZORBEL_UTF16BE;
  } else if (encoding != ZORBEL_UTF16LE && encoding != ZORBEL_UTF16BE) {
    encoding = ZORBEL_UTF8;
  }
  auto wanted = static_cast<uint8_t>(encoding);

  // Replacing a definition a running statement may be calling is refused;
  // otherwise prepared statements must not keep pointers to the old one.
  Funcdef* existing = zorbel3FindFunction(db, name, argCount, wanted, false);
  // The lookup may return a merely compatible definition, such as a variadic one, so count and
  // encoding are compared again before treating this as a replacement.
  if (existing != nullptr && (existing->flags & FUNC_ENCODING_MASK) == wanted &&
      existing->argCount == argCount) {
    if (db->activeStmts > 0) {
      zorbel3ErrorWithMsg(db, ZORBEL_BUSY,
                          "unable to delete/modify user-function due to active statements");
      return ZORBEL_BUSY;
    }
    zorbel3ExpirePreparedStatements(db, 0);
  }

  Funcdef* definition = zorbel3FindFunction(db, name, argCount, wanted, true);
  if (definition == nullptr) return ZORBEL_NOMEM;

  // The old user data is released before the fields are overwritten; a newly created definition
  // has a null destructor here, which is ignored.
  zorbel3FuncDestructorUnref(db, definition->link.destructor);
  if (destructor != nullptr) destructor->refCount++;
  definition->link.destructor = destructor;
  definition->userData = userData;
  definition->flags = static_cast<uint16_t>(constantFlag | encoding);
  definition->finalize = final;
  definition->scalarOrStep = scalar != nullptr ? scalar : step;
  return ZORBEL_OK;
}

void zorbel3FunctionsRelease(zorbel3* db) {
  for (HashElem* elem = zorbel3HashFirst(&db->functions); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    auto* definition = static_cast<Funcdef*>(zorbel3HashData(elem));
    while (definition != nullptr) {
      Funcdef* next = definition->nextSameName;
      zorbel3FuncDestructorUnref(db, definition->link.destructor);
      zorbel3DbFree(db, definition);
      definition = next;
    }
  }
  zorbel3HashClear(&db->functions);
}

// Returns a copy the caller must release with zorbel3DbFree, or null after recording an
// out-of-memory fault on the connection. The text is duplicated before the cell is released
// because it belongs to the cell.
char* zorbel3Utf16NameToUtf8(zorbel3* db, const void* name) {
  Mem cell;
  zorbel3VdbeMemInit(&cell, db, CELL_NULL);
  char* copy = nullptr;
  if (zorbel3VdbeMemSetStr(&cell, static_cast<const char*>(name), -1, zorbel3NativeUtf16(),
                           ZORBEL_STATIC) == ZORBEL_OK) {
    const auto* text = static_cast<const char*>(zorbel3ValueText(&cell, ZORBEL_UTF8));
    if (text != nullptr) copy = zorbel3DbStrDup(db, text);
  }
  zorbel3VdbeMemRelease(&cell);
  if (copy == nullptr) zorbel3OomFault(db);
  return copy;
}

// ---------------------------------------------------------------------------
// Public interface

extern "C" int zorbel3_create_function_v2(zorbel3* db, const char* name, int nArg, int encoding,
                                          void* userData, zorbel3_proto_func scalar,
                                          zorbel3_proto_func step, zorbel3_proto_final final,
                                          void (*destructor)(void*)) {
  if (!zorbel3SafetyCheckOk(db)) {
    // The engine takes charge of the user data on every path, this one too.
    if (destructor != nullptr) destructor(userData);
    return zorbel3MisuseAt(__LINE__);
  }
  zorbel::MutexGuard guard(db->mutex);
  FuncDestructor* record = nullptr;
  if (destructor != nullptr) {
    record = static_cast<FuncDestructor*>(zorbel3DbMallocRaw(db, sizeof(FuncDestructor)));
    if (record == nullptr) {
      destructor(userData);
      return zorbel3ApiExit(db, ZORBEL_NOMEM);
    }
    record->refCount = 0;
    record->destructor = destructor;
    record->userData = userData;
  }
  int rc = zorbel3CreateFunc(db, name, nArg, encoding, userData, scalar, step, final, record);
  // A count still at 0 means no definition adopted the record, so the user data is destroyed here.
  // If ZORBEL_ANY failed after installing one encoding, the count is 1 and that definition keeps
  // ownership.
  if (record != nullptr && record->refCount == 0) {
    destructor(userData);
    zorbel3DbFree(db, record);
  }
  return zorbel3ApiExit(db, rc);
}

extern "C" int zorbel3_create_function(zorbel3* db, const char* name, int nArg, int encoding,
                                       void* userData, zorbel3_proto_func scalar,
                                       zorbel3_proto_func step, zorbel3_proto_final final) {
  return zorbel3_create_function_v2(db, name, nArg, encoding, userData, scalar, step, final,
                                    nullptr);
}

extern "C" int zorbel3_create_function16(zorbel3* db, const void* name, int nArg, int encoding,
                                         void* userData, zorbel3_proto_func scalar,
                                         zorbel3_proto_func step, zorbel3_proto_final final) {
  if (!zorbel3SafetyCheckOk(db) || name == nullptr) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  char* utf8Name = zorbel3Utf16NameToUtf8(db, name);
  int rc = ZORBEL_NOMEM;
  if (utf8Name != nullptr) {
    rc = zorbel3CreateFunc(db, utf8Name, nArg, encoding, userData, scalar, step, final, nullptr);
    // The converted name can go at once, because a new definition stores its own copy.
    zorbel3DbFree(db, utf8Name);
  }
  return zorbel3ApiExit(db, rc);
}

extern "C" int zorbel3_overload_function(zorbel3* db, const char* name, int nArg) {
  if (!zorbel3SafetyCheckOk(db) || name == nullptr || nArg < -2) {
    return zorbel3MisuseAt(__LINE__);
  }
  {
    zorbel::MutexGuard guard(db->mutex);
    bool exists = zorbel3FindFunction(db, name, nArg, ZORBEL_UTF8, false) != nullptr;
    // Any usable match is enough, including a built-in or a variadic function, so the placeholder
    // never replaces a working implementation.
    if (exists) return zorbel3ApiExit(db, ZORBEL_OK);
  }
  // The placeholder needs the name for its error message after this call returns, so it gets its
  // own copy as user data, with zorbel3_free as destructor; zorbel3_create_function_v2 also frees
  // it on failure.
  char* nameCopy = zorbel3_mprintf("%s", name);
  if (nameCopy == nullptr) return ZORBEL_NOMEM;
  return zorbel3_create_function_v2(db, name, nArg, ZORBEL_UTF8, nameCopy, unusableFunction,
                                    nullptr, nullptr, zorbel3_free);
}
