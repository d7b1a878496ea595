// The table of core built-in functions (aBuiltinFunc) and its registration.
//
// Rows without an implementation exist so that a call with that argument
// count is found and then rejected as a wrong number of arguments. The rows
// that the expression code generator compiles inline (unlikely, likelihood,
// likely, ifnull, coalesce) are never called; their implementation slot holds
// versionFunc only so that the definition counts as having one.
#include "zorbel3/func/func.h"
#include "zorbel3/func/func_int.h"

namespace {

using zorbel::func::absFunc;
using zorbel::func::avgFinalize;
using zorbel::func::changes;
using zorbel::func::charFunc;
using zorbel::func::compileoptiongetFunc;
using zorbel::func::compileoptionusedFunc;
using zorbel::func::countFinalize;
using zorbel::func::countStep;
using zorbel::func::errlogFunc;
using zorbel::func::groupConcatFinalize;
using zorbel::func::groupConcatStep;
using zorbel::func::hexFunc;
using zorbel::func::instrFunc;
using zorbel::func::last_insert_rowid;
using zorbel::func::lengthFunc;
using zorbel::func::likeFunc;
using zorbel::func::loadExt;
using zorbel::func::lowerFunc;
using zorbel::func::minMaxFinalize;
using zorbel::func::minmaxFunc;
using zorbel::func::minmaxStep;
using zorbel::func::nullifFunc;
using zorbel::func::printfFunc;
using zorbel::func::quoteFunc;
using zorbel::func::randomBlob;
using zorbel::func::randomFunc;
using zorbel::func::replaceFunc;
using zorbel::func::roundFunc;
using zorbel::func::sourceidFunc;
using zorbel::func::substrFunc;
using zorbel::func::sumFinalize;
using zorbel::func::sumStep;
using zorbel::func::total_changes;
using zorbel::func::totalFinalize;
using zorbel::func::trimFunc;
using zorbel::func::typeofFunc;
using zorbel::func::unicodeFunc;
using zorbel::func::upperFunc;
using zorbel::func::versionFunc;
using zorbel::func::zeroblobFunc;

// The user data bytes the trim and min/max implementations read.
constinit const uint8_t kTrimLeftData = zorbel::func::kTrimLeft;
// One trimFunc serves ltrim, rtrim and trim, and the byte a row points at is what tells them
// apart. The one-argument and two-argument rows of a name share the same byte, so both forms trim
// the same side.
constinit const uint8_t kTrimRightData = zorbel::func::kTrimRight;
constinit const uint8_t kTrimBothData = zorbel::func::kTrimBoth;
// User data is a pointer, so the constant needs an object with an address. All three min rows
// point here: the scalar minmaxFunc, the aggregate minmaxStep and the row with no implementation.
// max does the same with its own byte, which lets both names share the code.
constinit const uint8_t kMinData = zorbel::func::kMinMaxMin;
constinit const uint8_t kMaxData = zorbel::func::kMinMaxMax;

// The user data slot is a plain void pointer, hence the cast. The object behind it stays const, so
// an implementation may only read through the pointer; writing would be undefined behaviour. Pass
// a named object of static storage: the table is constinit, and the address of a temporary is not
// a constant it can hold.
constexpr void* data(const uint8_t& byte) { return const_cast<uint8_t*>(&byte); }
// glob and like share likeFunc and differ in the PatternInfo passed here. Their flags must agree
// with it: glob also carries FUNC_CASE, while both like rows do not.
constexpr void* data(const PatternInfo& info) { return const_cast<PatternInfo*>(&info); }

// Flag words of the table (FUNC_* bits; 0x0001 is the UTF-8 encoding).
constexpr uint16_t kUtf8 = ZORBEL_UTF8;
// For rows whose result depends only on their arguments. random, randomblob, changes,
// total_changes and last_insert_rowid take plain kUtf8 instead, because two calls with equal
// arguments can differ.
constexpr uint16_t kConst = kUtf8 | FUNC_CONSTANT;
// The same flag combination as kDateFlags of the date functions; it leaves out FUNC_CONSTANT.
constexpr uint16_t kSlow = kUtf8 | FUNC_SLOW_CHANGE;

// An argCount of -1 takes any number of arguments, and a null function marks a count to be
// rejected. For example min(3, 5) has no row for two arguments and uses the -1 row, min(x) has the
// aggregate row, and min() meets the null one. Extra flags are OR-ed in at the row and narrowed to
// 16 bits, so a bit above 0xFFFF would be lost.
constexpr Funcdef scalar(const char* name, int argCount, uint16_t flags, FuncScalar function,
                         void* userData = nullptr) {
  // The initialiser is positional, so its order must follow the fields of Funcdef. The cast is
  // required because braces forbid narrowing an int; the counts in the table run from -1 to 3,
  // well inside int8_t. The finalizer slot stays null for a scalar.
  return Funcdef{
      static_cast<int8_t>(argCount), flags, userData, nullptr, function, nullptr, name, {nullptr}};
}
// The step function takes the slot a scalar uses for its function, and the non-null finalizer sets
// the two kinds apart. sum, total and avg all accumulate with sumStep and differ only in the
// finalizer, so a change to that step affects all three.
constexpr Funcdef aggregate(const char* name, int argCount, uint16_t flags, FuncScalar step,
                            FuncFinal final, void* userData = nullptr) {
  return Funcdef{
      static_cast<int8_t>(argCount), flags, userData, nullptr, step, final, name, {nullptr}};
}

// Written only by the registry (its chain links), at initialisation.
constinit Funcdef aBuiltinFunc[] = {
    scalar("load_extension", 1, kUtf8, loadExt),
    scalar("load_extension", 2, kUtf8, loadExt),
    scalar("zorbel_compileoption_used", 1, kSlow, compileoptionusedFunc),
    scalar("zorbel_compileoption_get", 1, kSlow, compileoptiongetFunc),
    scalar("unlikely", 1, kConst | FUNC_UNLIKELY, versionFunc),
    scalar("likelihood", 2, kConst | FUNC_UNLIKELY, versionFunc),
    scalar("likely", 1, kConst | FUNC_UNLIKELY, versionFunc),
    scalar("ltrim", 1, kConst, trimFunc, data(kTrimLeftData)),
    scalar("ltrim", 2, kConst, trimFunc, data(kTrimLeftData)),
    scalar("rtrim", 1, kConst, trimFunc, data(kTrimRightData)),
    scalar("rtrim", 2, kConst, trimFunc, data(kTrimRightData)),
    scalar("trim", 1, kConst, trimFunc, data(kTrimBothData)),
    scalar("trim", 2, kConst, trimFunc, data(kTrimBothData)),
    scalar("min", -1, kConst | FUNC_NEEDCOLL, minmaxFunc, data(kMinData)),
    scalar("min", 0, kConst | FUNC_NEEDCOLL, nullptr, data(kMinData)),
    aggregate("min", 1, kUtf8 | FUNC_NEEDCOLL | FUNC_MINMAX, minmaxStep, minMaxFinalize,
              data(kMinData)),
    scalar("max", -1, kConst | FUNC_NEEDCOLL, minmaxFunc, data(kMaxData)),
    scalar("max", 0, kConst | FUNC_NEEDCOLL, nullptr, data(kMaxData)),
    aggregate("max", 1, kUtf8 | FUNC_NEEDCOLL | FUNC_MINMAX, minmaxStep, minMaxFinalize,
              data(kMaxData)),
    scalar("typeof", 1, kConst | FUNC_TYPEOF, typeofFunc),
    scalar("length", 1, kConst | FUNC_LENGTH, lengthFunc),
    scalar("instr", 2, kConst, instrFunc),
    scalar("printf", -1, kConst, printfFunc),
    scalar("unicode", 1, kConst, unicodeFunc),
    scalar("char", -1, kConst, charFunc),
    scalar("abs", 1, kConst, absFunc),
    scalar("round", 1, kConst, roundFunc),
    scalar("round", 2, kConst, roundFunc),
    scalar("upper", 1, kConst, upperFunc),
    scalar("lower", 1, kConst, lowerFunc),
    scalar("hex", 1, kConst, hexFunc),
    scalar("ifnull", 2, kConst | FUNC_COALESCE, versionFunc),
    scalar("random", 0, kUtf8, randomFunc),
    scalar("randomblob", 1, kUtf8, randomBlob),
    scalar("nullif", 2, kConst | FUNC_NEEDCOLL, nullifFunc),
    scalar("zorbel_version", 0, kSlow, versionFunc),
    scalar("zorbel_source_id", 0, kSlow, sourceidFunc),
    scalar("zorbel_log", 2, kConst, errlogFunc),
    scalar("quote", 1, kConst, quoteFunc),
    scalar("last_insert_rowid", 0, kUtf8, last_insert_rowid),
    scalar("changes", 0, kUtf8, changes),
    scalar("total_changes", 0, kUtf8, total_changes),
    scalar("replace", 3, kConst, replaceFunc),
    scalar("zeroblob", 1, kConst, zeroblobFunc),
    scalar("substr", 2, kConst, substrFunc),
    scalar("substr", 3, kConst, substrFunc),
    aggregate("sum", 1, kUtf8, sumStep, sumFinalize),
    aggregate("total", 1, kUtf8, sumStep, totalFinalize),
    aggregate("avg", 1, kUtf8, sumStep, avgFinalize),
    aggregate("count", 0, kUtf8 | FUNC_COUNT, countStep, countFinalize),
    aggregate("count", 1, kUtf8, countStep, countFinalize),
    aggregate("group_concat", 1, kUtf8, groupConcatStep, groupConcatFinalize),
    aggregate("group_concat", 2, kUtf8, groupConcatStep, groupConcatFinalize),
    scalar("glob", 2, kConst | FUNC_LIKE | FUNC_CASE, likeFunc, data(zorbel3GlobInfo)),
    scalar("like", 2, kConst | FUNC_LIKE, likeFunc, data(zorbel3LikeInfoNorm)),
    scalar("like", 3, kConst | FUNC_LIKE, likeFunc, data(zorbel3LikeInfoNorm)),
    scalar("coalesce", 1, kConst, nullptr),
    scalar("coalesce", 0, kConst, nullptr),
    scalar("coalesce", -1, kConst | FUNC_COALESCE, versionFunc),
};
// Adding or removing a row stops the build until this count is changed too, so a row lost in an
// edit is noticed.
static_assert(sizeof(aBuiltinFunc) / sizeof(aBuiltinFunc[0]) == 59);

}  // namespace

// The table is local to this file, so its rows reach the registry through this call. The registry
// writes its links into them, which is why the array is not const.
void zorbel3RegisterCoreFunctions() {
  // The row count comes from the array type, so it follows the table without a second number to
  // maintain.
  zorbel3InsertBuiltinFuncs(aBuiltinFunc, sizeof(aBuiltinFunc) / sizeof(aBuiltinFunc[0]));
}
