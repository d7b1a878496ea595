// Stand-in for the engine allocator until the memory layer lands.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorbel3/zorbel3.h"

// TODO: replace with the counted engine allocator.
extern "C" void* zorbel3_malloc(int size) {
  return size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
}
extern "C" void zorbel3_free(void* memory) { std::free(memory); }
