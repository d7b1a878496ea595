// The token record: a span of SQL text (start and byte length).
//
// The tokenizer produces tokens, the grammar actions carry them as the values
// of names, numbers and type texts, and the formatter prints them with "%T".
// Because the formatter sits at the bottom of the engine, the record lives
// here; the parser includes it through core.h. A token never owns its text: the
// bytes belong to the SQL text it was cut from (or to a static string), which
// must outlive the token.
#pragma once

struct Token {
  const char* text;     // first byte of the token; may be null when length is 0
  unsigned int length;  // bytes in the token (no terminator counted)
};
