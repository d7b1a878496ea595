// Bitvec: a sparse set of values 1..size, for page numbers.
//
// A vector is a tree of 512-byte nodes. A node covering at most 3968 values is
// a plain bitmap; a larger leaf is an open-addressing hash of up to 62 values
// (123 while no probe collided); a full hash is split into 62 sub-vectors each
// covering `divisor` values. Sets of a few pages stay one node, and dense sets
// become bitmaps.
//
// Memory comes from the global allocator. A vector belongs to one pager and is
// not locked.
#pragma once

#include <cstdint>

#include "zorbel3/zorbel3.h"

namespace zorbel {
struct Bitvec;
}  // namespace zorbel

// Bytes of scratch space zorbel3BitvecClear needs.
inline constexpr int kBitvecScratchBytes = 496;

// Creates an empty vector for values 1..size. Returns null when out of memory.
// Destroyed with zorbel3BitvecDestroy.
[[nodiscard]] zorbel::Bitvec* zorbel3BitvecCreate(uint32_t size);

// Adds value `i`. Returns ZORBEL_OK; ZORBEL_NOMEM, with the vector exactly as
// it was before the call; or ZORBEL_ERROR, changing nothing, when `i` is 0 or
// above the size.
[[nodiscard]] int zorbel3BitvecSet(zorbel::Bitvec* vector, uint32_t i);

// Removes value `i`; `scratch` is kBitvecScratchBytes of caller memory (8-byte
// aligned). Never fails.
void zorbel3BitvecClear(zorbel::Bitvec* vector, uint32_t i, void* scratch);

// 1 when `i` is present, else 0. A null vector, or i above the size, tests 0.
int zorbel3BitvecTest(const zorbel::Bitvec* vector, uint32_t i);
// As zorbel3BitvecTest. Requires: `vector` is not null.
int zorbel3BitvecTestNotNull(const zorbel::Bitvec* vector, uint32_t i);

// The size the vector was created with.
uint32_t zorbel3BitvecSize(const zorbel::Bitvec* vector);

// Frees the vector and all its sub-vectors. Null is ignored.
void zorbel3BitvecDestroy(zorbel::Bitvec* vector);

// Self-test against a plain bitmap (test control "bitvec_test"). `ops` is a
// list of commands ended by 0: 1 N X Y sets the N values ((X + k*Y) mod size) + 1
// for k = 0..N-1; 2 N X Y clears them; 3 N S sets N pseudo-random values drawn
// from seed S; 4 N S clears N pseudo-random values. Returns 0 when the vector
// and the bitmap agree on every value 1..size+1 and on every set, the first
// disagreeing value otherwise, or -1 when out of memory or `ops` is malformed.
int zorbel3BitvecBuiltinTest(int size, const int* ops);
