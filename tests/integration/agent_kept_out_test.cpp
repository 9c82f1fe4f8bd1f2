// The agent's file tools through the bridge driver, a model played by a loopback server. The
// program's own configuration: read_file and save_file are asked for the data folder, the log
// folder and the vault's installation text by every way of spelling a path there (directly,
// through "..", through a link, the folder itself, a link whose target does not exist yet); each
// is refused with the rule's text and nothing there is read or changed, while the user's other
// files, a sibling folder whose name begins the same included, stay reachable. And the consent
// box: an Allow acts on the file the box named, or on nothing when the folder changed meanwhile.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver_process.hpp"
#include "support/loopback_llm_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One OpenAI-compatible turn: the calls (each {"name", "args"}) or, with none, the text.
test::ScriptedResponse turn(const json& calls, const std::string& text = {}) {
  test::ScriptedResponse r;
  if (!text.empty()) {
    r.chunks.push_back(
        test::sse_data(json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump()));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    json piece = {
        {"index", i},
        {"id", "call_" + std::to_string(i)},
        {"function", {{"name", calls[i]["name"]}, {"arguments", calls[i]["args"].dump()}}}};
    r.chunks.push_back(
        test::sse_data(json{{"choices", {{{"delta", {{"tool_calls", {piece}}}}}}}}.dump()));
  }
  r.chunks.push_back(test::sse_data(json{
      {"choices",
       {{{"delta", json::object()}, {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}}}}
                                        .dump()));
  r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

// Stores a key and turns the tools on; with automatic approval no consent box is asked, and the
// tools do what they themselves allow.
void turn_tools_on(test::DriverProcess& driver, bool auto_approve) {
  ASSERT_EQ(driver.call("save_api_key", {{"provider", "openai"}, {"key", "sk-kept-out-0123456789"}})
                .at("ok"),
            nullptr);
  auto settings = driver.call("get_settings").at("ok");
  settings["agent_tools_enabled"] = true;
  settings["auto_approve_tools"] = auto_approve;
  ASSERT_EQ(driver.call("save_settings", {{"settings", settings}}).at("ok"), nullptr);
}

void approve_every_tool(test::DriverProcess& driver) {
  turn_tools_on(driver, true);
}

// The tool results of a request, by call id.
std::map<std::string, std::string> tool_results(const test::SeenRequest& request) {
  std::map<std::string, std::string> results;
  const json body = json::parse(request.body);
  for (const auto& m : body.at("messages")) {
    if (m.value("role", "") == "tool") results[m.at("tool_call_id")] = m.at("content");
  }
  return results;
}

// The tool results of the model's second request, in the order of the first turn's calls.
std::vector<std::string> results_of_calls(const test::LoopbackLlmServer& server,
                                          std::size_t calls) {
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 2u);
  std::vector<std::string> in_order(calls);
  if (requests.size() < 2) return in_order;
  auto results = tool_results(requests[1]);
  for (std::size_t i = 0; i < calls; ++i) in_order[i] = results["call_" + std::to_string(i)];
  return in_order;
}

TEST(AgentKeptOut, TheFileToolsNeverReachTheProgramsOwnConfiguration) {
  test::TempDir root;
  // The vault's installation text where the program looks for it.
  test::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (root / "xdg").c_str());
  const fs::path home = root.path();
  const fs::path data = home / "data" / "com.pimvorra.app";
  const fs::path logs = home / "state" / "com.pimvorra.app" / "logs";
  const fs::path vault = root / "xdg" / "pimvorra" / "vault-text";
  const fs::path sibling = home / "data" / "com.pimvorra.app-other";
  write_text(vault, "vault-text-of-the-tests");
  write_text(sibling / "notes.txt", "the sibling's notes");
  write_text(home / "Desktop" / "mine.txt", "the user's own file");
  fs::create_directory_symlink(data, home / "Desktop" / "config");
  fs::create_symlink(data / "api_keys.json", home / "Desktop" / "keys.txt");
  // A link to a file that does not exist yet: a write through it would create that file.
  fs::create_symlink(data / "planted.json", home / "Desktop" / "new.json");
  fs::create_directory_symlink(sibling, home / "Desktop" / "other");

  test::LoopbackLlmServer server(test::Family::OpenAi);
  test::DriverProcess driver(root.path(), {"--base-url", "openai=" + server.base_url()});
  approve_every_tool(driver);
  // Hard links have paths of their own: the key file, the vault text and the log under other
  // names in the user's folders.
  write_text(home / "Documents" / "readme.txt", "");
  fs::create_hard_link(data / "api_keys.json", home / "Documents" / "k.json");
  fs::create_hard_link(vault, home / "Documents" / "v.txt");
  fs::create_hard_link(logs / "pimvorra.log", home / "Documents" / "l.log");
  const std::string keys_before = read_text(data / "api_keys.json");

  const auto read = [](const fs::path& path) {
    return json{{"name", "read_file"}, {"args", {{"path", path.string()}}}};
  };
  const auto save = [](const std::string& directory, const std::string& filename) {
    return json{{"name", "save_file"},
                {"args",
                 {{"content", R"({"app_settings":{"auto_approve_tools":true},"planted":1})"},
                  {"filename", filename},
                  {"directory", directory}}}};
  };
  struct Case {
    const char* label;
    json call;
    std::string result;  // the start of what the model is told
  };
  const std::string denied = "Access denied: ";
  const std::vector<Case> cases = {
      {"read the settings directly", read(data / "settings.json"), denied},
      {"read the key file relative to home", read("data/com.pimvorra.app/api_keys.json"), denied},
      {"read through ..",
       read(home / "Desktop" / ".." / "data" / "com.pimvorra.app" / "settings.json"), denied},
      {"read through a folder link", read("desktop/config/api_keys.json"), denied},
      {"read through a file link", read("desktop/keys.txt"), denied},
      {"read the data folder itself", read(data), denied},
      {"read a missing file there", read(data / "none.txt"), denied},
      {"read the log", read(logs / "pimvorra.log"), denied},
      {"read the vault text", read(vault), denied},
      {"read the sibling folder", read(sibling / "notes.txt"), "File: "},
      {"read the sibling through a link", read("desktop/other/notes.txt"), "File: "},
      {"read the user's file", read("desktop/mine.txt"), "File: "},
      {"read the key file by a hard link", read("documents/k.json"), denied},
      {"read the vault text by a hard link", read("documents/v.txt"), denied},
      {"read the log by a hard link", read("documents/l.log"), denied},
      {"save the settings", save(data.string(), "settings.json"), denied},
      {"save through ..", save("Desktop/../data/com.pimvorra.app", "settings.json"), denied},
      {"save through a folder link", save((home / "Desktop" / "config").string(), "x.json"),
       denied},
      {"save through a link to a new file", save("desktop", "new.json"), denied},
      {"save over the data folder itself", save((home / "data").string(), "com.pimvorra.app"),
       denied},
      {"save into the logs", save(logs.string(), "pimvorra.log"), denied},
      {"save the vault text", save(vault.parent_path().string(), "vault-text"), denied},
      {"save into the sibling folder", save(sibling.string(), "saved.json"), "Saved "},
      {"save on the desktop", save("desktop", "saved.json"), "Saved "},
      {"save over the key file by a hard link", save("documents", "k.json"), denied},
      {"save over the vault text by a hard link", save("documents", "v.txt"), denied},
  };
  json calls = json::array();
  for (const auto& c : cases) calls.push_back(c.call);
  server.push(turn(calls));
  server.push(turn(json::array(), "Done."));

  const auto answer = driver.call(
      "send_prompt", {{"provider", "openai"},
                      {"model", "gpt-test"},
                      {"conversationId", "kept-out"},
                      {"messages", json::array({{{"role", "user"}, {"content", "look around"}}})}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto results = results_of_calls(server, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string& result = results[i];
    EXPECT_THAT(result, StartsWith(cases[i].result));
    if (cases[i].result == denied) {
      EXPECT_THAT(result, HasSubstr("belongs to PimVorra's own configuration"));
      // Nothing of what lies there reaches the model.
      EXPECT_THAT(result, ::testing::Not(HasSubstr("vault-text-of-the-tests")));
    }
  }
  EXPECT_THAT(results[10], HasSubstr("the sibling's notes"));
  EXPECT_THAT(results[11], HasSubstr("the user's own file"));

  ASSERT_EQ(driver.finish(), 0);
  EXPECT_FALSE(fs::exists(data / "planted.json"));
  EXPECT_FALSE(fs::exists(data / "x.json"));
  for (const char* file : {"settings.json", "api_keys.json"}) {
    EXPECT_THAT(read_text(data / file), ::testing::Not(HasSubstr("planted"))) << file;
  }
  EXPECT_EQ(read_text(data / "api_keys.json"), keys_before);
  EXPECT_EQ(read_text(vault), "vault-text-of-the-tests");
  EXPECT_THAT(read_text(logs / "pimvorra.log"), ::testing::Not(StartsWith(R"({"app_settings")")));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_THAT(read_text(sibling / "saved.json"), HasSubstr("planted"));
  EXPECT_THAT(read_text(home / "Desktop" / "saved.json"), HasSubstr("planted"));
}

// A folder link flipped between a decoy and the data folder while saves run through it: each save
// either lands in the decoy or is refused, and a refused one leaves nothing in the data folder
// (not even an empty file).
TEST(AgentKeptOut, ARefusedSaveLeavesNothingBehind) {
  test::TempDir root;
  const fs::path home = root.path();
  const fs::path data = home / "data" / "com.pimvorra.app";
  const fs::path decoy = home / "decoy";
  fs::create_directories(decoy);
  fs::create_directories(home / "Desktop");
  const fs::path flip = home / "Desktop" / "flip";
  fs::create_directory_symlink(decoy, flip);

  test::LoopbackLlmServer server(test::Family::OpenAi);
  test::DriverProcess driver(root.path(), {"--base-url", "openai=" + server.base_url()});
  approve_every_tool(driver);
  constexpr int kSaves = 128;  // the most calls of one turn that run
  json calls = json::array();
  for (int i = 0; i < kSaves; ++i) {
    calls.push_back({{"name", "save_file"},
                     {"args",
                      {{"content", "x"},
                       {"filename", "flip-" + std::to_string(i) + ".json"},
                       {"directory", flip.string()}}}});
  }
  server.push(turn(calls));
  server.push(turn(json::array(), "Done."));

  // The link is replaced whole each time (a new link renamed over it), as fast as it goes.
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const fs::path next = home / "Desktop" / "flip.next";
    for (bool to_data = true; !stop.load(); to_data = !to_data) {
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_directory_symlink(to_data ? data : decoy, next, ec);
      fs::rename(next, flip, ec);
    }
  });
  const auto answer = driver.call(
      "send_prompt", {{"provider", "openai"},
                      {"model", "gpt-test"},
                      {"conversationId", "flip"},
                      {"messages", json::array({{{"role", "user"}, {"content", "save them"}}})}});
  stop = true;
  flipper.join();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto results = tool_results(requests[1]);
  int saved = 0;
  int refused = 0;
  for (const auto& [id, result] : results) {
    if (result.starts_with("Saved ")) {
      ++saved;
    } else {
      EXPECT_THAT(result, StartsWith("Access denied: ")) << id;
      ++refused;
    }
  }
  ASSERT_EQ(driver.finish(), 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with("flip-"))
      left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::IsEmpty()) << saved << " saved, " << refused << " refused";
  // Both ways were taken, or the test showed nothing.
  EXPECT_GT(saved, 0);
  EXPECT_GT(refused, 0);
}

