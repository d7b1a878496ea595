// SQL dequoting and hex text to blob.
#include "zorbel3/core/text.h"

#include "zorbel3/core/ctype.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/number.h"

void zorbel3Dequote(char* text) {
  if (text == nullptr) return;
  char quote = text[0];
  if (!zorbel3Isquote(static_cast<unsigned char>(quote))) return;
  if (quote == '[') quote = ']';
  int out = 0;
  // The tokenizer guarantees a closing quote; stopping at the terminator as
  // well keeps a text from anywhere else from being read past its end.
  for (int in = 1; text[in] != 0; in++) {
    if (text[in] == quote) {
      if (text[in + 1] != quote) break;
      text[out++] = quote;
      in++;
    } else {
      text[out++] = text[in];
    }
  }
  text[out] = 0;
}

void* zorbel3HexToBlob(zorbel3* db, const char* text, int length) {
  if (length < 0) length = 0;
  auto* blob = static_cast<unsigned char*>(zorbel3DbMallocRaw(db, length / 2 + 1));
  if (blob == nullptr) return nullptr;
  int pairs = length / 2;
  for (int i = 0; i < pairs; i++) {
    blob[i] =
        static_cast<unsigned char>((zorbel3HexToInt(static_cast<unsigned char>(text[2 * i])) << 4) |
                                   zorbel3HexToInt(static_cast<unsigned char>(text[2 * i + 1])));
  }
  blob[pairs] = 0;
  return blob;
}
