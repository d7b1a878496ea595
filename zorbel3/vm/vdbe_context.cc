// The function-call context that SQL function implementations receive: the
// result setters (zorbel3_result_*), user data and connection accessors,
// aggregate contexts, auxiliary data attached to arguments, and the
// allocation of a context for a Function instruction.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// Cell lengths are passed as int, so this is the largest count that survives the narrowing in
// setResultStr.
constexpr uint64_t kMaxResultBytes = 0x7FFFFFFF;

void setError(zorbel3_context* context, int code) {
  // The flag tells the code that made the call to look at errorCode. zorbel3_set_auxdata raises
  // the same flag with an OK code, so the flag alone does not mean an error.
  context->errorCode = code;
  context->errorOrAux = 1;
}

// Stores a string or blob result; a too-long value becomes the too-big error.
void setResultStr(zorbel3_context* context, const void* bytes, int64_t count, uint8_t encoding,
                  void (*destructor)(void*)) {
  // The count is narrowed to int here, so callers with a 64-bit length must go through
  // rejectLongResult first. Encoding 0 stores a blob.
  int rc = zorbel3VdbeMemSetStr(context->output, static_cast<const char*>(bytes),
                                static_cast<int>(count), encoding, destructor);
  if (rc == ZORBEL_TOOBIG) {
    // The error setter replaces whatever the output cell holds with its own message.
    zorbel3_result_error_toobig(context);
  } else if (rc == ZORBEL_NOMEM) {
    zorbel3_result_error_nomem(context);
  }
}

// The 64-bit length forms: above 2^31-1 bytes the bytes go back to the
// caller's destructor and the result is the too-big error.
bool rejectLongResult(zorbel3_context* context, const void* bytes, uint64_t count,
                      void (*destructor)(void*)) {
  // A count of 2147483647 passes and 2147483648 is rejected. A true result means the bytes and the
  // error are already dealt with, and the caller must just return.
  if (count <= kMaxResultBytes) return false;
  if (destructor == ZORBEL_DYNAMIC) {
    // Engine memory handed over to the cell: the marker is no destructor.
    zorbel3DbFree(context->output->db, const_cast<void*>(bytes));
  } else if (destructor != ZORBEL_STATIC && destructor != ZORBEL_TRANSIENT &&
             destructor != nullptr) {
    // Only a real function gets here. The static and transient values are markers, and calling one
    // as a function would jump to a bogus address.
    destructor(const_cast<void*>(bytes));
  }
  zorbel3_result_error_toobig(context);
  return true;
}

}  // namespace

zorbel3_context* zorbel3VdbeContextAlloc(zorbel3* db, Funcdef* function, Vdbe* program,
                                         int instruction, int argCount) {
  // The context structure already contains one argument slot, so three arguments add two more.
  // Treating zero as one keeps the subtraction below from wrapping around.
  int slots = argCount > 0 ? argCount : 1;
  auto* context = static_cast<zorbel3_context*>(zorbel3DbMallocZero(
      db, sizeof(zorbel3_context) + sizeof(Mem*) * static_cast<uint64_t>(slots - 1)));
  if (context == nullptr) return nullptr;
  // The definition is stored, not copied. If it is ephemeral, it is freed together with the
  // context when the instruction's P4 is released.
  context->function = function;
  context->program = program;
  context->instruction = instruction;
  context->argCount = static_cast<uint8_t>(argCount);
  return context;
}

CollSeq* zorbel3GetFuncCollSeq(zorbel3_context* context) {
  const Vdbe* program = context->program;
  // The collation is looked up in the instruction before the call, so instruction 0, which has no
  // predecessor, yields null.
  if (program == nullptr || context->instruction <= 0 || context->instruction > program->opCount) {
    return nullptr;
  }
  const VdbeOp* previous = &program->ops[context->instruction - 1];
  // Both opcode and P4 kind are checked before the union is read as a collation.
  if (previous->opcode != OP_CollSeq || previous->p4Kind != P4_COLLATION) return nullptr;
  return previous->p4.collation;
}

