// File names and URI file names: parsing a name given to open or ATTACH into
// the name the VFS receives, with the URI query parameters kept behind it, and
// the public readers of those parameters (zorbel3_uri_parameter, _boolean,
// _int64).
//
// The parsed name is one buffer: the file name, NUL, then each parameter as a
// key and a value, each NUL-terminated, and a final extra NUL. A VFS receives
// the buffer as its file name and can look parameters up with the public
// readers, which walk the pairs after the name's own terminator.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace {

constexpr std::string_view kUriPrefix = "file:";

// Where a byte of the query part goes while the name is decoded.
enum class UriPart { kPath, kKey, kValue };

// One accepted value of the "cache" or "mode" parameter.
struct ModeWord {
  std::string_view word;
  uint32_t bits;
};

constexpr ModeWord kCacheModes[] = {
    {"shared", ZORBEL_OPEN_SHAREDCACHE},
    {"private", ZORBEL_OPEN_PRIVATECACHE},
};

constexpr ModeWord kAccessModes[] = {
    {"ro", ZORBEL_OPEN_READONLY},
    {"rw", ZORBEL_OPEN_READWRITE},
    {"rwc", ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE},
    {"memory", ZORBEL_OPEN_MEMORY},
};

// Stops decoding of the current component after a decoded NUL byte: true for
// the bytes that end it.
bool endsComponent(char c, UriPart part) {
  if (c == 0 || c == '#') return true;
  switch (part) {
    case UriPart::kPath:
      return c == '?';
    case UriPart::kKey:
      return c == '=' || c == '&';
    case UriPart::kValue:
      return c == '&';
  }
  return true;
}

// Decodes the path and query of a URI from `in` (at the "/" that starts the
// path, or wherever the path starts) into `out`. Returns the bytes written.
// Requires: `out` holds strlen(in) + 2 + (number of "&" in `in`) bytes.
size_t decodeUri(const char* in, char* out) {
  size_t used = 0;
  UriPart part = UriPart::kPath;
  size_t i = 0;
  while (in[i] != 0 && in[i] != '#') {
    char c = in[i++];
    if (c == '%' && zorbel3Isxdigit(in[i]) && zorbel3Isxdigit(in[i + 1])) {
      int octet = (zorbel3HexToInt(in[i]) << 4) | zorbel3HexToInt(in[i + 1]);
      i += 2;
      if (octet == 0) {
        // A NUL cannot be stored in the component: the rest of it is dropped.
        while (!endsComponent(in[i], part)) i++;
        continue;
      }
      c = static_cast<char>(octet);
    } else if (part == UriPart::kKey && (c == '=' || c == '&')) {
      if (out[used - 1] == 0) {
        // An empty key: skip it and its value up to the next parameter.
        while (in[i] != 0 && in[i] != '#' && in[i - 1] != '&') i++;
        continue;
      }
      if (c == '&') {
        out[used++] = 0;  // a key without "=" gets an empty value
      } else {
        part = UriPart::kValue;
      }
      c = 0;
    } else if ((part == UriPart::kPath && c == '?') || (part == UriPart::kValue && c == '&')) {
      c = 0;
      part = UriPart::kKey;
    }
    out[used++] = c;
  }
  if (part == UriPart::kKey) out[used++] = 0;  // a key open at the end gets an empty value
  out[used++] = 0;
  out[used++] = 0;
  return used;
}

// Applies one "cache" or "mode" parameter to *flags. Returns ZORBEL_OK, or
// ZORBEL_ERROR / ZORBEL_PERM with *message set.
int applyMode(std::string_view key, const char* value, uint32_t* flags, char** message) {
  const ModeWord* table = nullptr;
  size_t tableSize = 0;
  uint32_t mask = 0;
  uint32_t limit = 0;
  const char* label = nullptr;
  if (key == "cache") {
    table = kCacheModes;
    tableSize = std::size(kCacheModes);
    mask = ZORBEL_OPEN_SHAREDCACHE | ZORBEL_OPEN_PRIVATECACHE;
    limit = mask;
    label = "cache";
  } else {
    table = kAccessModes;
    tableSize = std::size(kAccessModes);
    mask = ZORBEL_OPEN_READONLY | ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MEMORY;
    limit = mask & *flags;
    label = "access";
  }
  const ModeWord* chosen = nullptr;
  for (size_t k = 0; k < tableSize; k++) {
    if (table[k].word == value) chosen = &table[k];
  }
  if (chosen == nullptr) {
    *message = zorbel3_mprintf("no such %s mode: %s", label, value);
    return ZORBEL_ERROR;
  }
  if ((chosen->bits & ~static_cast<uint32_t>(ZORBEL_OPEN_MEMORY)) > limit) {
    *message = zorbel3_mprintf("%s mode not allowed: %s", label, value);
    return ZORBEL_PERM;
  }
  *flags = (*flags & ~mask) | chosen->bits;
  return ZORBEL_OK;
}

