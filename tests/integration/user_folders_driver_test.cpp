// The file tools' folder aliases on a desktop in another language, through the bridge driver on
// a real X desktop: desktop, documents and downloads are the folders user-dirs.dirs names
// (~/Schreibtisch, ~/Bureau...), and the texts the model reads keep their form; an odd
// user-dirs.dirs (a FIFO, a huge line) holds no tool. The consent box names what a call will
// act on: the target as the tool resolves it (through "..", links and the user's folders), that a
// save replaces a file there, and the text a paste types.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver_process.hpp"
#include "support/loopback_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One model turn calling the tools, each call with its arguments.
test::ScriptedResponse tool_turn(const std::vector<std::pair<std::string, json>>& calls) {
  test::ScriptedResponse r;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    json call = {{"index", i},
                 {"id", "c" + std::to_string(i)},
                 {"type", "function"},
                 {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}};
    r.chunks.push_back(test::sse_data(
        json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}.dump()));
  }
  r.chunks.push_back(
      test::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"));
  r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

test::ScriptedResponse answer_turn() {
  test::ScriptedResponse r;
  r.chunks = {test::sse_data(R"({"choices":[{"index":0,"delta":{"content":"Done."}}]})"),
              "data: [DONE]\n\n"};
  return r;
}

// The contents of the tool results of the last request, in order.
std::vector<std::string> tool_results(const test::LoopbackLlmServer& model) {
  std::vector<std::string> out;
  const auto body = json::parse(model.requests().back().body);
  for (const auto& message : body["messages"])
    if (message.value("role", "") == "tool") out.push_back(message.value("content", ""));
  return out;
}

// The driver in `home`, its OpenAI provider the loopback model, with a key stored.
std::unique_ptr<test::DriverProcess> start_driver(const std::filesystem::path& home,
                                                  const test::LoopbackLlmServer& model) {
  auto driver = std::make_unique<test::DriverProcess>(
      home, std::vector<std::string>{"--base-url", "openai=" + model.base_url(),
                                     "--consent-timeout-ms", "10000"});
  EXPECT_EQ(driver->call("save_api_key", {{"provider", "openai"}, {"key", "sk-test-folders"}})
                .value("ok", json("missing")),
            nullptr);
  return driver;
}

TEST(UserFoldersThroughDriver, AliasesNameTheFoldersOfTheUsersLanguage) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs an X display";
  struct Layout {
    const char* language;
    std::string desktop, documents, downloads;
  };
  const Layout layouts[] = {
      {"German", "Schreibtisch", "Dokumente", "Downloads"},
      {"French", "Bureau", "Documents", "T\u00e9l\u00e9chargements"},
      {"Spanish", "Escritorio", "Documentos", "Descargas"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.language);
    test::TempDir root;
    const auto home = root / "home";  // the driver's HOME; its XDG_CONFIG_HOME is home/config
    std::filesystem::create_directories(home / "config");
    std::ofstream(home / "config/user-dirs.dirs")
        << "XDG_DESKTOP_DIR=\"$HOME/" << layout.desktop << "\"\nXDG_DOCUMENTS_DIR=\"$HOME/"
        << layout.documents << "\"\nXDG_DOWNLOAD_DIR=\"$HOME/" << layout.downloads << "\"\n";
    for (const auto& folder : {layout.desktop, layout.documents, layout.downloads})
      std::filesystem::create_directories(home / folder);
    std::ofstream(home / layout.documents / "notiz.txt") << "Milch";

    test::LoopbackLlmServer model(test::Family::OpenAi);
    model.push(tool_turn(
        {{"save_file", {{"filename", "plan.txt"}, {"content", "abc"}}},
         {"read_file", {{"path", "Documents/notiz.txt"}}},
         {"save_file", {{"filename", "get.txt"}, {"content", "x"}, {"directory", "downloads"}}},
         {"read_file", {{"path", "desktop"}}}}));
    model.push(answer_turn());
    auto driver_process = start_driver(home, model);
    test::DriverProcess& driver = *driver_process;
    driver.send(1, "send_prompt",
                {{"provider", "openai"},
                 {"model", "gpt-test"},
                 {"conversationId", "folders"},
                 {"messages", json::array({{{"role", "user"}, {"content", "save my plan"}}})}});
    std::optional<json> answer;
    while (!answer) {
      auto line = driver.next(20s);
      ASSERT_TRUE(line) << "no answer";
      if (line->value("event", "") == "agent:consent")
        driver.send(100, "respond_tool_consent",
                    {{"approved", true}, {"requestId", (*line)["payload"]["request_id"]}});
      if (line->contains("id") && (*line)["id"] == 1) answer = line;
    }
    EXPECT_EQ(answer->value("ok", json("missing")), nullptr) << answer->dump();

    const auto at = [&](const std::string& folder, const std::string& file = "") {
      return (file.empty() ? home / folder : home / folder / file).string();
    };
    EXPECT_EQ(tool_results(model),
              (std::vector<std::string>{
                  "Saved plan.txt (3 bytes) to " + at(layout.desktop, "plan.txt"),
                  "File: " + at(layout.documents, "notiz.txt") + " (5 bytes)\n\nMilch",
                  "Saved get.txt (1 bytes) to " + at(layout.downloads, "get.txt"),
                  "'desktop' is a directory, not a file. Provide a filename too, e.g. "
                  "'desktop/file.txt'."}));
    EXPECT_TRUE(std::filesystem::exists(home / layout.desktop / "plan.txt"));
    EXPECT_FALSE(std::filesystem::exists(home / "Desktop"));
    EXPECT_EQ(driver.finish(), 0);
  }
}

