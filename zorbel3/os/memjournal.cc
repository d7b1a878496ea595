// The in-memory journal: a file record whose bytes live in a singly linked
// list of fixed-size chunks, used for journals that need not survive a crash
// (MEMORY journal mode, temporary databases, statement journals). A journal
// opened with a spill threshold moves itself into a real file, opened through
// its VFS, the moment its data would grow past the threshold; the same record
// is then an ordinary VFS file and its callers notice nothing.
//
// Invariants while in memory: the data is endpoint.offset bytes long; chunk k
// of the list holds data offsets k*chunkSize .. (k+1)*chunkSize-1;
// endpoint.chunk is the last chunk (null when empty); readpoint.chunk, when
// set, is the chunk that holds readpoint.offset.
//
// Journals are written sequentially by their callers. A write at another
// offset is still honoured, not appended: bytes inside the data are
// overwritten in place and a gap past the end reads back as zeros.
#include <cstring>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/os/os.h"

namespace {

struct FileChunk {
  FileChunk* next;
  // chunkSize data bytes follow, in the same allocation.
};
static_assert(sizeof(FileChunk) == 8, "a chunk allocation is payload + 8 bytes");

unsigned char* chunkData(FileChunk* chunk) { return reinterpret_cast<unsigned char*>(chunk + 1); }

struct FilePoint {
  int64_t offset;
  FileChunk* chunk;
};

struct MemJournal {
  const zorbel3_file_methods* pMethods;  // the zorbel3_file header
  int chunkSize;                         // data bytes per chunk
  int spillThreshold;                    // > 0: spill past this size; < 0: never
  FileChunk* first;
  FilePoint endpoint;
  FilePoint readpoint;
  int flags;                // open flags of the spill file
  zorbel3_vfs* vfs;         // VFS of the spill file
  const char* journalName;  // name of the spill file (not owned); null: a temporary file
};

// Payload of a chunk of a journal that never spills: 1016 + 8 = 1024 bytes.
constexpr int kDefaultChunkSize = 1016;

MemJournal* journalOf(zorbel3_file* file) { return reinterpret_cast<MemJournal*>(file); }

void freeChunks(MemJournal* journal) {
  FileChunk* next;
  for (FileChunk* chunk = journal->first; chunk != nullptr; chunk = next) {
    next = chunk->next;
    zorbel3_free(chunk);
  }
  journal->first = nullptr;
  journal->endpoint = FilePoint{0, nullptr};
  journal->readpoint = FilePoint{0, nullptr};
}

// The chunk holding data offset `offset` (which must lie inside the data).
FileChunk* chunkAt(MemJournal* journal, int64_t offset) {
  FileChunk* chunk = journal->first;
  for (int64_t at = journal->chunkSize; chunk != nullptr && at <= offset;
       at += journal->chunkSize) {
    chunk = chunk->next;
  }
  return chunk;
}

int memjrnlRead(zorbel3_file* file, void* buffer, int amount, zorbel3_int64 offset) {
  MemJournal* journal = journalOf(file);
  if (amount < 0 || offset < 0) return ZORBEL_IOERR_READ;
  auto* out = static_cast<unsigned char*>(buffer);
  int64_t end = journal->endpoint.offset;
  int available = 0;
  if (offset < end) available = end - offset < amount ? static_cast<int>(end - offset) : amount;
  if (available > 0) {
    // Sequential playback continues from where the previous read ended
    // instead of walking the list again.
    FileChunk* chunk =
        offset == journal->readpoint.offset && offset != 0 && journal->readpoint.chunk != nullptr
            ? journal->readpoint.chunk
            : chunkAt(journal, offset);
    int position = static_cast<int>(offset % journal->chunkSize);
    int copied = 0;
    while (copied < available) {
      int space = journal->chunkSize - position;
      int step = available - copied < space ? available - copied : space;
      std::memcpy(out + copied, chunkData(chunk) + position, static_cast<size_t>(step));
      copied += step;
      position += step;
      if (position == journal->chunkSize && copied < available) {
        chunk = chunk->next;
        position = 0;
      }
    }
    int64_t stop = offset + available;
    if (position == journal->chunkSize) {
      // Ended on a chunk boundary: the next read starts in the next chunk.
      chunk = chunk->next;
    }
    journal->readpoint = chunk != nullptr ? FilePoint{stop, chunk} : FilePoint{0, nullptr};
  }
  if (available == amount) return ZORBEL_OK;
  // Callers only read below the size; anything past it reads as zeros.
  std::memset(out + available, 0, static_cast<size_t>(amount - available));
  return ZORBEL_IOERR_SHORT_READ;
}

// Appends `amount` bytes at the end of the data. On allocation failure returns
// ZORBEL_IOERR_NOMEM with the bytes appended so far kept.
int appendBytes(MemJournal* journal, const unsigned char* data, int amount) {
  while (amount > 0) {
    int position = static_cast<int>(journal->endpoint.offset % journal->chunkSize);
    if (position == 0) {
      auto* chunk = static_cast<FileChunk*>(
          zorbel3Malloc(sizeof(FileChunk) + static_cast<uint64_t>(journal->chunkSize)));
      if (chunk == nullptr) return ZORBEL_IOERR_NOMEM;
      chunk->next = nullptr;
      if (journal->endpoint.chunk != nullptr) {
        journal->endpoint.chunk->next = chunk;
      } else {
        journal->first = chunk;
      }
      journal->endpoint.chunk = chunk;
    }
    int space = journal->chunkSize - position;
    int step = amount < space ? amount : space;
    if (data != nullptr) {
      std::memcpy(chunkData(journal->endpoint.chunk) + position, data, static_cast<size_t>(step));
      data += step;
    } else {
      std::memset(chunkData(journal->endpoint.chunk) + position, 0, static_cast<size_t>(step));
    }
    amount -= step;
    journal->endpoint.offset += step;
  }
  return ZORBEL_OK;
}

// Moves the journal into its real file and writes `data` there. On failure the
// journal stays in memory, unchanged, and the VFS's error is returned.
int spill(MemJournal* journal, const void* data, int amount, int64_t offset) {
  MemJournal saved = *journal;
  auto* file = reinterpret_cast<zorbel3_file*>(journal);
  std::memset(journal, 0, static_cast<size_t>(zorbel3JournalSize(saved.vfs)));
  int rc =
      zorbel3OsOpen(saved.vfs, saved.journalName, file, saved.flags & kOsOpenFlagMask, nullptr);
  if (rc == ZORBEL_OK) {
    int64_t at = 0;
    for (FileChunk* chunk = saved.first; chunk != nullptr && rc == ZORBEL_OK; chunk = chunk->next) {
      int64_t left = saved.endpoint.offset - at;
      int step = left < saved.chunkSize ? static_cast<int>(left) : saved.chunkSize;
      rc = zorbel3OsWrite(file, chunkData(chunk), step, at);
      at += step;
    }
  }
  if (rc != ZORBEL_OK) {
    zorbel3OsClose(file);
    *journal = saved;
    return rc;
  }
  FileChunk* next;
  for (FileChunk* chunk = saved.first; chunk != nullptr; chunk = next) {
    next = chunk->next;
    zorbel3_free(chunk);
  }
  return zorbel3OsWrite(file, data, amount, offset);
}

int memjrnlWrite(zorbel3_file* file, const void* data, int amount, zorbel3_int64 offset) {
  MemJournal* journal = journalOf(file);
  if (amount < 0 || offset < 0) return ZORBEL_IOERR_WRITE;
  if (amount == 0) return ZORBEL_OK;
  if (journal->spillThreshold > 0 && offset + amount > journal->spillThreshold) {
    return spill(journal, data, amount, offset);
  }
  auto* in = static_cast<const unsigned char*>(data);
  int64_t end = journal->endpoint.offset;
  if (offset > end) {
    // A gap past the end reads back as zeros. One larger than an int could
    // describe cannot be held in memory anyway.
    if (offset - end > INT32_MAX) return ZORBEL_IOERR_NOMEM;
    int rc = appendBytes(journal, nullptr, static_cast<int>(offset - end));
    if (rc != ZORBEL_OK) return rc;
  } else if (offset < end) {
    // Overwrite what lies inside the data, then append the rest.
    int inside = end - offset < amount ? static_cast<int>(end - offset) : amount;
    FileChunk* chunk = chunkAt(journal, offset);
    int position = static_cast<int>(offset % journal->chunkSize);
    int copied = 0;
    while (copied < inside) {
      int space = journal->chunkSize - position;
      int step = inside - copied < space ? inside - copied : space;
      std::memcpy(chunkData(chunk) + position, in + copied, static_cast<size_t>(step));
      copied += step;
      chunk = chunk->next;
      position = 0;
    }
    in += inside;
    amount -= inside;
  }
  return appendBytes(journal, in, amount);
}

int memjrnlTruncate(zorbel3_file* file, zorbel3_int64 size) {
  // Only emptying the journal is ever needed; other sizes change nothing.
  if (size == 0) freeChunks(journalOf(file));
  return ZORBEL_OK;
}

int memjrnlSync(zorbel3_file* /*file*/, int /*flags*/) { return ZORBEL_OK; }

int memjrnlFileSize(zorbel3_file* file, zorbel3_int64* size) {
  *size = journalOf(file)->endpoint.offset;
  return ZORBEL_OK;
}

int memjrnlClose(zorbel3_file* file) {
  freeChunks(journalOf(file));
  return ZORBEL_OK;
}

const zorbel3_file_methods MemJournalMethods = {
    1,       memjrnlClose, memjrnlRead, memjrnlWrite, memjrnlTruncate, memjrnlSync, memjrnlFileSize,
    nullptr, nullptr,      nullptr,     nullptr,      nullptr,         nullptr,     nullptr,
    nullptr, nullptr,      nullptr,     nullptr,      nullptr,
};

}  // namespace

