// Search words on their way to job boards in other charsets: the form
// adapter (ws\form.ws) sends them in the charset of the board's form page
// (or its accept-charset), and the board's answer comes back right in the
// page. The words are what the search page (windows-1252) hands the program
// for "Łódź Zürich": the ü a byte of the code page, the rest references.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "archive/pak_tool.h"
#include "engine/script_runner.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace ps5x {
namespace {

using test::HttpExchange;
using test::LoopbackHttpServer;

const std::string kWords =
    "&#321;\xF3"
    "d&#378; Z\xFC"
    "rich";

struct Board {
  const char* name;
  std::string contentType;  // of its pages
  std::string meta;         // put in the head of the form page
  std::string formAttrs;    // method, accept-charset
  std::string place;        // a place name in the board's charset, shown in its result row
  std::string wantQuery;    // what the board receives for q
  std::string wantPlace;    // the result row's place as the program writes it (windows-1252)
};

class SearchWords : public ::testing::Test {
 protected:
  test::TempDir folder{"ps5x-search-words-"};
  LoopbackHttpServer server;

  void SetUp() override {
    for (const char* sub : {"ws", "res"}) {
      std::ostringstream out, err;
      ASSERT_EQ(archive::RunPakTool(
                    {"pack", std::string(PS5X_SOURCE_DIR) + "/content/" + sub, folder.File(std::string(sub) + ".pak")},
                    out, err),
                0)
          << err.str();
    }
    test::WriteFile(folder.File("site-src/site.board"),
                    "site.form=\r\nsite.what=q\r\nsite.where=l\r\nsite.row=<li>\r\nsite.rowend=</li>\r\n"
                    "site.title=<b>|</b>\r\nsite.link=href=\"|\"\r\nsite.place=<i>|</i>\r\n");
    std::ostringstream out, err;
    ASSERT_EQ(archive::RunPakTool({"pack", folder.File("site-src"), folder.File("sites.pak")}, out, err), 0);
  }

  // Runs the form adapter on the board at path; answers the page's output.
  std::string Search(const std::string& path) {
    engine::ScriptRunOptions options;
    options.folder = folder.Path();
    options.timeoutSeconds = 60;
    options.script = "sources[0].id := \"b\";\r\nsources[0].name := \"Board\";\r\nsources[0].url := \"" +
                     server.Url(path) + "\";\r\nsources[0].site := \"sites\\site.board\";\r\nQuery.what := \"" +
                     kWords + "\";\r\njsrc := 0;\r\nCALL \"ws\\form.ws\";\r\n";
    std::ostringstream out, log;
    EXPECT_EQ(engine::RunScript(options, out, log), engine::kRunDone);
    return out.str();
  }
};

TEST_F(SearchWords, ReachBoardsInTheirCharsetAndTheirAnswersComeBackRight) {
  const Board boards[] = {
      {"utf-8 by its header", "text/html; charset=utf-8", "", "method=\"get\"",
       "Krak\xC3\xB3w \xEC\x84\x9C\xEC\x9A\xB8", "%C5%81%C3%B3d%C5%BA+Z%C3%BCrich", "Krak\xF3w &#49436;&#50872;"},
      {"iso-8859-2 by its meta tag", "text/html", "<meta charset=\"iso-8859-2\">", "method=\"post\"",
       "Krak\xF3w \xA3\xF3"
       "d\xBC",
       "%A3%F3d%BC+Z%FCrich",
       "Krak\xF3w &#321;\xF3"
       "d&#378;"},
      {"windows-1252 by its header", "text/html; charset=windows-1252", "", "method=\"get\"", "Z\xFCrich \x80",
       "%26%23321%3B%F3d%26%23378%3B+Z%FCrich", "Z\xFCrich \x80"},
      {"accept-charset over the page's", "text/html; charset=iso-8859-2", "",
       "method=\"get\" accept-charset=\"UNKNOWN utf-8\"", "Krak\xF3w", "%C5%81%C3%B3d%C5%BA+Z%C3%BCrich", "Krak\xF3w"},
  };
  for (const Board& b : boards) {
    SCOPED_TRACE(b.name);
    const std::string path = "/" + std::to_string(&b - boards) + "/";
    server.Route(path, test::Reply(200, "OK",
                                   "<html><head>" + b.meta + "</head><body><form action=\"find\" " + b.formAttrs +
                                       "><input name=\"q\"><input name=\"l\"><input type=\"submit\" name=\"go\" "
                                       "value=\"Go\"></form></body></html>",
                                   {{"Content-Type", b.contentType}}));
    server.Route(path + "find", test::Reply(200, "OK",
                                            "<html><head>" + b.meta +
                                                "</head><ul><li><a href=\"/job/1\"><b>Driver</b>"
                                                "</a> <i>" +
                                                b.place + "</i></li></ul></html>",
                                            {{"Content-Type", b.contentType}}));
    const std::string page = Search(path);
    const auto request = server.Requests().back();
    const std::string sent = request.method == "POST" ? request.body : request.Query();
    EXPECT_EQ(sent.substr(0, sent.find('&')), "q=" + b.wantQuery);
    EXPECT_NE(page.find("<span class=\"place\">" + b.wantPlace + "</span>"), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"" + server.Url("/job/1") + "\""), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace ps5x
