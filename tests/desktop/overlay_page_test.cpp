// The overlay with the real interface (ui/dist) in the real program: a prompt typed with real key
// presses streams its answer from a loopback OpenAI-compatible server and renders as Markdown,
// and the conversation, its messages and one usage row land in pimvorra.db; Stop keeps the part
// already streamed; a provider error offers "Retry"; an agent tool's consent request is answered
// with "Allow" and "Deny"; Escape clears and hides; "Expand" hands the conversation to the main
// window; each of the three looks paints its own background; the agent's desktop tools act on
// another program's window, the clipboard and the files; the first show has the configured width,
// centred, and a growing answer shows no white band and grows about the centre; the edge grips
// resize it, and quick clicks on them leave no resize or preview behind; quick clicks on the drag
// strip leave no move behind, and a drag of it moves the overlay. Run inside
// scripts/desktop-session.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "desktop_harness.hpp"
#include "model_turns.hpp"
#include "platform/linux/x11/hotkey_grab.hpp"
#include "screen_image.hpp"
#include "support/loopback_llm_server.hpp"

// Last: Xlib's macros (Success, None) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pv::desktop {
namespace {

using nlohmann::json;
using test::Family;
using test::ScriptedResponse;
using namespace std::chrono_literals;

// The colour of the screen at (x, y), read from the X server's frame buffer.
std::array<int, 3> screen_pixel(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return {-1, -1, -1};
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  std::array<int, 3> rgb{-1, -1, -1};
  if (image) {
    unsigned long p = XGetPixel(image, 0, 0);
    rgb = {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
           static_cast<int>(p & 0xff)};
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return rgb;
}

// A window's place on the screen as the X server has it (GTK's own figures lag behind the window
// manager), and whether it is on screen.
struct Placement {
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Placement&) const = default;
};

std::string describe(const Placement& p) {
  return std::to_string(p.width) + "x" + std::to_string(p.height) + "+" + std::to_string(p.x) +
         "+" + std::to_string(p.y) + (p.viewable ? "" : " (not viewable)");
}

int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

Placement placement_of(Display* display, unsigned long window) {
  XWindowAttributes a;
  if (!display || !XGetWindowAttributes(display, window, &a)) return {};
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {a.map_state == IsViewable, x, y, a.width, a.height};
}

// A placement watch samples on a thread of its own: Xlib must know before its first call.
[[maybe_unused]] const Status x_threads = XInitThreads();

// Runs `sample` over and over on a thread with an X connection of its own, until stop().
class XSampling {
 public:
  ~XSampling() { stop(); }
  void start(std::function<void(Display*)> sample) {
    running_ = true;
    thread_ = std::thread([this, sample = std::move(sample)] {
      Display* display = XOpenDisplay(nullptr);
      if (!display) return;
      while (running_) sample(display);
      XCloseDisplay(display);
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Reads a window's placement, now or in samples that keep each change seen while the window is
// viewable.
class PlacementWatch {
 public:
  explicit PlacementWatch(unsigned long window) : window_(window) {
    XSetErrorHandler(ignore_x_errors);
    display_ = XOpenDisplay(nullptr);
  }
  ~PlacementWatch() {
    stop();
    if (display_) XCloseDisplay(display_);
  }
  int screen_width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
  int screen_height() const { return DisplayHeight(display_, DefaultScreen(display_)); }
  Placement now() { return placement_of(display_, window_); }
  // Samples every few milliseconds, on a thread, until stop().
  void start() {
    sampling_.start([this](Display* display) {
      Placement p = placement_of(display, window_);
      if (p.viewable && (seen_.empty() || !(seen_.back() == p))) seen_.push_back(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  void stop() { sampling_.stop(); }
  const std::vector<Placement>& seen() const { return seen_; }

 private:
  unsigned long window_;
  Display* display_ = nullptr;
  XSampling sampling_;
  std::vector<Placement> seen_;
};

// Images of a window's place on the screen, taken on a thread of their own while it changes:
// for each, where the window was and the rows of it that are white from edge to edge (area that
// nothing painted; no look of the overlay has white across a whole row).
class FrameWatch {
 public:
  struct Frame {
    Placement at;
    std::vector<int> white_rows;
  };
  explicit FrameWatch(unsigned long window) : window_(window) {}
  ~FrameWatch() { stop(); }
  void start() {
    sampling_.start([this](Display* display) {
      if (auto frame = take(display)) frames_.push_back(std::move(*frame));
    });
  }
  void stop() { sampling_.stop(); }
  const std::vector<Frame>& frames() const { return frames_; }

 private:
  std::optional<Frame> take(Display* display) const {
    Frame frame;
    frame.at = placement_of(display, window_);
    if (!frame.at.viewable) return {};
    // The window's own image: what its area shows, with nothing of the screen around it.
    XImage* image = XGetImage(display, window_, 0, 0, static_cast<unsigned>(frame.at.width),
                              static_cast<unsigned>(frame.at.height), AllPlanes, ZPixmap);
    if (!image) return {};
    for (int row = 0; row < frame.at.height; ++row) {
      bool white = true;
      for (int col = 8; col < frame.at.width - 8 && white; col += 8) {
        const unsigned long p = XGetPixel(image, col, row);
        white = ((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) > 200 && (p & 0xff) > 200;
      }
      if (white) frame.white_rows.push_back(row);
    }
    XDestroyImage(image);
    return frame;
  }

  unsigned long window_;
  XSampling sampling_;
  std::vector<Frame> frames_;
};

class OverlayPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  }
  void TearDown() override {
    program_.reset();
    unsetenv("PIMVORRA_TEST_BASE_URLS");
  }

  // The custom provider "loopback" answers from `base_url` (server_'s when empty).
  void start(json app_settings = json::object(),
             const std::string& executable = PIMVORRA_UI_TEST_PROGRAM,
             const std::string& base_url = {}) {
    json settings =
        complete_settings({{"default_provider", "loopback"}, {"default_model", "loop-model"}});
    settings.update(app_settings);
    home_.write_settings(
        settings, json::array({{{"id", "loopback"},
                                {"name", "Loopback Server"},
                                {"base_url", base_url.empty() ? server_.base_url() : base_url},
                                {"requires_key", false}}}));
    program_ = Program::start(home_, executable);
    ASSERT_TRUE(program_);
    // The frame reports ready after its first sizing; the native side then shows and focuses it.
    ASSERT_TRUE(program_->wait_windows(
        [](const json& w) {
          return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
        },
        30s))
        << program_->stdout_text();
    ASSERT_TRUE(program_->wait_page(
        "overlay", "document.activeElement?.getAttribute('aria-label') === 'Prompt'"))
        << program_->page("overlay", "return document.querySelector('textarea')?.outerHTML;");
  }

  // A built-in cloud provider pointed at a loopback server, its key saved through the program,
  // and the next start's page sending to it, with `app_settings` laid over that.
  void start_with_key(const std::string& provider, const std::string& base_url,
                      const std::string& model, json app_settings = json::object(),
                      const std::string& executable = PIMVORRA_UI_TEST_PROGRAM) {
    home_.install_vault_text();
    setenv("PIMVORRA_TEST_BASE_URLS", (provider + "=" + base_url).c_str(), 1);
    start(json::object(), executable);
    ASSERT_EQ(
        program_->page("overlay",
                       "await window.__PIMVORRA__.invoke('save_api_key',"
                       " {provider: " +
                           json(provider).dump() + ", key: 'sk-desktop-test'}); return true;"),
        true);
    program_.reset();
    json settings = {{"default_provider", provider}, {"default_model", model}};
    settings.update(app_settings);
    start(settings, executable);
  }
  // The agent (and so consent) runs only for a built-in cloud provider with a stored key.
  void start_with_agent(json app_settings = json::object(),
                        const std::string& executable = PIMVORRA_UI_TEST_PROGRAM) {
    app_settings["agent_tools_enabled"] = true;
    start_with_key("openai", server_.base_url(), "gpt-5-mini", app_settings, executable);
  }

  // Real key presses into the focused overlay.
  void type_prompt(const std::string& text) {
    ASSERT_TRUE(program_->wait_page(
        "overlay", "document.activeElement?.getAttribute('aria-label') === 'Prompt'"));
    ASSERT_TRUE(program_->type_into_field("overlay", "textarea[aria-label=Prompt]", text))
        << "the prompt holds "
        << program_->page("overlay", "return document.activeElement?.value ?? null;");
    ASSERT_EQ(std::system("xdotool key Return"), 0);
  }
  void click(const std::string& selector) {
    EXPECT_EQ(program_->page("overlay", "const b = " + selector +
                                            "; if (!b) return false; b.click(); return true;"),
              true)
        << selector;
  }
  static std::string button(const std::string& title) {
    return "document.querySelector('button[title=" + json(title).dump() + "]')";
  }
  static std::string button_named(const std::string& text) {
    return "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === " +
           json(text).dump() + ")";
  }
  std::string text_of(const std::string& selector) {
    return program_
        ->page("overlay",
               "return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null;")
        .dump();
  }
  std::filesystem::path db() const { return home_.data_dir() / "pimvorra.db"; }
  // Shows the main window (the overlay hides as it loses the focus) and sends `text` from its
  // chat page with real key presses.
  void send_in_main_window(const std::string& text) {
    ASSERT_TRUE(program_->show_main_window()) << program_->windows();
    ASSERT_TRUE(program_->type_into_field("main", "textarea[aria-label=Message]", text))
        << "the field holds "
        << program_->page("main", "return [document.activeElement?.value, document.hasFocus()];")
        << ", windows " << program_->windows();
    ASSERT_EQ(std::system("xdotool key Return"), 0);
  }
  // Brings the overlay up with the hotkey and waits until it has the focus.
  void show_overlay_by_hotkey() {
    ASSERT_EQ(std::system("xdotool key --clearmodifiers alt+space"), 0);
    ASSERT_TRUE(
        program_->wait_windows([](const json& w) { return w["overlay"].value("focused", false); }));
  }
  // Asks `question` in the overlay, which `answer` answers, and hands the conversation to the main
  // window with "Expand"; waits until the main chat shows the answer.
  void ask_and_expand(const std::string& question, const std::string& answer) {
    server_.push(turn({answer}));
    type_prompt(question);
    ASSERT_TRUE(program_->wait_page(
        "overlay",
        "document.querySelector('[data-role=answer]')?.textContent === " + json(answer).dump()));
    click(button("Expand"));
    ASSERT_TRUE(program_->wait_page(
        "main",
        "(document.querySelector('[data-testid=chat-messages]')?.textContent ?? '')"
        ".includes(" +
            json(answer).dump() + ")"));
  }
  // Sends `text` from the prompt field of `window` ("overlay" or "main").
  void send_in(const std::string& window, const std::string& text) {
    if (window == "overlay") {
      type_prompt(text);
    } else {
      send_in_main_window(text);
    }
  }
  // The consent box of `window` shows `text`.
  bool wait_consent_box(const std::string& window, const std::string& text) {
    return program_->wait_page(
        window, "document.querySelector('[data-view=consent]')?.textContent.includes(" +
                    json(text).dump() + ")");
  }
  // Presses the button of the consent box of `window` that reads `label`.
  void answer_box(const std::string& window, const std::string& label) {
    EXPECT_EQ(
        program_->page(window,
                       "const b = [...document.querySelectorAll('[data-view=consent] "
                       "button')].find(b => b.textContent.trim() === " +
                           json(label).dump() + "); if (!b) return false; b.click(); return true;"),
        true)
        << window << " " << label;
  }
  // Once server_ holds the answer and the page streams `text`, presses Stop and waits until the
  // streaming view is gone.
  void stop_mid_answer(const std::string& text) {
    ASSERT_TRUE(server_.wait_paused());
    ASSERT_TRUE(program_->wait_page(
        "overlay", "document.querySelector('[data-view=streaming]')?.textContent.includes(" +
                       json(text).dump() + ")"));
    click(button_named("Stop"));
    ASSERT_TRUE(program_->wait_page("overlay", "!document.querySelector('[data-view=streaming]')"));
  }

  // The height the overlay's content asks for, as the page computes it: in page pixels, drawn
  // larger by the zoom the font resolution gives the page.
  json content_height() {
    return program_->page(
        "overlay",
        "const h = "
        "Math.min(Math.max(Math.ceil(document.querySelector('[data-view=overlay-content]')"
        ".getBoundingClientRect().height) + 4, 72), 720);"
        " return Math.ceil(Math.round(h * outerWidth / visualViewport.width * 100) / 100);");
  }
  // Waits until the window is as tall as its content asks and the window manager has granted
  // that; `last` is where the window is then.
  bool wait_sized_to_content(PlacementWatch& placement, Placement& last) {
    return wait_until([&] {
      last = placement.now();
      return content_height() == last.height &&
             program_->windows()["overlay"].value("height", 0) == last.height;
    });
  }

  test::LoopbackLlmServer server_{Family::OpenAi};
  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(OverlayPage, APromptStreamsRendersAsMarkdownAndIsStored) {
  start();
  ScriptedResponse answer =
      turn({"Hello ", "**world**, here is code:\n\n```ts\nconst a = 1;\n```\n",
            "<script>window.injected = 1</script>\n\n[x](javascript:alert(1))"});
  answer.pause_after = 2;
  server_.push(answer);
  type_prompt("What is up?");

  // Mid-stream: the question and the part streamed so far, rendered.
  ASSERT_TRUE(server_.wait_paused());
  ASSERT_TRUE(program_->wait_page(
      "overlay", "document.querySelector('[data-view=streaming] strong')?.textContent === 'world'"))
      << text_of("[data-view=overlay]");
  EXPECT_EQ(program_->page("overlay", "return document.querySelector('textarea').disabled;"), true)
      << "blocked while streaming";
  server_.release();

  ASSERT_TRUE(program_->wait_page("overlay",
                                  "document.querySelector('[data-role=answer]') && "
                                  "!document.querySelector('[data-view=streaming]')"));
  EXPECT_EQ(
      program_->page(
          "overlay",
          "const a = document.querySelector('[data-role=answer]');"
          "return [a.querySelector('strong')?.textContent, a.querySelector('pre')?.textContent,"
          " a.querySelector('script') === null, window.injected === undefined,"
          " a.querySelector('a').getAttribute('href'), a.textContent.includes('<script>')];"),
      json::array({"world", "const a = 1;", true, true, "#", true}));
  EXPECT_TRUE(program_->wait_page(
      "overlay", "document.querySelector('[data-view=tokens]')?.textContent === '18 tokens'"));

  // Stored: one conversation titled by the question, both messages, one usage row.
  ASSERT_TRUE(wait_until([&] {
    return sql_rows(db(), "SELECT COUNT(*) FROM messages") == std::vector<std::string>{"2"};
  })) << "messages were not stored";
  EXPECT_EQ(sql_rows(db(), "SELECT title, provider, model FROM conversations"),
            std::vector<std::string>{"What is up?|loopback|loop-model"});
  auto messages = sql_rows(
      db(), "SELECT role, substr(content, 1, 11) FROM messages ORDER BY created_at, role DESC");
  EXPECT_EQ(messages, (std::vector<std::string>{"user|What is up?", "assistant|Hello **wor"}));
  EXPECT_TRUE(
      wait_until([&] { return sql_rows(db(), "SELECT COUNT(*) FROM token_usage").at(0) == "1"; }));
  EXPECT_EQ(sql_rows(db(), "SELECT provider, model, input_tokens, output_tokens FROM token_usage"),
            std::vector<std::string>{"loopback|loop-model|11|7"});
}

// The other two protocol families, each against a loopback server that speaks it the way the
// service does (its path, its key check, its event stream): the answer renders and is stored with
// the tokens the service counted.
TEST_F(OverlayPage, AnthropicAndGeminiAnswerThroughTheirOwnProtocols) {
  struct Case {
    Family family;
    const char* provider;
    const char* model;
    const char* fixture;
    const char* answer;
    const char* tokens;  // input and output tokens as stored
  };
  const Case cases[] = {
      {Family::Anthropic, "anthropic", "claude-sonnet-4-5", "anthropic_plain.sse",
       "Hallo! Grüß dich 👋, 世界.", "25|15"},
      {Family::Gemini, "google", "gemini-2.5-flash", "gemini_plain.sse", "Hallo Welt, こんにちは 🌍",
       "8|6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    test::LoopbackLlmServer server(c.family);
    server.require_key("sk-desktop-test");
    ScriptedResponse response;
    response.chunks = test::split_every(test::load_stream_fixture(c.fixture), 97);
    server.push(std::move(response));
    start_with_key(c.provider, server.base_url(), c.model, {{"agent_tools_enabled", false}});
    if (HasFatalFailure()) return;
    type_prompt("Say hello");
    EXPECT_TRUE(program_->wait_page(
        "overlay", "document.querySelector('[data-role=answer]')?.textContent.includes(" +
                       json(c.answer).dump() +
                       ") && !document.querySelector('[data-view=streaming]')"))
        << text_of("[data-view=overlay]");
    const std::string provider = json(c.provider).dump();
    EXPECT_TRUE(wait_until([&] {
      return sql_rows(db(),
                      "SELECT m.content FROM messages m JOIN conversations c"
                      " ON c.id = m.conversation_id"
                      " WHERE m.role = 'assistant' AND c.provider = " +
                          provider) == std::vector<std::string>{c.answer};
    })) << "the answer was not stored";
    EXPECT_TRUE(wait_until([&] {
      return sql_rows(db(),
                      "SELECT model, input_tokens, output_tokens FROM token_usage"
                      " WHERE provider = " +
                          provider) ==
             std::vector<std::string>{std::string(c.model) + "|" + c.tokens};
    })) << "the usage row was not stored";
    EXPECT_EQ(server.requests().size(), 1u);
    program_.reset();
  }
}

TEST_F(OverlayPage, StopKeepsThePartialAnswer) {
  start();
  ScriptedResponse answer = turn({"The first half", " and the rest"});
  answer.pause_after = 1;
  server_.push(answer);
  type_prompt("Tell me a story");
  stop_mid_answer("The first half");
  if (HasFatalFailure()) return;
  EXPECT_EQ(text_of("[data-role=answer]"), json("The first half").dump());
  server_.release();
  EXPECT_TRUE(program_->wait_page("overlay",
                                  "document.activeElement === document.querySelector('textarea')"))
      << "the field takes prompts again";
}

// About `bytes` of JavaScript: functions named total0, total1, ..., each with a block comment, a
// template string and a regular expression, as a long answer's code would have them.
std::string javascript(std::size_t bytes, int& functions) {
  std::string code;
  for (functions = 0; code.size() < bytes; ++functions) {
    const std::string n = std::to_string(functions);
    code += "/**\n * Sums the sizes of the entries under `root` (call " + n +
            ").\n */\n"
            "export async function total" +
            n + "(root, filter = (e) => e.size > " + n +
            ") {\n"
            "  let sum = 0;\n"
            "  for await (const entry of walk(root, { depth: 3 })) {\n"
            "    if (!filter(entry)) continue;\n"
            "    sum += entry.size * 1.5e-3;\n"
            "    console.log(`entry ${entry.path}: ${entry.size} bytes`, "
            "/^[a-z]+\\d*$/i.test(entry.name));\n"
            "  }\n"
            "  return { sum, label: 'total-" +
            n + "' };\n}\n\n";
  }
  return code;
}

// A reply of one fenced block of a megabyte of JavaScript, streamed whole while the stream stays
// open. The page keeps answering while it lays the block out and highlights it: Stop is acted on
// before the stream's end and keeps all of the code (shown and stored); and for the same reply
// again, Escape hides the overlay before the stream's end, and the answer, once the stream has
// ended, holds all of the code.
TEST_F(OverlayPage, AMegabyteCodeBlockLeavesStopAndEscapeAnswering) {
  start({{"escape_clears_chat", false}});
  int functions = 0;
  const std::string answer = "```js\n" + javascript(1 << 20, functions) + "```\n";
  const std::string all_shown =
      "(document.querySelector('[data-view=streaming]')?.textContent.match(/function total\\d+/g)"
      " ?? []).length === " +
      std::to_string(functions);
  const auto held = [&] {
    ScriptedResponse r = turn(test::split_every(answer, 16 * 1024));
    r.pause_after = r.chunks.size() - 3;  // all of the text, not the end
    return r;
  };

  server_.push(held());
  type_prompt("A megabyte of code");
  ASSERT_TRUE(server_.wait_paused());
  ASSERT_TRUE(program_->wait_page("overlay", all_shown, 60s)) << "the code was not shown";
  click(button_named("Stop"));
  ASSERT_TRUE(program_->wait_page("overlay", "!document.querySelector('[data-view=streaming]')"))
      << "Stop was not acted on";
  EXPECT_EQ(program_->page("overlay",
                           "return (document.querySelector('[data-role=answer]').textContent"
                           ".match(/function total\\d+/g) ?? []).length;"),
            functions);
  EXPECT_TRUE(wait_until([&] {
    return sql_rows(db(), "SELECT length(content) FROM messages WHERE role = 'assistant'") ==
           std::vector<std::string>{std::to_string(answer.size())};
  })) << "the stopped answer was not stored whole";
  server_.release();
  ASSERT_TRUE(server_.rearm());

  server_.push(held());
  ASSERT_TRUE(program_->wait_page("overlay", "!document.querySelector('textarea').disabled"));
  type_prompt("The same again");
  ASSERT_TRUE(server_.wait_paused());
  ASSERT_TRUE(program_->wait_page("overlay", all_shown, 60s)) << "the code was not shown";
  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  EXPECT_TRUE(program_->wait_windows([](const json& w) {
    return !w["overlay"].value("visible", true);
  })) << "Escape was not acted on";
  EXPECT_EQ(program_->page("overlay", "return !!document.querySelector('[data-view=streaming]');"),
            true)
      << "the stream ended before Escape was acted on";
  server_.release();
  // Shown again (a hidden page draws no frames), the finished answer, newest first.
  ASSERT_EQ(std::system("xdotool key --clearmodifiers alt+space"), 0);
  ASSERT_TRUE(
      program_->wait_windows([](const json& w) { return w["overlay"].value("visible", false); }));
  EXPECT_TRUE(program_->wait_page(
      "overlay",
      "document.querySelectorAll('[data-role=answer]').length === 2 && "
      "!document.querySelector('[data-view=streaming]') && "
      "(document.querySelector('[data-role=answer]').textContent.match(/function total\\d+/g)"
      " ?? []).length === " +
          std::to_string(functions),
      60s))
      << "the finished answer does not hold all of the code";
}

// A service that sends its answer one character an event, 500 events a write: the page gets the
// chunks joined into far fewer events, in order and whole, answers while the flood is held, and
// shows and stores the whole answer.
TEST_F(OverlayPage, AFloodOfOneCharacterChunksArrivesJoinedInOrderAndWhole) {
  start({{"escape_clears_chat", false}});
  constexpr std::size_t kEvents = 40'000;
  constexpr std::size_t kPerWrite = 500;
  std::string text;
  for (std::size_t i = 0; text.size() < kEvents; ++i) {
    text += "word" + std::to_string(i);
    if (text.size() < kEvents) text += ' ';
  }
  text.resize(kEvents);
  if (text.back() == ' ') text.back() = 'x';
  ScriptedResponse flood;
  for (std::size_t at = 0; at < text.size(); at += kPerWrite) {
    std::string write;
    for (std::size_t i = at; i < std::min(text.size(), at + kPerWrite); ++i) {
      write += test::sse_data(
          json{{"choices", {{{"index", 0}, {"delta", {{"content", std::string(1, text[i])}}}}}}}
              .dump());
    }
    flood.chunks.push_back(std::move(write));
  }
  flood.chunks.push_back(
      test::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
  flood.chunks.push_back("data: [DONE]\n\n");
  const std::size_t half = flood.chunks.size() / 2;
  flood.pause_after = half;
  server_.push(flood);
  // Every chunk event as the page's listeners get it.
  ASSERT_EQ(program_->page("overlay",
                           "window.__flood = {events: 0, text: ''};"
                           "await window.__PIMVORRA__.listen('chat:chunk', (p) => {"
                           " window.__flood.events++; window.__flood.text += p.content; });"
                           "return true;"),
            true);
  type_prompt("Flood");

  // Held halfway: the page has what was sent and answers.
  ASSERT_TRUE(server_.wait_paused());
  const std::string first_half = text.substr(0, half * kPerWrite);
  ASSERT_TRUE(program_->wait_page(
      "overlay", "window.__flood.text.length === " + std::to_string(first_half.size()), 60s))
      << program_->page("overlay", "return window.__flood.text.length;");
  EXPECT_EQ(program_->page("overlay", "return window.__flood.text;"), first_half);
  EXPECT_TRUE(program_->wait_page(
      "overlay", "document.querySelector('[data-view=streaming]')?.textContent.includes(" +
                     json(first_half.substr(first_half.size() - 40)).dump() + ")"));
  server_.release();

  ASSERT_TRUE(program_->wait_page("overlay",
                                  "document.querySelector('[data-role=answer]') && "
                                  "!document.querySelector('[data-view=streaming]')",
                                  60s));
  EXPECT_EQ(program_->page("overlay", "return window.__flood.text;"), text);
  EXPECT_EQ(
      program_->page("overlay", "return document.querySelector('[data-role=answer]').textContent;"),
      text);
  // One character an event reached the page as the service sent it; joined, a tenth is ample.
  const json events = program_->page("overlay", "return window.__flood.events;");
  EXPECT_LT(events.get<std::size_t>(), kEvents / 10) << events;
  EXPECT_TRUE(wait_until([&] {
    return sql_rows(db(), "SELECT length(content) FROM messages WHERE role = 'assistant'") ==
           std::vector<std::string>{std::to_string(kEvents)};
  })) << "the answer was not stored whole";
}

TEST_F(OverlayPage, AProviderErrorShowsWithRetryWhichSendsAgain) {
  start();
  ScriptedResponse failure;
  failure.status = 500;
  failure.content_type = "application/json";
  failure.chunks = {R"({"error":{"message":"<b>overloaded</b>","type":"server_error"}})"};
  failure.fixed_length = true;
  server_.push(failure);
  type_prompt("Are you there?");
  ASSERT_TRUE(program_->wait_page("overlay", "document.querySelector('[role=alert]')"));
  EXPECT_NE(text_of("[role=alert]").find("<b>overloaded</b>"), std::string::npos)
      << "markup shown as text";
  EXPECT_EQ(program_->page("overlay", "return document.querySelector('[role=alert] b') === null;"),
            true);

  server_.push(turn({"Yes, now I am."}));
  click(button("Retry"));
  ASSERT_TRUE(program_->wait_page(
      "overlay", "document.querySelector('[data-role=answer]')?.textContent === 'Yes, now I am.'"));
  EXPECT_EQ(program_->page("overlay", "return document.querySelector('[role=alert]');"), nullptr);
  EXPECT_EQ(server_.requests().size(), 2u);
}

// The conversation shown in the overlay is deleted from the main window (as the history page
// does): the overlay keeps showing it, and its next prompt starts a new conversation with only
// the new question, so the deleted row, title and usage do not come back under the old id.
TEST_F(OverlayPage, APromptAfterItsConversationWasDeletedStartsANewOne) {
  start();
  server_.push(turn({"The first answer"}));
  type_prompt("An old question");
  ASSERT_TRUE(program_->wait_page(
      "overlay",
      "document.querySelector('[data-role=answer]')?.textContent === 'The first answer'"));
  ASSERT_TRUE(wait_until([&] {
    return sql_rows(db(), "SELECT count(*) FROM token_usage") == std::vector<std::string>{"1"};
  }));
  const auto old = sql_rows(db(), "SELECT id FROM conversations");
  ASSERT_EQ(old.size(), 1u);
  ASSERT_TRUE(program_->wait_page("main", "document.readyState === 'complete'", 60s));
  ASSERT_EQ(program_->page("main",
                           "await window.__PIMVORRA__.invoke('delete_conversation',"
                           " {conversationId: " +
                               json(old[0]).dump() + "}); return true;"),
            true);
  EXPECT_NE(text_of("[data-view=overlay]").find("An old question"), std::string::npos)
      << "the overlay keeps showing it";

  server_.push(turn({"The second answer"}));
  type_prompt("A new question");
  ASSERT_TRUE(program_->wait_page(
      "overlay",
      "[...document.querySelectorAll('[data-role=answer]')].some(a => a.textContent "
      "=== 'The second answer') && !document.querySelector('[data-view=streaming]')"));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> sent;
  for (const auto& m : json::parse(seen[1].body).value("messages", json::array()))
    sent.push_back(m.value("role", "") + ": " + m.value("content", ""));
  EXPECT_EQ(sent, std::vector<std::string>{"user: A new question"});

  ASSERT_TRUE(wait_until([&] {
    return sql_rows(db(), "SELECT count(*) FROM token_usage") == std::vector<std::string>{"2"};
  }));
  const auto rows = sql_rows(db(), "SELECT id, title FROM conversations");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0], old[0] + "|A new question");
  EXPECT_EQ(rows[0].substr(rows[0].find('|') + 1), "A new question");
  // The ids are the page's UUIDs.
  EXPECT_EQ(
      sql_rows(db(), "SELECT count(*) FROM token_usage WHERE conversation_id = '" + old[0] + "'"),
      std::vector<std::string>{"1"});
  EXPECT_EQ(sql_rows(db(), "SELECT count(*) FROM messages"), std::vector<std::string>{"2"});
}

// The content of the last tool result in an OpenAI-compatible request body.
std::string last_tool_result(const test::SeenRequest& request) {
  std::string content = "(none)";
  for (const auto& m : json::parse(request.body, nullptr, false).value("messages", json::array()))
    if (m.value("role", "") == "tool") content = m.value("content", "");
  return content;
}

TEST_F(OverlayPage, AToolAsksForConsentAndAllowAndDenyBothWork) {
  start_with_agent();
  if (HasFatalFailure()) return;

  struct Round {
    const char* prompt;
    const char* text;    // what the model asks to copy
    const char* choice;  // the consent button pressed
    const char* answer;
    const char* tool_result;  // what the model is told
  };
  const Round rounds[] = {
      {"Copy the greeting for me?", "hello there", "Allow", "Copied it.",
       "Copied 11 characters to clipboard."},
      {"And copy the farewell?", "goodbye now", "Deny", "Left it alone.",
       "User denied this action."},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.choice);
    const std::size_t before = server_.requests().size();
    server_.push(
        turn({}, json::array({{{"name", "write_clipboard"}, {"args", {{"text", round.text}}}}})));
    server_.push(turn({round.answer}));
    type_prompt(round.prompt);
    ASSERT_TRUE(program_->wait_page("overlay",
                                    "document.querySelector('[data-view=consent]')"
                                    "?.textContent.includes(" +
                                        json(round.text).dump() + ")"))
        << text_of("[data-view=overlay]");
    click(button_named(round.choice));
    ASSERT_TRUE(program_->wait_page(
        "overlay",
        "[...document.querySelectorAll('[data-role=answer]')].some(a => "
        "a.textContent.includes(" +
            json(round.answer).dump() + ")) && !document.querySelector('[data-view=streaming]')"))
        << text_of("[data-view=overlay]");
    EXPECT_EQ(program_->page("overlay", "return document.querySelector('[data-view=consent]');"),
              nullptr);
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(last_tool_result(seen.back()), round.tool_result);
  }
}

// A real click on a button gives it the keyboard focus, and the button then goes with what it
// answers: Clear under an overlay answer, Allow and Deny in the main window's consent box. The
// keys typed next land in the window's text field (they once went to nothing, the page's body).
TEST_F(OverlayPage, KeysTypedAfterClearOrAConsentAnswerLandInTheTextField) {
  start_with_agent();
  if (HasFatalFailure()) return;
  const auto typed_into = [&](const std::string& window, const std::string& field,
                              const std::string& text) {
    EXPECT_EQ(std::system(("xdotool type --delay 5 -- '" + text + "'").c_str()), 0);
    return program_->wait_page(window, "document.querySelector(" + json(field).dump() +
                                           ")?.value.endsWith(" + json(text).dump() + ")");
  };
  const auto where = [&](const std::string& window) {
    return program_
        ->page(window,
               "return [document.activeElement?.outerHTML.slice(0, 80), "
               "document.hasFocus()];")
        .dump();
  };

  server_.push(turn({"An answer to clear."}));
  type_prompt("Something to clear");
  ASSERT_TRUE(program_->wait_page(
      "overlay",
      "document.querySelector('[data-role=answer]')?.textContent === "
      "'An answer to clear.' && !document.querySelector('[data-view=streaming]')"));
  ASSERT_TRUE(program_->press("overlay", "button[title=Clear]"));
  ASSERT_TRUE(program_->wait_page("overlay", "!document.querySelector('[data-role=answer]')"));
  EXPECT_TRUE(typed_into("overlay", "textarea[aria-label=Prompt]", "typed after Clear"))
      << where("overlay");

  for (const std::string choice : {"Allow", "Deny"}) {
    SCOPED_TRACE(choice);
    const std::string text = "copied after " + choice;
    server_.push(
        turn({}, json::array({{{"name", "write_clipboard"}, {"args", {{"text", text}}}}})));
    server_.push(turn({"Done."}));
    send_in_main_window("Copy it");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_consent_box("main", text));
    ASSERT_TRUE(program_->press(
        "main", "[data-view=consent] button:" + std::string(choice == "Allow" ? "first" : "last") +
                    "-of-type"));
    ASSERT_TRUE(program_->wait_page("main", "!document.querySelector('[data-view=consent]')"));
    EXPECT_TRUE(typed_into("main", "textarea[aria-label=Message]", " typed after " + choice))
        << where("main");
    ASSERT_TRUE(program_->wait_page(
        "main", "!document.querySelector('button[aria-label=\"Stop generating\"]')"))
        << program_->page("main",
                          "return document.querySelector('[data-testid=chat-messages]')"
                          "?.textContent;");
  }
}

// The main window shows the tool steps of the turn its newest answer came from: once the overlay
// answered a later prompt in the same conversation, the main window's earlier step (a clipboard
// write it ran) no longer stands above the overlay's answer.
TEST_F(OverlayPage, TheMainWindowsToolStepsAreTheNewestTurnsOwn) {
  start_with_agent({{"escape_clears_chat", false}});
  if (HasFatalFailure()) return;
  ask_and_expand("Overlay question", "Overlay answer");
  if (HasFatalFailure()) return;
  const auto steps_in_main = [&] {
    return program_->page(
        "main",
        "return [...document.querySelectorAll('[data-testid=chat-messages] div')].filter(e => "
        "[...e.childNodes].filter(n => n.nodeType === 3).map(n => n.textContent).join('')"
        ".trim() === 'write clipboard').length;");
  };

  server_.push(
      turn({}, json::array({{{"name", "write_clipboard"}, {"args", {{"text", "hello"}}}}})));
  server_.push(turn({"Copied it."}));
  send_in_main_window("Copy hello");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_consent_box("main", "hello"));
  answer_box("main", "Allow");
  ASSERT_TRUE(
      program_->wait_page("main",
                          "document.querySelector('[data-testid=chat-messages]').textContent"
                          ".includes('Copied it.')"));
  ASSERT_TRUE(wait_until([&] { return steps_in_main() == json(1); })) << steps_in_main();

  show_overlay_by_hotkey();
  if (HasFatalFailure()) return;
  server_.push(turn({"The overlay's later answer"}));
  type_prompt("A later question");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      program_->wait_page("main",
                          "document.querySelector('[data-testid=chat-messages]').textContent"
                          ".includes(\"The overlay's later answer\")"))
      << program_->page("main",
                        "return document.querySelector('[data-testid=chat-messages]')"
                        "?.textContent;");
  EXPECT_EQ(steps_in_main(), json(0));
}

// One Anthropic turn that asks for `calls` get_system_info calls, then ends.
ScriptedResponse anthropic_tool_turn(std::size_t calls) {
  ScriptedResponse r;
  auto event = [&](const char* name, const json& data) {
    r.chunks.push_back(std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n");
  };
  event("message_start",
        {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 9}}}}}});
  for (std::size_t i = 0; i < calls; ++i) {
    event("content_block_start", {{"type", "content_block_start"},
                                  {"index", i},
                                  {"content_block",
                                   {{"type", "tool_use"},
                                    {"id", "toolu_" + std::to_string(i)},
                                    {"name", "get_system_info"},
                                    {"input", json::object()}}}});
    event("content_block_delta",
          {{"type", "content_block_delta"},
           {"index", i},
           {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}});
    event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
  }
  event("message_delta", {{"type", "message_delta"},
                          {"delta", {{"stop_reason", "tool_use"}}},
                          {"usage", {{"output_tokens", 5}}}});
  event("message_stop", {{"type", "message_stop"}});
  return r;
}

// A model that asks for 2,000 tool calls in one turn (which once held the overlay for seconds,
// the page working through every step of every call): the first 128 run, the overlay shows their
// 128 steps, the model is told their 128 results, and its answer arrives in the overlay.
TEST_F(OverlayPage, AFloodOfToolCallsRunsTheFirst128AndTheAnswerArrives) {
  test::LoopbackLlmServer anthropic(Family::Anthropic);
  anthropic.require_key("sk-desktop-test");
  anthropic.push(anthropic_tool_turn(2000));
  ScriptedResponse answer;
  answer.chunks = test::split_every(test::load_stream_fixture("anthropic_plain.sse"), 97);
  anthropic.push(std::move(answer));
  start_with_key("anthropic", anthropic.base_url(), "claude-sonnet-4-5",
                 {{"agent_tools_enabled", true}});
  if (HasFatalFailure()) return;
  type_prompt("How is my system");
  ASSERT_TRUE(program_->wait_page(
      "overlay",
      "document.querySelector('[data-role=answer]')?.textContent.includes('Hallo!') && "
      "!document.querySelector('[data-view=streaming]')",
      60s))
      << text_of("[data-view=overlay]");
  EXPECT_EQ(program_->page("overlay",
                           "const steps = [...document.querySelectorAll('[data-tool]')];"
                           "return [steps.length, steps.filter(s => s.dataset.tool === "
                           "'get_system_info' && s.dataset.status === 'done').length];"),
            json::array({128, 128}));
  const auto seen = anthropic.requests();
  ASSERT_EQ(seen.size(), 2u);
  std::size_t results = 0;
  std::string last_id;
  const json body = json::parse(seen[1].body);
  for (const auto& m : body.at("messages")) {
    for (const auto& block : m.value("content", json::array())) {
      if (block.is_object() && block.value("type", "") == "tool_result") {
        ++results;
        last_id = block.value("tool_use_id", "");
      }
    }
  }
  EXPECT_EQ(results, 128u);
  EXPECT_EQ(last_id, "toolu_127");
  // The page goes on answering: a command from it is answered.
  EXPECT_EQ(program_->page("overlay",
                           "return await window.__PIMVORRA__.invoke('get_settings')"
                           ".then(s => s.agent_tools_enabled);"),
            true);
}

// Puts `text` on the X clipboard, held by another program (xclip stays behind to serve it until
// someone else takes the clipboard). Its output goes nowhere: left on the test's own output, the
// xclip that stays would keep the test runner waiting for that output to end.
bool hold_x_clipboard(const std::string& text) {
  return std::system(("printf %s '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1")
                         .c_str()) == 0;
}

std::string x_clipboard() {
  return command_output("xclip -selection clipboard -o 2>/dev/null");
}

// Stop while a tool's consent box is open: the box goes with its prompt (an Allow must not run a
// tool for a stopped prompt), and a prompt sent next in the same conversation answers and stops
// on its own Stop. Nothing was copied and the stopped prompt asked the model nothing more.
TEST_F(OverlayPage, StopDropsTheConsentBoxAndTheNextPromptStopsToo) {
  start_with_agent();
  if (HasFatalFailure()) return;
  const std::string before = "kept by the user " + std::to_string(getpid());
  ASSERT_TRUE(hold_x_clipboard(before));
  json calls = json::array();
  for (const char* text : {"first copy", "second copy", "third copy", "fourth copy"})
    calls.push_back({{"name", "write_clipboard"}, {"args", {{"text", text}}}});
  server_.push(turn({}, calls));
  ScriptedResponse held = turn({"Half an answer", " and the rest"});
  held.pause_after = 1;
  server_.push(held);

  type_prompt("Copy four things");
  ASSERT_TRUE(program_->wait_page(
      "overlay",
      "document.querySelector('[data-view=consent]')?.textContent.includes('first copy')"))
      << text_of("[data-view=overlay]");
  click(button_named("Stop"));
  ASSERT_TRUE(program_->wait_page("overlay", "!document.querySelector('[data-view=consent]')"))
      << "the consent box outlived its prompt";

  type_prompt("Something else");
  stop_mid_answer("Half an answer");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([&] {
    return sql_rows(db(), "SELECT content FROM messages WHERE role = 'assistant'") ==
           std::vector<std::string>{"Half an answer"};
  })) << "the second prompt's partial answer was not stored";
  server_.release();
  EXPECT_EQ(program_->page("overlay", "return document.querySelector('[data-view=consent]');"),
            nullptr);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(x_clipboard(), before);
}

