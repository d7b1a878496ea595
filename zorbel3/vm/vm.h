// The virtual machine: value cells and affinity, the record format and key
// comparison, and the external sorter. (Programs, the interpreter, statements and blob I/O
// join this header as they land.)
//
// This is the only header of vm/ that other subsystems include.
//
// Result codes of the cell operations: ZORBEL_OK, ZORBEL_NOMEM (the cell's
// connection has its out-of-memory fault raised by the allocator), ZORBEL_TOOBIG
// (longer than the connection's length limit) and, for record decoding,
// ZORBEL_CORRUPT.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "zorbel3/core/core.h"
#include "zorbel3/vm/coll_seq.h"
#include "zorbel3/vm/mem_cell.h"
#include "zorbel3/vm/vdbe.h"
#include "zorbel3/zorbel3.h"

struct BtreeCursor;
struct Expr;

// ---------------------------------------------------------------------------
// Value cells (value.cc, value_convert.cc)

// Makes `cell` a fresh cell of `db` (or null) with flags `flags`, owning nothing.
void zorbel3VdbeMemInit(Mem* cell, zorbel3* db, uint16_t flags);

// A new NULL cell from `db`'s allocator (or the global one for null), or null
// when out of memory. Freed with zorbel3ValueFree.
[[nodiscard]] Mem* zorbel3ValueNew(zorbel3* db);
// Releases `cell` and frees it; null is ignored.
void zorbel3ValueFree(Mem* cell);

// Releases everything `cell` owns (text, buffer, row set, ...) and sets it to
// NULL (`vdbeMemClear`). The cell stays usable.
void zorbel3VdbeMemRelease(Mem* cell);

// Sets a string (`encoding` 1-3) or a blob (`encoding` 0) of `byteCount` bytes
// (negative for text: up to the terminator). `destructor` is ZORBEL_STATIC,
// ZORBEL_TRANSIENT (copied now), ZORBEL_DYNAMIC (engine memory the cell takes
// as its buffer) or a function the cell calls on `bytes` when it lets them go.
// UTF-16 text starting with a byte-order mark takes the marked order and loses
// the mark. A null `bytes` sets NULL.
// Returns ZORBEL_OK; ZORBEL_NOMEM (cell NULL); ZORBEL_TOOBIG: for transient
// bytes before the cell changes, otherwise after the cell took the value.
[[nodiscard]] int zorbel3VdbeMemSetStr(Mem* cell, const char* bytes, int byteCount,
                                       uint8_t encoding, void (*destructor)(void*));
// A blob of max(count, 0) zero bytes that are not materialised.
void zorbel3VdbeMemSetZeroBlob(Mem* cell, int count);
// A REAL, or NULL when `value` is NaN.
void zorbel3VdbeMemSetDouble(Mem* cell, double value);
// Makes the cell own a new empty row set. Returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int zorbel3VdbeMemSetRowSet(Mem* cell);
// Sets the application subtype (CELL_SUBTYPE).
void zorbel3VdbeMemSetSubtype(Mem* cell, uint8_t subtype);

// Makes `buffer` at least `size` bytes (never below 32). With `keep` the
// current content is preserved. Afterwards `text` points at `buffer` and the
// storage kind is "owned". On failure the cell is released to NULL with no
// buffer and ZORBEL_NOMEM is returned.
[[nodiscard]] int zorbel3VdbeMemGrow(Mem* cell, int size, bool keep);
// zorbel3VdbeMemGrow without keeping content (reuses a large enough buffer).
[[nodiscard]] int zorbel3VdbeMemClearAndResize(Mem* cell, int size);
// Gives a TEXT or BLOB cell a private, terminated copy of its bytes (expanding
// a zero tail first) and drops CELL_EPHEMERAL. Other cells are untouched.
[[nodiscard]] int zorbel3VdbeMemMakeWriteable(Mem* cell);
// Materialises a zero tail. Returns ZORBEL_OK, ZORBEL_NOMEM or ZORBEL_TOOBIG.
[[nodiscard]] int zorbel3VdbeMemExpandBlob(Mem* cell);

