// A stand-in SELECT compiler for tests of the statement interface and of the
// SQL runner, until SELECT compiles: installed as the grammar's builder-call
// hook, it compiles "SELECT v1, v2, ..." whose values are literals (integer,
// real, text, blob, NULL, with an optional minus) or host parameters into
// a program that returns one row. With `readsMain` the program also checks
// the main database's schema cookie, as any statement reading a table does.
// Any other SELECT, and every other builder, runs as usual.
//
// Thread rules: the hook is process-wide; one FakeSelect at a time.
#pragma once

struct BuilderCall;

namespace zorbel::test {

class FakeSelect {
 public:
  explicit FakeSelect(bool readsMain = false);
  ~FakeSelect();
  FakeSelect(const FakeSelect&) = delete;
  FakeSelect& operator=(const FakeSelect&) = delete;

  // SELECTs compiled so far.
  int compiled() const { return compiled_; }

 private:
  static int onCall(void* context, const BuilderCall* call);
  bool readsMain_;
  int compiled_ = 0;
};

}  // namespace zorbel::test
