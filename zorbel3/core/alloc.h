// Ownership helpers over the engine allocator.
//
// zorbel::create<T>(db, ...) places a T in engine memory (the connection's, or
// the global allocator's for a null connection) and returns null when out of
// memory; zorbel::destroy(db, p) runs the destructor and frees. Owning pointers
// are std::unique_ptr<T, zorbel::Free> (global allocator) or
// std::unique_ptr<T, zorbel::DbFree> (a connection's memory).
//
// zorbel::EngineAllocator<T> lets a standard container run on the engine
// allocator. A standard container cannot report a failed allocation, so the
// adaptor aborts the process on one; give such containers only bounded memory.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace zorbel {

// Largest alignment the engine allocator guarantees.
inline constexpr std::size_t kEngineAlignment = 8;

// Constructs a T in `db`'s memory (null `db`: the global allocator).
// Returns the object, or null when out of memory (with `db`'s fault raised).
template <typename T, typename... Args>
[[nodiscard]] T* create(zorbel3* db, Args&&... args) {
  static_assert(alignof(T) <= kEngineAlignment, "the engine allocator aligns to 8 bytes");
  void* memory = zorbel3DbMallocRaw(db, sizeof(T));
  if (memory == nullptr) return nullptr;
  return ::new (memory) T(std::forward<Args>(args)...);
}

// Destroys an object made by create<T>(db, ...) on the same connection. Null is ignored.
template <typename T>
void destroy(zorbel3* db, T* object) {
  if (object == nullptr) return;
  object->~T();
  zorbel3DbFree(db, object);
}

// Deleter for memory of the global allocator (zorbel3Malloc, zorbel3_malloc,
// create<T>(nullptr, ...)); runs the destructor of non-trivial types first.
struct Free {
  template <typename T>
  void operator()(T* object) const {
    if constexpr (!std::is_void_v<T> && !std::is_trivially_destructible_v<T>) object->~T();
    zorbel3_free(const_cast<void*>(static_cast<const void*>(object)));
  }
};

// Deleter for memory of a connection (zorbel3DbMallocRaw, create<T>(db, ...)).
struct DbFree {
  zorbel3* db = nullptr;
  template <typename T>
  void operator()(T* object) const {
    if constexpr (!std::is_void_v<T> && !std::is_trivially_destructible_v<T>) object->~T();
    zorbel3DbFree(db, const_cast<void*>(static_cast<const void*>(object)));
  }
};

template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Standard-library allocator over the global engine allocator. Out of memory
// aborts (a container cannot return a result code).
template <typename T>
struct EngineAllocator {
  using value_type = T;
  EngineAllocator() noexcept = default;
  template <typename U>
  EngineAllocator(const EngineAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= kEngineAlignment, "the engine allocator aligns to 8 bytes");
    // A zero-sized request still needs a distinct block; zorbel3Malloc refuses 0.
    void* memory = count > kMaxAllocationBytes / sizeof(T)
                       ? nullptr
                       : zorbel3Malloc(count == 0 ? 1 : count * sizeof(T));
    if (memory == nullptr) std::abort();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t /*count*/) noexcept { zorbel3_free(memory); }

  template <typename U>
  bool operator==(const EngineAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

}  // namespace zorbel
