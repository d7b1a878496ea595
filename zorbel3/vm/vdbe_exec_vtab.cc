// The virtual-table opcodes: VBegin, VCreate, VDestroy, VOpen, VFilter,
// VNext, VColumn, VUpdate and VRename.
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vdbe_ops.h"
#include "zorbel3/vm/vm.h"

VdbeExit vdbeOpVirtual(VdbeOpState* state, VdbeOp* op) {
  // TODO: the virtual-table opcodes call the module methods of the
  // virtual-table layer, which is not built yet.
  return vdbeNotSupported(state, op);
}
