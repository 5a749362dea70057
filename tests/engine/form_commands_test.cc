// TagAttribute, FORM.PARSE and FORM.SUBMIT: the attribute reader on its own,
// the parse through real machine threads (the Form variables as the machine
// left them), the submission and a whole round trip against a loopback
// server, and random and cut-off pages that must neither crash nor hang.
#include "engine/form_commands.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "engine/engine_fixtures.h"
#include "engine/machine_harness.h"
#include "support/loopback_http_server.h"

namespace ps5x::engine {
namespace {

using test::HttpExchange;
using test::LoopbackHttpServer;
using test::Reply;
using testing::Event;
using testing::Messages;
using testing::RunMachine;
using testing::RunOptions;
using testing::Script;
using testing::TempFolder;

using Strings = std::vector<std::string>;
using Vars = std::map<std::string, std::string>;

// ---- TagAttribute ----------------------------------------------------------

TEST(TagAttribute, ReadsValuesAsTheScanSeesThem) {
  struct Case {
    const char* tag;
    const char* name;
    const char* want;
  } cases[] = {
      {"<input name=q value=jobs>", "name", "q"},
      {"<input name=q value=jobs>", "value", "jobs"},
      {"<input name=q>", "NAME", "q"},  // letter case of the name does not matter
      {"<INPUT NAME=q>", "name", "q"},
      {"<input name=\"a b\" x>", "name", "a b"},  // double quotes
      {"<input name='a b' x>", "name", "a b"},    // single quotes
      {"<input name=\"open>", "name", ""},        // no closing quote
      {"<input name=q", "name", ""},              // no ">" and no blank after the value: nothing
      {"<input name=q x", "name", ""},            // nor with a blank but no ">"
      {"<input name=q x>", "name", "q"},          // a blank before the ">" ends it
      {"<input name= q>", "name", ""},            // a blank after "=": empty
      {"<input name = q>", "name", "="},          // only the one character after the name is skipped
      {"<input name=>", "name", ""},
      {"<input type=text>", "name", ""},                     // absent
      {"<input value=\"surname\" name=\"q\">", "name", ""},  // found inside the value first
      {"<input class=username name=q>", "name", "name=q"},   // found inside "username" first
      {"<input name=a&amp;b>", "name", "a&amp;b"},           // no entity decoding
      {"<input name=\xE9t\xE9>", "name", "\xE9t\xE9"},
      {"", "name", ""},
      {"<input name=q>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " / " + c.name);
    EXPECT_EQ(TagAttribute(c.tag, c.name), c.want);
  }
}

// ---- FORM.PARSE --------------------------------------------------------------

class FormCommands : public ::testing::Test {
 protected:
  TempFolder folder;
  TMachineRepository repo{folder.path()};

  // Runs script with Form.Source preset to html; answers the form variables
  // at the first Notify.
  Vars Parse(const std::string& html, const std::string& before = "") {
    repo.SetVariable(1, -1, "Form.Source", html);
    Vars vars;
    RunOptions options;
    options.onEvent = [&](TMachineThread& sender, const Event& e) {
      if (e.type == "SyntaxError") ADD_FAILURE() << "statement failed: " << e.message;
      if (e.type != "Notify" || !vars.empty()) return;
      for (const auto& line : platform::SplitLines(repo.DumpVariables(sender.Item().Id, "form", true))) {
        const size_t eq = line.find('=');
        vars[line.substr(0, eq)] = line.substr(eq + 1);
      }
    };
    RunMachine(repo, before + Script({"FORM.PARSE;", "NOTIFY \"parsed\";"}), options);
    EXPECT_EQ(vars.erase("form.source"), html.empty() ? 0u : 1u);
    return vars;
  }
};

TEST_F(FormCommands, ParseDescribesTheFormAndItsFields) {
  struct Case {
    const char* name;
    std::string html;
    Vars want;
  } cases[] = {
      {"form with text input and checked check box",
       "<html><FORM action=/cgi/find method=GET name=f><input type=text name=q value=jobs maxlength=40>\r\n"
       "<input type=checkbox name=c value=on checked></form>",
       {{"form.action", "/cgi/find"},
        {"form.method", "GET"},
        {"form.name", "f"},
        {"form.part[0].id", "0"},
        {"form.part[0].type", "text"},
        {"form.part[0].name", "q"},
        {"form.part[0].value", "jobs"},
        {"form.part[0].maxlength", "40"},
        {"form.part[1].id", "1"},
        {"form.part[1].type", "checkbox"},
        {"form.part[1].name", "c"},
        {"form.part[1].value", "on"},
        {"form.part[1].checked", "true"}}},
      {"input without type is text; unchecked radio has no Checked",
       "<form><input name=a><input type=RADIO name=r value=1><input type=text name=t checked></form>",
       {{"form.part[0].id", "0"},
        {"form.part[0].type", "text"},
        {"form.part[0].name", "a"},
        {"form.part[1].id", "1"},
        {"form.part[1].type", "RADIO"},
        {"form.part[1].name", "r"},
        {"form.part[1].value", "1"},
        {"form.part[2].id", "2"},
        {"form.part[2].type", "text"},
        {"form.part[2].name", "t"}}},
      {"select one",
       "<form><select name=s><option value=1>One<option value=2 selected>Two</select></form>",
       {{"form.part[0].id", "0"},
        {"form.part[0].name", "s"},
        {"form.part[0].type", "select-one"},
        {"form.part[0].value", "2"},
        {"form.part[0].option[0].value", "1"},
        {"form.part[0].option[0].caption", "One"},
        {"form.part[0].option[1].value", "2"},
        {"form.part[0].option[1].caption", "Two"}}},
      {"select multiple, caption line breaks removed",
       "<SELECT name=m MULTIPLE><OPTION value=x>Ex\r\nits</OPTION><OPTION value=y>Why</SELECT>",
       {{"form.name", "m"},  // no FORM tag: the first tag stands in
        {"form.part[0].id", "0"},
        {"form.part[0].name", "m"},
        {"form.part[0].type", "select-multiple"},
        {"form.part[0].option[0].value", "x"},
        {"form.part[0].option[0].caption", "Exits"},
        {"form.part[0].option[1].value", "y"},
        {"form.part[0].option[1].caption", "Why"}}},
      {"select after the last input is still a list",
       "<form><input name=a><select name=s><option value=1>One</select></form>",
       {{"form.part[0].id", "0"},
        {"form.part[0].type", "text"},
        {"form.part[0].name", "a"},
        {"form.part[1].id", "1"},
        {"form.part[1].name", "s"},
        {"form.part[1].type", "select-one"},
        {"form.part[1].option[0].value", "1"},
        {"form.part[1].option[0].caption", "One"}}},
      {"blanks around = give empty values",
       "<form action= /x><input type= text name= q value= v maxlength= 3></form>",
       {{"form.part[0].id", "0"}, {"form.part[0].type", "text"}}},
      {"a value holding 'name' hides the name",
       "<form><input value=\"surname\" name=\"q\"></form>",
       {{"form.part[0].id", "0"}, {"form.part[0].type", "text"}, {"form.part[0].value", "surname"}}},
      {"fields outside the form count too; entities stay",
       "<input name=before value=a&amp;b><form action=\"/go?x=1&amp;y=2\"></form><input name=after>",
       {{"form.action", "/go?x=1&amp;y=2"},
        {"form.part[0].id", "0"},
        {"form.part[0].type", "text"},
        {"form.part[0].name", "before"},
        {"form.part[0].value", "a&amp;b"},
        {"form.part[1].id", "1"},
        {"form.part[1].type", "text"},
        {"form.part[1].name", "after"}}},
      {"a page without fields", "<p name=para>no form</p>", {{"form.name", "para"}}},
      {"input cut off without >: the scan ends, what was found stays",
       "<form><input name=a><input name=b value=",
       {{"form.part[0].id", "0"}, {"form.part[0].type", "text"}, {"form.part[0].name", "a"}}},
      {"select without </select>: eight characters, no options, the scan goes on",
       "<select name=s><option value=1>One<input name=after>",
       {{"form.name", "s"},
        {"form.part[0].id", "0"},
        {"form.part[0].type", "select-one"},
        {"form.part[1].id", "1"},
        {"form.part[1].type", "text"},
        {"form.part[1].name", "after"}}},
      {"empty source", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.html), c.want);
  }
}

TEST_F(FormCommands, ParseReplacesTheWholeFormTree) {
  const Vars vars = Parse("<form action=/a><input name=q></form>",
                          Script({"form.input[0].name := \"old\";", "form.input[1].name := \"older\";",
                                  "Form.Part[5].Name := \"stale\";"}));
  EXPECT_EQ(
      vars,
      (Vars{
          {"form.action", "/a"}, {"form.part[0].id", "0"}, {"form.part[0].type", "text"}, {"form.part[0].name", "q"}}));
}

// Random and cut-off pages: every parse ends, and no more fields come out
// than the page has field tags.
TEST_F(FormCommands, RandomAndTruncatedPagesNeitherCrashNorHang) {
  const Strings pieces = {"<form action=",
                          "<FORM method=post>",
                          "<input",
                          "<INPUT type=checkbox checked",
                          " name=",
                          " value=",
                          "\"",
                          "'",
                          ">",
                          "<select",
                          " multiple",
                          "</select>",
                          "</SELECT>",
                          "<option",
                          " selected",
                          "text",
                          "\r\n",
                          "\r",
                          "=",
                          " ",
                          "\x80\xff",
                          std::string(1, '\0'),
                          "<",
                          "maxlength=5",
                          "<OPTION value=",
                          "a",
                          "bb"};
  const std::string sample =
      "<html><body><form action=\"/cgi/find\" method=post name='f'>\r\n"
      "<input type=hidden name=token value=\"t1\"><input name=q maxlength=40 value='a b'>\r\n"
      "<select name=loc><option value=1>North\r\n<option value=2 selected>South</select>\r\n"
      "<select name=m multiple><option value=x selected>X</select>"
      "<input type=checkbox name=c checked><input type=submit name=go value=Find></form></body></html>";
  Strings docs;
  std::mt19937 rng(6);
  for (int d = 0; d < 300; ++d) {
    std::string doc;
    const int n = int(rng() % 40);
    for (int k = 0; k < n; ++k) doc += pieces[rng() % pieces.size()];
    docs.push_back(doc);
  }
  for (size_t cut = 0; cut < sample.size(); cut += 3) docs.push_back(sample.substr(0, cut));
  docs.push_back(sample);

  for (size_t k = 0; k < docs.size(); ++k) repo.SetVariable(1, -1, "docs[" + std::to_string(k) + "]", docs[k]);
  Strings counts;
  RunOptions options;
  options.onEvent = [&](TMachineThread&, const Event& e) {
    if (e.type == "SyntaxError") ADD_FAILURE() << "statement failed: " << e.message;
  };
  auto events = RunMachine(repo,
                           Script({"FOR k := 0 TO " + std::to_string(docs.size()) + " DO", "BEGIN",
                                   "Form.Source := docs[k];", "FORM.PARSE;", "NOTIFY Form.Part.Count;", "END;"}),
                           options);
  ASSERT_EQ(events.back(), (Event{"Done", "0"}));
  counts = Messages(events, "Notify");
  ASSERT_EQ(counts.size(), docs.size());
  for (size_t k = 0; k < docs.size(); ++k) {
    size_t tags = 0;
    for (const char* t : {"<INPUT", "<SELECT"})
      for (size_t p = platform::FindText(docs[k], t); p != std::string::npos; p = platform::FindText(docs[k], t, p + 1))
        ++tags;
    EXPECT_LE(size_t(platform::ToInteger(counts[k], 0)), tags) << "document " << k;
  }
  EXPECT_EQ(counts.back(), "6");  // the whole sample
}

TEST(TagAttributeFuzz, AnswersAPieceOfTheTag) {
  const Strings pieces = {"<input", " name=", "value=", "\"", "'", ">", " ", "=", "x", "NAME", "\x80", "\r\n"};
  const Strings names = {"name", "Name", "value", "", "x", "=", "\"", "type"};
  std::mt19937 rng(61);
  for (int i = 0; i < 20000; ++i) {
    std::string tag;
    const int n = int(rng() % 16);
    for (int k = 0; k < n; ++k) tag += pieces[rng() % pieces.size()];
    const std::string& name = names[rng() % names.size()];
    const std::string got = TagAttribute(tag, name);
    ASSERT_NE((tag + " ").find(got), std::string::npos) << tag << " / " << name;
  }
}

// ---- FORM.SUBMIT -------------------------------------------------------------

class FormSubmit : public FormCommands {
 protected:
  LoopbackHttpServer server;
};

TEST_F(FormSubmit, SendsTheChosenFieldsByTheFormsMethod) {
  server.SetFallback(Reply(200, "OK", "result"));
  const std::string fields =
      "form.input[0].name := \"q\";\r\nform.input[0].type := \"text\";\r\nform.input[0].value := \"a b\";\r\n"
      "form.input[1].name := \"go\";\r\nform.input[1].type := \"submit\";\r\nform.input[1].value := \"Find\";\r\n"
      "form.input[2].name := \"other\";\r\nform.input[2].type := \"submit\";\r\nform.input[2].value := \"No\";\r\n";
  struct Case {
    const char* statement;
    const char* method;  // form.method
    const char* action;  // after the server's base URL
    bool sent;
    const char* wantMethod;
    const char* wantTarget;
    const char* wantBody;
  } cases[] = {
      {"FORM.SUBMIT go;", "post", "/find", true, "POST", "/find", "q=a+b&go=Find&"},
      {"FORM.SUBMIT go;", "POST", "/find", true, "POST", "/find", "q=a+b&go=Find&"},
      {"FORM.SUBMIT other;", "get", "/find?", true, "GET", "/find?q=a+b&other=No&", ""},
      {"FORM.SUBMIT go;", "", "/find", true, "GET", "/findq=a+b&go=Find&", ""},  // glued to the path
      {"FORM.SUBMIT Go;", "post", "/find", true, "POST", "/find", "q=a+b&"},     // the button's name as written
      {"FORM.SUBMIT;", "post", "/find", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.statement) + " " + c.method + " " + c.action);
    const size_t before = server.RequestCount();
    // A cookie and a file name set before go with the deleted Http tree.
    auto events = RunMachine(
        repo, fields + Script({"form.method := \"" + std::string(c.method) + "\";",
                               "form.action := \"" + server.Url(c.action) + "\";", "Http.Cookie := \"old=1;\";",
                               "Http.Filename := \"kept.txt\";", c.statement, "Output \"after\";"}));
    ASSERT_EQ(server.RequestCount(), before + (c.sent ? 1 : 0));
    EXPECT_EQ(Messages(events, "Output"), Strings{"after"});
    if (!c.sent) {
      EXPECT_TRUE(Messages(events, "HttpStart").empty());
      EXPECT_EQ(Messages(events, "SyntaxError"), Strings{c.statement});
      continue;
    }
    const auto r = server.Requests().back();
    EXPECT_EQ(r.method, c.wantMethod);
    EXPECT_EQ(r.target, c.wantTarget);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.HeaderCount("Cookie"), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "kept.txt"));
  }
}

