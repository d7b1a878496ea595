// The host-parameter name list: appending entries and looking names and
// numbers up.
#include "zorbel3/core/vlist.h"

#include <cstring>

#include "zorbel3/core/mem.h"

namespace {

constexpr int kHeaderInts = 2;  // allocated size, ints in use

int* ints(VList* list) { return reinterpret_cast<int*>(list); }
const int* ints(const VList* list) { return reinterpret_cast<const int*>(list); }

}  // namespace

VList* zorbel3VListAdd(zorbel3* db, VList* handle, const char* name, int length, int number) {
  int* list = ints(handle);
  if (length < 0) length = 0;
  // Number, size, then the name and its terminator rounded up to whole ints.
  const int64_t entryInts = 2 + (static_cast<int64_t>(length) + 1 + 3) / 4;
  const int64_t used = list != nullptr ? list[1] : kHeaderInts;
  const int64_t allocated = list != nullptr ? list[0] : 0;
  if (used + entryInts > allocated) {
    // Double so that a statement with many parameters appends in linear time.
    int64_t wanted = (list != nullptr ? 2 * allocated : 10) + entryInts;
    if (wanted > 0x7FFFFFFF / static_cast<int64_t>(sizeof(int))) return nullptr;
    const uint64_t bytes = static_cast<uint64_t>(wanted) * sizeof(int);
    auto* grown = static_cast<int*>(db != nullptr ? zorbel3DbRealloc(db, list, bytes)
                                                  : zorbel3Realloc(list, bytes));
    if (grown == nullptr) return nullptr;
    if (list == nullptr) grown[1] = kHeaderInts;
    grown[0] = static_cast<int>(wanted);
    list = grown;
  }
  int* entry = &list[list[1]];
  entry[0] = number;
  entry[1] = static_cast<int>(entryInts);
  char* text = reinterpret_cast<char*>(&entry[2]);
  if (length > 0) std::memcpy(text, name, static_cast<size_t>(length));
  // Zero the whole padding so the list's bytes are fully defined.
  std::memset(text + length, 0, static_cast<size_t>((entryInts - 2) * 4 - length));
  list[1] = static_cast<int>(list[1] + entryInts);
  return reinterpret_cast<VList*>(list);
}

const char* zorbel3VListNumToName(const VList* handle, int number) {
  const int* list = ints(handle);
  if (list == nullptr) return nullptr;
  const int used = list[1];
  for (int i = kHeaderInts; i < used; i += list[i + 1]) {
    if (list[i] == number) return reinterpret_cast<const char*>(&list[i + 2]);
    if (list[i + 1] <= 0) break;  // a damaged entry would loop forever
  }
  return nullptr;
}

int zorbel3VListNameToNum(const VList* handle, const char* name, int length) {
  const int* list = ints(handle);
  if (list == nullptr || length < 0) return 0;
  const int used = list[1];
  for (int i = kHeaderInts; i < used; i += list[i + 1]) {
    const char* entryName = reinterpret_cast<const char*>(&list[i + 2]);
    const int64_t nameRoom = (static_cast<int64_t>(list[i + 1]) - 2) * 4;
    if (length < nameRoom && std::memcmp(entryName, name, static_cast<size_t>(length)) == 0 &&
        entryName[length] == 0) {
      return list[i];
    }
    if (list[i + 1] <= 0) break;
  }
  return 0;
}