void zorbel3VdbeDeleteAuxData(zorbel3* db, AuxData** list, int instruction, int mask) {
  static_cast<void>(db);
  while (*list != nullptr) {
    AuxData* aux = *list;
    // A negative instruction destroys everything. Otherwise a set mask bit keeps that argument's
    // entry: mask 5 keeps arguments 0 and 2 of the instruction and destroys 1. Arguments from 32
    // up have no bit and are always destroyed.
    bool destroy =
        instruction < 0 || (aux->instruction == instruction &&
                            (aux->argument >= 32 || (mask & (1u << aux->argument)) == 0));
    if (!destroy) {
      // The loop carries the address of the link rather than of the entry, so removing the head
      // works like removing any other entry.
      list = &aux->next;
      continue;
    }
    *list = aux->next;
    // The entry is already unlinked when foreign code runs, and its data is released before the
    // entry that points to it.
    if (aux->destructor != nullptr) aux->destructor(aux->data);
    zorbel3DbFree(db, aux);
  }
}

// ---------------------------------------------------------------------------
// Result setters

extern "C" void zorbel3_result_null(zorbel3_context* context) {
  zorbel3VdbeMemSetNull(context->output);
}
extern "C" void zorbel3_result_int(zorbel3_context* context, int value) {
  zorbel3VdbeMemSetInt64(context->output, value);
}
extern "C" void zorbel3_result_int64(zorbel3_context* context, zorbel3_int64 value) {
  zorbel3VdbeMemSetInt64(context->output, value);
}
extern "C" void zorbel3_result_double(zorbel3_context* context, double value) {
  zorbel3VdbeMemSetDouble(context->output, value);
}

extern "C" void zorbel3_result_text(zorbel3_context* context, const char* text, int nBytes,
                                    void (*destructor)(void*)) {
  setResultStr(context, text, nBytes, ZORBEL_UTF8, destructor);
}
extern "C" void zorbel3_result_text64(zorbel3_context* context, const char* text,
                                      zorbel3_uint64 nBytes, void (*destructor)(void*),
                                      unsigned char encoding) {
  // The generic UTF-16 value names no byte order, so it is replaced by the machine's own before
  // the range check.
  if (encoding == ZORBEL_UTF16) encoding = zorbel3NativeUtf16();
  // Anything outside the three concrete encodings is treated as UTF-8.
  if (encoding < ZORBEL_UTF8 || encoding > ZORBEL_UTF16BE) encoding = ZORBEL_UTF8;
  // Must come before the cast in setResultStr, which would turn a length of 2^32 + 5 into 5.
  if (rejectLongResult(context, text, nBytes, destructor)) return;
  setResultStr(context, text, static_cast<int64_t>(nBytes), encoding, destructor);
}
extern "C" void zorbel3_result_text16(zorbel3_context* context, const void* text, int nBytes,
                                      void (*destructor)(void*)) {
  setResultStr(context, text, nBytes, zorbel3NativeUtf16(), destructor);
}
extern "C" void zorbel3_result_text16le(zorbel3_context* context, const void* text, int nBytes,
                                        void (*destructor)(void*)) {
  setResultStr(context, text, nBytes, ZORBEL_UTF16LE, destructor);
}
extern "C" void zorbel3_result_text16be(zorbel3_context* context, const void* text, int nBytes,
                                        void (*destructor)(void*)) {
  setResultStr(context, text, nBytes, ZORBEL_UTF16BE, destructor);
}
extern "C" void zorbel3_result_blob(zorbel3_context* context, const void* data, int nBytes,
                                    void (*destructor)(void*)) {
  // A negative length means nothing for a blob; it is taken as empty.
  setResultStr(context, data, nBytes < 0 ? 0 : nBytes, 0, destructor);
}
extern "C" void zorbel3_result_blob64(zorbel3_context* context, const void* data,
                                      zorbel3_uint64 nBytes, void (*destructor)(void*)) {
  // The same length check as for text, made before the count is narrowed.
  if (rejectLongResult(context, data, nBytes, destructor)) return;
  setResultStr(context, data, static_cast<int64_t>(nBytes), 0, destructor);
}
extern "C" void zorbel3_result_zeroblob(zorbel3_context* context, int nBytes) {
  zorbel3VdbeMemSetZeroBlob(context->output, nBytes);
}
extern "C" int zorbel3_result_zeroblob64(zorbel3_context* context, zorbel3_uint64 nBytes) {
  zorbel3* db = context->output->db;
  // Without a connection there is no configured limit, so one billion bytes is used.
  uint64_t limit =
      db != nullptr ? static_cast<uint64_t>(db->aLimit[ZORBEL_LIMIT_LENGTH]) : uint64_t{1000000000};
  // Unlike the other setters, this one reports the problem through its return value and leaves
  // both the output cell and the context's error state as they were.
  if (nBytes > limit) return ZORBEL_TOOBIG;
  zorbel3VdbeMemSetZeroBlob(context->output, static_cast<int>(nBytes));
  return ZORBEL_OK;
}
extern "C" void zorbel3_result_value(zorbel3_context* context, zorbel3_value* value) {
  // The value is copied, so the caller's cell stays its own. Running out of memory during the copy
  // becomes the result.
  if (zorbel3VdbeMemCopy(context->output, value) == ZORBEL_NOMEM) {
    zorbel3_result_error_nomem(context);
  }
}
extern "C" void zorbel3_result_subtype(zorbel3_context* context, unsigned int subtype) {
  // Only the low eight bits are kept: 0x141 is stored as 0x41.
  zorbel3VdbeMemSetSubtype(context->output, static_cast<uint8_t>(subtype & 0xFF));
}