// Renders an INT or REAL cell as text ("%lld", "%!.15g") in `encoding`; with
// `force` the numeric bits are dropped. On failure `encoding` becomes 0 and
// ZORBEL_NOMEM is returned.
[[nodiscard]] int zorbel3VdbeMemStringify(Mem* cell, uint8_t encoding, bool force);
// The cell read as a number without changing it.
int64_t zorbel3VdbeIntValue(const Mem* cell);
double zorbel3VdbeRealValue(const Mem* cell);
// Makes the cell INT or REAL (text and blob bits dropped).
[[nodiscard]] int zorbel3VdbeMemNumerify(Mem* cell);
// CAST `cell` to the type of affinity letter `affinity`; text is read and
// produced in `encoding`.
[[nodiscard]] int zorbel3VdbeMemCast(Mem* cell, char affinity, uint8_t encoding);
// Converts the text of `cell` to `encoding` (1, 2 or 3). On failure the cell
// is unchanged and ZORBEL_NOMEM is returned.
[[nodiscard]] int zorbel3VdbeMemTranslate(Mem* cell, uint8_t encoding);
// As zorbel3VdbeMemTranslate, only when the cell holds text in another encoding.
[[nodiscard]] int zorbel3VdbeChangeEncoding(Mem* cell, int encoding);

// Deep copy of `src` into `dst` (private bytes unless `src` is static).
[[nodiscard]] int zorbel3VdbeMemCopy(Mem* dst, const Mem* src);
// Copy that shares the bytes; `kind` (CELL_EPHEMERAL or CELL_STATIC) replaces
// the storage kind unless `src` is static. `dst` keeps its own buffer.
void zorbel3VdbeMemShallowCopy(Mem* dst, const Mem* src, uint16_t kind);
// Moves `src` into `dst`; `src` becomes NULL owning nothing.
void zorbel3VdbeMemMove(Mem* dst, Mem* src);

// Runs aggregate `function`'s finaliser into `cell`. Returns its error code.
[[nodiscard]] int zorbel3VdbeMemFinalize(Mem* cell, const Funcdef* function);
// Loads `length` payload bytes at `offset` of the cursor's current entry into
// `cell` as a blob: an ephemeral pointer into the page when the bytes lie in
// the entry's local part, else a copy in the cell's own buffer (reused when
// large enough) followed by two NUL bytes, read through the overflow chain.
// Returns ZORBEL_OK; ZORBEL_NOMEM or the payload reader's error with the cell
// released to NULL; ZORBEL_TOOBIG for a length no cell can hold.
// Requires: the cursor is valid (positioned on an entry).
[[nodiscard]] int zorbel3VdbeMemFromBtree(BtreeCursor* cursor, uint32_t offset, uint32_t length,
                                          Mem* cell);

// The text of `cell` in `encoding` (ZORBEL_UTF16_ALIGNED may be added), or null
// for NULL, for no cell, or when out of memory. Valid until the cell changes.
const void* zorbel3ValueText(Mem* cell, uint8_t encoding);
// The byte count of that text (blobs: with their zero tail).
int zorbel3ValueBytes(Mem* cell, uint8_t encoding);

// Evaluates the constant expression `expr` (a literal, possibly negated, cast
// or wrapped) into a new cell of `db` with `affinity` applied and text in
// `encoding` (for column defaults). Sets `*out` to the cell
// (owned by the caller, freed with zorbel3ValueFree) or to null for an
// expression that is not such a constant. Returns ZORBEL_OK, or ZORBEL_NOMEM
// with *out null (the connection's fault raised).
// Defined with the expression trees, in query/expr_value.cc.
[[nodiscard]] int zorbel3ValueFromExpr(zorbel3* db, const Expr* expr, uint8_t encoding,
                                       char affinity, Mem** out);

// Applies affinity letter `affinity` to `cell` as a stored value gets it
// (TEXT renders numbers, NUMERIC and above convert numeric text), text
// rendered in `encoding`. Returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int zorbel3ValueApplyAffinity(Mem* cell, char affinity, uint8_t encoding);

// Column affinity of a declared type name (`type` may be null: NUMERIC). With
// `sizeEstimate`, stores the estimated column width in units of 4 bytes.
char zorbel3AffinityType(const char* type, uint8_t* sizeEstimate);
// The affinity of a comparison between operands of affinities `left` and
// `right` (0 = none): NUMERIC if either is numeric or above when both have
// one, else BLOB; the one present; BLOB when neither.
// zorbel3CompareAffinity (query/) applies it to an expression tree.
char zorbel3CompareAffinityLetters(char left, char right);

