// The host-parameter name list: layout, lookups both ways, growth and
// allocation failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

// Views the list as its raw ints: [0] is the allocated size, [1] the used size, and entries start
// at [2].
const int* ints(const VList* list) { return reinterpret_cast<const int*>(list); }

// A null list is a valid empty list, for both lookups and for the first add.
TEST(VList, LayoutAndLookups) {
  EXPECT_EQ(zorbel3VListNameToNum(nullptr, "a", 1), 0);
  EXPECT_EQ(zorbel3VListNumToName(nullptr, 1), nullptr);
  VList* list = zorbel3VListAdd(nullptr, nullptr, ":abc", 4, 1);
  ASSERT_NE(list, nullptr);
  // Entry: number, size in ints (2 + ceil(5 / 4) = 4), then ":abc\0" padded.
  EXPECT_EQ(ints(list)[1], 2 + 4);
  EXPECT_GE(ints(list)[0], ints(list)[1]);
  EXPECT_EQ(ints(list)[2], 1);
  EXPECT_EQ(ints(list)[3], 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(&ints(list)[4]), ":abc");
  // An add may move the list, so the returned pointer replaces the old one each time.
  list = zorbel3VListAdd(nullptr, list, "$xyzw", 5, 2);
  ASSERT_NE(list, nullptr);
  list = zorbel3VListAdd(nullptr, list, "@a", 2, 7);
  ASSERT_NE(list, nullptr);
  list = zorbel3VListAdd(nullptr, list, ":abc", 4, 9);  // a later duplicate is never found
  ASSERT_NE(list, nullptr);
  // A name matches on exactly the given length and case: ":ab" and ":abcd" miss ":abc", while
  // "$xyzw!" cut to 5 characters hits.
  struct Row {
    const char* name;
    int length;
    int number;
  } rows[] = {{":abc", 4, 1},  {"$xyzw", 5, 2}, {"@a", 2, 7},     {":ab", 3, 0},
              {":abcd", 5, 0}, {"@A", 2, 0},    {"$xyzw!", 5, 2}, {"", 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zorbel3VListNameToNum(list, row.name, row.length), row.number);
  }
  EXPECT_STREQ(zorbel3VListNumToName(list, 2), "$xyzw");
  // The duplicate entry is stored all the same and can be reached by its number.
  EXPECT_STREQ(zorbel3VListNumToName(list, 9), ":abc");
  EXPECT_EQ(zorbel3VListNumToName(list, 3), nullptr);
  zorbel3DbFree(nullptr, list);
}

TEST(VList, GrowsToManyEntries) {
  VList* list = nullptr;
  std::vector<std::string> names;
  for (int i = 1; i <= 500; i++) {
    // The 0 to 8 trailing x's vary the name length, so entries need different padding.
    names.push_back(std::string("?").append(std::to_string(i)) + std::string(i % 9, 'x'));
    VList* grown = zorbel3VListAdd(nullptr, list, names.back().c_str(),
                                   static_cast<int>(names.back().size()), i);
    ASSERT_NE(grown, nullptr);
    list = grown;
  }
  for (int i = 1; i <= 500; i++) {
    const std::string& name = names[i - 1];
    EXPECT_EQ(zorbel3VListNameToNum(list, name.c_str(), static_cast<int>(name.size())), i);
    // Comparing with a std::string checks the characters, not the pointer.
    EXPECT_EQ(zorbel3VListNumToName(list, i), name);
  }
  zorbel3DbFree(nullptr, list);
}

// A failed add returns null but leaves the old list valid and still owned by the caller.
TEST(VList, FailedGrowthKeepsTheList) {
  const zorbel3_int64 before = zorbel3_memory_used();
  VList* list = zorbel3VListAdd(nullptr, nullptr, ":a", 2, 1);
  ASSERT_NE(list, nullptr);
  // Fill the first block, then fail the growth.
  std::string name(40, 'n');
  // The 40-character name takes 2 + ceil(41 / 4) = 13 ints per entry, so the spare room is soon
  // used up.
  VList* grown = list;
  zorbel::test::FailAllocationAt(1, true);
  for (int i = 2; grown != nullptr && i < 10; i++) {
    // Saves the last good pointer before each add; after the failing one, grown is null and list
    // is still usable.
    list = grown;
    grown = zorbel3VListAdd(nullptr, list, name.c_str(), static_cast<int>(name.size()), i);
  }
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(grown, nullptr);
  EXPECT_EQ(zorbel3VListNameToNum(list, ":a", 2), 1);
  zorbel3DbFree(nullptr, list);
  // Equal only if the failed growth leaked nothing and the old block was freed once.
  EXPECT_EQ(zorbel3_memory_used(), before);
}

}  // namespace
