// Stand-ins for the virtual-table interface until virtual tables are built: a
// module cannot be registered, so no module code ever runs, and the calls that
// are valid only inside a module's methods are always misuse.
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

namespace {

// Refuses a module registration. As for any failed registration, the client
// data's destructor (if any) is called, so that the caller never leaks it.
int refuseModule(zorbel3* db, void* clientData, void (*destructor)(void*)) {
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "virtual tables are not supported yet");
  if (destructor != nullptr) destructor(clientData);
  return zorbel3ApiExit(db, ZORBEL_ERROR);
}

}  // namespace

// TODO: virtual tables (the module registry, CREATE VIRTUAL TABLE and the
// instances of each connection).
extern "C" int zorbel3_create_module(zorbel3* db, const char* /*name*/,
                                     const zorbel3_module* /*methods*/, void* clientData) {
  return refuseModule(db, clientData, nullptr);
}
extern "C" int zorbel3_create_module_v2(zorbel3* db, const char* /*name*/,
                                        const zorbel3_module* /*methods*/, void* clientData,
                                        void (*destructor)(void*)) {
  return refuseModule(db, clientData, destructor);
}

// Valid only while a module constructs a table, which cannot happen yet.
extern "C" int zorbel3_declare_vtab(zorbel3* db, const char* /*sql*/) {
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  return zorbel3MisuseAt(__LINE__);
}
extern "C" int zorbel3_vtab_config(zorbel3* db, int /*option*/, ...) {
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  return zorbel3MisuseAt(__LINE__);
}
extern "C" int zorbel3_vtab_on_conflict(zorbel3* db) {
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  return zorbel3MisuseAt(__LINE__);
}
