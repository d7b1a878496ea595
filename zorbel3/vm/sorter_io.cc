// The sorter's files: temporary files and their pre-extension, writing a
// sorted list as a run, and the run writer and reader.
//
// Writers and readers move data a page at a time through buffers aligned to
// page boundaries of the file. A reader maps the whole file instead when the
// file is within the sorter's map limit and the VFS hands out mappings; when
// it does not (the method record is older than version 3, or the fetch gives
// no pointer) the reader falls back to buffered reads, so the same code runs
// whether or not the VFS maps files.
//
// The files are the sorter's own, but a failing disk can still hand back
// bytes that were never written; sizes read back are checked against the end
// of the data before they are used, and a mismatch is ZORBEL_CORRUPT.
#include <cstring>

#include "zorbel3/vm/sorter_int.h"

namespace {

int64_t minInt64(int64_t a, int64_t b) { return a < b ? a : b; }

// Reads `count` bytes at the reader's offset and points *out at them: into
// the mapping, into the page buffer, or into the span buffer for bytes that
// cross a page boundary.
int vdbePmaReadBlob(PmaReader* reader, int count, const uint8_t** out) {
  if (count < 0 || count > reader->endOffset - reader->readOffset) return zorbel::corruptError();
  if (reader->map != nullptr) {
    *out = reader->map + reader->readOffset;
    reader->readOffset += count;
    return ZORBEL_OK;
  }
  const int inBuffer = static_cast<int>(reader->readOffset % reader->bufferSize);
  if (inBuffer == 0 && count > 0) {
    const int amount =
        static_cast<int>(minInt64(reader->bufferSize, reader->endOffset - reader->readOffset));
    if (int rc = zorbel3OsRead(reader->file, reader->buffer, amount, reader->readOffset);
        rc != ZORBEL_OK) {
      return rc;
    }
  }
  const int available = reader->bufferSize - inBuffer;
  if (count <= available) {
    *out = reader->buffer + inBuffer;
    reader->readOffset += count;
    return ZORBEL_OK;
  }

  // The bytes cross the end of the buffer: put them together in the span.
  if (reader->spanSize < count) {
    int64_t size = reader->spanSize * int64_t{2};
    if (size < 128) size = 128;
    while (size < count) size *= 2;
    auto* grown = static_cast<uint8_t*>(zorbel3Realloc(reader->span, static_cast<uint64_t>(size)));
    if (grown == nullptr) return ZORBEL_NOMEM;
    reader->span = grown;
    reader->spanSize = static_cast<int>(size);
  }
  std::memcpy(reader->span, reader->buffer + inBuffer, static_cast<size_t>(available));
  reader->readOffset += available;
  int remaining = count - available;
  while (remaining > 0) {
    const int chunk = remaining < reader->bufferSize ? remaining : reader->bufferSize;
    const uint8_t* next;
    if (int rc = vdbePmaReadBlob(reader, chunk, &next); rc != ZORBEL_OK) return rc;
    std::memcpy(reader->span + (count - remaining), next, static_cast<size_t>(chunk));
    remaining -= chunk;
  }
  *out = reader->span;
  return ZORBEL_OK;
}

int vdbePmaReadVarint(PmaReader* reader, uint64_t* value) {
  if (reader->map != nullptr) {
    const uint8_t length = zorbel3GetVarintBounded(reader->map + reader->readOffset,
                                                   reader->map + reader->endOffset, value);
    if (length == 0) return zorbel::corruptError();
    reader->readOffset += length;
    return ZORBEL_OK;
  }
  const int inBuffer = static_cast<int>(reader->readOffset % reader->bufferSize);
  // In place when the varint cannot run past the buffer or the data; the
  // byte-by-byte path below needs neither bound.
  if (inBuffer != 0 && reader->bufferSize - inBuffer >= kMaxVarintBytes &&
      reader->endOffset - reader->readOffset >= kMaxVarintBytes) {
    reader->readOffset += zorbel3GetVarint(reader->buffer + inBuffer, value);
    return ZORBEL_OK;
  }
  uint8_t bytes[kMaxVarintBytes];
  int length = 0;
  const uint8_t* at = nullptr;
  do {
    if (int rc = vdbePmaReadBlob(reader, 1, &at); rc != ZORBEL_OK) return rc;
    bytes[length++] = *at;
  } while ((*at & 0x80) != 0 && length < kMaxVarintBytes);
  zorbel3GetVarint(bytes, value);
  return ZORBEL_OK;
}

void dropMapping(PmaReader* reader) {
  if (reader->map == nullptr) return;
  // Giving a fetched mapping back cannot fail in a way that matters here.
  zorbel::ignoreResult(
      zorbel3OsUnfetch(reader->file, 0, const_cast<void*>(static_cast<const void*>(reader->map))));
  reader->map = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Temporary files

int vdbeSorterOpenTempFile(VdbeSorter* sorter, int64_t initialBytes, zorbel3_file** file) {
  const int rc = zorbel3OsOpenMalloc(sorter->vfs, nullptr, file, kSorterTempFileFlags, nullptr);
  if (rc != ZORBEL_OK) return rc;
  int64_t mapLimit = kSorterMmapLimit;
  zorbel3OsFileControlHint(*file, ZORBEL_FCNTL_MMAP_SIZE, &mapLimit);
  if (initialBytes > 0) vdbeSorterExtendFile(sorter, *file, initialBytes);
  return ZORBEL_OK;
}

void vdbeSorterExtendFile(VdbeSorter* sorter, zorbel3_file* file, int64_t bytes) {
  if (bytes > sorter->mmapLimit || file->pMethods->iVersion < 3) return;
  int chunkBytes = kSorterChunkBytes;
  zorbel3OsFileControlHint(file, ZORBEL_FCNTL_CHUNK_SIZE, &chunkBytes);
  int64_t hint = bytes;
  zorbel3OsFileControlHint(file, ZORBEL_FCNTL_SIZE_HINT, &hint);
  // Fetching the whole size once makes the VFS map it; the pointer itself is
  // not needed now. A failure only means later reads do not use a mapping.
  void* mapping = nullptr;
  if (zorbel3OsFetch(file, 0, static_cast<int>(bytes), &mapping) == ZORBEL_OK &&
      mapping != nullptr) {
    zorbel::ignoreResult(zorbel3OsUnfetch(file, 0, mapping));
  }
}

int vdbeSorterListToPMA(SorterTask* task, SorterList* list) {
  VdbeSorter* sorter = task->sorter;
  TempFile* out = &task->runFile;
  if (out->file == nullptr) {
    if (int rc = vdbeSorterOpenTempFile(sorter, 0, &out->file); rc != ZORBEL_OK) return rc;
  }
  vdbeSorterExtendFile(sorter, out->file, out->endOffset + list->pmaBytes + kMaxVarintBytes);
  if (int rc = vdbeSorterSort(task, list); rc != ZORBEL_OK) return rc;

  PmaWriter writer;
  vdbePmaWriterInit(&writer, out->file, sorter->pageSize, out->endOffset);
  task->pmaCount++;
  vdbePmaWriteVarint(&writer, static_cast<uint64_t>(list->pmaBytes));
  SorterEntry* next;
  for (SorterEntry* entry = list->head; entry != nullptr; entry = next) {
    next = entry->link.next;
    vdbePmaWriteVarint(&writer, static_cast<uint64_t>(entry->recordBytes));
    vdbePmaWriteBlob(&writer, entry->record(), entry->recordBytes);
    if (list->arena == nullptr) zorbel3_free(entry);
  }
  list->head = nullptr;
  list->pmaBytes = 0;
  return vdbePmaWriterFinish(&writer, &out->endOffset);
}

// ---------------------------------------------------------------------------
// Writer

void vdbePmaWriterInit(PmaWriter* writer, zorbel3_file* file, int bufferSize, int64_t start) {
  std::memset(writer, 0, sizeof(*writer));
  // The position is set even when the buffer cannot be had, so that finishing
  // leaves the end of the data where it was.
  writer->bufferStart = writer->bufferEnd = static_cast<int>(start % bufferSize);
  writer->bufferOffset = start - writer->bufferStart;
  writer->bufferSize = bufferSize;
  writer->file = file;
  writer->buffer = static_cast<uint8_t*>(zorbel3Malloc(static_cast<uint64_t>(bufferSize)));
  if (writer->buffer == nullptr) writer->errorCode = ZORBEL_NOMEM;
}

void vdbePmaWriteBlob(PmaWriter* writer, const uint8_t* data, int count) {
  int remaining = count;
  while (remaining > 0 && writer->errorCode == ZORBEL_OK) {
    int copy = writer->bufferSize - writer->bufferEnd;
    if (copy > remaining) copy = remaining;
    std::memcpy(writer->buffer + writer->bufferEnd, data + (count - remaining),
                static_cast<size_t>(copy));
    writer->bufferEnd += copy;
    if (writer->bufferEnd == writer->bufferSize) {
      writer->errorCode = zorbel3OsWrite(writer->file, writer->buffer + writer->bufferStart,
                                         writer->bufferEnd - writer->bufferStart,
                                         writer->bufferOffset + writer->bufferStart);
      writer->bufferStart = writer->bufferEnd = 0;
      writer->bufferOffset += writer->bufferSize;
    }
    remaining -= copy;
  }
}

void vdbePmaWriteVarint(PmaWriter* writer, uint64_t value) {
  uint8_t bytes[kMaxVarintBytes];
  const int length = zorbel3PutVarint(bytes, value);
  vdbePmaWriteBlob(writer, bytes, length);
}

int vdbePmaWriterFinish(PmaWriter* writer, int64_t* endOffset) {
  if (writer->errorCode == ZORBEL_OK && writer->bufferEnd > writer->bufferStart) {
    writer->errorCode = zorbel3OsWrite(writer->file, writer->buffer + writer->bufferStart,
                                       writer->bufferEnd - writer->bufferStart,
                                       writer->bufferOffset + writer->bufferStart);
  }
  *endOffset = writer->bufferOffset + writer->bufferEnd;
  zorbel3_free(writer->buffer);
  const int rc = writer->errorCode;
  std::memset(writer, 0, sizeof(*writer));
  return rc;
}

// ---------------------------------------------------------------------------
// Reader

int vdbePmaReaderSeek(SorterTask* task, PmaReader* reader, const TempFile* file, int64_t offset) {
  const VdbeSorter* sorter = task->sorter;
  dropMapping(reader);
  reader->readOffset = offset;
  reader->endOffset = file->endOffset;
  reader->file = file->file;

  if (file->endOffset <= sorter->mmapLimit && file->file->pMethods->iVersion >= 3 &&
      file->endOffset > 0) {
    void* mapping = nullptr;
    if (int rc = zorbel3OsFetch(file->file, 0, static_cast<int>(file->endOffset), &mapping);
        rc != ZORBEL_OK) {
      return rc;
    }
    reader->map = static_cast<const uint8_t*>(mapping);
  }
  if (reader->map != nullptr) return ZORBEL_OK;

  if (reader->buffer == nullptr) {
    reader->buffer = static_cast<uint8_t*>(zorbel3Malloc(static_cast<uint64_t>(sorter->pageSize)));
    if (reader->buffer == nullptr) return ZORBEL_NOMEM;
    reader->bufferSize = sorter->pageSize;
  }
  const int inBuffer = static_cast<int>(offset % reader->bufferSize);
  if (inBuffer != 0) {
    const int amount =
        static_cast<int>(minInt64(reader->bufferSize - inBuffer, reader->endOffset - offset));
    if (amount > 0) {
      return zorbel3OsRead(reader->file, reader->buffer + inBuffer, amount, offset);
    }
  }
  return ZORBEL_OK;
}

int vdbePmaReaderNext(PmaReader* reader) {
  int rc = ZORBEL_OK;
  if (reader->readOffset >= reader->endOffset) {
    IncrMerger* merger = reader->merger;
    bool atEnd = true;
    if (merger != nullptr) {
      // The region just read is refilled next, perhaps by another thread: the
      // mapping is given back first so that the file is used by one thread.
      dropMapping(reader);
      rc = vdbeIncrSwap(merger);
      if (rc == ZORBEL_OK && !merger->atEnd) {
        rc = vdbePmaReaderSeek(merger->task, reader, &merger->regions[0], merger->startOffset);
        atEnd = false;
      }
    }
    if (atEnd) {
      vdbePmaReaderClear(reader);
      return rc;
    }
  }
  if (rc != ZORBEL_OK) return rc;
  uint64_t keyBytes;
  if (rc = vdbePmaReadVarint(reader, &keyBytes); rc != ZORBEL_OK) return rc;
  if (keyBytes > static_cast<uint64_t>(reader->endOffset - reader->readOffset)) {
    return zorbel::corruptError();
  }
  reader->keyBytes = static_cast<int>(keyBytes);
  return vdbePmaReadBlob(reader, reader->keyBytes, &reader->key);
}

int vdbePmaReaderInit(SorterTask* task, const TempFile* file, int64_t offset, PmaReader* reader,
                      int64_t* next) {
  *next = offset;
  if (int rc = vdbePmaReaderSeek(task, reader, file, offset); rc != ZORBEL_OK) return rc;
  uint64_t runBytes;
  if (int rc = vdbePmaReadVarint(reader, &runBytes); rc != ZORBEL_OK) return rc;
  if (runBytes > static_cast<uint64_t>(reader->endOffset - reader->readOffset)) {
    return zorbel::corruptError();
  }
  reader->endOffset = reader->readOffset + static_cast<int64_t>(runBytes);
  // Taken before the first key is read: a run that turned out empty would
  // clear the reader and lose its end.
  *next = reader->endOffset;
  return vdbePmaReaderNext(reader);
}

void vdbePmaReaderClear(PmaReader* reader) {
  zorbel3_free(reader->span);
  zorbel3_free(reader->buffer);
  dropMapping(reader);
  vdbeIncrFree(reader->merger);
  std::memset(static_cast<void*>(reader), 0, sizeof(*reader));
}
