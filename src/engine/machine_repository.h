// TMachineRepository: the variable store, the expression evaluator and (with
// the resource side) the loader of pages, scripts and variable files that all
// machines and the main thread share.
//
// Variables. A tree of named 8-bit text values. The root's children are the
// scopes: one per machine, named by its number in decimal ("12"), and "-1" for
// the global scope. Every operation takes the calling machine's number and its
// parent's number (-1 when it has none); a child machine reads and writes every
// variable whose first component its parent already has (see FindVariable).
// A long value shares its buffer with the values it was cut from or copied
// to (SharedText): reading a variable and storing a value or a long part of
// one never copies a long text.
// A missing variable reads as the empty text; no operation ever fails loudly,
// with two exceptions that only a machine's statement meets (and fails on): a
// value longer than kMaxValueSize is refused with EValueTooLarge, and an
// evaluation that runs on while its machine is being aborted ends with
// EAborted (see work_limits.h). std::bad_alloc passes through as well.
//
// Threading: every public operation may be called from any thread at any time
// and is atomic as a whole towards all others. One reader/writer lock guards
// the whole tree; operations that evaluate expressions (computed EVAL( names)
// do so before they take it, so the lock is never taken twice by one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/limits.h"
#include "engine/shared_text.h"

namespace ps5x::engine {

// One node of the variable tree.
struct TMachineData {
  std::string Name;      // own name component, lower case; empty for an element
  SharedText Value;      // may hold line breaks; a long one may share its buffer
  std::string FullName;  // path from the root, fixed at creation: .12.form.input[3].name
  TMachineData* Parent = nullptr;
  // Named sub-variables, sorted ascending by Name in byte order, names unique.
  std::vector<std::unique_ptr<TMachineData>> Children;
  // Array elements 0..n-1. A removed element moves the later ones down; their
  // FullNames keep the index they were created with.
  std::vector<std::unique_ptr<TMachineData>> Items;
};

class TMachineRepository {
 public:
  // programFolder: the program's folder with a trailing "/"; it becomes the
  // global variable AppPath and the initial BasePath.
  explicit TMachineRepository(std::string programFolder);
  TMachineRepository();  // the executable's own folder
  ~TMachineRepository();
  TMachineRepository(const TMachineRepository&) = delete;
  TMachineRepository& operator=(const TMachineRepository&) = delete;

  // ---- Variables -------------------------------------------------------

  // Creates the variable when missing and sets its value. A name beginning
  // with "EVAL(" is computed: the text up to its last character is split at
  // every "+", each piece evaluated, the results joined; in a computed name
  // "[+]" appends a new element and "[\"]" addresses the last one.
  void SetVariable(int32_t machineId, int32_t parentId, std::string_view name, std::string_view value);
  // The same, taking the value over without a copy (long texts built up step
  // by step, such as a page being assembled; a value that shares its buffer).
  void MoveIntoVariable(int32_t machineId, int32_t parentId, std::string_view name, std::string&& value);
  void MoveIntoVariable(int32_t machineId, int32_t parentId, std::string_view name, SharedText&& value);
  // Reads a variable as GetVariable does and writes update's result to it as
  // SetVariable does, in one step and without copying the value when it lives
  // in the scope written (SharedText::Append then works in place). update
  // runs under the store's lock: it must not call back into the repository.
  // Names must not be computed (EVAL().
  void UpdateVariable(int32_t machineId, int32_t parentId, std::string_view name,
                      const std::function<void(SharedText&)>& update);
  // The value of a variable (own or parent scope, then the global fall-back),
  // or "" when there is none. This is the variable step of Evaluate.
  std::string GetVariable(int32_t machineId, int32_t parentId, std::string_view name);
  // The same without copying a long value: the result shares its buffer.
  SharedText GetVariableShared(int32_t machineId, int32_t parentId, std::string_view name);
  // Number of elements of a variable, 0 when it does not exist.
  int32_t ElementCount(int32_t machineId, int32_t parentId, std::string_view name);
  // Removes a variable of the machine's own scope with its sub-tree.
  void DeleteVariable(int32_t machineId, int32_t parentId, std::string_view name);
  // Removes a machine's whole scope (its thread calls this when it ends).
  void ClearMachineVariables(int32_t machineId);
  // Sorts the elements of an array by their values, or by the value of their
  // child named key. FullNames do not change.
  void SortArray(int32_t machineId, int32_t parentId, std::string_view name, std::string_view key);
  // name=value lines (each followed by CR LF) of the machine's variables under
  // prefix. Relative (the variable file format): names without
  // ".<machineId>.", values in their stored form (variable_file.h: no CR or
  // LF), and a variable whose name holds CR, LF or "=" left out; absolute:
  // full names and values unchanged.
  std::string DumpVariables(int32_t machineId, std::string_view prefix, bool relative);
  // Discards all variables (and, with the resource side, the cache).
  void Reset();
  // The variable file format's reading: every name=value line becomes a
  // variable of the machine's own scope (see LoadVariables).
  void LoadVariableLines(int32_t machineId, const std::vector<std::string>& lines);

