// The random generator: RC4 keystreams against published vectors, keying
// determinism, save/restore/reset of the process generator, and a reset that
// re-keys from the default VFS.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

// A 256-byte key repeating `text`: the same schedule as RC4 keyed with `text`.
std::vector<uint8_t> repeatedKey(const std::string& text) {
  // RC4's key schedule reads key byte k modulo the key length, so a 256-byte key holding text[k %
  // length] feeds it the same bytes: "Key" becomes K, e, y, K and so on. The text must not be
  // empty, as the modulo would divide by zero.
  std::vector<uint8_t> key(256);
  for (size_t k = 0; k < key.size(); k++) key[k] = static_cast<uint8_t>(text[k % text.size()]);
  return key;
}

// Count must be positive: zero or less asks the process generator for no bytes, and a negative
// value would turn into a huge vector size.
std::vector<uint8_t> draw(int count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  zorbel3_randomness(count, bytes.data());
  return bytes;
}

TEST(Random, KeystreamMatchesPublishedVectors) {
  struct Case {
    const char* key;
    const char* plaintext;
    std::vector<uint8_t> ciphertext;
  };
  const Case cases[] = {
      {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
      {"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
      {"Secret",
       "Attack at dawn",
       {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    zorbel::Prng prng{};
    std::vector<uint8_t> key = repeatedKey(c.key);
    zorbel3PrngKey(&prng, key.data());
    EXPECT_EQ(prng.isInit, 1);
    std::vector<uint8_t> stream(c.ciphertext.size());
    zorbel3PrngBytes(&prng, static_cast<int>(stream.size()), stream.data());
    for (size_t k = 0; k < stream.size(); k++) {
      // The vectors list ciphertext, so the keystream byte is XORed with the plaintext first: 0xEB
      // ^ 'P' (0x50) gives 0xBB, the first byte of the "Key" row.
      EXPECT_EQ(stream[k] ^ static_cast<uint8_t>(c.plaintext[k]), c.ciphertext[k]) << k;
    }
  }
}

TEST(Random, SameKeySameStreamAcrossCallSplits) {
  std::vector<uint8_t> key = repeatedKey("zorbel");
  zorbel::Prng one{}, two{};
  zorbel3PrngKey(&one, key.data());
  zorbel3PrngKey(&two, key.data());
  std::vector<uint8_t> whole(1000), pieces(1000);
  zorbel3PrngBytes(&one, 1000, whole.data());
  int at = 0;
  // The sizes add up to 1000, the length of the single draw. The 300-byte piece carries RC4's
  // one-byte index past its wrap at 256 within one call.
  for (int size : {1, 7, 300, 2, 690}) {
    zorbel3PrngBytes(&two, size, pieces.data() + at);
    at += size;
  }
  EXPECT_EQ(whole, pieces);
}

TEST(Random, SaveRestoreRepeatsTheDraw) {
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  draw(16);  // make sure the generator is keyed
  zorbel3PrngSaveState();
  std::vector<uint8_t> first = draw(64);
  std::vector<uint8_t> second = draw(64);
  // Without this check a generator that returned constant bytes would pass the comparisons below.
  EXPECT_NE(first, second);
  zorbel3PrngRestoreState();
  EXPECT_EQ(draw(64), first);
  // The second draw must repeat too, which shows that the restored state also advances as it did
  // before.
  EXPECT_EQ(draw(64), second);
}

TEST(Random, NullBufferOrNonPositiveCountOnlyResets) {
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  uint8_t byte = 0x77;
  zorbel3_randomness(0, &byte);
  EXPECT_EQ(byte, 0x77);
  zorbel3_randomness(-5, &byte);
  EXPECT_EQ(byte, 0x77);
  // A positive count with no buffer must return without writing through the null pointer.
  zorbel3_randomness(10, nullptr);
}

// A VFS whose randomness is a fixed key, to make re-keying observable.
int fixedRandomness(zorbel3_vfs* /*vfs*/, int count, char* buffer) {
  // The key holds 256 bytes, so count must not exceed that or the copy would read past its end.
  std::vector<uint8_t> key = repeatedKey("Key");
  std::memcpy(buffer, key.data(), static_cast<size_t>(count));
  return count;
}

TEST(Random, ResetRekeysFromTheDefaultVfs) {
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  zorbel3_vfs* previous = zorbel3_vfs_find(nullptr);
  if (previous == nullptr) GTEST_SKIP() << "no default VFS is registered in this build yet";
  // Static storage keeps the object alive if a failed assertion leaves the test before the VFS is
  // unregistered.
  static zorbel3_vfs fixed;
  fixed = *previous;
  fixed.zName = "random-test-fixed";
  fixed.xRandomness = fixedRandomness;
  ASSERT_EQ(zorbel3_vfs_register(&fixed, 1), ZORBEL_OK);
  // Earlier tests may have keyed the generator already; without a reset the draw would continue
  // that stream and never ask the new default VFS.
  zorbel3PrngResetState();
  std::vector<uint8_t> bytes = draw(9);
  // This is the raw keystream of the "Key" vector: ciphertext XOR plaintext, so 0xF3 ^ 'l' (0x6C)
  // gives the second byte, 0x9F.
  const uint8_t expected[] = {0xEB, 0x9F, 0x77, 0x81, 0xB7, 0x34, 0xCA, 0x72, 0xA7};
  EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
  zorbel3PrngResetState();
  EXPECT_EQ(draw(9), bytes);  // keyed afresh: the stream starts over
  ASSERT_EQ(zorbel3_vfs_register(previous, 1), ZORBEL_OK);
  ASSERT_EQ(zorbel3_vfs_unregister(&fixed), ZORBEL_OK);
  // Drops the state keyed from the fixed bytes, so that later draws key again from the restored
  // default.
  zorbel3PrngResetState();
}

}  // namespace