int zorbel3JournalSize(zorbel3_vfs* vfs) {
  int size = static_cast<int>(sizeof(MemJournal));
  if (vfs != nullptr && vfs->szOsFile > size) size = vfs->szOsFile;
  return (size + 7) & ~7;
}

int zorbel3JournalOpen(zorbel3_vfs* vfs, const char* name, zorbel3_file* file, int flags,
                       int spillThreshold) {
  std::memset(file, 0, static_cast<size_t>(zorbel3JournalSize(vfs)));
  if (spillThreshold == 0) {
    if (vfs == nullptr) return ZORBEL_MISUSE;
    return zorbel3OsOpen(vfs, name, file, flags & kOsOpenFlagMask, nullptr);
  }
  // A journal that cannot spill without a VFS never spills.
  if (vfs == nullptr && spillThreshold > 0) spillThreshold = -1;
  MemJournal* journal = journalOf(file);
  journal->chunkSize = spillThreshold > 0 ? spillThreshold : kDefaultChunkSize;
  journal->spillThreshold = spillThreshold;
  journal->flags = flags;
  journal->vfs = vfs;
  journal->journalName = name;
  journal->pMethods = &MemJournalMethods;
  return ZORBEL_OK;
}

void zorbel3MemJournalOpen(zorbel3_file* file) {
  // Opening without a VFS and without spilling cannot fail.
  zorbel::ignoreResult(zorbel3JournalOpen(nullptr, nullptr, file, 0, -1));
}

bool zorbel3JournalIsInMemory(const zorbel3_file* file) {
  return file != nullptr && file->pMethods == &MemJournalMethods;
}