  // ---- Expressions -----------------------------------------------------

  // The value of an expression; never fails (unreadable input yields "" or
  // the part computed so far).
  std::string Evaluate(int32_t machineId, int32_t parentId, std::string_view expression);
  // The same value as a SharedText: a variable's long value, or a long part
  // cut from one, comes without a copy. The interpreter's own path.
  SharedText EvaluateShared(int32_t machineId, int32_t parentId, std::string_view expression);
  // Replaces each $name$ of text by the value of the expression name.
  std::string ExpandVariables(int32_t machineId, int32_t parentId, std::string_view text);

  // ---- Resources -------------------------------------------------------

  // Folder prefix for file names of scripts (with a trailing separator).
  std::string BasePath() const;
  void SetBasePath(std::string path);
  //
  // A resource is named by a file path; "/" and "\" both separate folders.
  // Its archive is the path's folder followed by ".pak" (html\launch.html is
  // the entry "launch.html" of html.pak); entry names ignore letter case, and
  // at the file system a folder or archive whose name does not exist with its
  // exact case is found case-insensitively. A path with a ".." component is
  // refused (it reads as missing; a store is dropped): resource names may come
  // from pages and queries and must not reach outside the program's folders.
  //
  // Loads and stores run one at a time under the archive lock. Recently
  // loaded resources stay in a memory cache of about kCacheLimit bytes (one
  // oldest item dropped per load), unless the file "cache.off" was in the
  // program's folder when the repository was made. The cache has a
  // reader/writer lock of its own (taken inside the archive lock when both
  // are held): CachedStream reads it without the archive lock, so readers on
  // any number of threads share it and never wait for an archive being read.
  // A downloaded "<folder>.pak.new" replaces "<folder>.pak" (the old one kept
  // as ".pak.bak") at the first load that reaches that archive, but only when
  // it passes two checks, in this order:
  //   1. it scans whole: a valid archive header, every entry's header, every
  //      entry expanded with its checksum verified under the archive key,
  //      nothing after the last entry, TotalSize equal to the entries' sum;
  //   2. the replacement check (SetReplacementCheck); without one, every
  //      waiting archive is refused.
  // A waiting archive that fails either is deleted together with the file
  // "<folder>.pak.new.sig" beside it, the reason is logged, and the old
  // archive stays in place. After a replacement the ".sig" file, which
  // belonged to the archive now in place, is deleted as well.
  // A damaged archive or entry is logged as "UnPackStream Error: " + path.

  static constexpr size_t kCacheLimit = 1'000'000;
  // The permission bits of every archive a store creates or rewrites (an
  // older, more open archive is narrowed to them at its next store).
  static constexpr mode_t kStoredFileMode = 0600;

  // The resource's bytes, from the cache or its archive; "" when missing.
  std::string LoadStream(std::string_view path);
  // The resource's bytes when the cache holds them (the same bytes LoadStream
  // would answer); nullopt when it does not, when the cache is off or the
  // path has a ".." component. Reads nothing from an archive and changes
  // nothing, so it may be called from any thread.
  std::optional<std::string> CachedStream(std::string_view path) const;
  // The resource's lines (CR, LF and CR LF end a line).
  std::vector<std::string> LoadStrings(std::string_view path);
  // Text of a resource without its final line break; "" when missing.
  std::string LoadText(std::string_view path);
  // Stores bytes as the resource (replacing a cached copy); failures are
  // dropped silently.
  void SaveStream(std::string_view data, std::string_view path);
  void SaveStrings(const std::vector<std::string>& lines, std::string_view path);
  // Stores text split into lines, each written with CR LF.
  void SaveText(std::string_view text, std::string_view path);
  // The entry names of an archive (none when it is missing or unreadable).
  std::vector<std::string> ListArchive(std::string_view archivePath);
  // Writes the machine's variables under name (relative dump) to a variable
  // file, and reads one back into the machine's own scope.
  void SaveVariables(int32_t machineId, std::string_view name, std::string_view fileName);
  void LoadVariables(int32_t machineId, std::string_view fileName);