// ---------------------------------------------------------------------------
// Records (record.cc)

namespace zorbel::detail {
constexpr std::array<uint8_t, 128> buildSmallTypeSizes() {
  std::array<uint8_t, 128> sizes{};
  constexpr uint8_t kFixed[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  for (int type = 0; type < 128; type++) {
    sizes[type] = type < 12 ? kFixed[type] : static_cast<uint8_t>((type - 12) / 2);
  }
  return sizes;
}
}  // namespace zorbel::detail

// Body bytes of serial types below 128.
inline constexpr std::array<uint8_t, 128> zorbel3SmallTypeSizes =
    zorbel::detail::buildSmallTypeSizes();
static_assert(zorbel3SmallTypeSizes[5] == 6 && zorbel3SmallTypeSizes[7] == 8);
static_assert(zorbel3SmallTypeSizes[13] == 0 && zorbel3SmallTypeSizes[127] == 57);

// Serial type of `cell` for a record of schema format `fileFormat` (types 8 and
// 9 only from format 4); `*length` receives its body bytes (with a zero tail).
uint32_t zorbel3VdbeSerialType(const Mem* cell, int fileFormat, uint32_t* length);
// Body bytes of serial type `serialType`.
inline uint32_t zorbel3VdbeSerialTypeLen(uint32_t serialType) {
  return serialType < 128 ? zorbel3SmallTypeSizes[serialType] : (serialType - 12) / 2;
}
// Writes the body of `cell` as serial type `serialType` (materialised bytes
// only) and returns the bytes written.
uint32_t zorbel3VdbeSerialPut(uint8_t* out, const Mem* cell, uint32_t serialType);
// Decodes one value of serial type `serialType` from `bytes` (which hold at
// least its body bytes) into `cell`; text and blobs point into `bytes`
// (CELL_EPHEMERAL) and text takes `encoding`. Returns the bytes consumed.
uint32_t zorbel3VdbeSerialGet(const uint8_t* bytes, uint32_t serialType, uint8_t encoding,
                              Mem* cell);

// Builds the record of `count` cells at `fields` into `out` (MakeRecord): with
// `affinities` (one letter per field, or null) the affinities are applied to
// the fields first. A trailing run of zero-blobs is not materialised but kept
// as the record's zero tail. Uses `out`'s connection for memory and the length
// limit. Returns ZORBEL_OK, ZORBEL_NOMEM or ZORBEL_TOOBIG.
[[nodiscard]] int zorbel3VdbeMakeRecord(Mem* fields, int count, const char* affinities,
                                        int fileFormat, Mem* out);

// The header of a record, parsed field by field on demand.
struct RecordHeader {
  uint32_t headerBytes;  // size of the header, its own varint included
  uint32_t fieldCount;   // fields described by the header
};
// Reads the header of `record` and counts its fields. Returns ZORBEL_OK or
// ZORBEL_CORRUPT (header size beyond the record, a serial-type varint running
// past the header, field bodies past the end of the record).
[[nodiscard]] int zorbel3VdbeRecordHeader(std::span<const uint8_t> record, RecordHeader* out);
// Decodes field `column` of `record` into `cell`, reading only the header
// varints up to it and its own body (no allocation: text and blobs are
// ephemeral pointers into `record`). A column past the last field sets NULL.
// Returns ZORBEL_OK or ZORBEL_CORRUPT (the cell is then NULL).
[[nodiscard]] int zorbel3VdbeRecordColumn(std::span<const uint8_t> record, uint32_t column,
                                          uint8_t encoding, Mem* cell);

// ---------------------------------------------------------------------------
// Key information and comparison (key_info.cc, record_compare.cc)

// How keys are compared. Allocated as one block: this record, then the
// collation pointers, then the sort-order bytes. Shared by reference count
// between instructions and cursors; the last unref frees it.
struct KeyInfo {
  uint32_t refCount;
  uint8_t encoding;          // text encoding of the connection at creation
  uint16_t keyFieldCount;    // fields compared
  uint16_t extraFieldCount;  // further fields carried (e.g. the row id)
  zorbel3* db;
  uint8_t* sortOrders;   // per field: 0 ascending, 1 descending
  CollSeq** collations;  // per field; null means BINARY
};

// A new key description with `keyFields` + `extraFields` fields, all BINARY and
// ascending, reference count 1, in the connection's text encoding (UTF-8 for a
// null connection). Null when out of memory (the connection's fault is raised).
[[nodiscard]] KeyInfo* zorbel3KeyInfoAlloc(zorbel3* db, int keyFields, int extraFields);
// Adds a reference and returns `keyInfo` (null passes through).
KeyInfo* zorbel3KeyInfoRef(KeyInfo* keyInfo);
// Drops a reference; frees the block with the last one. Null is ignored.
void zorbel3KeyInfoUnref(KeyInfo* keyInfo);
// TODO: the key description of an index, made from the schema's Index
// objects, once they exist.

// A search key: `fieldCount` cells compared with records.
struct UnpackedRecord {
  KeyInfo* keyInfo;
  Mem* fields;
  uint16_t fieldCount;
  int8_t defaultResult;  // returned when every compared field is equal
  uint8_t errorCode;     // 0, ZORBEL_CORRUPT or ZORBEL_NOMEM after a comparison
  int8_t resultSmaller;  // fast paths: result when the record is smaller
  int8_t resultLarger;   // fast paths: result when the record is larger
  uint8_t equalSeen;     // set when a comparison found all fields equal
};

// Allocates an unpacked record with keyFieldCount + 1 NULL cells (one block,
// from `keyInfo->db`). Null when out of memory. Freed with
// zorbel3VdbeFreeUnpackedRecord.
[[nodiscard]] UnpackedRecord* zorbel3VdbeAllocUnpackedRecord(KeyInfo* keyInfo);
// Releases the cells and frees the block; null is ignored.
void zorbel3VdbeFreeUnpackedRecord(UnpackedRecord* key);
// Decodes `record` into `key`'s cells (ephemeral pointers into the record),
// up to the cells available (key fields + 1) or the end of the header. A
// malformed record decodes as far as its bytes allow; the rest is left out.
void zorbel3VdbeRecordUnpack(KeyInfo* keyInfo, std::span<const uint8_t> record,
                             UnpackedRecord* key);

// Total order of two values: NULL < numbers < TEXT < BLOB; text compared with
// `collation` (null: bytes). A conversion failure inside a collated comparison
// stores ZORBEL_NOMEM in `*errorCode` when given.
int zorbel3MemCompare(const Mem* a, const Mem* b, const CollSeq* collation,
                      uint8_t* errorCode = nullptr);
// Blob order: bytes over the shorter length, then length; zero tails compared
// as the zeros they stand for.
int zorbel3BlobCompare(const Mem* a, const Mem* b);

// Compares `record` with `key` (`key`'s default result on equality). A
// malformed record compares equal and stores ZORBEL_CORRUPT in key->errorCode.
int zorbel3VdbeRecordCompare(int size, const void* record, UnpackedRecord* key);
// As zorbel3VdbeRecordCompare; with `skipFirst` field 0 is taken as equal.
int zorbel3VdbeRecordCompareWithSkip(int size, const void* record, UnpackedRecord* key,
                                     bool skipFirst);

// A record comparison routine.
using RecordCompare = int (*)(int size, const void* record, UnpackedRecord* key);
// Chooses the comparison for `key` (a fast path for an integer or binary-text
// first field, else the general one) and sets its resultSmaller/resultLarger.
RecordCompare zorbel3VdbeFindCompare(UnpackedRecord* key);

// ---------------------------------------------------------------------------
// External sorter (sorter.cc, sorter_merge.cc, sorter_io.cc)
//
// A sorter takes records in any order and gives them back in the order that
// zorbel3VdbeRecordCompareWithSkip defines with its key information. Records
// stay in memory while they fit; past a threshold they are sorted and written
// as sorted runs to temporary files, which are merged 16 at a time when the
// load ends. Without worker threads, records with equal keys come back in the
// order they were inserted.
//
// Life of a sorter: zorbel3VdbeSorterInit, then any number of
// zorbel3VdbeSorterWrite (loading), then zorbel3VdbeSorterRewind, then
// zorbel3VdbeSorterRowkey / zorbel3VdbeSorterCompare on the current record and
// zorbel3VdbeSorterNext until it reports the end (reading).
// zorbel3VdbeSorterReset returns it to an empty loading state;
// zorbel3VdbeSorterClose frees it. The sorter cursor of the program owns the
// sorter.
//
// Result codes: ZORBEL_OK; ZORBEL_NOMEM; the I/O error of a temporary file
// (ZORBEL_IOERR_*, ZORBEL_FULL, ZORBEL_CANTOPEN); ZORBEL_CORRUPT for a record
// that could not be compared; ZORBEL_ERROR when a worker thread could not be
// joined. After any error the sorter must only be reset or closed.
//
// Thread rules: a sorter is used by the thread that uses its connection. With
// the connection's "worker_threads" limit above 0 (and temporary storage not
// in memory, core mutexes on) the sorter runs parts of its work on threads of
// its own; they are joined before any call here touches their data, and no
// call here returns with a thread still writing to the caller's records.

struct VdbeSorter;

// Opens a sorter for `db` comparing with a private copy of `keyInfo`
// (SorterOpen; the caller keeps its reference). A `keyFieldHint` above 0
// makes a sorter without worker threads compare only that many leading key
// fields. The memory budget, run size and worker-thread count are taken from
// the connection and the global configuration now.
// Returns ZORBEL_OK with *out set, or ZORBEL_NOMEM with *out null.
// The sorter is freed with zorbel3VdbeSorterClose.
[[nodiscard]] int zorbel3VdbeSorterInit(zorbel3* db, int keyFieldHint, const KeyInfo* keyInfo,
                                        VdbeSorter** out);

// Adds the record in `record` (a blob; a zero tail is expanded first, which
// changes the cell) to the sorter (SorterInsert). May sort and write the
// records held so far to a temporary file first.
// Requires: the sorter is loading (no rewind since open or reset).
// Returns ZORBEL_OK, ZORBEL_NOMEM, ZORBEL_TOOBIG (expanding the zero tail)
// or the error of sorting and writing a run (an I/O code, ZORBEL_CORRUPT, or
// the error of an earlier run written by a worker thread).
[[nodiscard]] int zorbel3VdbeSorterWrite(VdbeSorter* sorter, Mem* record);

// Ends the loading phase (SorterSort / Sort): sorts what is in memory or
// merges the runs written so far, and positions the sorter on its first
// record. Sets *empty to true when no record was inserted (no current record
// then), false otherwise.
// Returns ZORBEL_OK or an error (NOMEM, I/O, CORRUPT, or ERROR for a failed
// join); *empty is then false.
[[nodiscard]] int zorbel3VdbeSorterRewind(VdbeSorter* sorter, bool* empty);

// Moves to the next record in sort order (SorterNext). Sets *atEnd to true
// when no record remains (no current record then).
// Requires: zorbel3VdbeSorterRewind reported a non-empty sorter and no
// earlier call reported the end.
// Returns ZORBEL_OK or an error (*atEnd is then true).
[[nodiscard]] int zorbel3VdbeSorterNext(VdbeSorter* sorter, bool* atEnd);

// Copies the current record into `out` as a blob (SorterData), reusing the
// cell's buffer when it is large enough.
// Requires: the sorter is on a record (after a rewind or next that did not
// report empty or the end).
// Returns ZORBEL_OK or ZORBEL_NOMEM (the cell is then NULL).
[[nodiscard]] int zorbel3VdbeSorterRowkey(const VdbeSorter* sorter, Mem* out);

// Compares the current record with the record in `record` on their first
// `keyFieldCount` fields (SorterCompare): *result is 0 when they are equal on
// those fields and non-zero when they differ, or when one of those fields of
// the current record is NULL (or missing).
// Requires: the sorter is on a record; 0 < keyFieldCount <= the key fields of
// the sorter's key information + 1.
// Returns ZORBEL_OK, ZORBEL_NOMEM (the scratch key could not be allocated, or
// a collation conversion failed) or ZORBEL_CORRUPT (a record could not be
// compared).
[[nodiscard]] int zorbel3VdbeSorterCompare(VdbeSorter* sorter, const Mem* record, int keyFieldCount,
                                           int* result);

// Empties the sorter (ResetSorter, and the first step of closing): joins
// every worker thread, frees every record, reader and merger, and closes (so
// deletes) every temporary file. The sorter keeps its in-memory arena and is
// loading again afterwards. `db` is the sorter's connection. Never fails.
void zorbel3VdbeSorterReset(zorbel3* db, VdbeSorter* sorter);

// Resets the sorter, then frees it with its arena. Null is ignored.
void zorbel3VdbeSorterClose(zorbel3* db, VdbeSorter* sorter);
