// The process-wide pseudo-random generator: an RC4 (ARC4) stream keyed with
// 256 bytes from the default VFS's randomness method.
//
// RC4 is not used for secrecy here, only for unpredictable temporary names,
// rowids and random(); it is cheap and its whole state can be copied for the
// save/restore test controls. No bytes of the stream are discarded, so two
// generators keyed alike produce the same stream.
#include "zorbel3/core/random.h"

#include <cstring>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mutex.h"

namespace {

constinit zorbel::Prng zorbel3Prng = {};
constinit zorbel::Prng zorbel3SavedPrng = {};

// Fills the key from the default VFS. Without a VFS the key is all zeros: the
// stream is then predictable but still well-formed.
void fetchKey(uint8_t key[256]) {
  std::memset(key, 0, 256);
  zorbel3_vfs* vfs = zorbel3_vfs_find(nullptr);
  if (vfs != nullptr && vfs->xRandomness != nullptr) {
    zorbel::ignoreResult(  // the byte count it produced; the rest stays zero
        vfs->xRandomness(vfs, 256, reinterpret_cast<char*>(key)));
  }
}

}  // namespace

void zorbel3PrngKey(zorbel::Prng* prng, const uint8_t key[256]) {
  prng->i = 0;
  prng->j = 0;
  for (int k = 0; k < 256; k++) prng->s[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; k++) {
    j = static_cast<uint8_t>(j + prng->s[k] + key[k]);
    uint8_t swap = prng->s[j];
    prng->s[j] = prng->s[k];
    prng->s[k] = swap;
  }
  prng->isInit = 1;
}

void zorbel3PrngBytes(zorbel::Prng* prng, int count, uint8_t* buffer) {
  uint8_t i = prng->i;
  uint8_t j = prng->j;
  for (int n = 0; n < count; n++) {
    i = static_cast<uint8_t>(i + 1);
    uint8_t si = prng->s[i];
    j = static_cast<uint8_t>(j + si);
    uint8_t sj = prng->s[j];
    prng->s[i] = sj;
    prng->s[j] = si;
    buffer[n] = prng->s[static_cast<uint8_t>(si + sj)];
  }
  prng->i = i;
  prng->j = j;
}

extern "C" void zorbel3_randomness(int nBytes, void* buffer) {
  if (zorbel3_initialize() != ZORBEL_OK) return;
  zorbel::MutexGuard guard(zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_PRNG));
  if (nBytes < 1 || buffer == nullptr) {
    zorbel3Prng.isInit = 0;
    return;
  }
  if (!zorbel3Prng.isInit) {
    uint8_t key[256];
    fetchKey(key);
    zorbel3PrngKey(&zorbel3Prng, key);
  }
  zorbel3PrngBytes(&zorbel3Prng, nBytes, static_cast<uint8_t*>(buffer));
}

void zorbel3PrngSaveState() {
  zorbel::MutexGuard guard(zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_PRNG));
  std::memcpy(&zorbel3SavedPrng, &zorbel3Prng, sizeof zorbel3Prng);
}

void zorbel3PrngRestoreState() {
  zorbel::MutexGuard guard(zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_PRNG));
  std::memcpy(&zorbel3Prng, &zorbel3SavedPrng, sizeof zorbel3Prng);
}

void zorbel3PrngResetState() { zorbel3_randomness(0, nullptr); }
