// The file tools' folder aliases on a desktop in another language, through the bridge driver on
// a real X desktop: desktop, documents and downloads are the folders user-dirs.dirs names
// (~/Schreibtisch, ~/Bureau...), and the texts the model reads keep their form.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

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
    test::DriverProcess driver(
        home, {"--base-url", "openai=" + model.base_url(), "--consent-timeout-ms", "10000"});
    ASSERT_EQ(driver.call("save_api_key", {{"provider", "openai"}, {"key", "sk-test-folders"}})
                  .value("ok", json("missing")),
              nullptr);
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

}  // namespace
}  // namespace pv
