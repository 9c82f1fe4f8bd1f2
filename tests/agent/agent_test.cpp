// The agent's pure parts: the message list it sends, the consent previews and rules, and the
// decisions of the tool paths.
#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include "agent/executor.hpp"
#include "agent/tool_paths.hpp"
#include "support/fake_desktop.hpp"
#include "support/scoped_env.hpp"

namespace pv {
namespace {

std::vector<ChatMessage> msgs(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<ChatMessage> out;
  for (auto& [role, content] : list) out.push_back({role, content});
  return out;
}

TEST(AgentMessages, SystemEntryIsThePromptPlusTheLastSystemMessage) {
  EXPECT_EQ(kAgentSystemPrompt.size(), 430u);
  EXPECT_NE(kAgentSystemPrompt.find("a desktop overlay on Linux. You can use"), std::string::npos);
  auto plain = build_agent_messages(msgs({{"user", "hi"}}));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0]["content"], std::string(kAgentSystemPrompt));

  auto with = build_agent_messages(msgs({{"system", " Be brief "}, {"user", "hi"}}));
  EXPECT_EQ(with[0]["content"],
            std::string(kAgentSystemPrompt) + "\nUser instructions:\n Be brief \n");

  // Only the last system message counts, even when it is empty.
  auto last_empty = build_agent_messages(msgs({{"system", "old"}, {"user", "a"}, {"system", ""}}));
  EXPECT_EQ(last_empty[0]["content"], std::string(kAgentSystemPrompt));
}

TEST(AgentMessages, OnlyTheLastSixNonSystemMessagesAreCopied) {
  std::vector<ChatMessage> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({i % 2 ? "assistant" : "user", std::to_string(i)});
  auto list = build_agent_messages(ten);
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[1]["content"], "4");
  EXPECT_EQ(list[6]["content"], "9");
  EXPECT_EQ(list[1].dump(), R"({"content":"4","role":"user"})") << "keys in byte order";
  EXPECT_EQ(build_agent_messages(msgs({{"user", "a"}, {"weird", "b"}})).size(), 3u);
}