// A script fetches a page with a form, parses it, fills form.input and
// submits it; the server checks the exact body.
TEST_F(FormSubmit, AParsedPageIsSentBackWithItsFieldsAndTheChosenButton) {
  const std::string page =
      "<html><body><h1>Search</h1>\r\n<form method=\"POST\" action=\"" + server.Url("/search") +
      "\" name=s>\r\n"
      "<input type=hidden name=token value=\"t&amp;1\">\r\n<input name=q maxlength=60>\r\n"
      "<select name=loc><option value=n>North<option value=s selected>South</select>\r\n"
      "<input type=submit name=go value=Search><input type=submit name=reset value=Clear></form></body></html>";
  server.Route("/form", Reply(200, "OK", page));
  std::string received;
  server.Route("/search", [&](HttpExchange& x) {
    const bool right = x.Request().body == "token=t&amp;1&q=clerk+jobs&loc=n&go=Search&";
    x.Respond(200, "OK", right ? "found 3 jobs" : "wrong body: " + x.Request().body);
  });
  auto events = RunMachine(
      repo,
      Script({"Http.URL := \"" + server.Url("/form") + "\";", "HTTP.GET;", "Form.Source := Http.Source;", "FORM.PARSE;",
              "FOR i := 0 TO Form.Part.Count DO", "BEGIN", "form.input[i].name := Form.Part[i].Name;",
              "form.input[i].type := Form.Part[i].Type;", "form.input[i].value := Form.Part[i].Value;", "END;",
              "form.input[1].value := \"clerk jobs\";", "form.input[2].value := Form.Part[2].Option[0].Value;",
              "form.action := Form.Action;", "form.method := Form.Method;", "FORM.SUBMIT go;", "Output Http.Source;"}));
  EXPECT_EQ(Messages(events, "Output"), Strings{"found 3 jobs\r\n"});
  ASSERT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(server.Requests()[1].method, "POST");
  EXPECT_EQ(server.Requests()[1].target, "/search");
}

}  // namespace
}  // namespace ps5x::engine
