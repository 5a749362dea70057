// The variable tree of TMachineRepository.
//
// A name is resolved by walking one dotted path from the root: lower-cased,
// every "[" read as ".", split at the dots that are not between double quotes.
// A component ending in "]" is an element index; any other is a child name
// (an empty one is stored as "<null>"). See machine_repository.h for the
// operations and their threading.
#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <mutex>

#include "archive/compress.h"
#include "engine/expression.h"
#include "engine/machine_repository.h"
#include "engine/variable_file.h"
#include "engine/work_limits.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ps5x::engine {

using platform::IntToStr;
using platform::LowCase;
using platform::ToInteger;

namespace {

constexpr std::string_view kNullName = "<null>";
// A relative name that cannot stand on a line of a variable file and read
// back as itself: it would end the line, or move the name's end.
bool UnstorableName(std::string_view name) { return name.find_first_of("\r\n=") != std::string_view::npos; }

// Position of the child named name in a sorted child list.
auto ChildSlot(std::vector<std::unique_ptr<TMachineData>>& children, std::string_view name) {
  return std::lower_bound(
      children.begin(), children.end(), name,
      [](const std::unique_ptr<TMachineData>& n, std::string_view v) { return std::string_view(n->Name) < v; });
}

TMachineData* FindChild(TMachineData& node, std::string_view name) {
  auto it = ChildSlot(node.Children, name);
  return (it != node.Children.end() && (*it)->Name == name) ? it->get() : nullptr;
}

}  // namespace

namespace {
std::atomic<uint64_t> g_next_serial{1};

// The last lookups of this thread, per repository: walking a name costs a few
// hundred instructions, and scripts read and write the same few variables
// over and over. An entry holds while its repository's generation has not
// moved (no node removed or reordered, no scope or top-level name made
// since); an entry that fell back to the global scope also needs no node to
// have been made at all (the name may now exist in the machine's own scope).
// A feed adapter's loop alone reads and writes some sixty names per row, so
// the table has room for several times that (about 20 KiB per thread).
struct LookupCacheEntry {
  uint64_t serial = 0;  // 0: empty
  uint64_t generation = 0;
  uint64_t created = 0;
  int32_t machineId = 0, parentId = 0;
  bool create = false, global = false;
  std::string name;
  TMachineData* node = nullptr;
};
thread_local std::array<LookupCacheEntry, 256> t_lookups;

size_t LookupSlot(int32_t machineId, bool create, std::string_view name) {
  uint64_t h = (1469598103934665603ull ^ uint64_t(uint32_t(machineId))) + create;
  for (char c : name) h = (h ^ uint8_t(c)) * 1099511628211ull;
  return size_t(h ^ (h >> 29)) % t_lookups.size();
}
}  // namespace

TMachineRepository::TMachineRepository(std::string programFolder)
    : serial_(g_next_serial++),
      root_(std::make_unique<Node>()),
      program_folder_(std::move(programFolder)),
      base_path_(program_folder_),
      archive_key_(archive::kProgramKey) {
  SetVariable(-1, -1, "AppPath", program_folder_);
  cache_enabled_ = !platform::FileExists(platform::NativePath(program_folder_ + "cache.off"));
}

TMachineRepository::TMachineRepository() : TMachineRepository(platform::ExecutableFolder()) {}

TMachineRepository::~TMachineRepository() = default;

// The scope of a machine number (its decimal text below the root), made when
// create is set.
TMachineData* TMachineRepository::Scope(int32_t scopeId, bool create) {
  char digits[16];
  const std::string_view name(digits, size_t(std::to_chars(digits, digits + sizeof digits, scopeId).ptr - digits));
  auto slot = ChildSlot(root_->Children, name);
  if (slot != root_->Children.end() && (*slot)->Name == name) return slot->get();
  if (!create) return nullptr;
  ++generation_;
  auto scope = std::make_unique<Node>();
  scope->Name = std::string(name);
  scope->Parent = root_.get();
  scope->FullName = "." + scope->Name;
  return root_->Children.insert(slot, std::move(scope))->get();
}

