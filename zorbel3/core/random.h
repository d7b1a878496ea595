// The pseudo-random byte generator (an RC4 stream keyed from the default VFS).
//
// One process-wide generator, guarded by the static PRNG mutex, is keyed on
// first use with 256 bytes from the default VFS's randomness method, and again
// after a reset. Its state can be saved and restored for tests.
#pragma once

#include <cstdint>

#include "zorbel3/zorbel3.h"

namespace zorbel {

// State of one generator.
struct Prng {
  uint8_t isInit;
  uint8_t i;
  uint8_t j;
  uint8_t s[256];
};

}  // namespace zorbel

// Keys `prng` with `key` (256 bytes): i = j = 0 and the permutation scrambled.
void zorbel3PrngKey(zorbel::Prng* prng, const uint8_t key[256]);
// Produces `count` bytes of the keyed stream of `prng` into `buffer`.
void zorbel3PrngBytes(zorbel::Prng* prng, int count, uint8_t* buffer);

// Test control: copy the process generator's state to the saved state, copy it
// back, or make the generator re-key on next use.
void zorbel3PrngSaveState();
void zorbel3PrngRestoreState();
void zorbel3PrngResetState();
