#include "archive/pak_tool.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "archive/archive_file.h"
#include "archive/compress.h"
#include "platform/text.h"

namespace ps5x::archive {

namespace {

namespace fs = std::filesystem;

struct UsageError {
  std::string message;
};

struct Options {
  int method = kMethodLh5;
  int32_t key = kProgramKey;
  std::vector<std::string> operands;
};

int ParseMethod(const std::string& text) {
  for (int m : {kMethodStored, kMethodRle, kMethodLzh, kMethodLh5}) {
    if (platform::SameText(text, MethodIdOf(m))) return m;
  }
  throw UsageError{"unknown method \"" + text + "\" (use NON, RLE, LZH or LH5)"};
}

int32_t ParseKey(const std::string& text) {
  // ToInteger answers its default for bad text; two defaults tell them apart.
  int32_t a = platform::ToInteger(text, 1);
  int32_t b = platform::ToInteger(text, 2);
  if (a != b) throw UsageError{"bad key \"" + text + "\" (a 32-bit integer, 0 = no key)"};
  return a;
}

// Options may appear anywhere among the operands; "--" ends them.
Options ParseOptions(const std::vector<std::string>& args, size_t from, bool method_allowed) {
  Options o;
  bool options_done = false;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && (a == "-m" || a == "-k")) {
      if (a == "-m" && !method_allowed) throw UsageError{"-m is not an option of this command"};
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
      const std::string& v = args[++i];
      if (a == "-m") {
        o.method = ParseMethod(v);
      } else {
        o.key = ParseKey(v);
      }
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      throw UsageError{"unknown option " + a};
    } else {
      o.operands.push_back(a);
    }
  }
  return o;
}

// Another ps5x-pak (or the program) working on the same archive holds its
// lock for the length of one operation, and an operation that finds it taken
// has changed nothing: the tool tries again for up to kBusyWait before it
// gives up, so that tools run at once on one archive take turns.
constexpr auto kBusyWait = std::chrono::seconds(10);
constexpr auto kBusyRetry = std::chrono::milliseconds(5);

template <class Operation>
auto WhenFree(Operation operation) -> decltype(operation()) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  for (;;) {
    try {
      return operation();
    } catch (const EArchiveBusy&) {
      if (std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(kBusyRetry);
  }
}

// A sink that writes to the tool's standard output.
class StreamSink : public ByteSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void Write(const uint8_t* buf, size_t n) override {
    out_.write(reinterpret_cast<const char*>(buf), std::streamsize(n));
    if (!out_) throw EInsufficientDiskSpace();
  }

 private:
  std::ostream& out_;
};

// Refuses, before any work, a file given as an archive that is none: not a
// regular file (a FIFO would hang the tool, /dev/zero would list as empty),
// or a file whose bytes do not begin with the archive signature (even one
// shorter than an archive header, which the archive operations would take
// for an empty archive and overwrite). A missing or empty file is no archive
// yet, which writers create.
void CheckArchiveFile(const std::string& archive, bool must_exist) {
  std::error_code ec;
  const auto status = fs::status(archive, ec);
  if (!fs::exists(status)) {
    if (must_exist) throw EFOpenError(archive, "No such file");
    return;
  }
  if (!fs::is_regular_file(status)) throw ENotAnArchive("not a regular file");
  ArchiveFile f(archive, ArchiveFile::Mode::kInput);
  char head[5];
  const size_t n = f.Read(head, sizeof head);
  if (n > 0 && std::memcmp(head, "SPIS\x1A", n) != 0) throw EInvalidHeader();
}

void ReportDamage(const std::string& archive, const std::optional<TArchiveDamage>& damage, std::ostream& err) {
  if (damage) err << "ps5x-pak: " << damage->Describe(archive) << "\n";
}

// Tells the user about a damaged tail that a write cut off.
void ReportCuts(TCompress& c, std::ostream& err) {
  c.OnDamagedTail = [&err](const std::string& archive, const TArchiveDamage& damage, const std::string& kept_in) {
    err << "ps5x-pak: cut off before writing: " << damage.Describe(archive)
        << (kept_in.empty() ? std::string() : "; those bytes are kept in " + kept_in) << "\n";
  };
}

