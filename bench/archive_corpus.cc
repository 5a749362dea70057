#include "archive_corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace ps5x::bench {

namespace {

namespace fs = std::filesystem;

bool IsHtml(const fs::path& p) {
  std::string ext = p.extension().string();
  return ext == ".html" || ext == ".htm";
}

std::vector<fs::path> SortedFiles(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end; it != end;
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Plain text: no NUL byte in its first 4 KiB and not a compressed file.
bool ReadText(const fs::path& p, std::string* out) {
  std::string ext = p.extension().string();
  if (ext == ".gz" || ext == ".bz2" || ext == ".xz" || ext == ".zst" || ext == ".png" || ext == ".jpg" ||
      ext == ".gif" || ext == ".pdf") {
    return false;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty() || data.substr(0, 4096).find('\0') != std::string::npos) return false;
  *out = std::move(data);
  return true;
}

}  // namespace

std::string BuildDocCorpus(size_t size, std::string* summary) {
  std::string corpus;
  size_t html_files = 0, html_bytes = 0, text_files = 0;
  std::vector<fs::path> doc = SortedFiles("/usr/share/doc");
  std::string data;
  for (const fs::path& p : doc) {
    if (corpus.size() >= size) break;
    if (IsHtml(p) && ReadText(p, &data)) {
      corpus += data;
      ++html_files;
    }
  }
  html_bytes = std::min(corpus.size(), size);
  std::vector<fs::path> others = doc;
  for (const fs::path& p : SortedFiles("/usr/share/common-licenses")) others.push_back(p);
  for (const fs::path& p : others) {
    if (corpus.size() >= size) break;
    if (!IsHtml(p) && ReadText(p, &data)) {
      corpus += data;
      ++text_files;
    }
  }
  if (corpus.empty()) corpus = "<html><body><p>no documentation installed</p></body></html>\n";
  while (corpus.size() < size) corpus += corpus.substr(0, size - corpus.size());
  corpus.resize(size);
  if (summary) {
    *summary = std::to_string(html_files) + " HTML files (" + std::to_string(html_bytes) + " bytes) and " +
               std::to_string(text_files) + " text files";
  }
  return corpus;
}

}  // namespace ps5x::bench