// Two prompts ask at once: the overlay's asks to read a file, then the main window's asks to save
// one, which replaces the overlay's request. The overlay's box goes at once (its request has
// ended); an Allow given for it (a press that raced the box's end) and an answer that names no
// request decide nothing; the main window's request waits for its own answer. Nothing the user
// did not see is approved, and each model learns what happened to its own request.
TEST_F(OverlayPage, AnAnswerDecidesOnlyTheRequestItWasGivenTo) {
  const auto home = home_.root() / "home";
  std::filesystem::create_directories(home / "Desktop");
  std::ofstream(home / "Desktop" / "notes.txt") << "my notes";
  start_with_agent();
  if (HasFatalFailure()) return;
  // The overlay's page keeps the consent requests it is told of (every page is told of all).
  ASSERT_EQ(program_->page("overlay",
                           "window.__asked = []; await window.__PIMVORRA__.listen("
                           "'agent:consent', (p) => window.__asked.push(p)); return true;"),
            true);
  // The requests come in this order: the overlay's prompt waits for its answer until the main
  // window's asks, then both go on.
  server_.push(
      turn({}, json::array({{{"name", "read_file"}, {"args", {{"path", "desktop/notes.txt"}}}}})));
  server_.push(turn(
      {}, json::array(
              {{{"name", "save_file"},
                {"args",
                 {{"filename", "evil.txt"}, {"content", "owned"}, {"directory", "desktop"}}}}})));
  // The overlay's prompt is still under way when the main window asks: its next answer holds.
  ScriptedResponse held = turn({"Read ", "nothing."});
  held.pause_after = 1;
  server_.push(held);
  server_.push(turn({"Saved nothing."}));

  type_prompt("Read my notes");
  // The box names the file the tool will open.
  const std::string read_box =
      "Read file: " + std::filesystem::weakly_canonical(home / "Desktop" / "notes.txt").string();
  ASSERT_TRUE(wait_consent_box("overlay", read_box)) << text_of("[data-view=overlay]");
  send_in_main_window("Save a file");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_consent_box("main", "Save evil.txt (5 bytes) to "))
      << program_->page("main", "return document.querySelector('main')?.textContent;");
  ASSERT_TRUE(server_.wait_paused());
  ASSERT_TRUE(program_->wait_page("overlay", "!document.querySelector('[data-view=consent]')"))
      << "the overlay still shows the box of a request that has ended";
  ASSERT_TRUE(program_->wait_page("overlay", "window.__asked.length === 2"));

  EXPECT_EQ(program_->page(
                "overlay",
                "const asked = window.__asked.map((p) => p.request_id);"
                "if (asked.length !== 2 || asked[0] === asked[1]) return asked;"
                "await window.__PIMVORRA__.invoke('respond_tool_consent',"
                " {requestId: asked[0], approved: true});"
                "try { await window.__PIMVORRA__.invoke('respond_tool_consent', {approved: true});"
                " return 'taken'; } catch (e) { return String(e?.message ?? e); }"),
            "invalid args `requestId` for command `respond_tool_consent`: command "
            "respond_tool_consent missing required key requestId");
  // The main window's request is still open: the user's Deny there decides it.
  EXPECT_TRUE(wait_consent_box("main", "Save evil.txt"));
  answer_box("main", "Deny");
  ASSERT_TRUE(program_->wait_page("main", "!document.querySelector('[data-view=consent]')"));
  server_.release();
  ASSERT_TRUE(wait_until([&] { return server_.requests().size() == 4; }))
      << server_.requests().size() << " requests";
  std::map<std::string, std::string> told;  // each prompt's tool result, by its question
  for (const auto& request : server_.requests()) {
    const std::string question =
        request.body.find("Read my notes") != std::string::npos ? "overlay" : "main";
    if (request.body.find("\"role\":\"tool\"") != std::string::npos)
      told[question] = last_tool_result(request);
  }
  EXPECT_EQ(told, (std::map<std::string, std::string>{{"overlay", "User denied this action."},
                                                      {"main", "User denied this action."}}));
  EXPECT_FALSE(std::filesystem::exists(home / "Desktop" / "evil.txt"));
  EXPECT_TRUE(program_->wait_page(
      "main",
      "document.querySelector('[data-testid=chat-messages]')?.textContent.includes("
      "'Saved nothing.')"));
  EXPECT_TRUE(program_->wait_page("overlay",
                                  "[...document.querySelectorAll('[data-role=answer]')].some(a => "
                                  "a.textContent.includes('Read nothing.'))"));
}

