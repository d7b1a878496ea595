// Helpers shared by the library-interface tests: a capture of the engine's
// log, a fresh in-memory connection per test, and a restart of the library
// with chosen configuration.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zorbel3/zorbel3.h"

namespace apitest {

// Every line the engine logged since the last clear, as (code, message).
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  static void callback(void* /*arg*/, int code, const char* message) {
    LogCapture& self = instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.lines_.emplace_back(code, message != nullptr ? message : "");
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // True when some line has `code` and contains `text`.
  bool contains(int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [lineCode, line] : lines_) {
      if (lineCode == code && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Shuts the library down, applies `configure` (which may call zorbel3_config)
// and the log capture, and starts it again. The library stays initialised.
template <typename Configure>
void restartLibrary(Configure configure) {
  ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  configure();
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_LOG, &LogCapture::callback, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
}

// Makes sure the log capture is installed (once per process), restarting the
// library with the default configuration if needed.
inline void ensureLogCapture() {
  static bool installed = false;
  if (installed) return;
  restartLibrary([] {});
  installed = true;
}

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/zorbel_api_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Creates an empty file `name` in the directory and returns its path.
  std::string createEmptyFile(const std::string& name) const {
    std::string file = path_ + "/" + name;
    std::FILE* handle = std::fopen(file.c_str(), "wb");
    EXPECT_NE(handle, nullptr);
    if (handle != nullptr) std::fclose(handle);
    return file;
  }

 private:
  std::string path_;
};

// A fixture with the log captured and one open in-memory connection.
class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    ensureLogCapture();
    ASSERT_EQ(
        zorbel3_open_v2(":memory:", &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
        ZORBEL_OK);
    ASSERT_NE(db_, nullptr);
    LogCapture::instance().clear();
  }
  void TearDown() override {
    if (db_ != nullptr) {
      EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
    }
  }
  zorbel3* db_ = nullptr;
};

}  // namespace apitest