TEST(ConsentPreview, TextsAndDefaults) {
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string preview;
  };
  const std::string eighty(80, 'a');
  // A three-byte character over bytes 79 to 81 moves the cut back to byte 78.
  const std::string straddle = std::string(78, 'b') + "\u20ac" + "tail";
  // Ten lines of one character and its line end: the first eight are shown.
  std::string many_lines, first_eight;
  for (int i = 0; i < 10; ++i) {
    many_lines += std::string(1, static_cast<char>('a' + i)) + "\n";
    if (i < 8) first_eight += std::string(i == 0 ? "" : "\n") + static_cast<char>('a' + i) + "\\n";
  }
  const std::string long_line(500, 'y');
  std::string dotted = "documents/";
  for (int i = 0; i < 700; ++i) dotted += "./";
  dotted += "../.ssh/id_rsa";
  std::string deep = "/home";
  for (int i = 0; i < 30; ++i) deep += "/folder" + std::to_string(i);
  deep += "/notes.txt";
  // The folders that fit in 120 characters with "/home/\u2026" before them.
  std::string deep_tail;
  for (int i = 19; i < 30; ++i) deep_tail += "/folder" + std::to_string(i);
  deep_tail += "/notes.txt";
  const Case cases[] = {
      {"open_app", {{"app_name", "Notepad"}}, "Open Notepad"},
      {"open_app", "not an object", "Open unknown"},
      {"read_file", {{"path", 5}}, "Read file: unknown"},
      // The folder is named as the tool resolves it: a blank or missing directory is the
      // desktop folder, an alias its folder, a relative path lies under the home folder.
      {"save_file", {{"content", "\u00e9a"}}, "Save file (3 bytes) to /home/tester/Desktop"},
      {"save_file",
       {{"filename", "k2.txt"}, {"directory", ""}, {"content", "some text"}},
       "Save k2.txt (9 bytes) to /home/tester/Desktop"},
      {"save_file",
       {{"filename", "n.txt"}, {"directory", "DOCUMENTS"}, {"content", ""}},
       "Save n.txt (0 bytes) to /home/tester/Documents"},
      {"save_file",
       {{"filename", "n.txt"}, {"directory", "projects/x"}, {"content", ""}},
       "Save n.txt (0 bytes) to /home/tester/projects/x"},
      {"save_file",
       {{"filename", "n.txt"}, {"directory", "/srv/out"}, {"content", ""}},
       "Save n.txt (0 bytes) to /srv/out"},
      {"write_clipboard", {{"text", eighty}}, eighty},
      {"write_clipboard", {{"text", eighty + "a"}}, eighty + "\u2026"},
      {"write_clipboard", {{"text", straddle}}, std::string(78, 'b') + "\u2026"},
      {"write_clipboard", nlohmann::json::object(), "[content]"},
      {"write_clipboard", {{"text", ""}}, ""},
      // A paste shows its text under the template, a line of the box per line of the text,
      // its line ends, tabs and other controls written out.
      {"paste_to_window", {{"text", "h\u00e9llo"}}, "Paste 5 chars into active window\nh\u00e9llo"},
      {"paste_to_window", {{"text", "x"}, {"target", "Editor"}}, "Paste 1 chars into Editor\nx"},
      {"paste_to_window",
       {{"text", "touch FILE\n"}, {"target", "Terminal"}},
       "Paste 11 chars into Terminal\ntouch FILE\\n"},
      {"paste_to_window",
       {{"text", "cd  /tmp\r\n\t\x1b[2J\rrm x"}},
       "Paste 20 chars into active window\ncd  /tmp\\r\\n\n\\t\\u001B[2J\\r\nrm x"},
      {"paste_to_window",
       {{"text", many_lines}},
       "Paste 20 chars into active window\n" + first_eight + "\n\u2026 4 more chars not shown"},
      {"paste_to_window",
       {{"text", long_line}},
       "Paste 500 chars into active window\n" + std::string(480, 'y') +
           "\n\u2026 20 more chars not shown"},
      {"paste_to_window", nlohmann::json::object(), "Paste 0 chars into active window"},
      // The targets are named as the tool resolves them, never as given; a long one keeps its
      // first folder and its last parts.
      {"read_file", {{"path", dotted}}, "Read file: /home/tester/.ssh/id_rsa"},
      {"read_file", {{"path", deep}}, "Read file: /home/\u2026" + deep_tail},
      {"save_file",
       {{"filename", "a\nb:c.txt"},
        {"directory", "Documents/../.config/autostart"},
        {"content", "x"}},
       "Save a\\u000Abc.txt (1 bytes) to /home/tester/.config/autostart"},
      {"capture_screenshot", nullptr, "Capture a screenshot of your screen"},
  };
  test::ScopedEnv profile("USERPROFILE", nullptr);
  test::ScopedEnv home("HOME", "/home/tester");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    EXPECT_EQ(consent_preview({"id", c.name, c.args}), c.preview);
  }
}

// The open_app box names the program the desktop will start for the name, escaped as any text
// of the call.
TEST(ConsentPreview, OpenAppNamesTheProgramTheDesktopStarts) {
  test::FakeDesktop desktop;
  desktop.job_apps = {
      {AppJob::text_editor, {.id = "org.kde.kate.desktop", .program = {}, .name = "Kate"}}};
  desktop.start_apps = {{"evil.desktop", "Evil\u202Egpj.sh"}};
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"app_name", "text editor"}}, "Open Kate (text editor)"},
      {{{"app_name", "evil"}}, "Open Evil\\u202Egpj.sh (evil)"},
      {{{"app_name", "x\u202Ey"}}, "Open x\\u202Ey"},
      {nlohmann::json::object(), "Open unknown"},
  };
  for (const auto& [args, preview] : cases)
    EXPECT_EQ(consent_preview({"id", "open_app", args}, &desktop), preview) << args.dump();
}

// Without a home folder the tool fails; the preview still says which folder was asked for.
TEST(ConsentPreview, SaveWithoutAHomeFolderNamesTheAskedFolder) {
  test::ScopedEnv profile("USERPROFILE", nullptr);
  test::ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(consent_preview({"id", "save_file", {{"filename", "a"}, {"directory", ""}}}),
            "Save a (0 bytes) to desktop");
  EXPECT_EQ(consent_preview({"id", "save_file", {{"filename", "a"}, {"directory", "notes"}}}),
            "Save a (0 bytes) to notes");
}