// Adds one file as the entry of its base name, replacing every entry of that
// name in one step. The file's size is checked before it is read, and it is
// read as it is coded, never whole.
void AddFile(TCompress& c, const std::string& archive, const std::string& file, int method) {
  WhenFree([&] {
    ArchiveFile input(file, ArchiveFile::Mode::kInput);
    const int64_t size = input.Size();
    if (size > kMaxEntrySize) {
      throw ECompressError("File larger than " + platform::IntToStr(kMaxEntrySize) + " bytes: " + file);
    }
    FileSource source(input);
    c.ReplaceEntry(archive, source, size, method, fs::path(file).filename().string());
  });
}

// The intact entries of the archive, the damage reported on err.
std::vector<TCompressedFileInfo> ListIntact(TCompress& c, const std::string& archive, std::ostream& err,
                                            bool* damaged = nullptr) {
  std::vector<TCompressedFileInfo> list;
  auto damage = WhenFree([&] {
    list.clear();
    return c.ScanIntact(archive, list);
  });
  ReportDamage(archive, damage, err);
  if (damaged) *damaged = damage.has_value();
  return list;
}

int CmdList(const Options& o, std::ostream& out, std::ostream& err) {
  TCompress c(o.key);
  CheckArchiveFile(o.operands[0], true);
  bool damaged = false;
  for (const auto& e : ListIntact(c, o.operands[0], err, &damaged)) {
    std::string method =
        e.MethodNumber <= kMethodLh5 ? MethodIdOf(e.MethodNumber) : "#" + platform::IntToStr(e.MethodNumber);
    out << e.Name << '\t' << method << '\t' << e.UncompressedSize << '\t' << e.CompressedSize << '\t'
        << (e.Locked ? "yes" : "no") << '\n';
  }
  return damaged ? 1 : 0;  // the listing is not the whole archive
}

void CmdAdd(const Options& o, std::ostream& err) {
  TCompress c(o.key);
  ReportCuts(c, err);
  CheckArchiveFile(o.operands[0], false);
  for (size_t i = 1; i < o.operands.size(); ++i) AddFile(c, o.operands[0], o.operands[i], o.method);
}

void CmdExtract(const Options& o, std::ostream& out, std::ostream& err) {
  TCompress c(o.key);
  const std::string& archive = o.operands[0];
  const std::string& entry = o.operands[1];
  CheckArchiveFile(archive, true);
  bool listed = false;
  for (const auto& e : ListIntact(c, archive, err)) listed = listed || platform::SameText(e.Name, entry);
  if (!listed) throw ECompressError("No entry named \"" + entry + "\"");
  if (o.operands.size() == 3) {
    // Written beside OUT and renamed over it at the end: a failed extraction
    // leaves an existing OUT as it was.
    ArchiveFile temp = ArchiveFile::CreateUnique(o.operands[2] + ".part-");
    try {
      FileSink sink(temp);
      WhenFree([&] { c.ExpandEntry(archive, sink, entry); });
      temp.RenameOver(o.operands[2]);
    } catch (...) {
      temp.Remove();
      throw;
    }
  } else {
    StreamSink sink(out);
    WhenFree([&] { c.ExpandEntry(archive, sink, entry); });
    out.flush();
  }
}

void CmdDelete(const Options& o, std::ostream& err) {
  TCompress c(o.key);
  ReportCuts(c, err);
  const std::string& archive = o.operands[0];
  CheckArchiveFile(archive, true);
  WhenFree([&] { c.CutDamagedTail(archive); });
  const std::vector<std::string> names(o.operands.begin() + 1, o.operands.end());
  WhenFree([&] { c.DeleteEntries(archive, names); });
}

void CmdPack(const Options& o) {
  const fs::path folder = o.operands[0];
  const std::string& archive = o.operands[1];
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw EFOpenError(folder.string(), "Not a folder");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    if (fs::exists(archive) && fs::equivalent(e.path(), archive)) continue;
    files.push_back(e.path().filename().string());
  }
  if (ec) throw EFOpenError(folder.string(), ec.message());
  std::sort(files.begin(), files.end());  // byte order of the names
  // The archive is made anew beside the old one and renamed over it at the
  // end; with no files it is an empty file, which lists as an empty archive.
  std::string temp;
  {
    ArchiveFile made = ArchiveFile::CreateTemporary(archive);
    temp = made.name();
  }
  try {
    TCompress c(o.key);
    for (const std::string& f : files) AddFile(c, temp, (folder / f).string(), o.method);
    ArchiveFile done(temp, ArchiveFile::Mode::kUpdate);
    done.RenameOver(archive);
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
}

}  // namespace

