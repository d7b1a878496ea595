// The string-keyed hash table: case-insensitive keys, replacement and removal,
// growth of the bucket array, allocation failures, and a seeded model test
// against std::map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Checks the table's invariants: the list is consistent, bucket counts add up
// and each bucket's elements are adjacent and hash to it.
void checkInvariants(const Hash& hash) {
  uint32_t listCount = 0;
  const HashElem* prev = nullptr;
  for (const HashElem* e = hash.first; e != nullptr; e = e->next) {
    ASSERT_EQ(e->prev, prev);
    ASSERT_NE(e->data, nullptr);
    prev = e;
    listCount++;
  }
  ASSERT_EQ(listCount, hash.count);
  if (hash.buckets == nullptr) {
    ASSERT_EQ(hash.bucketCount, 0u);
    return;
  }
  uint32_t bucketTotal = 0;
  for (uint32_t b = 0; b < hash.bucketCount; b++) {
    const HashBucket& bucket = hash.buckets[b];
    bucketTotal += bucket.count;
    const HashElem* e = bucket.chain;
    for (uint32_t i = 0; i < bucket.count; i++, e = e->next) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(zorbel3HashFind(&hash, e->key), e->data);
    }
  }
  ASSERT_EQ(bucketTotal, hash.count);
}

class HashTest : public testing::Test {
 protected:
  void SetUp() override {
    zorbel3HashInit(&hash_);
    usedBefore_ = zorbel3_memory_used();
  }
  void TearDown() override {
    zorbel3HashClear(&hash_);
    EXPECT_EQ(zorbel3_memory_used(), usedBefore_) << "the table leaked";
  }
  // Keys must outlive their elements; keep them here.
  const char* key(const std::string& text) {
    keys_.push_back(std::make_unique<std::string>(text));
    return keys_.back()->c_str();
  }
  Hash hash_;
  zorbel3_int64 usedBefore_ = 0;
  std::vector<std::unique_ptr<std::string>> keys_;
  int data_[256] = {};
};

TEST_F(HashTest, CaseInsensitiveKeysAndReplacement) {
  EXPECT_EQ(zorbel3HashInsert(&hash_, key("Main"), &data_[1]), nullptr);
  EXPECT_EQ(zorbel3HashFind(&hash_, "main"), &data_[1]);
  EXPECT_EQ(zorbel3HashFind(&hash_, "MAIN"), &data_[1]);
  EXPECT_EQ(zorbel3HashFind(&hash_, "mai"), nullptr);
  EXPECT_EQ(zorbel3HashFind(&hash_, "\xC4"), nullptr);
  // Same key in another case replaces the data (and the key).
  const char* upper = key("MAIN");
  EXPECT_EQ(zorbel3HashInsert(&hash_, upper, &data_[2]), &data_[1]);
  EXPECT_EQ(hash_.count, 1u);
  EXPECT_EQ(hash_.first->key, upper);
  // Only ASCII letters fold.
  EXPECT_EQ(zorbel3HashInsert(&hash_, key("\xC3\x84x"), &data_[3]), nullptr);
  EXPECT_EQ(zorbel3HashFind(&hash_, "\xC3\xA4x"), nullptr);
  EXPECT_EQ(zorbel3HashFind(&hash_, "\xC3\x84X"), &data_[3]);
  // Removing with null data returns the old data; a missing key gives null.
  EXPECT_EQ(zorbel3HashInsert(&hash_, "main", nullptr), &data_[2]);
  EXPECT_EQ(zorbel3HashInsert(&hash_, "main", nullptr), nullptr);
  EXPECT_EQ(zorbel3HashInsert(&hash_, "\xC3\x84x", nullptr), &data_[3]);
  EXPECT_EQ(hash_.count, 0u);
  EXPECT_EQ(hash_.first, nullptr);
}

TEST_F(HashTest, BucketArrayAppearsAtTenElements) {
  for (int i = 0; i < 9; i++) {
    ASSERT_EQ(zorbel3HashInsert(&hash_, key(std::string("k").append(std::to_string(i))), &data_[i]),
              nullptr);
  }
  EXPECT_EQ(hash_.buckets, nullptr) << "below 10 elements the table is a plain list";
  ASSERT_EQ(zorbel3HashInsert(&hash_, key("k9"), &data_[9]), nullptr);
  ASSERT_NE(hash_.buckets, nullptr);
  EXPECT_GE(hash_.bucketCount, 20u);
  checkInvariants(hash_);
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(
        zorbel3HashInsert(&hash_, key(std::string("Key").append(std::to_string(i))), &data_[i]),
        nullptr);
  }
  EXPECT_EQ(hash_.bucketCount, 64u) << "the bucket array is capped at 1024 bytes";
  checkInvariants(hash_);
  for (int i = 0; i < 200; i++) {
    EXPECT_EQ(zorbel3HashFind(&hash_, (std::string("KEY").append(std::to_string(i))).c_str()),
              &data_[i]);
  }
  // Removing every element frees all memory (checked in TearDown) and resets.
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(
        zorbel3HashInsert(&hash_, (std::string("K").append(std::to_string(i))).c_str(), nullptr),
        &data_[i]);
  }
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(
        zorbel3HashInsert(&hash_, (std::string("key").append(std::to_string(i))).c_str(), nullptr),
        &data_[i]);
    checkInvariants(hash_);
  }
  EXPECT_EQ(hash_.count, 0u);
  EXPECT_EQ(hash_.buckets, nullptr);
  EXPECT_EQ(hash_.bucketCount, 0u);
}

