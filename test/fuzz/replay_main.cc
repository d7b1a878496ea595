// Replays a fuzz target's saved corpus, then feeds it seeded mutations of
// that corpus, so that the ordinary build (which has no fuzzing engine) still
// runs every target as a test.
//
//   fuzz_<name> CORPUS_DIR [MUTATIONS]
//
// A crash, a sanitizer report or a hang in the target fails the test; the
// target's own return value is ignored, as a fuzzing engine would.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MUTATIONS]\n", argv[0]);
    return 2;
  }
  long mutations = argc > 2 ? std::atol(argv[2]) : 2000;
  std::vector<std::string> corpus;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());  // the same order on every machine
  for (const auto& path : paths) {
    std::ifstream file(path, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  for (const std::string& input : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  if (corpus.empty()) corpus.emplace_back();
  std::mt19937_64 random(20261221);
  for (long i = 0; i < mutations; i++) {
    std::string input = corpus[random() % corpus.size()];
    int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; e++) {
      size_t at = input.empty() ? 0 : random() % (input.size() + 1);
      switch (random() % 4) {
        case 0:  // flip a byte
          if (!input.empty()) input[at % input.size()] = static_cast<char>(random());
          break;
        case 1:  // insert a byte
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<char>(random()));
          break;
        case 2:  // cut the tail
          input.resize(at);
          break;
        default: {  // splice in a piece of another input
          const std::string& other = corpus[random() % corpus.size()];
          if (!other.empty()) {
            size_t from = random() % other.size();
            input.insert(at, other, from, 1 + random() % (other.size() - from));
          }
          break;
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("%zu corpus inputs and %ld mutations ran cleanly\n", paths.size(), mutations);
  return 0;
}
