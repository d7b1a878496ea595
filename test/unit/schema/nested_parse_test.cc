// Nested parses: generated SQL compiles into the enclosing program, the
// enclosing statement's fields are saved and restored around it, its errors
// count in the enclosing parse, and after an error nothing more is parsed.
#include <gtest/gtest.h>

#include "test/support/fake_select.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace {

TEST(NestedParseTest, CompilesIntoTheSameProgramAndRestoresTheStatementFields) {
  zorbel::test::FakeSelect fakeSelect;
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  ParseContext parse;
  zorbel3ParseInit(&parse, db);
  Vdbe* program = zorbel3GetVdbe(&parse);
  ASSERT_NE(program, nullptr);
  const char outer[] = "the outer statement";
  parse.lastToken = Token{outer, 5};
  parse.explain = 1;
  parse.tail = outer + 3;
  parse.builder.varCount = 2;
  const int opsBefore = program->opCount;

  zorbel3NestedParse(&parse, "SELECT %d, '%q'", 41, "it's");
  EXPECT_EQ(parse.errorCount, 0);
  EXPECT_EQ(fakeSelect.compiled(), 1);
  EXPECT_GT(program->opCount, opsBefore);  // into the enclosing program
  EXPECT_EQ(parse.vdbe, program);
  EXPECT_EQ(parse.nested, 0);
  EXPECT_EQ(parse.lastToken.text, outer);
  EXPECT_EQ(parse.lastToken.length, 5u);
  EXPECT_EQ(parse.explain, 1);
  EXPECT_EQ(parse.tail, outer + 3);
  EXPECT_EQ(parse.builder.varCount, 2);

  // An error of the generated text counts in the enclosing parse; after it
  // nothing more is compiled.
  zorbel3NestedParse(&parse, "SELEC %d", 1);
  EXPECT_EQ(parse.errorCount, 1);
  EXPECT_EQ(parse.errorMessage, nullptr);  // the nested message is dropped
  zorbel3NestedParse(&parse, "SELECT 2");
  EXPECT_EQ(fakeSelect.compiled(), 1);

  zorbel3ParserReset(&parse);
  zorbel3VdbeDelete(parse.vdbe);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

}  // namespace