// Walks (and with create, builds) a name below a scope. The name is read as
// the rest of a path: lower-cased, every "[" read as ".", one "." added at its
// end, and split at the dots that are not between double quotes (an unclosed
// quote keeps the added "." in the last component); a "." at the very end
// only closes the last component, and an empty component is "<null>". A
// component ending in "]" is an element index (one that is no number is
// passed over, and the name then names nothing unless create is set); any
// other is a child name.
//
// A node made here gets its parent's FullName followed by its own component,
// fixed for its life. Invariant: every child list stays sorted by Name, names
// unique.
TMachineData* TMachineRepository::WalkName(Node* node, std::string_view name, bool create) {
  thread_local std::string comp;
  comp.clear();
  bool quoted = false;
  bool lastFound = true;  // the scope itself was found
  // Takes one component; false when the walk cannot go on.
  auto take = [&](std::string_view c) {
    if (c.empty()) c = kNullName;
    if (c.back() == ']') {
      const int32_t index = ToInteger(c.substr(0, c.size() - 1), -1);
      if (index < 0) {  // not an index: skipped, the walk stays where it is
        lastFound = false;
        return true;
      }
      if (size_t(index) >= node->Items.size()) {
        if (!create || index >= kMaxElementIndex) return false;
        ChargeWork(index - int64_t(node->Items.size()) + 1);
        ++created_;
        while (node->Items.size() <= size_t(index)) {
          auto element = std::make_unique<Node>();
          element->Parent = node;
          element->FullName = node->FullName + "[" + IntToStr(int64_t(node->Items.size())) + "]";
          node->Items.push_back(std::move(element));
        }
      }
      node = node->Items[size_t(index)].get();
      lastFound = true;
      return true;
    }
    auto slot = ChildSlot(node->Children, c);
    if (slot != node->Children.end() && (*slot)->Name == c) {
      node = slot->get();
    } else {
      if (!create) return false;
      // A new top-level name can move a child machine's names to its parent's
      // scope: that changes lookups already made. Deeper ones change none.
      if (node->Parent == root_.get()) ++generation_;
      ++created_;
      auto child = std::make_unique<Node>();
      child->Name = std::string(c);
      child->Parent = node;
      child->FullName = node->FullName + "." + child->Name;
      auto at = node->Children.insert(slot, std::move(child));
      assert(at == node->Children.begin() || (*std::prev(at))->Name < (*at)->Name);
      assert(std::next(at) == node->Children.end() || (*at)->Name < (*std::next(at))->Name);
      node = at->get();
    }
    lastFound = true;
    return true;
  };
  for (size_t i = 0; i <= name.size(); ++i) {
    char c = i < name.size() ? name[i] : '.';  // the "." added at the end
    c = c == '[' ? '.' : LowCase(c);
    if (c == '"') quoted = !quoted;
    if (quoted || c != '.') {
      comp += c;
      continue;
    }
    if (!take(comp)) return nullptr;
    comp.clear();
  }
  if (quoted && !take(comp)) return nullptr;  // an unclosed quote: the rest is one component
  return (lastFound || create) ? node : nullptr;
}

TMachineData* TMachineRepository::FindVariable(int32_t machineId, int32_t parentId, std::string_view name, bool create,
                                               bool* global) {
  LookupCacheEntry& entry = t_lookups[LookupSlot(machineId, create, name)];
  if (entry.serial == serial_ && entry.generation == generation_ && (!entry.global || entry.created == created_) &&
      entry.machineId == machineId && entry.parentId == parentId && entry.create == create && entry.name == name) {
    if (global) *global = entry.global;
    return entry.node;
  }
  bool foundGlobal = false;
  Node* node = WalkVariable(machineId, parentId, name, create, &foundGlobal);
  if (global) *global = foundGlobal;
  if (node) {
    // Taken after the walk: a walk that made nodes has moved the generation.
    entry.serial = serial_;
    entry.generation = generation_;
    entry.created = created_;
    entry.machineId = machineId;
    entry.parentId = parentId;
    entry.create = create;
    entry.global = foundGlobal;
    entry.name.assign(name);
    entry.node = node;
  }
  return node;
}

TMachineData* TMachineRepository::WalkVariable(int32_t machineId, int32_t parentId, std::string_view name, bool create,
                                               bool* global) {
  int32_t scopeId = machineId;
  if (parentId >= 0) {
    if (Node* parentScope = Scope(parentId, false)) {
      // The parent's scope is used when the name starts with one of the
      // parent's top-level names, followed by "." or "[" or the end.
      thread_local std::string lower;
      auto hasTopLevel = [&](std::string_view prefix) {
        lower.assign(prefix);
        for (char& c : lower) c = LowCase(c);
        return FindChild(*parentScope, lower) != nullptr;
      };
      bool inParent = hasTopLevel(name);
      for (size_t i = 0; !inParent && i < name.size(); ++i)
        if (name[i] == '.' || name[i] == '[') inParent = hasTopLevel(name.substr(0, i));
      if (inParent) scopeId = parentId;
    }
  }
  if (global) *global = false;
  if (Node* scope = Scope(scopeId, create))
    if (Node* n = WalkName(scope, name, create)) return n;
  if (global) *global = true;
  Node* globalScope = Scope(-1, false);
  return globalScope ? WalkName(globalScope, name, false) : nullptr;
}