std::string PakToolHelp() {
  return "Usage: ps5x-pak COMMAND [OPTIONS] ARGUMENTS\n"
         "\n"
         "Reads and writes the .pak archives of Pellar Scout.\n"
         "\n"
         "Commands:\n"
         "  list ARCHIVE\n"
         "      One line per entry, tab-separated: name, method (NON, RLE, LZH,\n"
         "      CUS or LH5), uncompressed size, compressed size, locked (yes/no).\n"
         "      An archive whose end is damaged lists the entries before the\n"
         "      damage, says where it is on standard error and exits with 1.\n"
         "  add [-m METHOD] [-k KEY] ARCHIVE FILE...\n"
         "      Adds each FILE as an entry named by its base name, in place of\n"
         "      any entry of that name (in one step: never both gone). The archive\n"
         "      is created if missing. A damaged end of the archive is cut off\n"
         "      first, kept in a file ARCHIVE.damaged-XXXXXX, and reported.\n"
         "  extract [-k KEY] ARCHIVE ENTRY [OUT]\n"
         "      Writes the entry's bytes to OUT, or to standard output. ENTRY is\n"
         "      matched ignoring the case of ASCII letters. When it fails, an\n"
         "      existing OUT is left as it was (standard output may have received\n"
         "      part of the data).\n"
         "  delete ARCHIVE ENTRY...\n"
         "      Removes the entries of those names (names not present are no error).\n"
         "      A damaged end is cut off first, as with add.\n"
         "  pack [-m METHOD] [-k KEY] FOLDER ARCHIVE\n"
         "      Makes ARCHIVE anew from every regular file of FOLDER (not its\n"
         "      subfolders), in name order.\n"
         "\n"
         "Options:\n"
         "  -m METHOD  NON (stored), RLE, LZH or LH5 (the default). Data that would\n"
         "             grow is stored instead.\n"
         "  -k KEY     the key, a 32-bit integer (decimal, or hex as 0x... or $...).\n"
         "             The default is the program's own key, so that Pellar Scout\n"
         "             can read what the tool writes; -k 0 means no key. A positive\n"
         "             key scrambles and locks the entries written; a locked entry\n"
         "             can only be extracted with the key it was written with.\n"
         "  -h, --help this text.\n"
         "\n"
         "Archives and files must be regular files; an entry holds at most\n"
         "256 MiB, and one extraction gives at most 256 MiB. While another\n"
         "operation holds the archive, the tool waits up to 10 seconds.\n"
         "\n"
         "Exit status: 0 done; 1 an operation failed or the archive is damaged\n"
         "(the reason and the archive's name are printed on standard error); 2 the\n"
         "command line was wrong.\n";
}

int RunPakTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      out << PakToolHelp();
      return 0;
    }
  }
  std::string archive;
  try {
    if (args.empty()) throw UsageError{"no command"};
    const std::string& cmd = args[0];
    struct Command {
      const char* name;
      size_t min_operands;
      size_t max_operands;
      bool method;
      int archive_operand;
    };
    static const Command kCommands[] = {
        {"list", 1, 1, false, 0},          {"add", 2, SIZE_MAX, true, 0}, {"extract", 2, 3, false, 0},
        {"delete", 2, SIZE_MAX, false, 0}, {"pack", 2, 2, true, 1},
    };
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
      if (cmd == c.name) command = &c;
    }
    if (!command) throw UsageError{"unknown command \"" + cmd + "\""};
    Options o = ParseOptions(args, 1, command->method);
    if (o.operands.size() < command->min_operands || o.operands.size() > command->max_operands) {
      throw UsageError{"wrong number of arguments for " + cmd};
    }
    archive = o.operands[size_t(command->archive_operand)];
    if (cmd == "list") return CmdList(o, out, err);
    if (cmd == "add") {
      CmdAdd(o, err);
    } else if (cmd == "extract") {
      CmdExtract(o, out, err);
    } else if (cmd == "delete") {
      CmdDelete(o, err);
    } else {
      CmdPack(o);
    }
    return 0;
  } catch (const UsageError& e) {
    err << "ps5x-pak: " << e.message << "\nTry 'ps5x-pak --help'.\n";
    return 2;
  } catch (const std::exception& e) {
    err << "ps5x-pak: " << e.what() << " (archive " << archive << ")\n";
    return 1;
  }
}

}  // namespace ps5x::archive
