// The shell's output streams: opening the target of .output, .once and .log,
// closing it, and going back to standard output.
#include <cstdio>
#include <cstring>

#include "shell/shell.h"

FILE* output_file_open(const char* name) {
  if (std::strcmp(name, "stdout") == 0) return stdout;
  if (std::strcmp(name, "stderr") == 0) return stderr;
  if (std::strcmp(name, "off") == 0) return nullptr;
  FILE* stream = std::fopen(name, "wb");
  if (stream == nullptr) std::fprintf(stderr, "Error: cannot open \"%s\"\n", name);
  return stream;
}

void output_file_close(FILE* stream) {
  if (stream != nullptr && stream != stdout && stream != stderr) std::fclose(stream);
}

void output_reset(ShellContext* p) {
  if (p->outName[0] == '|') {
    // The command's exit status is its own affair.
    static_cast<void>(pclose(p->out));
  } else if (p->out != nullptr && p->out != stdout && p->out != stderr) {
    // Rows that never reached the file (a full disk, say) must not pass
    // unnoticed: the last buffer is written only now, by the close.
    bool failed = std::ferror(p->out) != 0;
    failed = std::fclose(p->out) != 0 || failed;
    if (failed) std::fprintf(stderr, "Error: cannot write to \"%s\"\n", p->outName);
  }
  p->outName[0] = 0;
  p->out = stdout;
}