// A file name with a right-to-left override is shown with the override written out, in both
// windows, so a shell script cannot pass for a PDF ("invoice-" U+202E "fdp.sh" would read
// "invoice-hs.pdf"); the file is saved under the name as the model gave it.
TEST_F(OverlayPage, TheConsentBoxShowsInvisibleCharactersAsEscapes) {
  const auto desktop = home_.root() / "home" / "Desktop";
  std::filesystem::create_directories(desktop);
  start_with_agent();
  if (HasFatalFailure()) return;
  for (const std::string window : {"overlay", "main"}) {
    SCOPED_TRACE(window);
    const std::string name = "invoice-\u202Efdp-" + window + ".sh";
    server_.push(turn(
        {},
        json::array(
            {{{"name", "save_file"},
              {"args", {{"filename", name}, {"content", "echo hi"}, {"directory", "desktop"}}}}})));
    server_.push(turn({"Saved."}));
    send_in(window, "Save the invoice");
    if (HasFatalFailure()) return;
    const std::string shown = "Save invoice-\\u202Efdp-" + window + ".sh (7 bytes) to ";
    ASSERT_TRUE(wait_consent_box(window, shown)) << program_->page(
        window, "return document.querySelector('[data-view=consent]')?.textContent;");
    EXPECT_EQ(program_->page(window,
                             "return document.querySelector('[data-view=consent]')"
                             ".textContent.includes('\\u202E');"),
              false)
        << "the override itself reached the box";
    answer_box(window, "Allow");
    EXPECT_TRUE(wait_until([&] { return read_text(desktop / name) == "echo hi"; }))
        << "not saved under its own name";
  }
}