// Parses a "file:" name into `out` (sized by the caller). Returns ZORBEL_OK or
// an error with *message set.
int parseUriName(const char* name, char* out, uint32_t* flags, const char** vfsName,
                 char** message) {
  const char* in = name + kUriPrefix.size();
  if (in[0] == '/' && in[1] == '/') {
    in += 2;
    const char* slash = std::strchr(in, '/');
    size_t authorityBytes = slash != nullptr ? static_cast<size_t>(slash - in) : std::strlen(in);
    std::string_view authority(in, authorityBytes);
    if (!authority.empty() && authority != "localhost") {
      *message =
          zorbel3_mprintf("invalid uri authority: %.*s", static_cast<int>(authorityBytes), in);
      return ZORBEL_ERROR;
    }
    in += authorityBytes;
  }
  zorbel::ignoreResult(static_cast<int>(decodeUri(in, out)));  // the size is implied by the NULs

  // The parameters: vfs, cache and mode act here; all stay in the buffer.
  const char* key = out + std::strlen(out) + 1;
  while (*key != 0) {
    const char* value = key + std::strlen(key) + 1;
    std::string_view keyView(key);
    if (keyView == "vfs") {
      *vfsName = value;
    } else if (keyView == "cache" || keyView == "mode") {
      if (int rc = applyMode(keyView, value, flags, message); rc != ZORBEL_OK) return rc;
    }
    key = value + std::strlen(value) + 1;
  }
  return ZORBEL_OK;
}

}  // namespace

int zorbel3ParseUri(const char* vfsName, const char* fileName, uint32_t flags,
                    zorbel::ParsedUri* out) {
  *out = {flags, nullptr, nullptr, nullptr};
  const char* name = fileName != nullptr ? fileName : "";
  size_t nameBytes = std::strlen(name);
  bool isUri = ((flags & ZORBEL_OPEN_URI) != 0 || zorbel3Config.openUri) &&
               nameBytes >= kUriPrefix.size() &&
               std::memcmp(name, kUriPrefix.data(), kUriPrefix.size()) == 0;

  char* parsed = nullptr;
  if (isUri) {
    size_t ampersands = 0;
    for (size_t i = 0; i < nameBytes; i++) ampersands += name[i] == '&';
    parsed = static_cast<char*>(zorbel3Malloc(nameBytes + 2 + ampersands));
    if (parsed == nullptr) return ZORBEL_NOMEM;
    flags |= ZORBEL_OPEN_URI;
    char* message = nullptr;
    if (int rc = parseUriName(name, parsed, &flags, &vfsName, &message); rc != ZORBEL_OK) {
      zorbel3_free(parsed);
      out->errorMessage = message;
      return message != nullptr ? rc : ZORBEL_NOMEM;
    }
  } else {
    parsed = static_cast<char*>(zorbel3Malloc(nameBytes + 2));
    if (parsed == nullptr) return ZORBEL_NOMEM;
    std::memcpy(parsed, name, nameBytes);
    parsed[nameBytes] = 0;
    parsed[nameBytes + 1] = 0;
    flags &= ~static_cast<uint32_t>(ZORBEL_OPEN_URI);
  }

  zorbel3_vfs* vfs = zorbel3_vfs_find(vfsName);
  if (vfs == nullptr) {
    char* message = zorbel3_mprintf("no such vfs: %s", vfsName != nullptr ? vfsName : "");
    zorbel3_free(parsed);
    out->errorMessage = message;
    return message != nullptr ? ZORBEL_ERROR : ZORBEL_NOMEM;
  }
  *out = {flags, vfs, parsed, nullptr};
  return ZORBEL_OK;
}

const char* zorbel3UriParameterOf(const char* parsed, std::string_view key) {
  if (parsed == nullptr) return nullptr;
  const char* entry = parsed + std::strlen(parsed) + 1;
  while (*entry != 0) {
    const char* value = entry + std::strlen(entry) + 1;
    if (key == entry) return value;
    entry = value + std::strlen(value) + 1;
  }
  return nullptr;
}

extern "C" const char* zorbel3_uri_parameter(const char* filename, const char* key) {
  if (filename == nullptr || key == nullptr) return nullptr;
  return zorbel3UriParameterOf(filename, key);
}

extern "C" int zorbel3_uri_boolean(const char* filename, const char* key, int defaultValue) {
  const char* value = zorbel3_uri_parameter(filename, key);
  if (value == nullptr) return defaultValue != 0;
  // The boolean words of PRAGMA synchronous without its levels: a leading
  // digit reads the number (its low 8 bits), else whole-word matches.
  if (zorbel3Isdigit(value[0])) {
    int number = 0;
    zorbel::ignoreResult(zorbel3GetInt32(value, &number));  // a value too big reads as 0
    return (number & 0xFF) != 0;
  }
  struct Word {
    const char* text;
    int value;
  };
  constexpr Word kWords[] = {{"on", 1},    {"no", 0},  {"off", 0},
                             {"false", 0}, {"yes", 1}, {"true", 1}};
  for (const Word& word : kWords) {
    if (zorbel3_stricmp(value, word.text) == 0) return word.value;
  }
  return defaultValue != 0;
}

extern "C" zorbel3_int64 zorbel3_uri_int64(const char* filename, const char* key,
                                           zorbel3_int64 defaultValue) {
  const char* value = zorbel3_uri_parameter(filename, key);
  int64_t number = 0;
  if (value != nullptr && zorbel3DecOrHexToI64(value, &number) == 0) return number;
  return defaultValue;
}
