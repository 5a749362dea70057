// A fresh directory under the system's temporary folder, removed with all its
// contents when the object goes. For test fixtures that need files (configs,
// certificates, logs) outside the source tree.
#pragma once

#include <string>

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

}  // namespace ps5x::test
