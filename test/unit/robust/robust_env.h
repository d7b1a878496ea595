// Sizes of the robustness sweeps. The suite runs the short sweeps; the same
// sweeps run long by hand:
//
//   ZORBEL_ROBUST_SCALE=N   multiplies every sweep's size by N (default 1)
//   ZORBEL_ROBUST_SEED=S    first seed of the seeded sweeps (default 1), so
//                           a long run can go on where another stopped
//   ZORBEL_ROBUST_FULL=1    the fault sweeps fail at every step, not at
//                           every k-th one
//
// for example ZORBEL_ROBUST_SCALE=50 build/release/test/unit_robust.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace robust {

inline int64_t envNumber(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  const int64_t value = std::strtoll(text, nullptr, 10);
  return value > 0 ? value : fallback;
}

inline int scale() { return static_cast<int>(envNumber("ZORBEL_ROBUST_SCALE", 1)); }
inline uint64_t firstSeed() { return static_cast<uint64_t>(envNumber("ZORBEL_ROBUST_SEED", 1)); }
inline bool fullSweep() { return envNumber("ZORBEL_ROBUST_FULL", 0) != 0; }

}  // namespace robust
