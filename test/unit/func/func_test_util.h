// Shared harness of the built-in function tests: calls a registered function
// the way compiled SQL does, through a program whose Function instruction
// reads constant argument registers (with a CollSeq instruction before it
// when a collation is asked for), and drives aggregates step by step through
// a function context with an accumulator cell, finalising them as the
// interpreter does. Results are rendered as in the interpreter tests
// ("NULL", "INT:5", "REAL:2.5", "TEXT:abc", "BLOB:0aff") or as
// "error <code>: <message>".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test/unit/vm/vdbe_test_util.h"
#include "zorbel3/api/func.h"
#include "zorbel3/func/func.h"
#include "zorbel3/vm/vm.h"

namespace functest {

using vdbetest::Program;

// vdbetest::describe, with a blob's unmaterialised zero tail shown as
// "ZEROBLOB:<bytes>".
inline std::string describe(const Mem* cell) {
  if ((cell->flags & CELL_ZERO_TAIL) != 0) {
    return "ZEROBLOB:" + std::to_string(cell->byteCount + cell->value.zeroTail);
  }
  return vdbetest::describe(cell);
}

// Expected renderings.
inline std::string real(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "REAL:%.17g", value);
  return text;
}
inline std::string integer(int64_t value) { return "INT:" + std::to_string(value); }
inline std::string text(const std::string& value) { return "TEXT:" + value; }

// An argument value.
struct Arg {
  enum Kind { kNull, kInt, kReal, kText, kBlob } kind = kNull;
  int64_t intValue = 0;
  double realValue = 0;
  std::string bytes;
};
inline Arg Null() { return Arg{}; }
inline Arg Int(int64_t value) { return Arg{Arg::kInt, value, 0, {}}; }
inline Arg Real(double value) { return Arg{Arg::kReal, 0, value, {}}; }
inline Arg Text(std::string text) { return Arg{Arg::kText, 0, 0, std::move(text)}; }
inline Arg Blob(std::string bytes) { return Arg{Arg::kBlob, 0, 0, std::move(bytes)}; }

// Sets `cell` (of `db`) to `arg`; text and blobs point at the argument's
// bytes (which outlive the call), so this allocates nothing.
inline void setCell(Mem* cell, const Arg& arg) {
  switch (arg.kind) {
    case Arg::kNull:
      zorbel3VdbeMemSetNull(cell);
      break;
    case Arg::kInt:
      zorbel3VdbeMemSetInt64(cell, arg.intValue);
      break;
    case Arg::kReal:
      zorbel3VdbeMemSetDouble(cell, arg.realValue);
      break;
    case Arg::kText:
      ASSERT_EQ(zorbel3VdbeMemSetStr(cell, arg.bytes.data(), static_cast<int>(arg.bytes.size()),
                                     ZORBEL_UTF8, ZORBEL_STATIC),
                ZORBEL_OK);
      break;
    case Arg::kBlob:
      ASSERT_EQ(zorbel3VdbeMemSetStr(cell, arg.bytes.data(), static_cast<int>(arg.bytes.size()), 0,
                                     ZORBEL_STATIC),
                ZORBEL_OK);
      break;
  }
}

class FuncCallTest : public vdbetest::VdbeTest {
 protected:
  // The definition of `name` for `argc` arguments, as name resolution finds it.
  Funcdef* find(const char* name, int argc) {
    return zorbel3FindFunction(db_, name, argc, ZORBEL_UTF8, false);
  }

  // Allocations made to fail during the last call with `failAt`.
  int lastInjected_ = 0;