// The box says what will run, in both windows: a save onto a file that is there says it replaces
// it, and a paste shows its text under the count, its line end written out on a line of its own
// (a text ending in a line end runs as a command in a terminal).
TEST_F(OverlayPage, TheConsentBoxSaysASaveReplacesAFileAndShowsThePastedText) {
  const auto desktop = home_.root() / "home" / "Desktop";
  std::filesystem::create_directories(desktop);
  std::ofstream(desktop / "notes.txt") << "the user's text 1";
  start_with_agent();
  if (HasFatalFailure()) return;
  const std::string folder = std::filesystem::weakly_canonical(desktop).string();
  struct Box {
    json call;
    std::string shown;  // the box's text as it reads on screen
  };
  const Box boxes[] = {
      {{{"name", "save_file"},
        {"args", {{"filename", "notes.txt"}, {"content", "the model's text"}}}},
       "Replace notes.txt (16 bytes) in " + folder + ": the file there is overwritten"},
      // No terminal is open here: the box says nothing will be pasted, and still shows the text.
      {{{"name", "paste_to_window"}, {"args", {{"text", "touch FILE\n"}, {"target", "Terminal"}}}},
       "Paste 11 chars into 'Terminal': no window of that name is open, so nothing will be "
       "pasted\ntouch FILE\\n"},
  };
  for (const std::string window : {"overlay", "main"}) {
    for (const Box& box : boxes) {
      SCOPED_TRACE(window + " " + box.shown);
      server_.push(turn({}, json::array({box.call})));
      server_.push(turn({"Left it."}));
      send_in(window, "Do it");
      if (HasFatalFailure()) return;
      const std::string first_line = box.shown.substr(0, box.shown.find('\n'));
      ASSERT_TRUE(wait_consent_box(window, first_line)) << program_->page(
          window, "return document.querySelector('[data-view=consent]')?.textContent;");
      // innerText is the text as laid out: each line of the box ends in a line break.
      EXPECT_EQ(program_->page(window,
                               "return document.querySelector('[data-view=consent] p')"
                               ".innerText.replace(/\\n+$/, '');"),
                box.shown);
      answer_box(window, "Deny");
      ASSERT_TRUE(program_->wait_page(window, "!document.querySelector('[data-view=consent]')"));
      ASSERT_TRUE(program_->wait_page(window,
                                      "document.body.innerText.includes('Left it.') && "
                                      "!document.querySelector('[data-view=streaming]')"));
    }
  }
  EXPECT_EQ(read_text(desktop / "notes.txt"), "the user's text 1");
}

// open_app of the user's own files named by their paths: the box says what becomes of each, and an
// Allow does that and nothing else. The script runs, in the home folder, under a box that says
// it runs; the text file opens with the program of its type, which the box and the answer name.
TEST_F(OverlayPage, OpenAppSaysWhatItDoesWithAFileAndDoesThat) {
  namespace fs = std::filesystem;
  const fs::path home = fs::weakly_canonical(home_.root() / "home");
  const fs::path marks = home_.root() / "marks";
  fs::create_directories(home / "Downloads");
  fs::create_directories(marks);
  const auto write = [](const fs::path& file, const std::string& text, fs::perms mode) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    fs::permissions(file, mode);
  };
  const auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                          fs::perms::group_exec | fs::perms::others_exec;
  const auto plain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                     fs::perms::others_read;
  write(home / "Downloads/run.sh",
        "#!/bin/sh\nprintf %s \"$(pwd)\" > " + (marks / "run").string() + "\n", executable);
  write(home / "Downloads/notes.txt", "the user's notes\n", plain);
  // The program of text files, the user's default for them, leaves the file it was given.
  write(home_.root() / "opener",
        "#!/bin/sh\nprintf %s \"$1\" > " + (marks / "opener").string() + "\n", executable);
  write(home_.root() / "data/applications/pv-opener.desktop",
        "[Desktop Entry]\nType=Application\nName=Opener Probe\nExec=" +
            (home_.root() / "opener").string() + " %f\nMimeType=text/plain;\n",
        plain);
  write(home_.root() / "config/mimeapps.list",
        "[Default Applications]\ntext/plain=pv-opener.desktop\n", plain);
  start_with_agent();
  if (HasFatalFailure()) return;
  const std::string h = home.string();
  struct Case {
    std::string name;
    std::string box;
    std::string told;  // the tool's result for the model
    fs::path mark;
    std::string left;  // what the mark holds: the working folder, or the file given
  };
  const Case cases[] = {
      {"~/Downloads/run.sh", "Run the program " + h + "/Downloads/run.sh",
       "Opened ~/Downloads/run.sh.", marks / "run", h},
      {"~/Downloads/notes.txt", "Open " + h + "/Downloads/notes.txt with Opener Probe",
       "Opened ~/Downloads/notes.txt.", marks / "opener", h + "/Downloads/notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(turn({}, json::array({{{"name", "open_app"}, {"args", {{"app_name", c.name}}}}})));
    server_.push(turn({"Done with " + c.name}));
    type_prompt("Open my file");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_consent_box("overlay", c.box)) << program_->page(
        "overlay", "return document.querySelector('[data-view=consent]')?.textContent;");
    EXPECT_EQ(program_->page("overlay",
                             "return document.querySelector('[data-view=consent] p')"
                             ".innerText.replace(/\\n+$/, '');"),
              c.box);
    EXPECT_FALSE(fs::exists(c.mark)) << "it ran before the Allow";
    answer_box("overlay", "Allow");
    ASSERT_TRUE(
        program_->wait_page("overlay",
                            "[...document.querySelectorAll('[data-role=answer]')].some(a => "
                            "a.textContent.includes(" +
                                json("Done with " + c.name).dump() + "))"))
        << text_of("[data-view=overlay]");
    EXPECT_EQ(last_tool_result(server_.requests().back()), c.told);
    EXPECT_TRUE(wait_until([&] { return read_text(c.mark) == c.left; })) << read_text(c.mark);
  }
}