int32_t TMachineRepository::CountLocked(int32_t machineId, int32_t parentId, std::string_view name) {
  Node* n = FindVariable(machineId, parentId, name, false);
  return n ? int32_t(n->Items.size()) : 0;
}

// A name beginning with "EVAL(": the text between "EVAL(" and the name's last
// character, split at every "+", each piece evaluated, the results joined.
// Evaluates without holding the lock.
std::string TMachineRepository::ComputeName(int32_t machineId, int32_t parentId, std::string_view name) {
  std::string inner(name.substr(5, name.size() > 5 ? name.size() - 6 : 0));
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t plus = inner.find('+', start);
    out += Evaluate(machineId, parentId, std::string_view(inner).substr(start, plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

// The name as given, or the computed one of an EVAL( name (nothing created,
// no element markers applied).
std::string TMachineRepository::NameToResolve(int32_t machineId, int32_t parentId, std::string_view name) {
  return IsComputedName(name) ? ComputeName(machineId, parentId, name) : std::string(name);
}

void TMachineRepository::SetVariable(int32_t machineId, int32_t parentId, std::string_view name,
                                     std::string_view value) {
  MoveIntoVariable(machineId, parentId, name, std::string(value));
}

void TMachineRepository::MoveIntoVariable(int32_t machineId, int32_t parentId, std::string_view name,
                                          std::string&& value) {
  MoveIntoVariable(machineId, parentId, name, SharedText(std::move(value)));
}

void TMachineRepository::MoveIntoVariable(int32_t machineId, int32_t parentId, std::string_view name,
                                          SharedText&& value) {
  CheckValueSize(value.size());
  const bool computed = IsComputedName(name);
  std::string computedName;
  if (computed) computedName = ComputeName(machineId, parentId, name);
  std::unique_lock lock(mutex_);
  // Counted under the lock, so counting and writing are one atomic step.
  if (computed)
    computedName = ResolveElementMarker(
        std::move(computedName), [&](std::string_view prefix) { return CountLocked(machineId, parentId, prefix); });
  if (Node* n = FindVariable(machineId, parentId, computed ? std::string_view(computedName) : name, true))
    n->Value = std::move(value);
}

void TMachineRepository::UpdateVariable(int32_t machineId, int32_t parentId, std::string_view name,
                                        const std::function<void(SharedText&)>& update) {
  std::unique_lock lock(mutex_);
  bool global = false;
  Node* read = FindVariable(machineId, parentId, name, false, &global);  // may be the global one
  // The node a set would take: the one read, unless that is the global one.
  Node* write = (read && !global) ? read : FindVariable(machineId, parentId, name, true);
  if (!write) return;
  if (read && read != write) write->Value = read->Value;
  update(write->Value);
}

std::string TMachineRepository::GetVariable(int32_t machineId, int32_t parentId, std::string_view name) {
  std::shared_lock lock(mutex_);
  Node* n = FindVariable(machineId, parentId, name, false);
  return n ? n->Value.Str() : std::string();
}

SharedText TMachineRepository::GetVariableShared(int32_t machineId, int32_t parentId, std::string_view name) {
  std::shared_lock lock(mutex_);
  Node* n = FindVariable(machineId, parentId, name, false);
  return n ? n->Value : SharedText();
}

int32_t TMachineRepository::ElementCount(int32_t machineId, int32_t parentId, std::string_view name) {
  std::shared_lock lock(mutex_);
  return CountLocked(machineId, parentId, name);
}

int32_t TMachineRepository::AppendElement(int32_t machineId, int32_t parentId, std::string_view name) {
  std::unique_lock lock(mutex_);
  const int32_t n = CountLocked(machineId, parentId, name);
  std::string element(name);
  element += "[" + IntToStr(n) + "]";
  FindVariable(machineId, parentId, element, true);
  return n;
}

void TMachineRepository::DeleteVariable(int32_t machineId, int32_t parentId, std::string_view name) {
  const std::string computedName = NameToResolve(machineId, parentId, name);
  name = computedName;
  std::unique_lock lock(mutex_);
  Node* n = FindVariable(machineId, parentId, name, false);
  if (!n || !n->Parent) return;
  ++generation_;
  // Only a node of the machine's own scope matches this full name; a name
  // that resolved in the parent's or the global scope removes nothing.
  std::string full = "." + IntToStr(machineId) + "." + std::string(name);
  Node* parent = n->Parent;
  auto matches = [&](const std::unique_ptr<Node>& c) { return platform::SameText(c->FullName, full); };
  std::erase_if(parent->Children, matches);
  std::erase_if(parent->Items, matches);
}

void TMachineRepository::ClearMachineVariables(int32_t machineId) {
  std::unique_lock lock(mutex_);
  const std::string id = IntToStr(machineId);
  ++generation_;
  std::erase_if(root_->Children, [&](const std::unique_ptr<Node>& c) { return c->Name == id; });
}

void TMachineRepository::SortArray(int32_t machineId, int32_t parentId, std::string_view name, std::string_view key) {
  const std::string computedName = NameToResolve(machineId, parentId, name);
  name = computedName;
  std::unique_lock lock(mutex_);
  Node* n = FindVariable(machineId, parentId, name, false);
  if (!n) return;
  ++generation_;  // element indexes now name other nodes
  // The key belongs to this call; every sort text is taken once, up front.
  const std::string lowerKey = platform::LowerCase(key);
  std::vector<std::pair<SharedText, std::unique_ptr<Node>>> keyed;
  keyed.reserve(n->Items.size());
  for (auto& item : n->Items) {
    SharedText text;
    if (lowerKey.empty()) {
      text = item->Value;
    } else if (Node* k = FindChild(*item, lowerKey)) {
      text = k->Value;
    }
    keyed.emplace_back(std::move(text), std::move(item));
  }
  // string_view compares bytes as unsigned: byte order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first.View() < b.first.View(); });
  for (size_t i = 0; i < keyed.size(); ++i) n->Items[i] = std::move(keyed[i].second);
}

// Visits start's children in name order, then its elements in index order,
// taking a node when its FullName lies in the scope or on the way to it.
void TMachineRepository::DumpNode(const Node& start, std::string_view scope, bool prefixGiven, bool relative,
                                  size_t relativeCut, std::string& out) const {
  auto visit = [&](const Node& c) {
    const std::string_view full = c.FullName;
    bool take = false;
    if (full.starts_with(scope)) {
      // Without a prefix the machine number must match whole: machine 1 does
      // not list the variables of machine 12.
      take = prefixGiven || full.size() == scope.size() || full[scope.size()] == '.' || full[scope.size()] == '[';
    } else if (scope.size() > full.size() && scope.starts_with(full) && scope[full.size()] == '.') {
      take = true;  // on the way to the scope
    }
    if (!take) return;
    if (!c.Value.empty()) {
      if (relative) {
        // Variable files (SAVE) are written from this: a name that would
        // break its line is left out, and a value's line breaks are stored
        // so that they never begin a line (variable_file.h).
        const std::string_view name = full.size() > relativeCut ? full.substr(relativeCut) : std::string_view();
        if (!UnstorableName(name)) {
          out.append(name);
          out += '=';
          EncodeStoredValue(c.Value.View(), out);
          out += platform::kCRLF;
        }
      } else {
        out.append(full);
        out += '=';
        out += c.Value.View();
        out += platform::kCRLF;
      }
    }
    DumpNode(c, scope, prefixGiven, relative, relativeCut, out);
  };
  for (const auto& c : start.Children) visit(*c);
  for (const auto& c : start.Items) visit(*c);
}

std::string TMachineRepository::DumpVariables(int32_t machineId, std::string_view prefix, bool relative) {
  std::string scope = "." + IntToStr(machineId);
  if (!prefix.empty()) {
    scope += '.';
    scope += prefix;
  }
  platform::LowerCaseInPlace(scope);
  const size_t relativeCut = IntToStr(machineId).size() + 2;  // ".<id>."
  std::string out;
  std::shared_lock lock(mutex_);
  DumpNode(*root_, scope, !prefix.empty(), relative, relativeCut, out);
  return out;
}

void TMachineRepository::Reset() {
  {
    std::unique_lock lock(mutex_);
    ++generation_;
    root_ = std::make_unique<Node>();
  }
  std::lock_guard lock(archive_mutex_);
  std::unique_lock cacheLock(cache_mutex_);
  cache_.clear();
  cache_bytes_ = 0;
}

std::string TMachineRepository::BasePath() const {
  std::lock_guard lock(base_path_mutex_);
  return base_path_;
}

void TMachineRepository::SetBasePath(std::string path) {
  std::lock_guard lock(base_path_mutex_);
  base_path_ = std::move(path);
}

void TMachineRepository::LoadVariableLines(int32_t machineId, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = ResolveElementMarker(
        line.substr(0, eq), [&](std::string_view prefix) { return ElementCount(machineId, -1, prefix); });
    // Array lengths follow from the elements; a stored ".count" is not a value.
    if (name.size() >= 6 && platform::SameText(std::string_view(name).substr(name.size() - 6), ".count")) continue;
    SetVariable(machineId, -1, name, DecodeStoredValue(std::string_view(line).substr(eq + 1)));
  }
}

}  // namespace ps5x::engine
