#include "shell/command_line.h"

namespace ps5x::shell {

const char* const kVersionText = "Version " PS5X_VERSION;
const char* const kProgramVersion = PS5X_VERSION;

std::string UsageText() {
  return "Usage: ps5x [--folder DIR] [--vendor URL] [-c] [--help] [--version] [--about] [--port N]\n"
         "            [--watch-hour SECONDS]\n"
         "       ps5x [--vendor URL] --diagnose [--browser-test]\n"
         "\n"
         "Runs Pellar Scout: a local web server on 127.0.0.1 that the browser opens on\n"
         "the launch page. The launch address is printed on standard output.\n"
         "\n"
         "  --folder DIR  the program's folder with its archives and marker files\n"
         "                (default: the folder of the executable; installed, the\n"
         "                user's $XDG_DATA_HOME/pellar-scout, read before the\n"
         "                shipped archives in $prefix/share/pellar-scout)\n"
         "  --vendor URL  for this run, the vendor's test document (URL/test.txt),\n"
         "                help page (URL/help) and update source (URL/update/)\n"
         "  --port N      listen on port N only; when it cannot be opened, say why\n"
         "                and end (default: 64000 plus a random 0-999, another\n"
         "                port when that one is taken)\n"
         "  --watch-hour SECONDS  let an hour of the watched searches' intervals\n"
         "                last SECONDS (1-3600; for trying and testing watching)\n"
         "  -c            open the configuration and end\n"
         "  --help        print this text\n"
         "  --version     print the product's name and version\n"
         "  --about       show the About box\n"
         "  --diagnose    run the system check and the connection test with the\n"
         "                settings a start would use, print every finding, and\n"
         "                exit 0 when none failed (\"!!!\"), else 1\n"
         "  --browser-test  with --diagnose: the browser test as well\n"
         "\n"
         "Signals: SIGHUP reopens the browser interface, SIGINT and SIGTERM close the\n"
         "program. A second start while one runs reopens the interface of the first.\n";
}

namespace {

// Decimal digits only, 1 to 65535.
bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t n = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + uint32_t(ch - '0');
  }
  if (n < 1 || n > 65535) return false;
  *port = uint16_t(n);
  return true;
}

}  // namespace

std::optional<CommandLine> ParseCommandLine(int argc, const char* const* argv, std::string* error) {
  CommandLine c;
  for (int i = 1; i < argc; ++i) c.arguments.emplace_back(argv[i]);
  for (size_t i = 0; i < c.arguments.size(); ++i) {
    const std::string& a = c.arguments[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= c.arguments.size() || c.arguments[i + 1].empty()) {
        *error = a + " needs a value";
        return false;
      }
      into = c.arguments[++i];
      return true;
    };
    if (a == "--folder") {
      if (!value(c.folder)) return std::nullopt;
    } else if (a == "--vendor") {
      if (!value(c.vendor)) return std::nullopt;
    } else if (a == "--port") {
      std::string text;
      if (!value(text)) return std::nullopt;
      if (!ParsePort(text, &c.port)) {
        *error = "--port needs a port number from 1 to 65535, not " + text;
        return std::nullopt;
      }
    } else if (a == "--watch-hour") {
      std::string text;
      if (!value(text)) return std::nullopt;
      uint16_t seconds = 0;
      if (!ParsePort(text, &seconds) || seconds > 3600) {
        *error = "--watch-hour needs seconds from 1 to 3600, not " + text;
        return std::nullopt;
      }
      c.watchHour = seconds;
    } else if (a == "-c") {
      c.configure = true;
    } else if (a == "--help" || a == "-h") {
      c.help = true;
    } else if (a == "--version") {
      c.version = true;
    } else if (a == "--about") {
      c.about = true;
    } else if (a == "--diagnose") {
      c.diagnose = true;
    } else if (a == "--browser-test") {
      c.browserTest = true;
    } else {
      *error = "unknown option " + a;
      return std::nullopt;
    }
  }
  if (c.browserTest && !c.diagnose) {
    *error = "--browser-test goes with --diagnose";
    return std::nullopt;
  }
  return c;
}

}  // namespace ps5x::shell