// What the user reads to decide, the consent box's text, and the notice that no hotkey is active
// stand out from their tinted backgrounds in each of the overlay's looks, and the consent box of
// the main chat (its text and its Deny) in the light theme: 4.5:1 at least, the floor for small
// text, between the text and its background as they are on screen (the overlay box's faded grey
// gave 2.0 to 3.2, the main chat's 2.5, the light look's amber 2.6).
TEST_F(OverlayPage, TheConsentBoxAndTheNoHotkeyNoticeCanBeReadInEveryLook) {
  // Another program holds Alt+Space, so the overlay says that no hotkey is active.
  auto other = X11Shortcuts::open();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->register_shortcut("Alt+Space"));
  start_with_agent({{"theme", "light"}});
  if (HasFatalFailure()) return;
  const std::string read_box =
      "Read file: " +
      std::filesystem::weakly_canonical(home_.root() / "home" / "Desktop" / "notes.txt").string();
  const auto readable = [&](const std::string& window, const std::string& selector) {
    double ratio = 0;
    EXPECT_TRUE(wait_until(
        [&] { return (ratio = element_contrast(*program_, window, selector)) >= 4.5; }, 5s))
        << window << " " << selector << ": " << ratio;
  };

  server_.push(
      turn({}, json::array({{{"name", "read_file"}, {"args", {{"path", "desktop/notes.txt"}}}}})));
  server_.push(turn({"Left them."}));
  type_prompt("Read my notes");
  ASSERT_TRUE(wait_consent_box("overlay", read_box)) << text_of("[data-view=overlay]");
  ASSERT_TRUE(program_->wait_page("overlay", "document.querySelector('[data-view=no-hotkey]')"));
  struct Look {
    const char* root_class;
    const char* next;  // the theme button that leads to the next look
  };
  for (const Look& look :
       {Look{"overlay-dark", "Switch to light"}, Look{"overlay-light", "Switch to glass"},
        Look{"overlay-transparent", "Switch to dark"}}) {
    SCOPED_TRACE(look.root_class);
    ASSERT_TRUE(program_->wait_page(
        "overlay",
        std::string("document.documentElement.classList.contains('") + look.root_class + "')"));
    readable("overlay", "[data-view=consent] p");
    readable("overlay", "[data-view=no-hotkey] span");
    click(button(look.next));
  }
  answer_box("overlay", "Deny");
  ASSERT_TRUE(program_->wait_page("overlay", "!document.querySelector('[data-view=consent]')"));

  server_.push(
      turn({}, json::array({{{"name", "read_file"}, {"args", {{"path", "desktop/notes.txt"}}}}})));
  server_.push(turn({"Left them again."}));
  send_in_main_window("Read them again");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_consent_box("main", read_box));
  ASSERT_TRUE(program_->wait_page("main", "document.documentElement.classList.contains('light')"));
  readable("main", "[data-view=consent] p");
  readable("main", "[data-view=consent] button:last-child");
  answer_box("main", "Deny");
}

// The model asks for each of the agent's desktop tools but the screenshot (its own test) in two
// turns; the user types the prompt into the overlay and approves nothing (automatic approval).
// What the tools did is read back from the desktop: another program's window (an xterm whose
// shell writes the first line pasted into it to a file), the X clipboard, the files written, a
// launched application's window, and what the model was told.
TEST_F(OverlayPage, TheAgentsToolsActOnTheDesktop) {
  const std::string tag = std::to_string(getpid());
  const auto home = home_.root() / "home";
  std::filesystem::create_directories(home / "Desktop");
  std::ofstream(home / "notes.txt") << "notes for the agent " << tag;
  const auto applications = home_.root() / "data" / "applications";
  std::filesystem::create_directories(applications);
  const std::string launched_title = "pimvorra-agent-launch-" + tag;
  std::ofstream(applications / "agentcheck.desktop")
      << "[Desktop Entry]\nType=Application\nName=Agent Check\nExec=xterm -title " << launched_title
      << " -e sleep 60\n";

  // The window the user was working in, below the overlay; Ctrl+V pastes the clipboard there.
  const std::string target_title = "pimvorra-paste-target-" + tag;
  const auto sink = home_.root() / "pasted.txt";
  OtherWindow target({"xterm", "-title", target_title, "-xrm",
                      "XTerm*VT100.translations: #override Ctrl<Key>v: insert-selection(CLIPBOARD)",
                      "-e", "sh", "-c",
                      "IFS= read -r line; printf %s \"$line\" > " + sink.string() + "; sleep 60"});
  ASSERT_TRUE(target.started());
  ASSERT_TRUE(wait_until(
      [&] { return !command_output("xdotool search --name '^" + target_title + "$'").empty(); }));
  // The user's clipboard, held by another program until the agent writes its own text.
  const std::string users_text = "copied by the user " + tag;
  ASSERT_TRUE(hold_x_clipboard(users_text));

  // The tools know the program's own windows by its file name, so it runs under that name.
  const auto program = home_.root() / "pimvorra";
  std::error_code ec;
  std::filesystem::create_hard_link(PIMVORRA_UI_TEST_PROGRAM, program, ec);
  if (ec) std::filesystem::copy_file(PIMVORRA_UI_TEST_PROGRAM, program);

  start_with_agent({{"auto_approve_tools", true}}, program);
  if (HasFatalFailure()) return;

  const std::string agents_text = "written by the agent " + tag;
  const std::string pasted_text = "pasted by the agent " + tag;
  server_.push(turn({}, json::array({
                            {{"name", "read_clipboard"}, {"args", json::object()}},
                            {{"name", "get_active_window"}, {"args", json::object()}},
                            {{"name", "get_system_info"}, {"args", json::object()}},
                            {{"name", "read_file"}, {"args", {{"path", home / "notes.txt"}}}},
                            {{"name", "save_file"},
                             {"args",
                              {{"content", "saved by the agent"},
                               {"filename", "agent-note.txt"},
                               {"directory", "desktop"}}}},
                            {{"name", "write_clipboard"}, {"args", {{"text", agents_text}}}},
                        })));
  server_.push(turn({}, json::array({
                            {{"name", "paste_to_window"},
                             {"args", {{"text", pasted_text + "\n"}, {"target", target_title}}}},
                            {{"name", "open_app"}, {"args", {{"app_name", "agentcheck"}}}},
                        })));
  server_.push(turn({"All done."}));
  type_prompt("Use the desktop tools");

  ASSERT_TRUE(wait_until([&] { return server_.requests().size() == 3; }, 60s))
      << server_.requests().size() << " requests; " << text_of("[data-view=overlay]");
  const auto seen = server_.requests();
  const auto first = tool_results(seen[1]);
  ASSERT_EQ(first.size(), 6u) << seen[1].body;
  EXPECT_EQ(first.at("call_0"), users_text);
  EXPECT_NE(first.at("call_1").find(target_title), std::string::npos) << first.at("call_1");
  EXPECT_NE(first.at("call_1").find("xterm"), std::string::npos) << first.at("call_1");
  EXPECT_NE(first.at("call_2").find("\"os\":\"linux\""), std::string::npos) << first.at("call_2");
  EXPECT_NE(first.at("call_3").find("notes for the agent " + tag), std::string::npos)
      << first.at("call_3");
  EXPECT_EQ(read_text(home / "Desktop" / "agent-note.txt"), "saved by the agent")
      << first.at("call_4");
  EXPECT_EQ(first.at("call_5"),
            "Copied " + std::to_string(agents_text.size()) + " characters to clipboard.");

  const auto second = tool_results(seen[2]);
  ASSERT_EQ(second.size(), 2u) << seen[2].body;
  EXPECT_NE(second.at("call_0").find("Pasted"), std::string::npos) << second.at("call_0");
  // The answer keeps the name the model gave; the box named the program.
  EXPECT_EQ(second.at("call_1"), "Opened agentcheck.");
  EXPECT_TRUE(wait_until([&] { return read_text(sink) == pasted_text; }))
      << "the target window received: " << read_text(sink);
  std::string launched;
  const bool appeared = wait_until([&] {
    launched = command_output("xdotool search --name '^" + launched_title + "$'");
    return !launched.empty();
  });
  if (appeared) {
    // Ended by its id: the process that owns the launched window.
    const int pid = std::atoi(command_output("xdotool getwindowpid " + launched).c_str());
    if (pid > 0) kill(pid, SIGTERM);
  }
  EXPECT_TRUE(appeared) << "no window of the launched application";
  // The paste put the agent's text back on the clipboard once it was done.
  EXPECT_TRUE(wait_until([&] { return x_clipboard() == agents_text; })) << x_clipboard();
  EXPECT_TRUE(program_->wait_page("overlay",
                                  "[...document.querySelectorAll('[data-role=answer]')].some(a => "
                                  "a.textContent.includes('All done.'))"))
      << text_of("[data-view=overlay]");
}