  // Calls scalar `name` with `args` through a Function instruction; with
  // `collation` a CollSeq instruction names it first. Returns the rendered
  // result, or "error <code>: <message>".
  // With `failAt` > 0 the failAt-th allocation of the run fails.
  std::string call(const char* name, const std::vector<Arg>& args, const char* collation = nullptr,
                   int failAt = 0) {
    Funcdef* definition = find(name, static_cast<int>(args.size()));
    if (definition == nullptr || definition->scalarOrStep == nullptr) return "no such function";
    const int argc = static_cast<int>(args.size());
    Program program(db_, argc + 2);
    Vdbe* v = program.get();
    for (int i = 0; i < argc; i++) load(v, i + 1, args[i]);
    if (collation != nullptr) {
      CollSeq* sequence = zorbel3FindCollSeq(db_, ZORBEL_UTF8, collation, false);
      EXPECT_NE(sequence, nullptr) << collation;
      zorbel3VdbeAddOp4(v, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char*>(sequence),
                        P4_COLLATION);
    }
    zorbel3VdbeAddOp4(v, OP_Function0, 0, 1, argc + 1, reinterpret_cast<const char*>(definition),
                      P4_FUNCTION);
    zorbel3VdbeChangeP5(v, static_cast<uint16_t>(argc));
    zorbel3VdbeAddOp2(v, OP_ResultRow, argc + 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    if (failAt > 0) zorbel::test::FailAllocationAt(failAt);
    int rc = program.run();
    if (failAt > 0) {
      lastInjected_ = zorbel::test::StopFailingAllocations();
      zorbel3OomClear(db_);
    }
    if (rc != ZORBEL_ROW) {
      return "error " + std::to_string(program->rc) + ": " + program.error();
    }
    std::string result = describe(program.reg(argc + 1));
    EXPECT_EQ(program.run(), ZORBEL_DONE);
    return result;
  }

  // Steps aggregate `name` once per row of `rows` (each row holds the
  // arguments) and finalises it. `skips`, when given, receives the skip flag
  // of each step. With `stopEarly` the accumulator is released without the
  // final step, as when a statement stops; the result is then "stopped".
  // With `failAt` > 0 the failAt-th allocation of the steps and the final
  // step fails (lastInjected_ tells whether one did).
  std::string aggregate(const char* name, int argc, const std::vector<std::vector<Arg>>& rows,
                        const char* collation = nullptr, std::vector<int>* skips = nullptr,
                        bool stopEarly = false, int failAt = 0) {
    Funcdef* definition = find(name, argc);
    if (definition == nullptr || definition->finalize == nullptr) return "no such aggregate";
    // A program holding only the CollSeq instruction that the call reads.
    Program program(db_, 1);
    Vdbe* v = program.get();
    if (collation != nullptr) {
      CollSeq* sequence = zorbel3FindCollSeq(db_, ZORBEL_UTF8, collation, false);
      EXPECT_NE(sequence, nullptr) << collation;
      zorbel3VdbeAddOp4(v, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char*>(sequence),
                        P4_COLLATION);
    } else {
      zorbel3VdbeAddOp0(v, OP_Noop);
    }
    zorbel3VdbeAddOp0(v, OP_Noop);
    zorbel3_context* context = zorbel3VdbeContextAlloc(db_, definition, v, 1, argc);
    EXPECT_NE(context, nullptr);
    if (context == nullptr) return "no context";
    std::vector<Mem> cells(static_cast<size_t>(argc > 0 ? argc : 1));
    for (Mem& cell : cells) zorbel3VdbeMemInit(&cell, db_, CELL_NULL);
    Mem accumulator;
    zorbel3VdbeMemInit(&accumulator, db_, CELL_NULL);
    Mem output;
    zorbel3VdbeMemInit(&output, db_, CELL_NULL);
    for (int i = 0; i < argc; i++) context->args[i] = &cells[static_cast<size_t>(i)];
    context->accumulator = &accumulator;
    context->output = &output;
    std::string result;
    if (failAt > 0) zorbel::test::FailAllocationAt(failAt);
    for (const std::vector<Arg>& row : rows) {
      for (int i = 0; i < argc; i++) setCell(&cells[static_cast<size_t>(i)], row[i]);
      accumulator.byteCount++;
      zorbel3VdbeMemSetNull(&output);
      context->errorCode = ZORBEL_OK;
      context->errorOrAux = 0;
      context->skipFlag = 0;
      definition->scalarOrStep(context, argc, context->args);
      if (skips != nullptr) skips->push_back(context->skipFlag);
      if (context->errorCode != ZORBEL_OK) {
        const auto* text = static_cast<const char*>(zorbel3ValueText(&output, ZORBEL_UTF8));
        result = "error " + std::to_string(context->errorCode) + ": " + (text ? text : "");
        break;
      }
    }
    if (stopEarly) {
      zorbel3VdbeMemRelease(&accumulator);
      if (result.empty()) result = "stopped";
    } else if (result.empty()) {
      int rc = zorbel3VdbeMemFinalize(&accumulator, definition);
      if (rc != ZORBEL_OK) {
        const auto* text = static_cast<const char*>(zorbel3ValueText(&accumulator, ZORBEL_UTF8));
        result = "error " + std::to_string(rc) + ": " + (text ? text : "");
      } else {
        result = describe(&accumulator);
      }
    }
    zorbel3VdbeMemRelease(&accumulator);
    zorbel3VdbeMemRelease(&output);
    for (Mem& cell : cells) zorbel3VdbeMemRelease(&cell);
    zorbel3DbFree(db_, context);
    // After the releases: an accumulator released in a failed state reports
    // the failure again through its finaliser.
    if (failAt > 0) {
      lastInjected_ = zorbel::test::StopFailingAllocations();
      zorbel3OomClear(db_);
    }
    return result;
  }

 private:
  void load(Vdbe* v, int reg, const Arg& arg) {
    switch (arg.kind) {
      case Arg::kNull:
        zorbel3VdbeAddOp2(v, OP_Null, 0, reg);
        break;
      case Arg::kInt:
        zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, reg, 0, &arg.intValue, P4_INT64_VALUE);
        break;
      case Arg::kReal:
        zorbel3VdbeAddOp4Dup8(v, OP_Real, 0, reg, 0, &arg.realValue, P4_REAL_VALUE);
        break;
      case Arg::kText:
        zorbel3VdbeAddOp4(v, OP_String, static_cast<int>(arg.bytes.size()), reg, 0,
                          arg.bytes.c_str(), P4_TEXT_STATIC);
        break;
      case Arg::kBlob:
        zorbel3VdbeAddOp4(v, OP_Blob, static_cast<int>(arg.bytes.size()), reg, 0, arg.bytes.data(),
                          P4_TEXT_STATIC);
        break;
    }
  }
};

}  // namespace functest