extern "C" void zorbel3_result_error(zorbel3_context* context, const char* message, int nBytes) {
  // The code is set before the message is stored, so that a failed copy of the message can replace
  // it with the out-of-memory code.
  setError(context, ZORBEL_ERROR);
  // The transient marker asks for a private copy, so the caller may release its message as soon as
  // this returns.
  if (zorbel3VdbeMemSetStr(context->output, message, nBytes, ZORBEL_UTF8, ZORBEL_TRANSIENT) ==
      ZORBEL_NOMEM) {
    zorbel3_result_error_nomem(context);
  }
}
extern "C" void zorbel3_result_error16(zorbel3_context* context, const void* message, int nBytes) {
  // The same order as in the UTF-8 form: the general error first, then the message, whose failure
  // overrides it.
  setError(context, ZORBEL_ERROR);
  if (zorbel3VdbeMemSetStr(context->output, static_cast<const char*>(message), nBytes,
                           zorbel3NativeUtf16(), ZORBEL_TRANSIENT) == ZORBEL_NOMEM) {
    zorbel3_result_error_nomem(context);
  }
}
extern "C" void zorbel3_result_error_code(zorbel3_context* context, int code) {
  setError(context, code);
  // A message that is already there is kept. Calling zorbel3_result_error and then this function
  // changes the code but not the text; a NULL output gets the standard text for the code.
  if ((context->output->flags & CELL_NULL) != 0) {
    const char* text =
        code == ZORBEL_ABORT_ROLLBACK ? "abort due to ROLLBACK" : zorbel3_errstr(code);
    zorbel::ignoreResult(  // a static text cannot fail
        zorbel3VdbeMemSetStr(context->output, text, -1, ZORBEL_UTF8, ZORBEL_STATIC));
  }
}
extern "C" void zorbel3_result_error_toobig(zorbel3_context* context) {
  setError(context, ZORBEL_TOOBIG);
  zorbel::ignoreResult(  // a static text cannot fail
      zorbel3VdbeMemSetStr(context->output, "string or blob too big", -1, ZORBEL_UTF8,
                           ZORBEL_STATIC));
}
extern "C" void zorbel3_result_error_nomem(zorbel3_context* context) {
  // The result becomes NULL instead of a message, because storing text might need the memory that
  // has just run out.
  zorbel3VdbeMemSetNull(context->output);
  setError(context, ZORBEL_NOMEM);
  // Raising the connection's flag lets the failure reach code that never looks at this context.
  if (context->output->db != nullptr) zorbel3OomFault(context->output->db);
}