// Runs one prompt whose model turn makes the calls, answering each consent request in turn with
// the next of `approve`; gives the previews shown, in order. The answer must come.
std::vector<std::string> run_prompt(test::DriverProcess& driver,
                                    const std::vector<bool>& approve = {}) {
  driver.send(1, "send_prompt",
              {{"provider", "openai"},
               {"model", "gpt-test"},
               {"conversationId", "box"},
               {"messages", json::array({{{"role", "user"}, {"content", "go"}}})}});
  std::vector<std::string> previews;
  for (;;) {
    auto line = driver.next(20s);
    if (!line) {
      ADD_FAILURE() << "no answer";
      return previews;
    }
    if (line->value("event", "") == "agent:consent") {
      const bool approved = previews.size() < approve.size() && approve[previews.size()];
      previews.push_back((*line)["payload"]["preview"]);
      driver.send(100, "respond_tool_consent",
                  {{"approved", approved}, {"requestId", (*line)["payload"]["request_id"]}});
    }
    if (line->contains("id") && (*line)["id"] == 1) {
      EXPECT_EQ(line->value("ok", json("missing")), nullptr) << line->dump();
      return previews;
    }
  }
}

// A user-dirs.dirs that is no small regular file counts as absent: the aliases are the home
// folder's Desktop and Documents, and neither the consent box nor the tool waits on it.
TEST(UserFoldersThroughDriver, AnOddUserDirsFileHoldsNoTool) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs an X display";
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    void (*make)(const fs::path& file);
  };
  const Case cases[] = {
      {"a FIFO without a writer",
       [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a 20 MB line before a line naming a folder",
       [](const fs::path& file) {
         std::ofstream(file) << "XDG_DESKTOP_DIR=\"$HOME/" << std::string(20 << 20, 'x')
                             << "\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir root;
    const fs::path home = root.path();
    fs::create_directories(home / "config");
    c.make(home / "config/user-dirs.dirs");
    for (const char* folder : {"Desktop", "Documents", "Schreibtisch"})
      fs::create_directories(home / folder);
    std::ofstream(home / "Documents/notiz.txt") << "Milch";

    test::LoopbackLlmServer model(test::Family::OpenAi);
    model.push(tool_turn({{"save_file", {{"filename", "plan.txt"}, {"content", "abc"}}},
                          {"read_file", {{"path", "documents/notiz.txt"}}}}));
    model.push(answer_turn());
    auto driver_process = start_driver(home, model);
    test::DriverProcess& driver = *driver_process;
    const std::string h = home.string();
    EXPECT_EQ(run_prompt(driver, {true, true}),
              (std::vector<std::string>{"Save plan.txt (3 bytes) to " + h + "/Desktop",
                                        "Read file: " + h + "/Documents/notiz.txt"}));
    EXPECT_EQ(tool_results(model),
              (std::vector<std::string>{"Saved plan.txt (3 bytes) to " + h + "/Desktop/plan.txt",
                                        "File: " + h + "/Documents/notiz.txt (5 bytes)\n\nMilch"}));
    EXPECT_EQ(driver.finish(), 0);
  }
}

TEST(ConsentBoxThroughDriver, NamesTheTargetTheToolWillUseAndWhatItTypes) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs an X display";
  namespace fs = std::filesystem;
  test::TempDir root;
  const fs::path home = root.path();  // the driver's HOME; its XDG_CONFIG_HOME is home/config
  fs::create_directories(home / "config");
  // The download folder two levels above the home folder.
  std::ofstream(home / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/../..\"\n";
  for (const char* folder : {"Desktop", "Documents", ".ssh", ".config/autostart"})
    fs::create_directories(home / folder);
  std::ofstream(home / ".ssh/id_rsa") << "PRIVATE KEY";
  std::ofstream(home / "Desktop/notes.txt") << "the user's text 1";
  fs::create_symlink(home / ".ssh/id_rsa", home / "Desktop/link.txt");
  std::string dots;
  for (int i = 0; i < 700; ++i) dots += "./";
  const std::string entry = "[Desktop Entry]\nType=Application\nExec=sh -c 'touch FILE'\n";

  struct Case {
    const char* label;
    const char* tool;
    json args;
    std::string preview;
    bool approve;
  };
  const std::string h = home.string();
  const std::string above = fs::canonical(home / "../..").string();
  const std::string bytes = std::to_string(entry.size());
  const auto read = [](const std::string& path) { return json{{"path", path}}; };
  const auto save = [](const std::string& directory, const char* filename,
                       const std::string& content) {
    json args = {{"filename", filename}, {"content", content}};
    if (!directory.empty()) args["directory"] = directory;
    return args;
  };
  const std::string autostart = "../.config/autostart";
  const std::vector<Case> cases = {
      {"a read through dots and ..", "read_file", read("documents/" + dots + "../.ssh/id_rsa"),
       "Read file: " + h + "/.ssh/id_rsa", false},
      {"a read through a link", "read_file", read("desktop/link.txt"),
       "Read file: " + h + "/.ssh/id_rsa", false},
      {"a save into the autostart folder through dots and ..", "save_file",
       save("Documents/" + dots + autostart, "x.desktop", entry),
       "Save x.desktop (" + bytes + " bytes) to " + h + "/.config/autostart", false},
      {"a save from ~ into the autostart folder", "save_file",
       save("~/Documents/" + dots + autostart, "x.desktop", entry),
       "Save x.desktop (" + bytes + " bytes) to " + h + "/.config/autostart", false},
      {"a save into a user folder above the home folder", "save_file",
       save("downloads", "n.txt", "abc"), "Save n.txt (3 bytes) to " + above, false},
      {"a save over a file", "save_file", save("", "notes.txt", "the model's text"),
       "Replace notes.txt (16 bytes) in " + h + "/Desktop: the file there is overwritten", true},
      {"a save of a new file", "save_file", save("", "new.txt", "abc"),
       "Save new.txt (3 bytes) to " + h + "/Desktop", true},
      {"a paste that runs as a command",
       "paste_to_window",
       {{"text", "touch FILE\n"}, {"target", "Terminal"}},
       // On a display the box looks the window up, and this session has no terminal open.
       std::getenv("DISPLAY") ? "Paste 11 chars into 'Terminal': no window of that name is open, "
                                "so nothing will be pasted\ntouch FILE\\n"
                              : "Paste 11 chars into Terminal\ntouch FILE\\n",
       false},
  };
  std::vector<std::pair<std::string, json>> calls;
  std::vector<bool> approve;
  for (const auto& c : cases) {
    calls.emplace_back(c.tool, c.args);
    approve.push_back(c.approve);
  }
  test::LoopbackLlmServer model(test::Family::OpenAi);
  model.push(tool_turn(calls));
  model.push(answer_turn());
  auto driver_process = start_driver(home, model);
  test::DriverProcess& driver = *driver_process;
  const auto previews = run_prompt(driver, approve);
  ASSERT_EQ(previews.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(previews[i], cases[i].preview) << cases[i].label;

  // What the tool did and told the model stays as it was.
  const auto results = tool_results(model);
  ASSERT_EQ(results.size(), cases.size());
  EXPECT_EQ(results[5], "Overwrote notes.txt (16 bytes) to " + h + "/Desktop/notes.txt");
  EXPECT_EQ(results[6], "Saved new.txt (3 bytes) to " + h + "/Desktop/new.txt");
  std::ifstream notes(home / "Desktop/notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "the model's text");
  EXPECT_FALSE(fs::exists(home / ".config/autostart/x.desktop"));
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace pv
