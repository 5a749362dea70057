// The resource side of TMachineRepository: folder archives, the cache, the
// replacement of downloaded archives and the variable files.
#include <algorithm>
#include <cstdio>

#include "archive/compress.h"
#include "engine/expression.h"
#include "engine/machine_repository.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ps5x::engine {

namespace {

// A resource path with every "/" turned into "\".
std::string Backslashed(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// The archive of a resource: its folder part + ".pak", and the entry name.
struct ResourceName {
  std::string base;   // folder part without its final "\" (archive = base + ".pak")
  std::string entry;  // file-name part
};

ResourceName SplitResource(const std::string& backslashed) {
  const size_t slash = backslashed.rfind('\\');
  if (slash == std::string::npos) return {"", backslashed};
  return {backslashed.substr(0, slash), backslashed.substr(slash + 1)};
}

void Rename(const std::string& from, const std::string& to) { std::rename(from.c_str(), to.c_str()); }

// A waiting archive that is not taken: it and its signature file go.
void DiscardPending(const std::string& pending, const std::string& why) {
  std::remove(pending.c_str());
  std::remove((pending + ".sig").c_str());
  platform::Log("Downloaded archive " + pending + " not used: " + why + "; the old archive stays");
}

// A shipped archive copied into the program's folder before its first store
// is read whole; no archive the program ships comes near this size.
constexpr size_t kMaxShippedArchive = size_t(1) << 30;

// The first store into an archive that only the shipped folder holds starts
// from a copy of it, so that the entries not written stay readable. The copy
// is whole or absent (temporary file and rename): a torn copy would hide the
// shipped archive for good. A failed copy leaves the store to make a new
// archive with its one entry, as in a folder without shipped content.
void CopyShippedArchive(const std::string& archive, const std::string& twin) {
  if (twin.empty() || platform::FileExists(archive) || !platform::FileExists(twin)) return;
  const platform::FileContents shipped = platform::ReadWholeFile(twin, kMaxShippedArchive);
  if (shipped.status != platform::ReadFileStatus::kRead) {
    platform::Log("Shipped archive " + twin + " could not be read to store into it");
    return;
  }
  if (!platform::ReplaceFileAtomically(archive, shipped.bytes, 0600))
    platform::Log("Shipped archive " + twin + " could not be copied to " + archive);
}

}  // namespace

void TMachineRepository::SetShippedFolder(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  std::lock_guard lock(archive_mutex_);
  shipped_folder_ = std::move(folder);
}

std::string TMachineRepository::ShippedFolder() const {
  std::lock_guard lock(archive_mutex_);
  return shipped_folder_;
}

std::string TMachineRepository::ShippedTwin(std::string_view path) const {
  if (shipped_folder_.empty()) return {};
  const std::string own = Backslashed(program_folder_);
  const std::string given = Backslashed(path);
  if (own.empty() || !given.starts_with(own) || given.size() == own.size()) return {};
  return platform::NativePath(shipped_folder_ + given.substr(own.size()));
}

bool TMachineRepository::ProgramFileExists(std::string_view path) const {
  if (platform::FileExists(platform::NativePath(path))) return true;
  if (platform::HasParentStep(path)) return false;
  std::lock_guard lock(archive_mutex_);
  const std::string twin = ShippedTwin(path);
  return !twin.empty() && platform::FileExists(twin);
}

void TMachineRepository::SetReplacementCheck(std::function<bool(const std::string& waitingFile)> check) {
  std::lock_guard lock(archive_mutex_);
  replacement_check_ = std::move(check);
}

// A downloaded "<base>.pak.new" takes the place of "<base>.pak" once it has
// scanned whole and passed the replacement check; the old archive stays as
// "<base>.pak.bak". A waiting archive that fails is deleted (with its ".sig")
// and the old one kept. Failures of the renames are not reported: a remaining
// ".pak.new" is tried again at the next load.
void TMachineRepository::ReplacePendingArchive(const std::string& base) {
  const std::string pending = platform::NativePath(base + ".pak.new");
  if (!platform::FileExists(pending)) return;
  try {
    archive::TCompress(archive_key_).TestArchive(pending);
  } catch (const archive::ECompressError& e) {
    DiscardPending(pending, std::string("damaged (") + e.what() + ")");
    return;
  }
  // Deny by default: a program that wired no check cannot tell a signed
  // archive from a planted one, so nothing replaces an archive there.
  if (!replacement_check_) {
    DiscardPending(pending, "refused: no signature check is set");
    return;
  }
  bool accepted = false;
  try {
    accepted = replacement_check_(pending);
  } catch (const std::exception& e) {
    platform::Beep("the replacement check of " + pending + ": " + e.what());
  }
  if (!accepted) {
    DiscardPending(pending, "refused by the replacement check");
    return;
  }
  const std::string backup = platform::NativePath(base + ".pak.bak");
  std::string archive = platform::NativePath(base + ".pak");
  if (platform::FileExists(backup)) std::remove(backup.c_str());
  if (platform::FileExists(archive)) {
    Rename(archive, archive + ".bak");
  } else {
    archive = pending.substr(0, pending.size() - 4);  // keep the download's spelling
  }
  Rename(pending, archive);
  if (!platform::FileExists(pending)) std::remove((pending + ".sig").c_str());
}

std::string TMachineRepository::UnpackStream(const std::string& path) {
  std::string data;
  try {
    const ResourceName name = SplitResource(path);
    ReplacePendingArchive(name.base);
    std::string archive = platform::NativePath(name.base + ".pak");
    if (!platform::FileExists(archive)) {
      archive = ShippedTwin(name.base + ".pak");
      if (archive.empty() || !platform::FileExists(archive)) return data;
    }
    archive::TCompress compress(archive_key_);
    // One walk over the archive finds the entry (a missing one leaves the
    // stream empty) and expands it. A damaged tail hides only the entries in
    // it: it is logged, and the intact entries before it read as usual.
    std::optional<archive::TArchiveDamage> damage;
    compress.ExpandEntry(archive, data, name.entry, &damage);
    if (damage) platform::Log(damage->Describe(archive));
  } catch (const archive::ECompressError&) {
    // Reaches the user through the activity log without holding up the
    // worker. What a failed expansion had written (bytes of a damaged entry,
    // or of one read with the wrong key) is not content: the load yields
    // nothing, which is also not cached.
    platform::Log("UnPackStream Error: " + path);
    data.clear();
  } catch (const std::exception& e) {
    // Not a damaged archive but a fault of the program (or no memory): said
    // as such, with a beep, and the load yields nothing.
    platform::Beep("loading " + path + ": " + e.what());
    data.clear();
  }
  return data;
}

std::optional<std::string> TMachineRepository::CachedStream(std::string_view rawPath) const {
  if (!cache_enabled_) return std::nullopt;
  const std::string path = Backslashed(rawPath);
  if (platform::HasParentStep(path)) return std::nullopt;
  const std::string cacheName = platform::UpperCase(path);
  std::shared_lock lock(cache_mutex_);
  for (const auto& item : cache_)
    if (item.CacheName == cacheName) return item.Data;
  return std::nullopt;
}

std::string TMachineRepository::LoadStream(std::string_view rawPath) {
  const std::string path = Backslashed(rawPath);
  if (platform::HasParentStep(path)) return {};
  std::lock_guard lock(archive_mutex_);
  const std::string cacheName = platform::UpperCase(path);
  if (cache_enabled_) {
    std::shared_lock cacheLock(cache_mutex_);
    for (const auto& item : cache_)
      if (item.CacheName == cacheName) return item.Data;
  }
  std::string data = UnpackStream(path);
  if (cache_enabled_ && !data.empty()) {
    std::unique_lock cacheLock(cache_mutex_);
    cache_.push_back({cacheName, data});
    cache_bytes_ += data.size();
    if (cache_bytes_ > kCacheLimit) {  // one drop per load: a big item may keep it above
      cache_bytes_ -= cache_.front().Data.size();
      cache_.pop_front();
    }
  }
  return data;
}

std::vector<std::string> TMachineRepository::LoadStrings(std::string_view path) {
  return platform::SplitLines(LoadStream(path));
}

// The lines joined again with CR LF (NormaliseLines is that, done in place
// without a string per line: scripts CALL their helper files once per row).
std::string TMachineRepository::LoadText(std::string_view path) {
  std::string text = LoadStream(path);
  platform::NormaliseLinesInPlace(text);
  if (!text.empty()) text.resize(text.size() - 2);  // no break after the last line
  return text;
}

void TMachineRepository::PackStream(std::string_view data, const std::string& path) {
  try {
    const ResourceName name = SplitResource(path);
    const std::string archive = platform::NativePath(name.base + ".pak");
    CopyShippedArchive(archive, ShippedTwin(name.base + ".pak"));
    archive::TCompress compress(archive_key_);
    // What the program stores is the user's own (user.pak holds the page
    // token too): for the user's eyes only.
    compress.FileMode = kStoredFileMode;
    compress.OnDamagedTail = [](const std::string& file, const archive::TArchiveDamage& damage,
                                const std::string& keptIn) {
      platform::Log("Cut off before writing: " + damage.Describe(file) +
                    (keptIn.empty() ? std::string() : "; those bytes are kept in " + keptIn));
    };
    // The old entry and the new one change places in one step: a failed or
    // interrupted store leaves the old entry.
    compress.ReplaceEntry(archive, data, archive::kMethodLh5, name.entry);
  } catch (const archive::ECompressError&) {
    // A failed store is dropped without a word, as scripts expect.
  } catch (const std::exception& e) {
    platform::Beep("storing " + path + ": " + e.what());
  }
}

void TMachineRepository::SaveStream(std::string_view data, std::string_view rawPath) {
  const std::string path = Backslashed(rawPath);
  if (platform::HasParentStep(path)) return;
  std::lock_guard lock(archive_mutex_);
  if (cache_enabled_) {
    const std::string cacheName = platform::UpperCase(path);
    std::unique_lock cacheLock(cache_mutex_);
    for (auto& item : cache_) {
      if (item.CacheName != cacheName) continue;
      cache_bytes_ = cache_bytes_ - item.Data.size() + data.size();
      item.Data.assign(data);
      break;
    }
  }
  PackStream(data, path);
}

void TMachineRepository::SaveStrings(const std::vector<std::string>& lines, std::string_view path) {
  SaveStream(platform::JoinLines(lines), path);
}

void TMachineRepository::SaveText(std::string_view text, std::string_view path) {
  SaveStream(platform::NormaliseLines(text), path);
}

std::vector<std::string> TMachineRepository::ListArchive(std::string_view archivePath) {
  const std::string path = Backslashed(archivePath);
  if (platform::HasParentStep(path)) return {};
  std::string archive = platform::NativePath(path);
  if (!platform::FileExists(archive)) {
    {
      std::lock_guard lock(archive_mutex_);
      archive = ShippedTwin(path);
    }
    if (archive.empty() || !platform::FileExists(archive)) return {};
  }
  try {
    archive::TCompress compress(archive_key_);
    std::vector<archive::TCompressedFileInfo> list;
    if (auto damage = compress.ScanIntact(archive, list)) platform::Log(damage->Describe(archive));
    std::vector<std::string> names;
    for (auto& entry : list) names.push_back(std::move(entry.Name));
    return names;
  } catch (const archive::ECompressError&) {
    return {};
  } catch (const std::exception& e) {
    platform::Beep("listing " + archive + ": " + e.what());
    return {};
  }
}

void TMachineRepository::SetProtectedFiles(std::vector<std::string> names) {
  for (auto& name : names) name = platform::UpperCase(Backslashed(name));
  protected_files_ = std::move(names);
}

std::string TMachineRepository::ScriptWriteRefusal(std::string_view relative, bool archiveEntry) const {
  if (relative.empty() || !platform::StaysInsideBase(relative)) return "outside the program folder";
  // The name as the file system will see it: "." and empty steps dropped.
  std::string name;
  for (const std::string& step : platform::SplitNonEmpty(Backslashed(relative), '\\')) {
    if (step.empty() || step == ".") continue;
    if (!name.empty()) name += '\\';
    name += step;
  }
  const std::string upper = platform::UpperCase(name);
  auto isProtected = [&](const std::string& n) {
    return std::find(protected_files_.begin(), protected_files_.end(), n) != protected_files_.end();
  };
  std::string written = name;  // the file the write changes
  if (archiveEntry) {
    const ResourceName resource = SplitResource(upper);
    if (isProtected(resource.base + ".PAK")) return "an archive of the program";
    written = SplitResource(name).base + ".pak";
  } else {
    const bool waiting = upper.ends_with(".PAK.NEW") || upper.ends_with(".PAK.NEW.SIG");
    if (upper.find(".PAK") != std::string::npos && !waiting) return "an archive";
    if (upper == "CACHE.OFF" || isProtected(upper)) return "a file of the program";
  }
  const std::string base = BasePath();
  if (!platform::SafeToWriteBelow(platform::NativePath(base), platform::NativePath(base + written)))
    return "a link, an executable file or a place outside the program folder";
  return {};
}

// The variables under name, as relative name=value lines; a computed
// EVAL( name has its pieces evaluated in the machine's own scope.
void TMachineRepository::SaveVariables(int32_t machineId, std::string_view name, std::string_view fileName) {
  std::string prefix(name);
  if (IsComputedName(prefix)) prefix = ComputeName(machineId, -1, prefix);
  SaveText(DumpVariables(machineId, prefix, true), fileName);
}

// Every name=value line becomes a variable of the machine's own scope: the
// value's stored line breaks are undone (variable_file.h), "[+]" appends an element, "[\"]"
// addresses the last one, and array lengths (".count" lines) are skipped.
void TMachineRepository::LoadVariables(int32_t machineId, std::string_view fileName) {
  LoadVariableLines(machineId, LoadStrings(fileName));
}

}  // namespace ps5x::engine
