// Token codes: the terminals of the SQL grammar and the kinds of expression
// nodes, in one numbering.
//
// The tokenizer returns these codes, the parser's terminals are codes 0-143,
// and expression trees reuse the same numbers as node kinds (codes 144-161
// exist only as node kinds). The operator codes equal the numbers of the
// virtual-machine opcodes that compute them (TK_NOT is Not, TK_NOT_EQUAL .. TK_GREATER_EQUAL
// are Ne, Eq, Gt, Le, Lt, Ge, TK_BIT_AND .. TK_CONCAT are BitAnd .. Concat, TK_BIT_NOT
// is BitNot), so expression code generation emits a node's kind as its opcode.
//
// The grammar file names every terminal with its code and the generated parser
// tables check each of them against this header at compile time, so the two
// cannot drift apart. The codes never change: they are shared by the
// tokenizer, the parser, the expression trees and the code generators.
#pragma once

// Token code and expression-node kind. Several keywords share one code where
// the grammar treats them alike (TEMP/TEMPORARY, GLOB/LIKE/REGEXP, the three
// CURRENT_ keywords, the seven join words).
enum TokenCode : int {
  TK_END_OF_INPUT = 0,  // fed by the driver after the last statement, never tokenized
  TK_SEMICOLON = 1,
  TK_EXPLAIN = 2,
  TK_QUERY = 3,
  TK_PLAN = 4,
  TK_BEGIN = 5,
  TK_TRANSACTION = 6,
  TK_DEFERRED = 7,
  TK_IMMEDIATE = 8,
  TK_EXCLUSIVE = 9,
  TK_COMMIT = 10,
  TK_END = 11,
  TK_ROLLBACK = 12,
  TK_SAVEPOINT = 13,
  TK_RELEASE = 14,
  TK_TO = 15,
  TK_TABLE = 16,
  TK_CREATE = 17,
  TK_IF = 18,
  TK_NOT = 19,
  TK_EXISTS = 20,
  TK_TEMP = 21,  // TEMP and TEMPORARY
  TK_LEFT_PAREN = 22,
  TK_RIGHT_PAREN = 23,
  TK_AS = 24,
  TK_WITHOUT = 25,
  TK_COMMA = 26,
  TK_OR = 27,
  TK_AND = 28,
  TK_IS = 29,
  TK_MATCH = 30,
  TK_LIKE_OPERATOR = 31,  // GLOB, LIKE and REGEXP
  TK_BETWEEN = 32,
  TK_IN = 33,
  TK_ISNULL = 34,
  TK_NOTNULL = 35,
  TK_NOT_EQUAL = 36,  // != and <>
  TK_EQUAL = 37,      // = and ==
  TK_GREATER = 38,
  TK_LESS_EQUAL = 39,
  TK_LESS = 40,
  TK_GREATER_EQUAL = 41,
  TK_ESCAPE = 42,
  TK_BIT_AND = 43,
  TK_BIT_OR = 44,
  TK_SHIFT_LEFT = 45,
  TK_SHIFT_RIGHT = 46,
  TK_PLUS = 47,
  TK_MINUS = 48,
  TK_STAR = 49,
  TK_SLASH = 50,
  TK_PERCENT = 51,
  TK_CONCAT = 52,
  TK_COLLATE = 53,
  TK_BIT_NOT = 54,
  TK_IDENTIFIER = 55,  // bare and quoted names; the fallback of non-reserved keywords
  TK_INDEXED = 56,
  TK_ABORT = 57,
  TK_ACTION = 58,
  TK_AFTER = 59,
  TK_ANALYZE = 60,
  TK_ASC = 61,
  TK_ATTACH = 62,
  TK_BEFORE = 63,
  TK_BY = 64,
  TK_CASCADE = 65,
  TK_CAST = 66,
  TK_COLUMN = 67,
  TK_CONFLICT = 68,
  TK_DATABASE = 69,
  TK_DESC = 70,
  TK_DETACH = 71,
  TK_EACH = 72,
  TK_FAIL = 73,
  TK_FOR = 74,
  TK_IGNORE = 75,
  TK_INITIALLY = 76,
  TK_INSTEAD = 77,
  TK_NO = 78,
  TK_KEY = 79,
  TK_OF = 80,
  TK_OFFSET = 81,
  TK_PRAGMA = 82,
  TK_RAISE = 83,
  TK_RECURSIVE = 84,
  TK_REPLACE = 85,
  TK_RESTRICT = 86,
  TK_ROW = 87,
  TK_TRIGGER = 88,
  TK_VACUUM = 89,
  TK_VIEW = 90,
  TK_VIRTUAL = 91,
  TK_WITH = 92,
  TK_REINDEX = 93,
  TK_RENAME = 94,
  TK_CURRENT_TIME_KEYWORD = 95,  // CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP
  TK_WILDCARD = 96,              // the parser's any-token terminal, never tokenized
  TK_STRING_LITERAL = 97,
  TK_JOIN_KEYWORD = 98,  // CROSS, FULL, INNER, LEFT, NATURAL, OUTER, RIGHT
  TK_CONSTRAINT = 99,
  TK_DEFAULT = 100,
  TK_NULL = 101,
  TK_PRIMARY = 102,
  TK_UNIQUE = 103,
  TK_CHECK = 104,
  TK_REFERENCES = 105,
  TK_AUTOINCREMENT = 106,
  TK_ON = 107,
  TK_INSERT = 108,
  TK_DELETE = 109,
  TK_UPDATE = 110,
  TK_SET = 111,
  TK_DEFERRABLE = 112,
  TK_FOREIGN = 113,
  TK_DROP = 114,
  TK_UNION = 115,
  TK_ALL = 116,
  TK_EXCEPT = 117,
  TK_INTERSECT = 118,
  TK_SELECT = 119,
  TK_VALUES = 120,
  TK_DISTINCT = 121,
  TK_DOT = 122,
  TK_FROM = 123,
  TK_JOIN = 124,
  TK_USING = 125,
  TK_ORDER = 126,
  TK_GROUP = 127,
  TK_HAVING = 128,
  TK_LIMIT = 129,
  TK_WHERE = 130,
  TK_INTO = 131,
  TK_FLOAT_LITERAL = 132,
  TK_BLOB_LITERAL = 133,
  TK_INTEGER_LITERAL = 134,
  TK_PARAMETER = 135,
  TK_CASE = 136,
  TK_WHEN = 137,
  TK_THEN = 138,
  TK_ELSE = 139,
  TK_INDEX = 140,
  TK_ALTER = 141,
  TK_ADD = 142,
  TK_UNUSED_TERMINAL = 143,  // a terminal that no grammar rule uses
  // Expression-node kinds only (never tokens). 144-147, 149 and 150 are unused.
  TK_IS_NOT = 148,
  TK_FUNCTION_CALL = 151,
  TK_COLUMN_REF = 152,
  TK_AGG_FUNCTION_CALL = 153,
  TK_AGG_COLUMN_REF = 154,
  TK_NEGATE = 155,
  TK_UNARY_PLUS = 156,
  TK_REGISTER_REF = 157,
  TK_ROW_VALUE = 158,
  TK_SUBQUERY_COLUMN = 159,
  TK_ALL_COLUMNS = 160,
  TK_SPAN = 161,
  // Produced by the tokenizer and never fed to the parser.
  TK_WHITESPACE = 162,
  TK_ILLEGAL_TOKEN = 163,
};

// Terminals of the grammar are the codes 0 .. kLastTerminal.
inline constexpr int kLastTerminal = TK_UNUSED_TERMINAL;
// Number of distinct token codes.
inline constexpr int kTokenCodeCount = TK_ILLEGAL_TOKEN + 1;