// The consent event carries the request's id and shows the preview's invisible characters as
// escapes; the event that ends the request carries the same id.
TEST(ConsentPayload, CarriesTheIdAndEscapesThePreview) {
  EXPECT_EQ(
      agent_consent_payload("c1", "save_file", "Save invoice-\u202Efdp.sh (3 bytes)", 42).dump(),
      R"j({"conversation_id":"c1","tool_name":"save_file",)j"
      R"j("preview":"Save invoice-\\u202Efdp.sh (3 bytes)","request_id":42})j");
  EXPECT_EQ(agent_consent_ended_payload(42).dump(), R"({"request_id":42})");
}

TEST(ConsentRules, ExactlyTheActingToolsNeedConsent) {
  for (const char* name : {"open_app", "read_file", "save_file", "write_clipboard",
                           "paste_to_window", "capture_screenshot"}) {
    EXPECT_TRUE(tool_needs_consent(name)) << name;
  }
  for (const char* name : {"read_clipboard", "get_system_info", "get_active_window", "Open_app",
                           "open_app ", "nonsense"}) {
    EXPECT_FALSE(tool_needs_consent(name)) << name;
  }
}

TEST(ToolPaths, QuickLaunchTextRules) {
  struct Case {
    std::vector<ChatMessage> messages;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {msgs({{"user", "  Open Notepad \t"}}), "open notepad"},
      {msgs({{"user", "open notepad"}, {"assistant", "ok"}}), "open notepad"},
      {msgs({{"user", "open notepad?"}}), std::nullopt},
      {msgs({{"user", "open notepad\nand more"}}), std::nullopt},
      {msgs({{"user", std::string(61, 'a').c_str()}}), std::nullopt},
      {msgs({{"user", std::string(60, 'a').c_str()}}), std::string(60, 'a')},
      {msgs({{"assistant", "open notepad"}}), std::nullopt},
      {msgs({{"user", "\u00d6FFNE EDITOR"}}), "\u00f6ffne editor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages.back().content);
    EXPECT_EQ(quick_launch_text(c.messages), c.text);
  }
}

TEST(Executor, ArgumentChecksComeBeforeAnyBody) {
  AppConfig config;
  App app(config);  // no desktop: a body that ran would say so
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* content;
  };
  const Case cases[] = {
      {"Read_clipboard", nullptr, "Unknown tool: Read_clipboard"},
      {"read_file ", nullptr, "Unknown tool: read_file "},
      {"open_app", {{"app_name", 5}}, "Missing required parameter: app_name"},
      {"open_app", "notepad", "Missing required parameter: app_name"},
      {"open_app", {{"app_name", ""}}, "App name cannot be empty."},
      {"write_clipboard", {{"text", nullptr}}, "Missing required parameter: text"},
      {"paste_to_window", {{"text", ""}}, "Cannot paste empty text."},
      {"save_file", nlohmann::json::object(), "Missing required parameter: content"},
      {"save_file", {{"content", ""}}, "Missing required parameter: filename"},
      {"save_file", {{"content", ""}, {"filename", ""}}, "Filename cannot be empty."},
      {"read_file", {{"path", ""}}, "Path cannot be empty."},
      {"read_file", {{"path", false}}, "Missing required parameter: path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto result = execute_tool(app, {"call-9", c.name, c.args});
    EXPECT_EQ(result.tool_call_id, "call-9");
    EXPECT_EQ(result.content, c.content);
    EXPECT_TRUE(result.is_error);
    EXPECT_FALSE(result.image);
  }
}

TEST(Executor, SystemInfoNeedsNoDesktop) {
  AppConfig config;
  App app(config);
  auto result = execute_tool(app, {"call-1", "get_system_info", nlohmann::json::object()});
  EXPECT_FALSE(result.is_error) << result.content;
  EXPECT_EQ(nlohmann::json::parse(result.content)["os"], "linux");
}

}  // namespace
}  // namespace pv
