#include "archive/pak_tool.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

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

std::string ReadWholeFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw EFOpenError(path, "Not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFOpenError(path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EFOpenError(path, "Read error");
  return data;
}

bool HasEntry(TCompress& c, const std::string& archive, const std::string& name) {
  if (!fs::exists(archive)) return false;
  for (const std::string& n : c.ListNames(archive)) {
    if (platform::SameText(n, name)) return true;
  }
  return false;
}

// Adds one file as the entry of its base name, replacing an entry of that name.
void AddFile(TCompress& c, const std::string& archive, const std::string& file, int method) {
  std::string data = ReadWholeFile(file);
  std::string name = fs::path(file).filename().string();
  if (HasEntry(c, archive, name)) c.DeleteEntries(archive, {name});
  c.AddStreamEntry(archive, data, method, name);
}

void CmdList(const Options& o, std::ostream& out) {
  TCompress c(o.key);
  std::vector<TCompressedFileInfo> list;
  c.ScanArchive(o.operands[0], list);
  for (const auto& e : list) {
    std::string method = e.MethodNumber <= kMethodLh5 ? MethodIdOf(e.MethodNumber)
                                                      : "#" + platform::IntToStr(e.MethodNumber);
    out << e.Name << '\t' << method << '\t' << e.UncompressedSize << '\t' << e.CompressedSize
        << '\t' << (e.Locked ? "yes" : "no") << '\n';
  }
}

void CmdAdd(const Options& o) {
  TCompress c(o.key);
  for (size_t i = 1; i < o.operands.size(); ++i) AddFile(c, o.operands[0], o.operands[i], o.method);
}

void CmdExtract(const Options& o, std::ostream& out) {
  TCompress c(o.key);
  const std::string& archive = o.operands[0];
  const std::string& entry = o.operands[1];
  if (!HasEntry(c, archive, entry)) {
    if (!fs::exists(archive)) throw EFOpenError(archive, "No such file");
    throw ECompressError("No entry named \"" + entry + "\"");
  }
  std::string data = c.ExpandEntry(archive, entry);
  if (o.operands.size() == 3) {
    std::ofstream f(o.operands[2], std::ios::binary | std::ios::trunc);
    if (!f) throw EFOpenError(o.operands[2]);
    f.write(data.data(), std::streamsize(data.size()));
    if (!f) throw EInsufficientDiskSpace();
  } else {
    out.write(data.data(), std::streamsize(data.size()));
    out.flush();
  }
}

void CmdDelete(const Options& o) {
  TCompress c(o.key);
  const std::string& archive = o.operands[0];
  if (!fs::exists(archive)) throw EFOpenError(archive, "No such file");
  c.ListNames(archive);  // a damaged archive is reported, not rewritten
  c.DeleteEntries(archive, std::vector<std::string>(o.operands.begin() + 1, o.operands.end()));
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
  // The archive is made anew.
  if (fs::exists(archive)) fs::remove(archive, ec);
  TCompress c(o.key);
  for (const std::string& f : files) {
    std::string data = ReadWholeFile((folder / f).string());
    c.AddStreamEntry(archive, data, o.method, f);
  }
  if (files.empty()) {
    // No entries: an empty file, which lists as an empty archive.
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    if (!f) throw EFOpenError(archive);
  }
}

}  // namespace

std::string PakToolHelp() {
  return
      "Usage: ps5x-pak COMMAND [OPTIONS] ARGUMENTS\n"
      "\n"
      "Reads and writes the .pak archives of Pellar Scout.\n"
      "\n"
      "Commands:\n"
      "  list ARCHIVE\n"
      "      One line per entry, tab-separated: name, method (NON, RLE, LZH,\n"
      "      CUS or LH5), uncompressed size, compressed size, locked (yes/no).\n"
      "  add [-m METHOD] [-k KEY] ARCHIVE FILE...\n"
      "      Adds each FILE as an entry named by its base name. An entry of\n"
      "      that name is deleted first. The archive is created if missing.\n"
      "  extract [-k KEY] ARCHIVE ENTRY [OUT]\n"
      "      Writes the entry's bytes to OUT, or to standard output. ENTRY is\n"
      "      matched ignoring the case of ASCII letters.\n"
      "  delete ARCHIVE ENTRY...\n"
      "      Removes the entries of those names (names not present are no error).\n"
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
      "Exit status: 0 done; 1 an operation failed (the reason and the archive's\n"
      "name are printed on standard error); 2 the command line was wrong.\n";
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
        {"list", 1, 1, false, 0},    {"add", 2, SIZE_MAX, true, 0},
        {"extract", 2, 3, false, 0}, {"delete", 2, SIZE_MAX, false, 0},
        {"pack", 2, 2, true, 1},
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
    if (cmd == "list") {
      CmdList(o, out);
    } else if (cmd == "add") {
      CmdAdd(o);
    } else if (cmd == "extract") {
      CmdExtract(o, out);
    } else if (cmd == "delete") {
      CmdDelete(o);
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