// ---------------------------------------------------------------------------
// Accessors

extern "C" void* zorbel3_user_data(zorbel3_context* context) { return context->function->userData; }

extern "C" zorbel3* zorbel3_context_db_handle(zorbel3_context* context) {
  // The connection is taken from the output cell, so this works for a context without a program.
  return context->output->db;
}

extern "C" void* zorbel3_aggregate_context(zorbel3_context* context, int nBytes) {
  Mem* accumulator = context->accumulator;
  if (accumulator == nullptr) return nullptr;  // not an aggregate call
  // Later calls get the block that the first one allocated, and their nBytes is ignored. This is
  // how state survives from one step to the next.
  if ((accumulator->flags & CELL_AGGREGATE) != 0) return accumulator->text;
  // Asking for no bytes before any state exists returns null and allocates nothing, so a finaliser
  // can detect that no step ever created a state.
  if (nBytes <= 0) {
    zorbel3VdbeMemSetNull(accumulator);
    accumulator->text = nullptr;
    return nullptr;
  }
  if (zorbel3VdbeMemClearAndResize(accumulator, nBytes) != ZORBEL_OK) return nullptr;
  // The flag is what the test above recognises on the next call. The function is stored beside it,
  // so the cell records whose state it carries.
  accumulator->flags = CELL_AGGREGATE;
  accumulator->value.aggregate = context->function;
  // A new state is all zero, which lets a step function recognise its first call.
  std::memset(accumulator->text, 0, static_cast<size_t>(nBytes));
  return accumulator->text;
}

extern "C" int zorbel3_aggregate_count(zorbel3_context* context) {
  // The aggregate step counts its calls in the accumulator's byte count.
  return context->accumulator != nullptr ? context->accumulator->byteCount : 0;
}

extern "C" void* zorbel3_get_auxdata(zorbel3_context* context, int argument) {
  if (context->program == nullptr) return nullptr;
  for (AuxData* aux = context->program->auxData; aux != nullptr; aux = aux->next) {
    // Entries are identified by instruction and argument together, so two calls of the same
    // function in one program do not see each other's data.
    if (aux->instruction == context->instruction && aux->argument == argument) return aux->data;
  }
  return nullptr;
}

extern "C" void zorbel3_set_auxdata(zorbel3_context* context, int argument, void* data,
                                    void (*destructor)(void*)) {
  Vdbe* program = context->program;
  AuxData* aux = nullptr;
  // Without a program, or with a negative argument, aux stays null and the data is released
  // further down.
  if (program != nullptr && argument >= 0) {
    for (aux = program->auxData; aux != nullptr; aux = aux->next) {
      if (aux->instruction == context->instruction && aux->argument == argument) break;
    }
    if (aux == nullptr) {
      aux = static_cast<AuxData*>(zorbel3DbMallocZero(program->db, sizeof(AuxData)));
      if (aux != nullptr) {
        aux->instruction = context->instruction;
        aux->argument = argument;
        aux->next = program->auxData;
        program->auxData = aux;
        // An error that the function has already reported is not overwritten. Otherwise the flag
        // is raised with an OK code, so that the caller notices that auxiliary data was added.
        if (context->errorOrAux == 0) {
          context->errorCode = ZORBEL_OK;
          context->errorOrAux = 1;
        }
      }
    } else if (aux->destructor != nullptr) {
      // The pair already has an entry, which is reused; its old data is released before the
      // pointer to it is lost.
      aux->destructor(aux->data);
    }
  }
  if (aux == nullptr) {
    // Nowhere to keep the data: it is released at once.
    if (destructor != nullptr) destructor(data);
    return;
  }
  // From here the list owns the data, and zorbel3VdbeDeleteAuxData runs the destructor when the
  // entry is dropped.
  aux->data = data;
  aux->destructor = destructor;
}