  // What scripts may write (WRITE, SAVE and the file of Http.Filename; the
  // program's own stores are not limited). A script writes names relative
  // to BasePath, which must stay inside it: no absolute name, no ".."
  // component, no link on the way that leads out, no link or executable file
  // as the target. A plain file (WRITE AS, Http.Filename) may not be an
  // archive (a name with ".pak" in it), except a waiting replacement
  // ("<folder>.pak.new" and its "<folder>.pak.new.sig", which the program
  // installs only once their signature checks out), nor "cache.off", nor a
  // protected name. An archive entry (WRITE TO, SAVE) may not go into an
  // archive whose name ("<folder>.pak") is protected. The answer is the
  // reason the write is refused, "" when it may go ahead.
  std::string ScriptWriteRefusal(std::string_view relative, bool archiveEntry) const;
  // The protected names, relative to the program folder with "\" or "/",
  // letter case ignored: the shipped archives, the executable and the marker
  // files the owner knows (none by default). Set before machines run.
  void SetProtectedFiles(std::vector<std::string> names);
  // The shipped folder (installed program): a second, read-only folder of
  // archives below the program's folder. A resource in the program's folder
  // whose archive is not there (and none waits as ".pak.new") is read from the
  // archive of the same name in the shipped folder, so an updated or written
  // archive in the program's folder wins and a fresh user reads the shipped
  // content without a copy. A store into such an archive first copies the
  // shipped archive into the program's folder, so its other entries stay.
  // Nothing is ever written into the shipped folder. Paths outside the
  // program's folder have no shipped twin. Empty (the default): one folder.
  // folder ends with "/".
  void SetShippedFolder(std::string folder);
  std::string ShippedFolder() const;
  // True when the file exists as given, or, for a file of the program's
  // folder, in the shipped folder.
  bool ProgramFileExists(std::string_view path) const;

  // Key of every archive read and written (the program's key unless the
  // owner sets another before any machine runs).
  void SetArchiveKey(int32_t key) { archive_key_ = key; }
  // The second check of a waiting archive (see above): called with the native
  // path of the ".pak.new" file once it has scanned whole; answering false
  // rejects it (an exception counts as a rejection, with a beep). Called under
  // the archive lock, on whichever thread makes the load (a machine thread or
  // the main thread), so it must not call the resource operations of this
  // repository. An empty function removes the check. May be set at any time.
  void SetReplacementCheck(std::function<bool(const std::string& waitingFile)> check);
  bool CacheEnabled() const { return cache_enabled_; }

 private:
  using Node = TMachineData;

  // All below: the caller holds mutex_ (shared for reads, exclusive when
  // create is set or anything changes).
  Node* Scope(int32_t scopeId, bool create);
  Node* WalkName(Node* scope, std::string_view name, bool create);
  // The node a name reaches for the machine (own or parent scope; without
  // create, then the global one, and *global tells which).
  Node* FindVariable(int32_t machineId, int32_t parentId, std::string_view name, bool create, bool* global = nullptr);
  Node* WalkVariable(int32_t machineId, int32_t parentId, std::string_view name, bool create, bool* global);
  int32_t CountLocked(int32_t machineId, int32_t parentId, std::string_view name);
  std::string ComputeName(int32_t machineId, int32_t parentId, std::string_view name);
  std::string NameToResolve(int32_t machineId, int32_t parentId, std::string_view name);
  void DumpNode(const Node& start, std::string_view scope, bool prefixGiven, bool relative, size_t relativeCut,
                std::string& out) const;

  // Expression helpers (evaluator.cc).
  SharedText EvaluateOperators(int32_t machineId, int32_t parentId, std::string_view e);
  SharedText EvaluateSimpleTerm(int32_t machineId, int32_t parentId, std::string_view e);
  int32_t AppendElement(int32_t machineId, int32_t parentId, std::string_view name);

  std::string UnpackStream(const std::string& path);
  void PackStream(std::string_view data, const std::string& path);
  void ReplacePendingArchive(const std::string& base);  // caller holds archive_mutex_
  // The native path of the shipped twin of a (backslashed) path in the
  // program's folder; "" when there is none. Caller holds archive_mutex_.
  std::string ShippedTwin(std::string_view path) const;

  const uint64_t serial_;  // tells repositories apart in the per-thread lookup cache
  mutable std::shared_mutex mutex_;
  std::unique_ptr<Node> root_;  // guarded by mutex_
  // Move (under the exclusive lock) when nodes are removed or reordered or a
  // scope or top-level name is made (generation_), and when any node is made
  // (created_): the per-thread lookup cache checks them (see variables.cc).
  uint64_t generation_ = 0;  // guarded by mutex_
  uint64_t created_ = 0;     // guarded by mutex_

  std::string program_folder_;
  mutable std::mutex base_path_mutex_;
  std::string base_path_;  // guarded by base_path_mutex_

  struct TRepositoryCacheItem {
    std::string CacheName;  // resource path with "\" separators, upper-cased
    std::string Data;
  };
  bool cache_enabled_ = true;  // set once, when the repository is made
  int32_t archive_key_;
  mutable std::mutex archive_mutex_;                           // the archive lock
  mutable std::shared_mutex cache_mutex_;                      // the cache's lock; after archive_mutex_ when both
  std::deque<TRepositoryCacheItem> cache_;                     // oldest first; guarded by cache_mutex_
  size_t cache_bytes_ = 0;                                     // guarded by cache_mutex_
  std::function<bool(const std::string&)> replacement_check_;  // guarded by archive_mutex_
  std::vector<std::string> protected_files_;                   // upper-cased, "\" separators; set before machines run
  std::string shipped_folder_;                                 // guarded by archive_mutex_; "" for one folder
};

// The condition test of IF, WHILE and CASE(: "true" or "".
std::string CompareValues(std::string_view left, std::string_view op, std::string_view right);

}  // namespace ps5x::engine