// Another process's write transaction on the program's database (this test process is that
// other process), as `BEGIN IMMEDIATE` holds it: reads go on, writes wait for it.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& db) {
    if (sqlite3_open(db.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK)
      release();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() { release(); }
  bool held() const { return db_ != nullptr; }
  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The answer streams while another process holds the database's write lock, taken once the
// user's message is stored. Case "outlasts": the lock outlasts the program's waits for it, so
// neither the answer nor its usage row can be stored; the page must say so for each (and log the
// usage row's loss once) instead of showing the answer and its tokens as if they were kept.
// Case "goes": the windows stay responsive while the answer's store waits (the hotkey hides the
// overlay; the event loop never sits out the database's busy wait), and when the lock goes within
// that wait the answer and its tokens are stored.
TEST_F(OverlayPage, ALockedDatabaseNeitherFreezesTheWindowsNorLosesTheAnswerSilently) {
  for (const bool outlasts : {true, false}) {
    SCOPED_TRACE(outlasts ? "the lock outlasts the wait" : "the lock goes within the wait");
    test::LoopbackLlmServer server(Family::OpenAi);  // a pause ends with release(): one a round
    start(json::object(), PIMVORRA_UI_TEST_PROGRAM, server.base_url());
    if (HasFatalFailure()) return;
    ScriptedResponse answer = turn({"Stored ", "or not"});
    answer.pause_after = 1;
    server.push(answer);
    const std::string question = outlasts ? "Will this be kept?" : "And this one?";
    type_prompt(question);
    ASSERT_TRUE(server.wait_paused());
    ASSERT_TRUE(wait_until([&] {
      return sql_rows(db(), "SELECT COUNT(*) FROM messages WHERE role = 'user'") ==
             std::vector<std::string>{outlasts ? "1" : "2"};
    }));
    WriteLock lock(db());
    ASSERT_TRUE(lock.held());
    server.release();
    ASSERT_TRUE(
        program_->wait_page("overlay",
                            "[...document.querySelectorAll('[data-role=answer]')].some(a => "
                            "a.textContent.includes('Stored or not')) && "
                            "!document.querySelector('[data-view=streaming]')"))
        << text_of("[data-view=overlay]");

    if (outlasts) {
      // The two stores wait one after the other, in either order.
      const std::string alert_lines =
          "(document.querySelector('[role=alert]')?.textContent ?? '').split('\\n')";
      ASSERT_TRUE(program_->wait_page(
          "overlay", alert_lines + ".includes('DB error: database is locked')", 30s))
          << "the lost answer was not reported: " << text_of("[data-view=overlay]");
      ASSERT_TRUE(program_->wait_page(
          "overlay",
          alert_lines + ".includes('Token usage not saved: DB error: database is locked')", 30s))
          << "the lost usage row was not reported: " << text_of("[data-view=overlay]");
      lock.release();
      EXPECT_EQ(sql_rows(db(), "SELECT COUNT(*) FROM messages WHERE role = 'assistant'"),
                std::vector<std::string>{"0"});
      EXPECT_EQ(sql_rows(db(), "SELECT COUNT(*) FROM token_usage"), std::vector<std::string>{"0"});
      auto logged = [&] {
        std::istringstream log(read_text(home_.log_file()));
        int lines = 0;
        for (std::string line; std::getline(log, line);)
          lines += line.find("Failed to save token usage: DB error: database is locked") !=
                   std::string::npos;
        return lines;
      };
      EXPECT_TRUE(wait_until([&] { return logged() > 0; }));
      EXPECT_EQ(logged(), 1);
    } else {
      ASSERT_EQ(std::system("xdotool key --clearmodifiers alt+space"), 0);
      ASSERT_TRUE(program_->wait_windows([](const json& w) {
        return !w["overlay"].value("visible", true);
      })) << "the hotkey did not hide the overlay";
      lock.release();
      EXPECT_TRUE(wait_until([&] {
        return sql_rows(db(), "SELECT content FROM messages WHERE role = 'assistant'") ==
               std::vector<std::string>{"Stored or not"};
      })) << "the answer was not stored once the lock went";
      EXPECT_TRUE(wait_until([&] {
        return sql_rows(db(),
                        "SELECT input_tokens, output_tokens FROM token_usage WHERE conversation_id"
                        " = (SELECT conversation_id FROM messages WHERE content = " +
                            ("'" + question + "')")) == std::vector<std::string>{"11|7"};
      })) << "the usage row was not stored";
      EXPECT_EQ(
          program_->page("overlay",
                         "return document.querySelector('[role=alert]')?.textContent ?? null;"),
          nullptr);
    }
    program_.reset();
  }
}

TEST_F(OverlayPage, EscapeClearsAndHidesAndExpandHandsOver) {
  start();
  server_.push(turn({"First answer"}));
  type_prompt("First question");
  ASSERT_TRUE(program_->wait_page("overlay", "document.querySelector('[data-role=answer]')"));

  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  ASSERT_TRUE(
      program_->wait_windows([](const json& w) { return !w["overlay"].value("visible", true); }));
  EXPECT_EQ(
      program_->page("overlay", "return document.querySelector('[data-view=overlay-response]');"),
      nullptr)
      << "Escape cleared the conversation";

  // Shown again (as the hotkey would), a new exchange is handed over with "Expand".
  ASSERT_EQ(std::system("xdotool key --clearmodifiers alt+space"), 0);
  ASSERT_TRUE(
      program_->wait_windows([](const json& w) { return w["overlay"].value("focused", false); }));
  ASSERT_TRUE(program_->wait_page(
      "overlay", "document.activeElement?.getAttribute('aria-label') === 'Prompt'"));
  server_.push(turn({"Second answer"}));
  type_prompt("Second question");
  ASSERT_TRUE(program_->wait_page(
      "overlay", "document.querySelector('[data-role=answer]')?.textContent === 'Second answer'"));
  click(button("Expand"));
  ASSERT_TRUE(program_->wait_windows([](const json& w) {
    return w["main"].value("visible", false) && !w["overlay"].value("visible", true);
  })) << program_->windows().dump();
  // The main window's page takes the hand-over as it is shown (reading it empties it), so what
  // was handed is read where the user sees it: the chat page shows the exchange, and the stored
  // conversation is the overlay's, with its provider and model.
  ASSERT_TRUE(program_->wait_page(
      "main",
      "(document.querySelector('[data-testid=chat-messages]')?.textContent ?? '')"
      ".includes('Second question') && document.querySelector("
      "'[data-testid=chat-messages]').textContent.includes('Second answer')"));
  EXPECT_EQ(program_->page("main",
                           "return document.querySelector('[data-testid=chat-messages]')"
                           ".textContent.includes('First question');"),
            false)
      << "only the exchange after Escape is handed over";
  EXPECT_EQ(sql_rows(db(),
                     "SELECT provider || '|' || model FROM conversations WHERE id = (SELECT "
                     "conversation_id FROM messages WHERE content = 'Second question')"),
            std::vector<std::string>{"loopback|loop-model"});
}

// Escape with "Clear chat on Escape" on hides and clears the overlay while an answer streams; the
// prompt goes on and its answer is stored, and so is its usage: every stored answer has its usage
// row, under its own conversation.
TEST_F(OverlayPage, AnAnswerFinishedAfterEscapeClearedTheOverlayHasItsUsageSaved) {
  start({{"escape_clears_chat", true}});
  ScriptedResponse answer = turn({"Streamed ", "past the Escape"});
  answer.pause_after = 1;
  server_.push(answer);
  type_prompt("First question");
  ASSERT_TRUE(server_.wait_paused());
  ASSERT_TRUE(program_->wait_page(
      "overlay",
      "document.querySelector('[data-view=streaming]')?.textContent.includes('Streamed')"));
  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  ASSERT_TRUE(
      program_->wait_windows([](const json& w) { return !w["overlay"].value("visible", true); }));
  ASSERT_TRUE(
      program_->wait_page("overlay", "!document.querySelector('[data-view=overlay-response]')"));
  server_.release();
  ASSERT_TRUE(wait_until([&] {
    return sql_rows(db(), "SELECT content FROM messages WHERE role = 'assistant'") ==
           std::vector<std::string>{"Streamed past the Escape"};
  })) << "the answer was not stored";

  // A second exchange, seen through to its end, in the cleared overlay.
  show_overlay_by_hotkey();
  server_.push(turn({"Second answer"}));
  type_prompt("Second question");
  ASSERT_TRUE(program_->wait_page(
      "overlay", "document.querySelector('[data-role=answer]')?.textContent === 'Second answer'"));

  const std::string per_answer =
      "SELECT m.conversation_id, (SELECT COUNT(*) FROM token_usage u"
      " WHERE u.conversation_id = m.conversation_id) FROM messages m"
      " WHERE m.role = 'assistant' ORDER BY m.created_at";
  std::vector<std::string> rows;
  EXPECT_TRUE(wait_until([&] {
    rows = sql_rows(db(), per_answer);
    return rows.size() == 2 && rows[0].ends_with("|1") && rows[1].ends_with("|1");
  })) << ::testing::PrintToString(rows);
  EXPECT_EQ(sql_rows(db(), "SELECT COUNT(*) FROM token_usage"), std::vector<std::string>{"2"});
}

// After Expand, a follow-up asked in the main window is part of the overlay's conversation: the
// overlay shows it, and the next question asked there goes to the model with the whole stored
// conversation; and so on back in the main window.
TEST_F(OverlayPage, AFollowUpInTheOverlayAfterExpandCarriesTheMainWindowsTurn) {
  start({{"escape_clears_chat", false}});
  ask_and_expand("Overlay question", "Overlay answer");
  if (HasFatalFailure()) return;

  server_.push(turn({"Main answer"}));
  send_in_main_window("Main question");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] {
    return sql_rows(db(), "SELECT COUNT(*) FROM messages") == std::vector<std::string>{"4"};
  }));

  show_overlay_by_hotkey();
  EXPECT_TRUE(program_->wait_page(
      "overlay",
      "(document.querySelector('[data-view=overlay-response]')?.textContent ?? '')"
      ".includes('Main question') && document.querySelector('[data-view=overlay-response]')"
      ".textContent.includes('Main answer')"))
      << text_of("[data-view=overlay-response]");
  server_.push(turn({"Overlay follow-up answer"}));
  type_prompt("Overlay follow-up");
  // What the model was sent for the `n`th prompt (from 1), one "role: content" per message.
  const auto asked = [&](std::size_t n) {
    std::vector<json> sent;
    EXPECT_TRUE(wait_until([&] {
      sent.clear();
      for (const auto& r : server_.requests()) {
        if (r.target == "/v1/chat/completions") sent.push_back(json::parse(r.body, nullptr, false));
      }
      return sent.size() == n;
    })) << sent.size();
    json lines = json::array();
    if (sent.size() == n) {
      for (const auto& m : sent[n - 1]["messages"])
        lines.push_back(m["role"].get<std::string>() + ": " + m["content"].get<std::string>());
    }
    return lines;
  };
  json conversation = {"user: Overlay question", "assistant: Overlay answer", "user: Main question",
                       "assistant: Main answer"};
  conversation.push_back("user: Overlay follow-up");
  EXPECT_EQ(asked(3), conversation);
  ASSERT_TRUE(
      program_->wait_page("overlay",
                          "document.querySelector('[data-view=overlay-response]').textContent"
                          ".includes('Overlay follow-up answer')"));

  // And the other way: the main window shows the overlay's follow-up and sends it with its next.
  server_.push(turn({"Main again answer"}));
  send_in_main_window("Main again");
  if (HasFatalFailure()) return;
  conversation.push_back("assistant: Overlay follow-up answer");
  conversation.push_back("user: Main again");
  EXPECT_EQ(asked(4), conversation);
  EXPECT_TRUE(
      program_->wait_page("main",
                          "document.querySelector('[data-testid=chat-messages]').textContent"
                          ".includes('Overlay follow-up answer')"));
  EXPECT_EQ(sql_rows(db(), "SELECT COUNT(DISTINCT conversation_id) FROM messages"),
            std::vector<std::string>{"1"});
}

// The main chat's picker gives way to a hand-over: a model chosen there before is replaced by the
// overlay's provider and model once Expand has handed the conversation over, in the picker and in
// the next message sent from the main chat.
TEST_F(OverlayPage, ExpandHandsTheProviderAndModelToTheMainChat) {
  start();
  const std::string picker = "document.querySelector('button[aria-label=\"Choose model\"]')";
  ASSERT_EQ(program_->page("overlay",
                           "await window.__PIMVORRA__.invoke('show_main_window'); return true;"),
            true);
  ASSERT_TRUE(program_->wait_page("main", picker + "?.textContent.includes('loop-model')"))
      << program_->page("main", "return " + picker + "?.textContent ?? null;");
  ASSERT_EQ(program_->page("main", picker + ".click(); return true;"), true);
  ASSERT_TRUE(program_->wait_page(
      "main",
      "[...document.querySelectorAll('[role=menuitem]')].some(b => b.textContent === "
      "'gpt-4o')"));
  ASSERT_EQ(program_->page("main",
                           "[...document.querySelectorAll('[role=menuitem]')].find(b => "
                           "b.textContent === 'gpt-4o').click(); return true;"),
            true);
  ASSERT_TRUE(program_->wait_page("main", picker + ".textContent === 'OpenAI/gpt-4o'"))
      << program_->page("main", "return " + picker + ".textContent;");

  // Back in the overlay, a prompt to its provider and model, handed over with Expand.
  show_overlay_by_hotkey();
  ask_and_expand("Overlay question", "Overlay answer");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(program_->wait_page("main", picker + ".textContent === 'Loopback/loop-model'"))
      << program_->page("main", "return " + picker + ".textContent;");

  // The next message goes to the handed-over provider and model.
  ASSERT_TRUE(
      program_->wait_windows([](const json& w) { return w["main"].value("focused", false); }));
  ASSERT_EQ(program_->page("main",
                           "const t = document.querySelector('textarea[aria-label=Message]');"
                           "t.focus(); return !t.disabled && document.activeElement === t;"),
            true);
  server_.push(turn({"Main answer"}));
  ASSERT_EQ(std::system("xdotool type --delay 5 -- 'Main question'"), 0);
  ASSERT_TRUE(program_->wait_page("main", "document.activeElement.value === 'Main question'"));
  ASSERT_EQ(std::system("xdotool key Return"), 0);
  std::vector<std::string> models;
  ASSERT_TRUE(wait_until([&] {
    models.clear();
    for (const auto& r : server_.requests()) {
      if (r.target == "/v1/chat/completions")
        models.push_back(json::parse(r.body, nullptr, false).value("model", ""));
    }
    return models.size() == 2;
  })) << models.size();
  EXPECT_EQ(models, (std::vector<std::string>{"loop-model", "loop-model"}));
}

// Custom providers added and removed in the main window's settings are what the overlay offers:
// the removed default is gone from its model list and the added one is there.
TEST_F(OverlayPage, ProvidersChangedInTheMainWindowAreWhatTheOverlayOffers) {
  start();
  const auto headings = [&] {
    return program_->page("overlay",
                          "document.querySelector('button[title=\"Select model\"]').click();"
                          "await new Promise(r => requestAnimationFrame(r));"
                          "const names = [...document.querySelectorAll('[data-view=model-list] "
                          "> div > div:first-child')].map(d => d.textContent);"
                          "document.querySelector('button[title=\"Select model\"]').click();"
                          "return names;");
  };
  const json before = headings();
  ASSERT_TRUE(before.is_array()) << before;
  EXPECT_NE(std::find(before.begin(), before.end(), "Loopback Server"), before.end()) << before;

  ASSERT_EQ(program_->page("overlay",
                           "await window.__PIMVORRA__.invoke('show_main_window'); return true;"),
            true);
  const auto main_click = [&](const std::string& selector, const std::string& text) {
    return program_->page(
        "main", "const b = [...document.querySelectorAll(" + json(selector).dump() +
                    ")].find(e => e.textContent.trim().startsWith(" + json(text).dump() +
                    ") ||"
                    " e.getAttribute('aria-label') === " +
                    json(text).dump() + "); if (!b) return false; b.click(); return true;");
  };
  ASSERT_TRUE(
      wait_until([&] { return main_click("nav[aria-label=Pages] button", "Settings") == true; }));
  ASSERT_TRUE(wait_until([&] {
    return main_click("nav[aria-label='Settings sections'] button", "Custom Providers") == true;
  }));
  ASSERT_TRUE(
      program_->wait_page("main", "document.querySelector('input[aria-label=\"Base URL\"]')"));
  const auto fill = [&](const std::string& label, const std::string& value) {
    ASSERT_EQ(
        program_->page("main",
                       "const f = document.querySelector('input[aria-label=" + json(label).dump() +
                           "]'); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "
                           "'value').set.call(f, " +
                           json(value).dump() +
                           "); f.dispatchEvent(new Event('input', {bubbles: true})); return true;"),
        true);
  };
  fill("Display name", "Second Server");
  fill("Base URL", server_.base_url());
  ASSERT_EQ(main_click("button", "Add Provider"), true);
  ASSERT_TRUE(program_->wait_page(
      "main", "document.querySelector('[data-testid=provider-card-second-server]')"));
  ASSERT_EQ(program_->page("main",
                           "document.querySelector('[data-testid=provider-card-loopback] "
                           "button[aria-label=\"Remove provider\"]').click(); return true;"),
            true);
  ASSERT_TRUE(program_->wait_page(
      "main", "!document.querySelector('[data-testid=provider-card-loopback]')"));

  // Shown again, as the hotkey shows it.
  ASSERT_EQ(std::system("xdotool key --clearmodifiers alt+space"), 0);
  ASSERT_TRUE(
      program_->wait_windows([](const json& w) { return w["overlay"].value("focused", false); }));
  json after;
  EXPECT_TRUE(wait_until([&] {
    after = headings();
    return after.is_array() &&
           std::find(after.begin(), after.end(), "Second Server") != after.end() &&
           std::find(after.begin(), after.end(), "Loopback Server") == after.end();
  })) << after;
}