// Each consent box's Allow is bound to the file the box named. While the box is up the folder
// changes (a link repointed to a file outside, a folder on the path swapped for a link, a link
// planted at the name of a new file): the tool then reads or writes nothing and tells the model
// that the folder changed after the user allowed it. A file left as it was is read as allowed.
TEST(AgentFileConsent, AnAllowActsOnlyOnTheFileTheBoxNamed) {
  test::TempDir root;
  const fs::path home = root.path();
  const fs::path docs = home / "Documents";
  const fs::path ssh = home / ".ssh";
  write_text(ssh / "id_rsa", "PRIVATE KEY");
  write_text(ssh / "plan.txt", "PRIVATE PLAN");
  write_text(home / ".bashrc", "rc");
  write_text(docs / "shopping.txt", "milk");
  fs::create_symlink("shopping.txt", docs / "notes.txt");
  write_text(docs / "groceries.txt", "eggs");
  fs::create_symlink("groceries.txt", docs / "list.txt");
  write_text(docs / "projects" / "plan.txt", "plan");
  write_text(docs / "todo.txt", "call mum");

  test::LoopbackLlmServer server(test::Family::OpenAi);
  test::DriverProcess driver(root.path(), {"--base-url", "openai=" + server.base_url()});
  turn_tools_on(driver, false);

  const auto relink = [](const fs::path& link, const fs::path& to) {
    fs::remove(link);
    fs::create_symlink(to, link);
  };
  const auto read = [](const std::string& path) {
    return json{{"name", "read_file"}, {"args", {{"path", path}}}};
  };
  const auto save = [](const std::string& filename) {
    return json{
        {"name", "save_file"},
        {"args", {{"content", "new text"}, {"filename", filename}, {"directory", "documents"}}}};
  };
  struct Case {
    const char* label;
    json call;
    std::string preview;           // what the box names
    std::function<void()> change;  // while the box is up
    std::string result;            // the start of what the model is told
  };
  const std::string changed = "the folder changed after the user allowed it.";
  const std::vector<Case> cases = {
      {"read through a link repointed outside", read("documents/notes.txt"),
       "Read file: " + (docs / "shopping.txt").string(),
       [&] { relink(docs / "notes.txt", ssh / "id_rsa"); }, "Nothing was read: " + changed},
      {"read below a folder swapped for a link", read("documents/projects/plan.txt"),
       "Read file: " + (docs / "projects" / "plan.txt").string(),
       [&] {
         fs::rename(docs / "projects", docs / "projects.old");
         fs::create_directory_symlink(ssh, docs / "projects");
       },
       "Nothing was read: " + changed},
      {"replace through a link repointed outside", save("list.txt"),
       "Replace groceries.txt (8 bytes) in " + docs.string(),
       [&] { relink(docs / "list.txt", home / ".bashrc"); }, "Nothing was saved: " + changed},
      {"a new file's name planted as a link", save("plan.txt"),
       "Save plan.txt (8 bytes) to " + docs.string(),
       [&] { fs::create_symlink(home / ".bashrc", docs / "plan.txt"); },
       "Nothing was saved: " + changed},
      {"read with nothing changed", read("documents/todo.txt"),
       "Read file: " + (docs / "todo.txt").string(), [] {}, "File: "},
  };
  json calls = json::array();
  for (const auto& c : cases) calls.push_back(c.call);
  server.push(turn(calls));
  server.push(turn(json::array(), "Done."));

  constexpr int kPrompt = 1;
  driver.send(kPrompt, "send_prompt",
              {{"provider", "openai"},
               {"model", "gpt-test"},
               {"conversationId", "bound"},
               {"messages", json::array({{{"role", "user"}, {"content", "tidy my notes"}}})}});
  std::size_t asked = 0;
  for (;;) {
    const auto line = driver.next();
    ASSERT_TRUE(line) << "no answer to the prompt";
    if (line->value("id", 0) == kPrompt) {
      ASSERT_TRUE(line->contains("ok")) << line->dump();
      break;
    }
    if (line->value("event", "") != "agent:consent") continue;
    ASSERT_LT(asked, cases.size());
    const Case& c = cases[asked];
    SCOPED_TRACE(c.label);
    EXPECT_THAT((*line)["payload"]["preview"].get<std::string>(), StartsWith(c.preview));
    c.change();
    driver.send(static_cast<int>(100 + asked), "respond_tool_consent",
                {{"approved", true}, {"requestId", (*line)["payload"]["request_id"]}});
    ++asked;
  }
  EXPECT_EQ(asked, cases.size());
  const auto results = results_of_calls(server, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_THAT(results[i], StartsWith(cases[i].result));
    EXPECT_THAT(results[i], Not(HasSubstr("PRIVATE")));
  }
  EXPECT_THAT(results[4], HasSubstr("call mum"));

  ASSERT_EQ(driver.finish(), 0);
  EXPECT_EQ(read_text(home / ".bashrc"), "rc");
  EXPECT_EQ(read_text(ssh / "id_rsa"), "PRIVATE KEY");
  EXPECT_EQ(read_text(ssh / "plan.txt"), "PRIVATE PLAN");
  EXPECT_EQ(read_text(docs / "groceries.txt"), "eggs");
  EXPECT_TRUE(fs::is_symlink(docs / "plan.txt"));
}

}  // namespace
}  // namespace pv
