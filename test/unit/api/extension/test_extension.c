/* A loadable extension for the extension-loading tests. It is built as
** libTestExt-2.so and reaches the library only through the table of
** functions its entry points receive, as a real extension does.
**
** Entry points:
**   zorbel3_testext_init  the name derived from the file name: registers
**                         ext_answer() returning 42
**   ext_fail_init         fails with the message "deliberate failure"
**   ext_keep_init         asks to stay loaded without being recorded (256)
*/
#include <string.h>

#include "zorbel3/zorbel3.h"

typedef void* (*MallocFn)(int);
typedef int (*CreateFunctionFn)(zorbel3*, const char*, int, int, void*, zorbel3_proto_func,
                                zorbel3_proto_func, zorbel3_proto_final);
typedef void (*ResultIntFn)(zorbel3_context*, int);

static const void* const* routines;

static void answer(zorbel3_context* context, int argc, zorbel3_value** argv) {
  (void)argc;
  (void)argv;
  ((ResultIntFn)routines[82])(context, 42);
}

int zorbel3_testext_init(zorbel3* db, char** message, const zorbel3_api_routines* api) {
  (void)message;
  routines = (const void* const*)api;
  return ((CreateFunctionFn)routines[45])(db, "ext_answer", 0, ZORBEL_UTF8, 0, answer, 0, 0);
}

int ext_fail_init(zorbel3* db, char** message, const zorbel3_api_routines* api) {
  const void* const* table = (const void* const*)api;
  char* text = (char*)((MallocFn)table[68])(32);
  (void)db;
  if (text != 0) strcpy(text, "deliberate failure");
  *message = text;
  return ZORBEL_ERROR;
}

int ext_keep_init(zorbel3* db, char** message, const zorbel3_api_routines* api) {
  (void)db;
  (void)message;
  (void)api;
  return 256;
}