TEST_F(HashTest, FailedElementAllocationReturnsTheData) {
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel3HashInsert(&hash_, key("x"), &data_[0]), &data_[0]);
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(hash_.count, 0u);
  EXPECT_EQ(zorbel3HashFind(&hash_, "x"), nullptr);
}

TEST_F(HashTest, FailedBucketGrowthIsBenign) {
  for (int i = 0; i < 9; i++) {
    ASSERT_EQ(zorbel3HashInsert(&hash_, key(std::string("n").append(std::to_string(i))), &data_[i]),
              nullptr);
  }
  // The tenth insert allocates its element, then the bucket array: fail the
  // array only.
  zorbel::test::FailAllocationAt(2);
  EXPECT_EQ(zorbel3HashInsert(&hash_, key("n9"), &data_[9]), nullptr);
  EXPECT_EQ(zorbel::test::StopFailingAllocations(), 1);
  EXPECT_EQ(hash_.buckets, nullptr);
  EXPECT_EQ(hash_.count, 10u);
  checkInvariants(hash_);
  // The next insert grows it.
  EXPECT_EQ(zorbel3HashInsert(&hash_, key("n10"), &data_[10]), nullptr);
  EXPECT_NE(hash_.buckets, nullptr);
  checkInvariants(hash_);
  for (int i = 0; i <= 10; i++) {
    EXPECT_EQ(zorbel3HashFind(&hash_, (std::string("N").append(std::to_string(i))).c_str()),
              &data_[i]);
  }
}

TEST_F(HashTest, RandomOperationsMatchAMap) {
  std::mt19937 rng(2026);
  std::map<std::string, int*> model;  // keyed by the lower-case key
  for (int step = 0; step < 6000; step++) {
    std::string name = std::string("t").append(std::to_string(rng() % 150));
    if (rng() % 2 == 0) name[0] = 'T';
    if (rng() % 3 == 0) std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    const std::string folded = lower(name);
    int* value = &data_[rng() % 256];
    auto found = model.find(folded);
    int* expectedOld = found != model.end() ? found->second : nullptr;
    if (rng() % 3 == 0) {
      EXPECT_EQ(zorbel3HashInsert(&hash_, name.c_str(), nullptr), expectedOld);
      model.erase(folded);
    } else {
      EXPECT_EQ(zorbel3HashInsert(&hash_, key(name), value), expectedOld);
      model[folded] = value;
    }
    ASSERT_EQ(hash_.count, model.size());
    if (step % 500 == 0) checkInvariants(hash_);
  }
  checkInvariants(hash_);
  for (const auto& [name, value] : model) EXPECT_EQ(zorbel3HashFind(&hash_, name.c_str()), value);
  size_t iterated = 0;
  for (HashElem* e = zorbel3HashFirst(&hash_); e != nullptr; e = zorbel3HashNext(e)) {
    EXPECT_EQ(model.at(lower(zorbel3HashKey(e))), zorbel3HashData(e));
    iterated++;
  }
  EXPECT_EQ(iterated, model.size());
}

}  // namespace

// The order of the element list is part of the table's behaviour (callers walk
// it): a new element goes in front of its bucket's first element, or at the
// front of the whole list when its bucket is empty or there are no buckets,
// and a resize re-links the old list in order. A direct model of those rules
// must give the same order after every insert.
TEST_F(HashTest, ListOrderFollowsTheBucketRules) {
  struct Model {
    std::vector<std::string> order;  // the element list, front first
    std::vector<uint32_t> bucketCount;
    std::vector<std::string> bucketFirst;
    static uint32_t hashOf(const std::string& text) {
      uint32_t h = 0;
      for (unsigned char c : text) h = (h + static_cast<uint32_t>(std::tolower(c))) * 0x9E3779B1U;
      return h;
    }
    void link(const std::string& text) {
      if (bucketCount.empty()) {
        order.insert(order.begin(), text);
        return;
      }
      const uint32_t b = hashOf(text) % bucketCount.size();
      auto at = order.begin();
      if (bucketCount[b] != 0) at = std::find(order.begin(), order.end(), bucketFirst[b]);
      order.insert(at, text);
      bucketFirst[b] = text;
      bucketCount[b]++;
    }
    void insert(const std::string& text) {
      const size_t count = order.size() + 1;
      if (count >= 10 && count > 2 * bucketCount.size()) {
        const size_t wanted = std::min<size_t>(2 * count, 64);
        if (wanted != bucketCount.size()) {
          std::vector<std::string> old = order;
          order.clear();
          bucketCount.assign(wanted, 0);
          bucketFirst.assign(wanted, "");
          for (const std::string& element : old) link(element);
        }
      }
      link(text);
    }
  } model;
  std::mt19937 rng(4242);
  for (int i = 0; i < 150; i++) {
    std::string text = "t";
    text += std::to_string(rng() % 100000) + "_" + std::to_string(i);
    ASSERT_EQ(zorbel3HashInsert(&hash_, key(text), &data_[i]), nullptr);
    model.insert(text);
    SCOPED_TRACE(testing::Message() << "after insert " << i);
    std::vector<std::string> actual;
    for (const HashElem* e = hash_.first; e != nullptr; e = e->next) actual.emplace_back(e->key);
    ASSERT_EQ(actual, model.order);
    ASSERT_EQ(hash_.bucketCount, model.bucketCount.size());
  }
}
