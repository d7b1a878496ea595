// Stand-in for the FROM-list accessor that "%S" prints through, until the
// query layer (which owns SrcList) lands and defines it; this file then goes.
#include "zorbel3/core/printf.h"

// TODO: FROM lists (SrcList) do not exist yet; "%S" prints nothing until the
// query layer defines zorbel3SrcListItemNames.
void zorbel3SrcListItemNames(const SrcList* /*list*/, int /*index*/, const char** database,
                             const char** table) {
  *database = nullptr;
  *table = nullptr;
}
