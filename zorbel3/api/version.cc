// The library's version and source identifier.
#include "zorbel3/zorbel3.h"

extern "C" const char* zorbel3_libversion(void) { return ZORBEL_VERSION; }

extern "C" int zorbel3_libversion_number(void) { return ZORBEL_VERSION_NUMBER; }

extern "C" const char* zorbel3_sourceid(void) { return ZORBEL_SOURCE_ID; }