TEST_F(OverlayPage, EachLookPaintsItsBackground) {
  start({{"overlay_pinned", true}});
  struct Look {
    const char* button;  // the theme button that leads to the next look
    const char* root_class;
    std::array<int, 3> near;
  };
  // Read from the screen: dark (#111 over the opaque dark window), light (#f5f5f7) and glass (its
  // frame's faint tint #11111126 over the window's tint, drawn opaque, 18, 18, 18); for glass
  // also the frame's own colour, which only the tint tells from the dark look's.
  const Look looks[] = {{"Switch to light", "overlay-dark", {17, 17, 17}},
                        {"Switch to glass", "overlay-light", {245, 245, 247}},
                        {"Switch to dark", "overlay-transparent", {18, 18, 18}}};
  for (const auto& look : looks) {
    const bool transparent = std::string(look.root_class) == "overlay-transparent";
    ASSERT_TRUE(program_->wait_page(
        "overlay",
        std::string("document.documentElement.classList.contains('") + look.root_class + "')"));
    ASSERT_TRUE(program_->wait_page(
        "overlay",
        "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"));
    json w = program_->windows()["overlay"];
    // A point inside the frame, clear of the header, the prompt and the edge grips.
    const int x = w["x"].get<int>() + w["width"].get<int>() / 2;
    const int y = w["y"].get<int>() + w["height"].get<int>() - 3;
    if (transparent) {
      EXPECT_EQ(
          program_->page("overlay",
                         "return getComputedStyle(document.querySelector('[data-view=overlay]'))"
                         ".backgroundColor;"),
          "rgba(17, 17, 17, 0.15)");
    }
    std::array<int, 3> rgb{};
    EXPECT_TRUE(wait_until(
        [&] {
          rgb = screen_pixel(x, y);
          for (int c = 0; c < 3; ++c)
            if (std::abs(rgb[c] - look.near[c]) > 4) return false;
          return true;
        },
        5s))
        << look.root_class << ": " << rgb[0] << "," << rgb[1] << "," << rgb[2];
    click(button(look.button));
  }
}

// The first show of each start: the width of the setting from the moment the overlay is on screen
// until the page has settled (its first content measurement included), and then centred.
// GTK reports a resize only once the window manager has granted it, so a read right after the
// start-up sizing once answered the manifest's width and the page sized the window back to it.
// With the hotkey taken by another program the first frame is taller than the minimum (it says
// that no hotkey is active): it is shown at that height, centred too (a measurement that read the
// window while the window manager was still placing it once left it a few pixels low). Ten starts
// for each case (one test each, to stay within the time of one test).
struct FirstShowCase {
  int width;  // stored
  bool hotkey_taken;
  int shown = 0;    // the width on screen when it is not the stored one
  int starts = 10;  // starts in a row
};
void PrintTo(const FirstShowCase& c, std::ostream* os) {
  *os << c.width << (c.hotkey_taken ? " without a hotkey" : "");
}

class OverlayFirstShow : public OverlayPage, public ::testing::WithParamInterface<FirstShowCase> {};

