// A fresh directory under the system's temporary folder, removed with all its
// contents when the object goes, and the reading and writing of whole files.
// For test fixtures that need files (configs, certificates, logs) outside the
// source tree.
#pragma once

#include <string>
#include <string_view>

namespace ps5x::test {

class TempDir {
 public:
  // Creates /tmp/<prefix>XXXXXX (or under $TMPDIR); throws std::runtime_error.
  explicit TempDir(const std::string& prefix = "ps5x-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file with bytes, making its folders first.
void WriteFile(const std::string& path, std::string_view bytes);
// The permission bits of a file or folder (0 when it is not there).
unsigned FileMode(const std::string& path);

}  // namespace ps5x::test