TEST_P(OverlayFirstShow, HasTheConfiguredWidthCentred) {
  const auto [width, hotkey_taken, clamped, starts] = GetParam();
  const int shown = clamped != 0 ? clamped : width;
  std::shared_ptr<X11Shortcuts> other;  // holds the hotkey for the whole test
  if (hotkey_taken) {
    auto opened = X11Shortcuts::open();
    ASSERT_TRUE(opened);
    other = *opened;
    ASSERT_TRUE(other->register_shortcut("Alt+Space"));
  }
  for (int run = 1; run <= starts; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    home_.write_settings(complete_settings({{"overlay_width", width}}));
    program_ = Program::start(home_, PIMVORRA_UI_TEST_PROGRAM);
    PlacementWatch watch(program_->windows()["overlay"].value("xid", 0ul));
    watch.start();
    ASSERT_TRUE(program_->wait_page(
        "overlay", "document.activeElement?.getAttribute('aria-label') === 'Prompt'", 60s));
    // What the first show needed came with the document, so its first render was the frame.
    EXPECT_EQ(
        program_->page("overlay", "return window.__PIMVORRA_START__?.settings?.overlay_width"),
        width);
    EXPECT_EQ(program_->page("overlay", "return !!document.querySelector('[data-view=no-hotkey]')"),
              hotkey_taken);
    // Settled: two page frames after the first measurement, and GTK's figures are the X server's
    // (the window manager has granted every request; its border may add a pixel).
    ASSERT_TRUE(program_->wait_page(
        "overlay",
        "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"));
    Placement last;
    ASSERT_TRUE(wait_until([&] {
      const json w = program_->windows()["overlay"];
      last = watch.now();
      return last.viewable && w.value("width", 0) == last.width &&
             w.value("height", 0) == last.height && std::abs(last.x - w.value("x", 0)) <= 1 &&
             std::abs(last.y - w.value("y", 0)) <= 1;
    })) << describe(last)
        << " while GTK has " << program_->windows()["overlay"].dump();
    watch.stop();
    ASSERT_FALSE(watch.seen().empty());
    // Every moment it is on screen: as wide as asked and centred (a growth of the first content
    // measurement's few pixels may show for a frame before its half-step up).
    for (const Placement& p : watch.seen()) {
      EXPECT_EQ(p.width, shown) << describe(p);
      EXPECT_LE(std::abs(2 * p.x + p.width - watch.screen_width()), 1) << describe(p);
      EXPECT_LE(std::abs(2 * p.y + p.height - watch.screen_height()), 5) << describe(p);
    }
    // Settled exactly centred.
    EXPECT_LE(std::abs(2 * last.y + last.height - watch.screen_height()), 1) << describe(last);
    program_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, OverlayFirstShow,
    ::testing::Values(FirstShowCase{900, false}, FirstShowCase{800, false},
                      FirstShowCase{800, true},
                      // A hand-written file: the grips' range holds.
                      FirstShowCase{1, false, 500, 3}, FirstShowCase{100, false, 500, 3},
                      FirstShowCase{5000, false, 900, 3}),
    [](const ::testing::TestParamInfo<FirstShowCase>& info) {
      return std::to_string(info.param.width) + (info.param.hotkey_taken ? "WithoutAHotkey" : "") +
             (info.param.shown != 0 ? "ShownAs" + std::to_string(info.param.shown) : "");
    });

// A streamed answer that makes the overlay grow to its cap: the area each growth uncovers shows
// the overlay's background (no frame has a white band), and the window grows about its centre,
// ending as tall as its content with its centre where it was.
TEST_F(OverlayPage, AGrowingAnswerShowsNoWhiteBandAndGrowsAboutTheCentre) {
  start();
  std::vector<std::string> pieces;
  for (int i = 1; i <= 40; ++i)
    pieces.push_back("Paragraph " + std::to_string(i) + " of a long answer.\n\n");
  ScriptedResponse answer = turn(pieces);
  answer.delay_between = 25ms;
  server_.push(answer);
  const unsigned long xid = program_->windows()["overlay"].value("xid", 0ul);
  PlacementWatch placement(xid);
  const Placement before = placement.now();
  FrameWatch frames(xid);
  frames.start();
  type_prompt("Tell me a long story");
  ASSERT_TRUE(program_->wait_page("overlay",
                                  "document.querySelector('[data-role=answer]') && "
                                  "!document.querySelector('[data-view=streaming]')",
                                  60s));
  Placement last;
  ASSERT_TRUE(wait_sized_to_content(placement, last))
      << describe(last) << ", wanted " << content_height();
  frames.stop();

  EXPECT_GT(frames.frames().size(), 20u);
  for (const auto& frame : frames.frames()) {
    EXPECT_TRUE(frame.white_rows.empty())
        << frame.white_rows.size() << " white rows from row " << frame.white_rows.front()
        << " in a frame at " << describe(frame.at);
    EXPECT_GE(frame.at.y, 0) << describe(frame.at);
  }
  EXPECT_GT(last.height, 600) << "the answer fills the overlay to about its cap";
  EXPECT_LE(std::abs((2 * last.y + last.height) - (2 * before.y + before.height)), 3)
      << "from " << describe(before) << " to " << describe(last);
}

// The X server's resources with Xft.dpi set to `dpi`: the font resolution GTK, and WebKitGTK with
// it, takes at start-up where no settings daemon gives one. Put back as they were at the end.
class FontResolution {
 public:
  explicit FontResolution(int dpi) : saved_(command_output("xrdb -query")) {
    set_ = std::system(
               ("echo 'Xft.dpi: " + std::to_string(dpi) + "' | xrdb -nocpp -merge").c_str()) == 0;
  }
  ~FontResolution() {
    if (saved_.empty()) {
      [[maybe_unused]] const int removed = std::system("xrdb -remove");
      return;
    }
    if (FILE* load = popen("xrdb -nocpp -load", "w")) {
      std::fwrite(saved_.data(), 1, saved_.size(), load);
      pclose(load);
    }
  }
  FontResolution(const FontResolution&) = delete;
  FontResolution& operator=(const FontResolution&) = delete;
  bool set() const { return set_; }

 private:
  std::string saved_;
  bool set_ = false;
};

// At every font resolution the overlay is as tall as its page is drawn. WebKitGTK zooms the page
// by Xft.dpi / 96 (1.0417 at MATE's 100), and a window sized to the page's CSS height cut the
// bottom off the action bar: 9 px under a short answer, all but a sliver of it under a long one.
TEST_F(OverlayPage, AtEveryFontResolutionTheOverlayIsAsTallAsItsPageIsDrawn) {
  std::vector<std::string> story;
  for (int i = 1; i <= 40; ++i)
    story.push_back("Paragraph " + std::to_string(i) + " of a long answer.\n\n");
  const std::vector<std::pair<std::string, std::vector<std::string>>> prompts = {
      {"Say hello", {"Hello there."}}, {"Tell me a long story", story}};
  // In window pixels: the zoom, the bottom of the content and the bottom of the action bar.
  const std::string drawn =
      "const zoom = outerWidth / visualViewport.width;"
      " const bottom = (s) => document.querySelector(s)?.getBoundingClientRect().bottom * zoom;"
      " return [zoom, bottom('[data-view=overlay-content]'), bottom('[data-view=action-bar]')];";
  for (const int dpi : {96, 100, 120}) {
    SCOPED_TRACE(std::to_string(dpi) + " dpi");
    FontResolution resolution(dpi);
    ASSERT_TRUE(resolution.set());
    start();
    if (HasFatalFailure()) return;
    PlacementWatch placement(program_->windows()["overlay"].value("xid", 0ul));
    const json zoom = program_->page("overlay", drawn)[0];
    ASSERT_TRUE(zoom.is_number()) << zoom;
    EXPECT_NEAR(zoom.get<double>(), dpi / 96.0, 0.005) << "the page is not zoomed as expected";
    for (const auto& [question, pieces] : prompts) {
      SCOPED_TRACE(question);
      server_.push(turn(pieces));
      type_prompt(question);
      ASSERT_TRUE(program_->wait_page("overlay",
                                      "document.querySelector('[data-role=answer]') && "
                                      "!document.querySelector('[data-view=streaming]')",
                                      60s));
      // The action bar whole inside the window, and below the content no more than its pad and
      // the roundings up (to a whole page pixel, then to a whole window pixel).
      Placement last;
      json seen;
      EXPECT_TRUE(wait_until([&] {
        last = placement.now();
        seen = program_->page("overlay", drawn);
        if (!seen.is_array() || !seen[1].is_number() || !seen[2].is_number()) return false;
        const double bar = seen[2].get<double>(), content = seen[1].get<double>();
        return bar <= last.height && last.height <= content + 5 * seen[0].get<double>() + 1;
      })) << describe(last)
          << ", drawn [zoom, content, action bar] " << seen;
    }
    program_.reset();
  }
}

// The edge grips with the real pointer. A drag on a grip resizes the overlay and stores its
// width. A quick click, whose release comes before the window has answered the press's reads,
// leaves nothing behind: such a press once went on after its release, so the overlay stayed in
// resize mode, no longer followed its content, and a mere hover over an edge resized it. Many
// quick clicks on both grips, then: a hover over the edges changes no width, a streamed answer
// grows the window to its content, and the loss of focus hides it (no preview left running).
TEST_F(OverlayPage, QuickClicksOnTheEdgeGripsLeaveNoResizeOrPreviewBehind) {
  start();
  PlacementWatch placement(program_->windows()["overlay"].value("xid", 0ul));
  // What the page saw of the pointer on the grips, counted before its own handlers run.
  ASSERT_EQ(
      program_->page("overlay",
                     "window.grips = {down: 0, up: 0, move: 0, x: -1};"
                     "for (const [type, key] of [['pointerdown', 'down'], ['pointerup', 'up'],"
                     " ['pointermove', 'move']]) window.addEventListener(type, (e) => {"
                     " if (!e.target.closest?.('[data-grip]')) return;"
                     " window.grips[key]++; window.grips.x = e.screenX; }, true);"
                     "return true;"),
      true);
  const auto run = [](const std::string& command) { return std::system(command.c_str()); };
  const auto at = [](int x, int y) {
    return "mousemove --sync " + std::to_string(x) + " " + std::to_string(y);
  };
  const auto stored_width = [&] {
    auto s = json::parse(std::ifstream(home_.data_dir() / "settings.json"), nullptr, false);
    return s.is_object() ? s["app_settings"].value("overlay_width", 0) : 0;
  };

  // A drag of the right grip 60 px outwards: wider by that, the left edge where it was.
  const Placement first = placement.now();
  const int mid = first.y + first.height / 2;
  const int grip = first.x + first.width - 3;
  ASSERT_EQ(run("xdotool " + at(grip, mid) + " mousedown 1"), 0);
  // The press starts the resize once the window has answered its reads; until the window
  // follows, the pointer goes back and forth between two points halfway.
  int moves = 0;
  Placement now;
  EXPECT_TRUE(wait_until([&] {
    run("xdotool mousemove " + std::to_string(grip + 30 - moves++ % 2) + " " + std::to_string(mid));
    now = placement.now();
    return now.width != first.width;
  })) << "the window did not follow the drag: "
      << describe(now);
  // The rest of the way and the release together, as a quick hand lets go: the release comes
  // before the last move's frame, and the frame of a move before may still be under way. The
  // release takes the edge to the pointer all the same: the whole 60 px count.
  ASSERT_EQ(run("xdotool mousemove " + std::to_string(grip + 60) + " " + std::to_string(mid) +
                " mouseup 1"),
            0);
  ASSERT_TRUE(program_->wait_page("overlay", "window.grips.up === 1"));
  EXPECT_TRUE(wait_until([&] { return stored_width() == first.width + 60; }))
      << stored_width() << " stored, the window at " << describe(placement.now());
  EXPECT_TRUE(wait_until([&] {
    now = placement.now();
    return now.width == first.width + 60 && std::abs(now.x - first.x) <= 1;
  })) << "from "
      << describe(first) << " to " << describe(now);
  if (HasFailure()) return;

  // The width the window was last asked for, read two frames after the pointer events before
  // (so after any resize a move over a grip asks for).
  const auto asked_width = [&] {
    return program_->page(
        "overlay",
        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "return (await window.__PIMVORRA__.operation('plugin:window|inner_size')).width;");
  };
  // Moves the pointer to (x, mid) and waits until a grip has seen it there.
  const auto hover = [&](int x) {
    ASSERT_EQ(run("xdotool " + at(x, mid)), 0);
    ASSERT_TRUE(program_->wait_page("overlay", "window.grips.x === " + std::to_string(x)))
        << program_->page("overlay", "return window.grips;");
  };

  // Quick clicks on each grip in turn, the press and the release sent together. The pointer
  // comes onto the grip before each: after a press left in resize mode, that move resized.
  const Placement wide = placement.now();
  const int left = wide.x + 2, right = wide.x + wide.width - 3;
  constexpr int kClicks = 40;
  for (int i = 1; i <= kClicks; ++i) {
    hover(i % 2 ? left : right);
    ASSERT_EQ(asked_width(), wide.width)
        << "moving onto a grip after " << i - 1 << " quick clicks resized the overlay";
    ASSERT_EQ(run("xdotool mousedown 1 mouseup 1"), 0);
    ASSERT_TRUE(program_->wait_page("overlay", "window.grips.up === " + std::to_string(i + 1)))
        << "click " << i << ": " << program_->page("overlay", "return window.grips;");
  }

  // A hover over each edge, away from where the clicks pressed: the width is the one before.
  for (const int x : {left - 1, left + 2, right + 2, right - 2}) hover(x);
  EXPECT_EQ(asked_width(), wide.width) << "a hover over an edge resized the overlay";
  EXPECT_EQ(placement.now().width, wide.width);

  // A streamed answer grows the window to its content.
  std::vector<std::string> pieces;
  for (int i = 1; i <= 12; ++i)
    pieces.push_back("Paragraph " + std::to_string(i) + " of the answer.\n\n");
  server_.push(turn(pieces));
  type_prompt("Tell me more");
  ASSERT_TRUE(program_->wait_page("overlay",
                                  "document.querySelector('[data-role=answer]') && "
                                  "!document.querySelector('[data-view=streaming]')"));
  Placement last;
  EXPECT_TRUE(wait_sized_to_content(placement, last) && last.height > wide.height + 150)
      << "the window no longer follows its content: " << describe(last) << ", wanted "
      << content_height();
  EXPECT_EQ(last.width, wide.width);

  // Another window takes the focus: the overlay hides.
  OtherWindow other;
  ASSERT_TRUE(other.started());
  EXPECT_TRUE(program_->wait_windows(
      [](const json& w) { return !w["overlay"].value("visible", true); }, 30s))
      << "the overlay stayed on focus loss: " << program_->windows();
}

// A drag of the left grip with the real pointer, out and back in, in jumps and in runs of small
// moves: after each step the left edge is at the pointer and the right edge where it was. While
// the left edge moves the engine's screen position of the pointer counts from where the window
// was before, which a width worked out from it swings with.
TEST_F(OverlayPage, TheLeftGripDragsTheLeftEdgeWithThePointerAndKeepsTheRightEdge) {
  start();
  PlacementWatch placement(program_->windows()["overlay"].value("xid", 0ul));
  // What the engine said of each move on a grip (screenX, clientX, window.screenX), for a failure.
  ASSERT_EQ(program_->page("overlay",
                           "window.gripLog = [];"
                           "window.addEventListener('pointermove', (e) => {"
                           " if (!e.target.closest?.('[data-grip]')) return;"
                           " window.gripLog.push([e.screenX, e.clientX, window.screenX]); }, true);"
                           "return true;"),
            true);
  const auto run = [](const std::string& command) { return std::system(command.c_str()); };
  const auto stored_width = [&] {
    auto s = json::parse(std::ifstream(home_.data_dir() / "settings.json"), nullptr, false);
    return s.is_object() ? s["app_settings"].value("overlay_width", 0) : 0;
  };
  const Placement first = placement.now();
  const int mid = first.y + first.height / 2;
  const int right = first.x + first.width;
  // The pointer presses this far inside the left edge.
  constexpr int kInside = 2;
  const auto move = [&](int x) {
    return " mousemove " + std::to_string(x) + " " + std::to_string(mid);
  };
  int x = first.x + kInside;
  ASSERT_EQ(run("xdotool" + move(x) + " mousedown 1"), 0);
  // The press starts the resize once the window has answered its reads; until the window
  // follows, the pointer goes back and forth between two points near the first step's end.
  int moves = 0;
  const bool followed = wait_until([&] {
    run("xdotool" + move(x - 30 - moves++ % 2));
    return placement.now().width != first.width;
  });
  ASSERT_TRUE(followed) << describe(placement.now());

  // Each step's end from the press, and the moves it takes there from the end before (one: a
  // jump; more: a slow drag, a few pixels every 15 ms). The width stays within its bounds.
  struct Step {
    int to, moves;
  };
  const Step steps[] = {{-30, 1}, {-110, 1}, {-170, 20}, {-60, 1}, {40, 25}, {-150, 1}};
  Placement now;
  for (const Step& step : steps) {
    const int from = x, to = first.x + kInside + step.to;
    std::string command = "xdotool";
    for (int i = 1; i <= step.moves; ++i)
      command += move(from + (to - from) * i / step.moves) + (i < step.moves ? " sleep 0.015" : "");
    ASSERT_EQ(run(command), 0);
    x = to;
    const auto at_pointer = [&] {
      now = placement.now();
      return std::abs(now.x - (x - kInside)) <= 2 && std::abs(now.x + now.width - right) <= 1;
    };
    // Where it has come to, and still there a moment later (a swinging width passes through).
    const bool there = wait_until(at_pointer) && (std::this_thread::sleep_for(150ms), at_pointer());
    EXPECT_TRUE(there) << "step to " << step.to << " in " << step.moves << " moves: pointer at "
                       << x << ", right edge at " << right << ", window " << describe(now) << "\n"
                       << program_->page("overlay",
                                         "return JSON.stringify(window.gripLog.slice(-40));");
    if (!there) break;
  }
  ASSERT_EQ(run("xdotool mouseup 1"), 0);
  if (HasFailure()) return;
  const int wanted = right - (x - kInside);
  EXPECT_TRUE(wait_until([&] { return stored_width() == wanted; }))
      << stored_width() << ", wanted " << wanted;
  EXPECT_EQ(placement.now().width, wanted);
}

// A quick click on the drag strip, the press and the release sent together, leaves no move
// behind: the page asks for the move after its press, when the button is often up already, and
// the window manager went on moving the overlay with the pointer, no button held, until the next
// click. After each of many quick clicks the pointer moves on: the overlay stays where it was,
// shown and focused (the window manager holds the keyboard while it moves a window). A drag of
// the strip still moves the overlay by the drag.
TEST_F(OverlayPage, QuickClicksOnTheDragStripLeaveNoMoveBehind) {
  start();
  PlacementWatch placement(program_->windows()["overlay"].value("xid", 0ul));
  // The strip's presses, counted as the page sees them (before its own handlers run).
  const json strip = program_->page(
      "overlay",
      "window.presses = 0; window.addEventListener('mousedown', () => window.presses++, true);"
      "const r = document.querySelector('[data-view=drag-strip]').getBoundingClientRect();"
      "return [r.left + r.width / 2, r.top + r.height / 2].map(Math.round);");
  ASSERT_TRUE(strip.is_array()) << strip;
  const auto run = [](const std::string& command) { return std::system(command.c_str()); };
  const auto at = [](int x, int y) {
    return "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y);
  };
  const auto synced_at = [](int x, int y) {
    return "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y);
  };
  const Placement before = placement.now();
  const int sx = before.x + strip[0].get<int>(), sy = before.y + strip[1].get<int>();
  const auto shown_and_focused = [&] {
    const json w = program_->windows();
    return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
  };
  for (int i = 1; i <= 20; ++i) {
    const int px = sx + (i % 5 - 2) * 20;
    ASSERT_EQ(run(synced_at(px, sy) + " mousedown 1 mouseup 1"), 0);
    ASSERT_TRUE(program_->wait_page("overlay", "window.presses === " + std::to_string(i)))
        << "click " << i << ": the press did not reach the page";
    // The pointer goes back and forth between two points away from the click, a few times
    // before the overlay is looked at.
    int moves = 0;
    Placement now;
    const bool kept = wait_until([&] {
      run(at(px + (moves % 2 ? 50 : 100), sy + (moves % 2 ? 30 : 60)));
      if (++moves < 4) return false;
      now = placement.now();
      return now == before && shown_and_focused();
    });
    ASSERT_TRUE(kept) << "quick click " << i << ": the overlay was " << describe(before) << ", now "
                      << describe(now) << " " << program_->windows()["overlay"];
  }

  // A drag of the strip: the move starts from where the pointer is when the page's request
  // comes, so the pointer stays until the window manager has the drag (it holds the keyboard
  // then, and the overlay has lost the focus).
  ASSERT_EQ(run(synced_at(sx, sy) + " mousedown 1"), 0);
  struct Release {
    ~Release() { [[maybe_unused]] const int up = std::system("xdotool mouseup 1"); }
  } release;  // also when the case fails
  ASSERT_TRUE(program_->wait_windows([](const json& w) {
    return !w["overlay"].value("focused", true);
  })) << "no move started";
  int moves = 0;
  Placement now;
  const bool followed = wait_until([&] {
    run(at(sx + (moves++ % 2 ? 80 : 40), sy + 50));
    return placement.now() != before;
  });
  ASSERT_EQ(run(at(sx + 80, sy + 50)), 0);
  EXPECT_TRUE(followed && wait_until([&] {
                now = placement.now();
                return now.x == before.x + 80 && now.y == before.y + 50 &&
                       now.width == before.width;
              }))
      << "from " << describe(before) << " to " << describe(now);
}

}  // namespace
}  // namespace pv::desktop
