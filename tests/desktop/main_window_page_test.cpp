// The main window with the real interface (ui/dist) in the real program: the history lists
// conversations seeded into pimvorra.db in their day groups, its search narrows them with typed
// keys, opening one shows its messages on the chat page, and deleting one or all removes the
// rows from the database; the usage page shows the seeded totals; a custom provider added and
// tested against a loopback server is offered in the chat page's picker and answers a prompt; a
// hotkey recorded with real key presses toggles the overlay and the old one no longer does; the
// theme switch repaints the window; a key tested against a loopback server and saved in API Keys
// is stored enciphered and the overlay's missing-key warning goes; links in answers and "Open
// Logs" go to the desktop's opener; the width slider previews the overlay and the pin keeps it;
// the dark and glass looks keep their controls readable; the window's edges and corners resize
// it and show their resize cursors, and while it is maximised they are the page's. Run inside
// scripts/desktop-session.
#include <gtest/gtest.h>

#include <cairo.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "screen_image.hpp"
#include "support/loopback_llm_server.hpp"
#include "support/recording_server.hpp"

// Last: Xlib's macros (Success, None) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The database's UTC time text of a moment.
std::string db_time(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

std::time_t local_midnight_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

int run(const std::string& command) {
  return std::system(command.c_str());
}

// The largest step of any colour channel between two neighbouring pixels of a row: a few units
// across a gradient, far more at the edge of a letter or a line.
int largest_step(const std::vector<std::uint32_t>& pixels, int width) {
  int largest = 0;
  for (std::size_t i = 0; i + 1 < pixels.size(); ++i) {
    if (static_cast<int>((i + 1) % static_cast<std::size_t>(width)) == 0) continue;
    for (int shift : {0, 8, 16}) {
      const int a = static_cast<int>((pixels[i] >> shift) & 0xff);
      const int b = static_cast<int>((pixels[i + 1] >> shift) & 0xff);
      largest = std::max(largest, std::abs(a - b));
    }
  }
  return largest;
}

// Owns the screen's compositing-manager selection while it lives, as a compositor does: the
// program then takes the screen for composited.
class CompositorClaim {
 public:
  CompositorClaim() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display_));
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False), window_, CurrentTime);
    XSync(display_, False);
  }
  ~CompositorClaim() {
    if (display_ != nullptr) XCloseDisplay(display_);  // gives the selection up
  }
  CompositorClaim(const CompositorClaim&) = delete;
  CompositorClaim& operator=(const CompositorClaim&) = delete;
  bool claimed() const { return display_ != nullptr && window_ != 0; }

 private:
  Display* display_;
  ::Window window_ = 0;
};

// The pointer's cursor as the X server shows it: size, hot spot and pixels.
struct CursorImage {
  int width = 0, height = 0, xhot = 0, yhot = 0;
  std::vector<unsigned long> pixels;
  bool operator==(const CursorImage&) const = default;
};

// Reads the cursor the pointer shows; and the cursor X's cursor font has for a shape, as the
// pointer shows it over a small window of the test's own in the screen's bottom-right corner.
class CursorWatch {
 public:
  CursorWatch() : display_(XOpenDisplay(nullptr)) {
    int event = 0, error = 0, major = 2, minor = 0;
    if (display_ == nullptr || !XFixesQueryExtension(display_, &event, &error) ||
        !XFixesQueryVersion(display_, &major, &minor)) {
      if (display_ != nullptr) XCloseDisplay(display_);
      display_ = nullptr;
    }
  }
  ~CursorWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  CursorWatch(const CursorWatch&) = delete;
  CursorWatch& operator=(const CursorWatch&) = delete;
  bool ready() const { return display_ != nullptr; }

  CursorImage now() const {
    CursorImage image;
    if (XFixesCursorImage* c = XFixesGetCursorImage(display_)) {
      image = {c->width, c->height, c->xhot, c->yhot,
               std::vector<unsigned long>(c->pixels, c->pixels + c->width * c->height)};
      XFree(c);
    }
    return image;
  }
  // The requests of one connection are served in order, so the image read after the warp is
  // that window's cursor.
  CursorImage of_shape(unsigned shape) const {
    const int size = 40;
    const int x = DisplayWidth(display_, DefaultScreen(display_)) - size;
    const int y = DisplayHeight(display_, DefaultScreen(display_)) - size;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.cursor = XCreateFontCursor(display_, shape);
    const ::Window window =
        XCreateWindow(display_, DefaultRootWindow(display_), x, y, size, size, 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWOverrideRedirect | CWCursor, &attributes);
    XMapRaised(display_, window);
    XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, x + size / 2, y + size / 2);
    XSync(display_, False);
    CursorImage image = now();
    XDestroyWindow(display_, window);
    XFreeCursor(display_, attributes.cursor);
    XSync(display_, False);
    return image;
  }

 private:
  Display* display_;
};

// A press on the main window's border, `horizontal` on the l/r edge or in the c middle,
// `vertical` on the t/b edge, in the c middle or in the T title bar (below the top edge), then a
// drag by (dx, dy).
struct EdgeDrag {
  const char* name;
  char horizontal, vertical;
  int dx = 0, dy = 0;
};

class MainWindowPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  }

  std::filesystem::path db() const { return home_.data_dir() / "pimvorra.db"; }

  // Complete settings with a local default (no key needed, nothing reaches the network) and the
  // given fields laid over them, a database with the schema and `seed`, then the program; the main
  // window is shown and focused as a hand-over shows it.
  void start(const json& overrides = json::object(), const std::string& seed = "",
             const json& custom_providers = nullptr) {
    home_.write_settings(complete_settings(overrides), custom_providers);
    if (!seed.empty()) {
      std::string schema =
          "CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT 'New "
          "Chat', provider TEXT NOT NULL, model TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
          "(datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
          "CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, role TEXT "
          "NOT NULL CHECK(role IN ('user', 'assistant', 'system')), content TEXT NOT NULL, "
          "created_at TEXT NOT NULL DEFAULT (datetime('now')), FOREIGN KEY (conversation_id) "
          "REFERENCES conversations(id) ON DELETE CASCADE);"
          "CREATE TABLE token_usage (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, provider "
          "TEXT NOT NULL, model TEXT NOT NULL, input_tokens INTEGER NOT NULL, output_tokens "
          "INTEGER NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));";
      sql_rows(db(), schema + seed);
    }
    program_ = Program::start(home_, PIMVORRA_UI_TEST_PROGRAM);
    ASSERT_TRUE(program_);
    ASSERT_TRUE(program_->wait_page("main", "document.querySelector('nav[aria-label=Pages]')", 60s))
        << program_->stderr_text();
    // The overlay shows itself once, when its page has sized it and reported ready; that comes
    // whenever its page gets there, so wait for it before the main window takes the focus, or it
    // takes the focus (and the keys typed next) from the main window.
    ASSERT_TRUE(program_->wait_windows(
        [](const json& w) {
          return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
        },
        60s))
        << program_->windows();
    ASSERT_TRUE(program_->show_main_window()) << program_->windows();
  }

  // Clicks the first element matching `selector` (whose text contains `text`, when given).
  void click(const std::string& selector, const std::string& text = "") {
    std::string script = "const el = [...document.querySelectorAll(" + json(selector).dump() +
                         ")].find((e) => e.textContent.includes(" + json(text).dump() +
                         ")); if (!el) return false; el.click(); return true;";
    ASSERT_EQ(program_->page("main", script), true) << selector << " " << text;
  }
  void go(const char* label) {
    click(std::string("nav[aria-label=Pages] button[aria-label=") + label + "]");
  }
  // Types into the element matching `selector` with real key presses.
  void type_into(const std::string& selector, const std::string& text) {
    ASSERT_TRUE(program_->type_into_field("main", selector, text))
        << "typed " << text << ", the field holds "
        << program_->page("main",
                          "return [document.activeElement.outerHTML.slice(0, 120), "
                          "document.activeElement.value, document.hasFocus()];")
        << ", windows " << program_->windows() << ", X focus "
        << run("xdotool getwindowfocus getwindowname >&2");
  }
  // The settings record as the program last wrote it (an empty object while it cannot be read).
  json stored_settings() const {
    auto s = json::parse(std::ifstream(home_.data_dir() / "settings.json"), nullptr, false);
    return s.is_object() && s["app_settings"].is_object() ? s["app_settings"] : json::object();
  }
  bool overlay_visible(bool want) {
    return program_->wait_windows(
        [&](const json& w) { return w["overlay"].value("visible", !want) == want; });
  }
  json texts(const std::string& selector) {
    return program_->page("main", "return [...document.querySelectorAll(" + json(selector).dump() +
                                      ")].map((e) => e.textContent);");
  }
  // The colour near the bottom of the main window's page (below every settings card), from a
  // snapshot of its webview.
  std::array<int, 3> page_colour() {
    auto path = home_.root() / "snapshot.png";
    std::string error;
    auto size = program_->request({{"op", "snapshot"}, {"window", "main"}, {"path", path.string()}},
                                  &error);
    if (!size) return {-1, -1, -1};
    cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
    std::array<int, 3> rgb{-1, -1, -1};
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_flush(image);
      int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
      const unsigned char* data = cairo_image_surface_get_data(image);
      auto p = *reinterpret_cast<const std::uint32_t*>(
          data + (h - 24) * cairo_image_surface_get_stride(image) + (w * 3 / 5) * 4);
      rgb = {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
             static_cast<int>(p & 0xff)};
    }
    cairo_surface_destroy(image);
    return rgb;
  }

  // Settings whose default is a custom provider "loopback" at `base_url`, for start().
  static json loopback_provider(const std::string& base_url) {
    return json::array({{{"id", "loopback"},
                         {"name", "Loopback Server"},
                         {"base_url", base_url},
                         {"requires_key", false}}});
  }
  static json loopback_default() {
    return {{"default_provider", "loopback"}, {"default_model", "loop-model"}};
  }
  // Sends `text` from the chat page's field with real key presses.
  void send_in_chat(const std::string& text) {
    type_into("textarea[aria-label=Message]", text);
    ASSERT_EQ(run("xdotool key Return"), 0);
  }
  // Opens the conversation titled `title` from the history page.
  void open_from_history(const std::string& title, const std::string& shows) {
    go("History");
    ASSERT_TRUE(program_->wait_page(
        "main", "document.querySelector('[data-testid=history-row] button[title=" +
                    json(title).dump() + "]')"));
    click("[data-testid=history-row] button[title=" + json(title).dump() + "]");
    ASSERT_TRUE(program_->wait_page(
        "main", "document.querySelector('[data-testid=chat-messages]')?.textContent.includes(" +
                    json(shows).dump() + ")"));
  }
  std::string log_text() const {
    std::ifstream in(home_.log_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The box of the first element matching `selector` (whose text contains `text`) in the main
  // window, as [left, top, width, height] in window pixels; not an array when there is none.
  json box(const std::string& selector, const std::string& text = "") {
    return program_->page("main",
                          "const el = [...document.querySelectorAll(" + json(selector).dump() +
                              ")].find((e) => e.textContent.includes(" + json(text).dump() +
                              ")); if (!el) return null; const r = el.getBoundingClientRect();"
                              "return [r.left, r.top, r.width, r.height].map(Math.round);");
  }
  // The xdotool command of a click with the real pointer in the middle of that element.
  std::string click_command(const std::string& selector, const std::string& text = "") {
    const json b = box(selector, text);
    if (!b.is_array()) return "false '" + selector + " " + text + "'";
    const std::string xid = std::to_string(main_window().value("xid", 0));
    return "xdotool mousemove --sync --window " + xid + " " +
           std::to_string(b[0].get<int>() + b[2].get<int>() / 2) + " " +
           std::to_string(b[1].get<int>() + b[3].get<int>() / 2) + " click 1";
  }
  void press_on(const std::string& selector, const std::string& text = "") {
    ASSERT_EQ(run(click_command(selector, text)), 0) << selector << " " << text;
  }
  bool overlay_hidden() {
    const json w = program_->windows();
    return w.is_object() && w.contains("overlay") && !w["overlay"].value("visible", true);
  }
  // The main window's native state (empty when it cannot be had).
  json main_window() {
    const json w = program_->windows();
    return w.is_object() && w.contains("main") ? w["main"] : json::object();
  }
  // The main window's place and size.
  json geometry() {
    const json w = main_window();
    return json{{"x", w.value("x", -1)},
                {"y", w.value("y", -1)},
                {"width", w.value("width", -1)},
                {"height", w.value("height", -1)}};
  }
  // The point of the main window at `horizontal`, `vertical` (see EdgeDrag), `inset` pixels in
  // from the edge.
  std::pair<int, int> edge_point(char horizontal, char vertical, int inset) {
    const json w = main_window();
    const int x = w.value("x", 0), y = w.value("y", 0);
    const int width = w.value("width", 0), height = w.value("height", 0);
    return {horizontal == 'l'   ? x + inset
            : horizontal == 'r' ? x + width - 1 - inset
                                : x + width / 2,
            vertical == 't'   ? y + inset
            : vertical == 'b' ? y + height - 1 - inset
            : vertical == 'T' ? y + 18
                              : y + height / 2};
  }
  // A drag with the real pointer from a pixel inside the edge: the window manager resizes the
  // window by the drag, the sides opposite staying where they were. From the title bar it moves
  // the window by the drag.
  void drag_resizes(const EdgeDrag& c) {
    const json before = geometry();
    const int x = before.value("x", 0), y = before.value("y", 0);
    const int width = before.value("width", 0), height = before.value("height", 0);
    const auto [px, py] = edge_point(c.horizontal, c.vertical, 1);
    json want = {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
    if (c.vertical == 'T') {
      want["x"] = x + c.dx;
      want["y"] = y + c.dy;
    }
    if (c.horizontal == 'l') {
      want["x"] = x + c.dx;
      want["width"] = width - c.dx;
    }
    if (c.horizontal == 'r') want["width"] = width + c.dx;
    if (c.vertical == 't') {
      want["y"] = y + c.dy;
      want["height"] = height - c.dy;
    }
    if (c.vertical == 'b') want["height"] = height + c.dy;
    // Without --sync: a move the pointer cannot make (it is held) would wait for ever; the
    // window's state is what the test waits for.
    const auto at = [](int ax, int ay) {
      return "xdotool mousemove " + std::to_string(ax) + " " + std::to_string(ay);
    };
    const auto sized = [&](const json& w) {
      if (!w.contains("main")) return false;
      for (const char* key : {"x", "y", "width", "height"}) {
        if (std::abs(w["main"].value(key, 0) - want[key].get<int>()) > 1) return false;
      }
      return true;
    };
    ASSERT_EQ(run(at(px, py) + " mousedown 1"), 0);
    struct Release {
      ~Release() { run("xdotool mouseup 1"); }
    } release;  // also when the case fails
    // The title bar's press asks for the move through the page, and the move starts from where
    // the pointer is then: the pointer stays until the window manager has the drag (it holds the
    // keyboard then, and the window has lost the focus).
    if (c.vertical == 'T') {
      ASSERT_TRUE(program_->wait_windows([](const json& w) {
        return !w["main"].value("focused", true);
      })) << c.name
          << ": no move started";
    }
    // The window manager takes the drag over once it has had the request; until the window
    // follows, the pointer goes back and forth between the half-way point and the end.
    int moves = 0;
    const bool followed = wait_until([&] {
      const bool half = moves++ % 2 == 0;
      run(at(px + (half ? c.dx / 2 : c.dx), py + (half ? c.dy / 2 : c.dy)));
      return geometry() != before;
    });
    ASSERT_EQ(run(at(px + c.dx, py + c.dy)), 0);
    EXPECT_TRUE(followed && program_->wait_windows(sized))
        << c.name << ": wanted " << want << ", the window is " << main_window() << "\n"
        << command_output("xwininfo -tree -id " + std::to_string(main_window().value("xid", 0)));
  }
  // Whether the window manager has the main window maximised both ways.
  bool maximised() {
    const std::string state = command_output(
        "xprop -id " + std::to_string(main_window().value("xid", 0)) + " _NET_WM_STATE");
    return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  }

  TempHome home_;
  std::unique_ptr<Program> program_;
};

// One streamed OpenAI-compatible answer with its usage.
test::ScriptedResponse answer_of(const std::string& text) {
  test::ScriptedResponse r;
  r.chunks = {
      test::sse_data(json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump()),
      test::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
      test::sse_data(R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})"),
      "data: [DONE]\n\n"};
  return r;
}

// The messages of an OpenAI-compatible request body as "role: content".
std::vector<std::string> sent_messages(const test::SeenRequest& request) {
  std::vector<std::string> out;
  for (const auto& m : json::parse(request.body, nullptr, false).value("messages", json::array()))
    out.push_back(m.value("role", "") + ": " + m.value("content", ""));
  return out;
}

TEST_F(MainWindowPage, HistoryGroupsSearchesOpensAndDeletesAndUsageShowsTheTotals) {
  const std::time_t midnight = local_midnight_today();
  const std::string today = db_time(std::time(nullptr));
  const std::string yesterday = db_time(midnight - 12 * 3600);
  const std::string older = db_time(midnight - 45 * 24 * 3600);
  std::string seed =
      "INSERT INTO conversations VALUES ('c1', 'Plan <b>a trip</b>', 'openai', 'gpt-4o', '" +
      today + "', '" + today +
      "');"
      "INSERT INTO conversations VALUES ('c2', 'Recipes', 'anthropic', 'claude-x', '" +
      yesterday + "', '" + yesterday +
      "');"
      "INSERT INTO conversations VALUES ('c3', 'Taxes', 'google', 'gemini-2.5-flash', '" +
      older + "', '" + older +
      "');"
      "INSERT INTO messages VALUES ('m1', 'c2', 'user', 'How do I bake bread?', '" +
      yesterday +
      "');"
      "INSERT INTO messages VALUES ('m2', 'c2', 'assistant', 'Flour, **water**, salt.', '" +
      yesterday +
      "');"
      "INSERT INTO token_usage VALUES ('u1', 'c2', 'anthropic', 'claude-x', 1200, 300, '" +
      yesterday +
      "');"
      "INSERT INTO token_usage VALUES ('u2', 'c3', 'google', 'gemini-2.5-flash', 300, 200, '" +
      older + "');";
  start(json::object(), seed);

  go("History");
  ASSERT_TRUE(program_->wait_page(
      "main", "document.querySelectorAll('[data-testid=history-row]').length === 3"));
  EXPECT_EQ(texts("[data-testid=history-list] > div:not([data-testid])"),
            json::array({"Today", "Yesterday", "Older"}));
  // A title with markup is text.
  EXPECT_EQ(
      program_->page("main", "return !!document.querySelector('[data-testid=history-list] b');"),
      false);
  EXPECT_EQ(texts("[data-testid=history-row] button[title]")[0], "Plan <b>a trip</b>");

  type_into("input[aria-label='Search conversations']", "anthropic");
  ASSERT_TRUE(program_->wait_page(
      "main", "document.querySelectorAll('[data-testid=history-row]').length === 1"));
  click("[data-testid=history-row] button[title=Recipes]");
  ASSERT_TRUE(
      program_->wait_page("main",
                          "document.querySelector('[data-testid=chat-messages]')?.textContent."
                          "includes('How do I bake bread?')"));
  EXPECT_EQ(
      program_->page(
          "main",
          "return document.querySelector('[data-testid=chat-messages] strong')?.textContent;"),
      "water");
  EXPECT_EQ(program_->page("main", "return document.querySelector('main h1')?.textContent;"),
            "Recipes");

  // The page is created afresh, the search gone; delete one behind the dialog, then all.
  go("History");
  ASSERT_TRUE(program_->wait_page(
      "main", "document.querySelectorAll('[data-testid=history-row]').length === 3"));
  click("[data-testid=history-row][data-id=c3] button[aria-label=Delete]");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('[role=alertdialog]')"));
  click("[role=alertdialog] button", "Delete");
  ASSERT_TRUE(program_->wait_page(
      "main", "document.querySelectorAll('[data-testid=history-row]').length === 2"));
  EXPECT_EQ(sql_rows(db(), "SELECT id FROM conversations ORDER BY id"),
            (std::vector<std::string>{"c1", "c2"}));
  click("button", "Clear All");
  click("[role=alertdialog] button", "Delete All");
  ASSERT_TRUE(
      program_->wait_page("main", "document.body.textContent.includes('No conversations yet')"));
  EXPECT_EQ(sql_rows(db(), "SELECT count(*) FROM conversations"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(sql_rows(db(), "SELECT count(*) FROM messages"), (std::vector<std::string>{"0"}));

  // Usage is kept and reported: 1,500 in, 500 out, 2 requests.
  go("Usage");
  ASSERT_TRUE(
      program_->wait_page("main", "document.querySelector('[data-testid=provider-table]')"));
  EXPECT_EQ(program_->page(
                "main",
                "return [...document.querySelectorAll('.tabular-nums')].slice(0, 4).map((e) => "
                "e.textContent);"),
            json::array({"2.0K", "1.5K", "500", "2"}));
  EXPECT_EQ(texts("[data-testid=conversation-table] tbody tr td:nth-child(2)"),
            json::array({"Unknown", "Unknown"}));
}

TEST_F(MainWindowPage, ALargeListReachesThePageWholeInSeveralParts) {
  // 3,000 conversations with long titles of quotes, backslashes and characters of every UTF-8
  // length: an answer of more than a megabyte, which the channel hands to the page in parts.
  start(json::object(), R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
      INSERT INTO conversations
      SELECT 'id' || i, 'Title ' || i || ' "q" \ é漢😀 ' || replace(hex(zeroblob(200)), '0', 'x'),
             'openai', 'gpt-4o', '2025-01-01 00:00:00',
             strftime('%Y-%m-%d %H:%M:%S', '2025-01-01', '+' || i || ' minutes')
      FROM n;)sql");
  const std::string tail = " \"q\" \\ é漢😀 " + std::string(400, 'x');
  // Every row whole, with its keys in their order (the channel sends a long list of like objects
  // as a table of keys and rows and the page makes the objects again).
  json got = program_->page(
      "main",
      "const list = await window.__PIMVORRA__.invoke('get_conversations');"
      "const tail = " +
          json(tail).dump() +
          ";"
          "const wrong = list.findIndex((c, k) => JSON.stringify(c) !== JSON.stringify({id: 'id' + "
          "(3000 - k), title: 'Title ' + (3000 - k) + tail, provider: 'openai', model: 'gpt-4o', "
          "created_at: '2025-01-01 00:00:00', updated_at: c.updated_at}));"
          "return [list.length, list[0].id, list[0].title, list[2999].title, wrong,"
          " list[0].updated_at, list[2999].updated_at, JSON.stringify(list).length];");
  ASSERT_TRUE(got.is_array()) << got;
  EXPECT_EQ(got[0], 3000);
  EXPECT_EQ(got[1], "id3000");  // latest first
  EXPECT_EQ(got[2], "Title 3000" + tail);
  EXPECT_EQ(got[3], "Title 1" + tail);
  EXPECT_EQ(got[4], -1);
  EXPECT_EQ(got[5], "2025-01-03 02:00:00");
  EXPECT_EQ(got[6], "2025-01-01 00:01:00");
  EXPECT_GT(got[7].get<int>(), 1 << 20);
  go("History");
  EXPECT_TRUE(program_->wait_page(
      "main",
      "document.body.textContent.includes('3000 conversations') && "
      "document.querySelector('[data-testid=history-row] button[title]').title === " +
          json("Title 3000" + tail).dump()));
}

TEST_F(MainWindowPage, ACustomProviderAddedAndTestedIsOfferedAndAnswers) {
  // An OpenAI-compatible endpoint: its model list, and one streamed answer.
  std::string stream;
  for (const char* piece : {"Hello ", "from ", "**loopback**"})
    stream +=
        test::sse_data(json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}.dump());
  stream += test::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  stream += test::sse_data(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3}})");
  stream += "data: [DONE]\n\n";
  test::RecordingServer endpoint;
  endpoint.respond([stream](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1/models") {
      res.set_content(R"({"object":"list","data":[{"id":"loop-model"}]})", "application/json");
    } else if (req.path == "/v1/chat/completions") {
      res.set_content(stream, "text/event-stream");
    } else {
      res.status = 404;
    }
  });
  const std::string base_url = endpoint.url() + "/v1";
  start();
  go("Settings");
  click("nav[aria-label='Settings sections'] button", "Custom Providers");
  ASSERT_TRUE(
      program_->wait_page("main", "document.querySelector('input[aria-label=\"Display name\"]')"));
  type_into("input[aria-label='Base URL']", "ftp://127.0.0.1/v1");
  type_into("input[aria-label='Display name']", "Loop <i>Server</i>");
  click("button", "Add Provider");
  EXPECT_TRUE(program_->wait_page(
      "main",
      "document.body.textContent.includes('Base URL must start with http:// or https://')"));
  program_->page("main",
                 "document.querySelector('input[aria-label=\"Base URL\"]').select(); return 1;");
  ASSERT_EQ(run("xdotool type --delay 5 -- '" + base_url + "/'"), 0);
  ASSERT_TRUE(program_->wait_page(
      "main", "document.activeElement.value === " + json(base_url + "/").dump()));
  click("button", "Add Provider");
  ASSERT_TRUE(program_->wait_page(
      "main", "document.querySelector('[data-testid=provider-card-loop-i-server-i]')"));
  // Stored without the trailing slash.
  std::string stored;
  EXPECT_TRUE(wait_until([&] {
    std::ifstream file(home_.data_dir() / "custom_providers.json");
    stored.assign(std::istreambuf_iterator<char>(file), {});
    return stored.find("\"" + base_url + "\"") != std::string::npos;
  })) << stored;

  click("[data-testid=provider-card-loop-i-server-i] button", "Test");
  ASSERT_TRUE(
      program_->wait_page("main",
                          "document.querySelector('[data-testid=provider-card-loop-i-server-i]')."
                          "textContent.includes('Connected')"))
      << texts("[data-testid=provider-card-loop-i-server-i]").dump();

  // The chat page lists the models the endpoint offers.
  go("Chat");
  click("button[aria-label='Choose model']");
  ASSERT_TRUE(program_->wait_page("main",
                                  "[...document.querySelectorAll('[role=menuitem]')].some((b) => "
                                  "b.textContent === 'loop-model')"))
      << texts("[role=menu]").dump();
  EXPECT_EQ(program_->page("main",
                           "return [...document.querySelectorAll('[role=menu] div')].some((d) => "
                           "d.textContent === 'Loop <i>Server</i>');"),
            true);
  click("[role=menuitem]", "loop-model");

  type_into("textarea[aria-label=Message]", "Say hello");
  ASSERT_EQ(run("xdotool key Return"), 0);
  ASSERT_TRUE(program_->wait_page(
      "main",
      "document.querySelector('[data-testid=chat-messages] strong')?.textContent === 'loopback'",
      20s));
  ASSERT_TRUE(program_->wait_page("main", "document.body.textContent.includes('8 tokens')"));
  bool asked = false;
  for (const auto& r : endpoint.requests())
    if (r.target == "/v1/chat/completions" && r.body.find("loop-model") != std::string::npos)
      asked = true;
  EXPECT_TRUE(asked);
  EXPECT_EQ(sql_rows(db(), "SELECT provider, model, input_tokens, output_tokens FROM token_usage"),
            (std::vector<std::string>{"loop-i-server-i|loop-model|5|3"}));
}

// Deleting, in the history, the conversation open on the chat page leaves the page as it is; the
// next prompt there is the first message of a new conversation: the deleted messages do not go
// to the provider, and the old row, title and usage do not come back.
TEST_F(MainWindowPage, APromptAfterTheOpenConversationWasDeletedStartsANewOne) {
  test::LoopbackLlmServer server(test::Family::OpenAi);
  const std::string yesterday = db_time(std::time(nullptr) - 24 * 3600);
  start(loopback_default(),
        "INSERT INTO conversations VALUES ('c2', 'Recipes', 'loopback', 'loop-model', '" +
            yesterday + "', '" + yesterday +
            "');"
            "INSERT INTO messages VALUES ('m1', 'c2', 'user', 'How do I bake bread?', '" +
            yesterday +
            "');"
            "INSERT INTO messages VALUES ('m2', 'c2', 'assistant', 'Flour, water, salt.', '" +
            yesterday +
            "');"
            "INSERT INTO token_usage VALUES ('u1', 'c2', 'loopback', 'loop-model', 1200, 300, '" +
            yesterday + "');",
        loopback_provider(server.base_url()));
  open_from_history("Recipes", "How do I bake bread?");

  go("History");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('[data-testid=history-row]')"));
  click("[data-testid=history-row][data-id=c2] button[aria-label=Delete]");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('[role=alertdialog]')"));
  click("[role=alertdialog] button", "Delete");
  ASSERT_TRUE(
      program_->wait_page("main", "document.body.textContent.includes('No conversations yet')"));
  go("Chat");
  ASSERT_TRUE(program_->wait_page(
      "main",
      "document.querySelector('[data-testid=chat-messages]')?.textContent.includes("
      "'How do I bake bread?')"))
      << "the open conversation stays on screen";

  server.push(answer_of("A fresh answer"));
  send_in_chat("A fresh question");
  ASSERT_TRUE(program_->wait_page(
      "main",
      "document.querySelector('[data-testid=chat-messages]').textContent.includes("
      "'A fresh answer')"));
  EXPECT_EQ(program_->page("main",
                           "return document.querySelector('[data-testid=chat-messages]')"
                           ".textContent.includes('How do I bake bread?');"),
            false);
  EXPECT_EQ(program_->page("main", "return document.querySelector('main h1')?.textContent;"),
            "A fresh question");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(sent_messages(server.requests()[0]),
            std::vector<std::string>{"user: A fresh question"});

  ASSERT_TRUE(wait_until([&] {
    return sql_rows(db(), "SELECT count(*) FROM token_usage") == std::vector<std::string>{"2"};
  }));
  const auto rows = sql_rows(db(), "SELECT id, title FROM conversations");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].rfind("c2|", 0), 0u) << rows[0];
  EXPECT_EQ(rows[0].substr(rows[0].find('|') + 1), "A fresh question");
  EXPECT_EQ(sql_rows(db(), "SELECT role, content FROM messages ORDER BY role DESC"),
            (std::vector<std::string>{"user|A fresh question", "assistant|A fresh answer"}));
  EXPECT_EQ(sql_rows(db(), "SELECT conversation_id FROM token_usage WHERE id = 'u1'"),
            std::vector<std::string>{"c2"});
}

// A provider that cannot be reached, below a conversation taller than the page: the error is
// scrolled into view, says curl's text once, and is in the log.
TEST_F(MainWindowPage, AProviderErrorComesIntoViewSaysItOnceAndIsLogged) {
  const std::string base_url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/v1";
  std::string seed =
      "INSERT INTO conversations VALUES ('long', 'Long talk', 'loopback', 'loop-model', "
      "datetime('now'), datetime('now'));";
  for (int i = 0; i < 24; ++i) {
    seed += "INSERT INTO messages VALUES ('m" + std::to_string(i) + "', 'long', '" +
            (i % 2 == 0 ? "user" : "assistant") + "', 'Message " + std::to_string(i) + " " +
            std::string(300, 'x') + "', datetime('now', '+" + std::to_string(i) + " seconds'));";
  }
  start(loopback_default(), seed, loopback_provider(base_url));
  open_from_history("Long talk", "Message 23");
  ASSERT_EQ(program_->page("main",
                           "const s = document.querySelector('[data-testid=chat-messages]');"
                           "return s.scrollHeight > 2 * s.clientHeight;"),
            true)
      << "the conversation does not fill the page";

  send_in_chat("Are you there?");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('main [role=alert]')"));
  // In view: inside the scroller's visible part, once the page has settled.
  EXPECT_TRUE(program_->wait_page(
      "main",
      "(() => { const s = document.querySelector('[data-testid=chat-messages]')"
      ".getBoundingClientRect(); const e = document.querySelector('main [role=alert]')"
      ".getBoundingClientRect(); return e.top >= s.top && e.bottom <= s.bottom + 1; })()"))
      << program_->page("main",
                        "const s = document.querySelector('[data-testid=chat-messages]');"
                        "return [s.scrollTop, s.scrollHeight, s.clientHeight];");
  const std::string error =
      program_->page("main", "return document.querySelector('main [role=alert]').textContent;")
          .get<std::string>();
  const auto general = error.find("Couldn't connect to server");
  ASSERT_NE(general, std::string::npos) << error;
  EXPECT_EQ(error.find("Couldn't connect to server", general + 1), std::string::npos) << error;
  EXPECT_EQ(error.rfind("Request failed: ", 0), 0u) << error;
  EXPECT_TRUE(wait_until([&] {
    return log_text().find("[ERROR][pimvorra_lib::providers::openai] [openai::stream] " + error) !=
           std::string::npos;
  })) << log_text();
}

// "Start on login" names this platform and writes the session's autostart entry for the program
// when switched on, removes it when switched off, and at start-up brings the entry in line with
// a setting that disagrees with it.
TEST_F(MainWindowPage, StartOnLoginWritesAndRemovesTheAutostartEntry) {
  const auto entry = home_.root() / "config" / "autostart" / "com.pimvorra.app.desktop";
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  start();
  ASSERT_FALSE(std::filesystem::exists(entry));
  go("Settings");
  const std::string row =
      "[...document.querySelectorAll('button[role=switch]')].find((b) => "
      "b.getAttribute('aria-label') === 'Start on login')";
  ASSERT_TRUE(program_->wait_page("main", row));
  const std::string description =
      program_->page("main", "return " + row + ".parentElement.textContent;").get<std::string>();
  EXPECT_NE(description.find("Launch PimVorra when you log in to Linux"), std::string::npos)
      << description;
  EXPECT_EQ(description.find("Windows"), std::string::npos) << description;

  ASSERT_EQ(program_->page("main", row + ".click(); return true;"), true);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(entry); }));
  const std::string text = read(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + std::string(PIMVORRA_UI_TEST_PROGRAM) + "\"\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(wait_until([&] { return stored_settings().value("auto_start", false); }));
  ASSERT_EQ(program_->page("main", row + ".click(); return true;"), true);
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(entry); }));
  program_.reset();

  // At start-up: a stored "on" without the entry writes it; a stored "off" removes one.
  struct Case {
    bool auto_start;
    bool entry_before;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.auto_start ? "on without the entry" : "off with an entry");
    if (c.entry_before) {
      std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=old\n";
    }
    home_.write_settings(complete_settings({{"auto_start", c.auto_start}}));
    program_ = Program::start(home_, PIMVORRA_TEST_PROGRAM);
    ASSERT_TRUE(program_->wait_pages_loaded());
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(entry) == c.auto_start; }));
    if (c.auto_start) {
      EXPECT_NE(read(entry).find("\nExec=\"" + std::string(PIMVORRA_TEST_PROGRAM) + "\"\n"),
                std::string::npos);
    }
    program_.reset();
  }
}

TEST_F(MainWindowPage, ARecordedHotkeyTogglesTheOverlayAndTheOldOneNoLongerDoes) {
  start(json{{"hotkey", "Alt+Space"}});
  go("Settings");
  click("nav[aria-label='Settings sections'] button", "Overlay");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('#hotkey')"));
  click("button", "Record");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('#hotkey').readOnly"));
  // A key without a modifier is swallowed; the combination ends the recording.
  ASSERT_EQ(run("xdotool key Escape"), 0);
  ASSERT_EQ(run("xdotool key ctrl+alt+k"), 0);
  ASSERT_TRUE(
      program_->wait_page("main", "document.querySelector('#hotkey').value === 'Ctrl+Alt+K'"))
      << program_->page("main", "return document.querySelector('#hotkey').value;");
  click("button", "Apply");
  ASSERT_TRUE(program_->wait_page("main", "document.body.textContent.includes('Hotkey changed')"));
  ASSERT_TRUE(wait_until([&] { return stored_settings().value("hotkey", "") == "Ctrl+Alt+K"; }));

  ASSERT_EQ(run("xdotool key ctrl+alt+k"), 0);
  ASSERT_TRUE(overlay_visible(true));
  ASSERT_EQ(run("xdotool key ctrl+alt+k"), 0);
  ASSERT_TRUE(overlay_visible(false));
  // The old combination is released: it shows nothing, and the new one still shows the overlay.
  ASSERT_EQ(run("xdotool key alt+space"), 0);
  EXPECT_FALSE(program_->wait_windows(
      [](const json& w) { return w["overlay"].value("visible", false); }, 1500ms));
  ASSERT_EQ(run("xdotool key ctrl+alt+k"), 0);
  EXPECT_TRUE(overlay_visible(true));

  // A typo is refused with its reason, the field shows the stored hotkey again, and that hotkey
  // still works: what the page shows is what the program has.
  ASSERT_EQ(run("xdotool key ctrl+alt+k"), 0);
  ASSERT_TRUE(overlay_visible(false));
  program_->page("main",
                 "const f = document.querySelector('#hotkey');"
                 "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                 ".set.call(f, 'Ctrl+Banana');"
                 "f.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  // "Applied!" goes back to "Apply" 2 s after the change.
  ASSERT_TRUE(program_->wait_page("main",
                                  "[...document.querySelectorAll('button')].some((b) => "
                                  "b.textContent === 'Apply' && !b.disabled)"));
  click("button", "Apply");
  ASSERT_TRUE(program_->wait_page(
      "main",
      "document.querySelector('[role=alert]')?.textContent === \"Invalid hotkey "
      "'Ctrl+Banana': unknown key name 'Banana'\""))
      << texts("[role=alert]").dump();
  EXPECT_EQ(program_->page("main", "return document.querySelector('#hotkey').value;"),
            "Ctrl+Alt+K");
  EXPECT_EQ(stored_settings().value("hotkey", ""), "Ctrl+Alt+K");
  ASSERT_EQ(run("xdotool key ctrl+alt+k"), 0);
  EXPECT_TRUE(overlay_visible(true)) << "the stored hotkey is still in force";
}

// The recorder takes the Super key as the X server sends it (the engine reports it as a key of
// its own, not as a modifier of the keys pressed with it): held with a key it is in the text in
// its place among the modifiers, alone it never ends the recording; and the recorded combination
// is one the program registers.
TEST_F(MainWindowPage, TheRecorderTakesTheSuperKey) {
  start(json{{"hotkey", "Alt+Space"}});
  go("Settings");
  click("nav[aria-label='Settings sections'] button", "Overlay");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('#hotkey')"));
  const std::string recording = "document.querySelector('#hotkey').readOnly";
  struct Case {
    const char* keys;  // xdotool's arguments
    const char* text;  // what the field holds once the recording ends
  };
  const Case cases[] = {
      // Super alone, and Ctrl with Super, are modifiers still being pressed: the recording goes on
      // to the key that follows them.
      {"key super keydown ctrl keydown super key k keyup super keyup ctrl", "Ctrl+Super+K"},
      {"keydown super keydown alt key F5 keyup alt keyup super", "Alt+Super+F5"},
      {"keydown super key k keyup super", "Super+K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    click("button", "Record");
    ASSERT_TRUE(program_->wait_page("main", recording));
    ASSERT_EQ(run(std::string("xdotool ") + c.keys), 0);
    EXPECT_TRUE(program_->wait_page("main", "!" + recording +
                                                " && document.querySelector("
                                                "'#hotkey').value === " +
                                                json(c.text).dump()))
        << program_->page("main",
                          "return [document.querySelector('#hotkey').value, " + recording + "];");
    if (program_->page("main", "return " + recording + ";") == true) click("button", "Cancel");
  }

  click("button", "Apply");
  ASSERT_TRUE(program_->wait_page("main", "document.body.textContent.includes('Hotkey changed')"))
      << texts("[role=alert]").dump();
  ASSERT_TRUE(wait_until([&] { return stored_settings().value("hotkey", "") == "Super+K"; }));
  ASSERT_EQ(run("xdotool keydown super key k keyup super"), 0);
  EXPECT_TRUE(overlay_visible(true));
}

TEST_F(MainWindowPage, AKeySavedInApiKeysIsStoredEncipheredAndTheOverlayWarningGoes) {
  test::RecordingServer openai;
  openai.respond([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v1/models" && req.get_header_value("Authorization") == "Bearer sk-typed-key")
      res.set_content(R"({"object":"list","data":[{"id":"gpt-4o"}]})", "application/json");
    else
      res.status = 401;
  });
  home_.install_vault_text();
  // The program reads it at start; it is the test process's own, so put back afterwards.
  setenv("PIMVORRA_TEST_BASE_URLS", ("openai=" + openai.url() + "/v1").c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("PIMVORRA_TEST_BASE_URLS"); }
  } unset;
  start(json{{"default_provider", "openai"}, {"default_model", "gpt-4o"}});

  const std::string warning = "document.querySelector('[data-view=key-missing]')";
  ASSERT_EQ(run("xdotool key alt+space"), 0);
  ASSERT_TRUE(overlay_visible(true));
  ASSERT_TRUE(program_->wait_page("overlay", warning));
  ASSERT_EQ(run("xdotool key alt+space"), 0);
  ASSERT_TRUE(overlay_visible(false));

  ASSERT_TRUE(program_->show_main_window()) << program_->windows();
  go("Settings");
  click("nav[aria-label='Settings sections'] button", "API Keys");
  ASSERT_TRUE(
      program_->wait_page("main", "document.querySelector('[data-testid=key-card-openai] input')"));
  const std::string card = "document.querySelector('[data-testid=key-card-openai]')";
  // A wrong key fails its test, and Save stays disabled until a test succeeds.
  type_into("[data-testid=key-card-openai] input", "sk-wrong");
  click("[data-testid=key-card-openai] button", "Test");
  ASSERT_TRUE(program_->wait_page("main", card + ".textContent.includes('Failed')"))
      << texts("[data-testid=key-card-openai]").dump();
  EXPECT_EQ(program_->page(
                "main",
                "return [..." + card +
                    ".querySelectorAll('button')].find((b) => b.textContent === 'Save').disabled;"),
            true);
  program_->page("main", card + ".querySelector('input').select(); return 1;");
  ASSERT_EQ(run("xdotool type --delay 5 -- 'sk-typed-key'"), 0);
  ASSERT_TRUE(program_->wait_page("main", "document.activeElement.value === 'sk-typed-key'"));
  click("[data-testid=key-card-openai] button", "Test");
  ASSERT_TRUE(program_->wait_page("main", card + ".textContent.includes('Connected')"))
      << texts("[data-testid=key-card-openai]").dump();
  click("[data-testid=key-card-openai] button", "Save");
  ASSERT_TRUE(program_->wait_page("main", card + ".textContent.includes('Active')"));
  EXPECT_EQ(program_->page("main", "return " + card + ".querySelector('input').value;"), "");

  // Stored as Base64 of nonce, ciphertext and tag, never the key itself; the program reads it back.
  std::string stored;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream file(home_.data_dir() / "api_keys.json");
    stored.assign(std::istreambuf_iterator<char>(file), {});
    auto keys = json::parse(stored, nullptr, false);
    return keys.is_object() && keys.contains("openai");
  })) << stored;
  EXPECT_EQ(stored.find("sk-typed-key"), std::string::npos) << stored;
  const std::string value = json::parse(stored)["openai"].get<std::string>();
  gsize length = 0;
  g_free(g_base64_decode(value.c_str(), &length));
  EXPECT_EQ(length, 12 + std::string("sk-typed-key").size() + 16) << value;
  EXPECT_EQ(
      program_->page(
          "main", "return await window.__PIMVORRA__.invoke('get_api_key', {provider: 'openai'});"),
      "sk-typed-key");

  ASSERT_EQ(run("xdotool key alt+space"), 0);
  ASSERT_TRUE(overlay_visible(true));
  EXPECT_TRUE(program_->wait_page(
      "overlay",
      "!" + warning + " && !document.querySelector('textarea[aria-label=Prompt]').disabled"))
      << program_->page("overlay", "return document.body.textContent;").dump();
}

TEST_F(MainWindowPage, TheThemeSwitchRepaintsTheWindow) {
  start(json{{"theme", "dark"}});
  go("Settings");
  click("nav[aria-label='Settings sections'] button", "Appearance");
  ASSERT_TRUE(program_->wait_page(
      "main", "document.querySelector('[role=radiogroup][aria-label=\"App Theme\"]')"));
  auto dark = page_colour();
  click("[aria-label='App Theme'] button", "Light");
  ASSERT_TRUE(program_->wait_page("main", "document.documentElement.classList.contains('light')"));
  ASSERT_TRUE(wait_until([&] { return page_colour()[0] > 200; })) << page_colour()[0];
  EXPECT_LT(dark[0], 60);
  auto light = page_colour();
  EXPECT_GT(light[1], 200);
  EXPECT_GT(light[2], 200);
  ASSERT_TRUE(wait_until([&] { return stored_settings().value("theme", "") == "light"; }));
  click("[aria-label='App Theme'] button", "Dark");
  ASSERT_TRUE(wait_until([&] { return page_colour()[0] < 60; }));
}

// The desktop's opener (xdg-open, found on PATH; here a stand-in that writes down what it was
// given) gets the address of a link clicked in an answer on the chat page and the log folder
// from "Open Logs"; the page itself never navigates away, and a javascript: link opens nothing.
TEST_F(MainWindowPage, LinksAndOpenLogsGoToTheDesktopsOpener) {
  const auto bin = home_.root() / "bin";
  std::filesystem::create_directories(bin);
  const auto opened = home_.root() / "opened.txt";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened.string()
                                  << "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  const std::string now = db_time(std::time(nullptr));
  start(json::object(),
        "INSERT INTO conversations VALUES ('c1', 'Links', 'openai', 'gpt-4o', '" + now + "', '" +
            now +
            "');"
            "INSERT INTO messages VALUES ('m1', 'c1', 'assistant', 'See [the docs]"
            "(https://example.org/docs?a=1&b=2) or [this](javascript:alert(1)).', '" +
            now + "');");
  setenv("PATH", path.c_str(), 1);  // the program has its own copy
  if (HasFatalFailure()) return;
  const auto opened_lines = [&] {
    std::ifstream in(opened);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  go("History");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('[data-testid=history-row]')"));
  click("[data-testid=history-row] button[title=Links]");
  ASSERT_TRUE(
      program_->wait_page("main", "document.querySelector('[data-testid=chat-messages] a')"));
  const json before = program_->page("main", "return location.href;");
  click("[data-testid=chat-messages] a", "this");
  click("[data-testid=chat-messages] a", "the docs");
  ASSERT_TRUE(wait_until([&] { return !opened_lines().empty(); })) << "the opener was not started";
  EXPECT_EQ(opened_lines(), std::vector<std::string>{"https://example.org/docs?a=1&b=2"});
  EXPECT_EQ(program_->page("main", "return location.href;"), before);

  go("Settings");
  click("button", "Open Logs");
  ASSERT_TRUE(wait_until([&] { return opened_lines().size() == 2; })) << opened_lines().size();
  EXPECT_EQ(opened_lines()[1], "file://" + home_.log_file().parent_path().string());
}

// The Overlay section's width slider, dragged with the real pointer, shows the overlay as a
// preview at the width under the pointer, and the width on release is stored and kept; the pin
// switch keeps the overlay on screen when another window takes the focus.
TEST_F(MainWindowPage, TheWidthSliderPreviewsTheOverlayAndThePinKeepsIt) {
  start();
  go("Settings");
  click("nav[aria-label='Settings sections'] button", "Overlay");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('#overlay-width')"));
  const json track = program_->page(
      "main",
      "const r = document.querySelector('#overlay-width').getBoundingClientRect();"
      "return [Math.round(r.left), Math.round(r.right), Math.round(r.top + r.height / 2)];");
  ASSERT_TRUE(track.is_array()) << track;
  const std::string main_xid = std::to_string(program_->windows()["main"].value("xid", 0));
  const std::string y = std::to_string(track[2].get<int>());
  const auto at = [&](int x) {
    return "mousemove --sync --window " + main_xid + " " + std::to_string(x) + " " + y;
  };
  // Press on the track's left end (500 px), then move to its right end (900 px) and hold.
  ASSERT_EQ(run("xdotool " + at(track[0].get<int>() + 2) + " mousedown 1 " +
                at(track[1].get<int>() + 40)),
            0);
  EXPECT_TRUE(program_->wait_windows([](const json& w) {
    return w["overlay"].value("visible", false) && w["overlay"].value("width", 0) == 900;
  })) << program_->windows();
  ASSERT_EQ(run("xdotool mouseup 1"), 0);
  EXPECT_TRUE(wait_until([&] { return stored_settings().value("overlay_width", 0) == 900; }))
      << stored_settings();
  EXPECT_EQ(program_->windows()["overlay"].value("width", 0), 900);

  click("[role=switch][aria-label='Pin overlay']");
  ASSERT_TRUE(wait_until([&] { return stored_settings().value("overlay_pinned", false); }))
      << stored_settings();
  // The preview left the overlay on screen (the switch was clicked from the page, not by the
  // user, and it is pinned now): the hotkey hides it first, then brings it back with the focus.
  ASSERT_TRUE(overlay_visible(true));
  ASSERT_EQ(run("xdotool key alt+space"), 0);
  ASSERT_TRUE(overlay_visible(false));
  ASSERT_EQ(run("xdotool key alt+space"), 0);
  ASSERT_TRUE(program_->wait_windows([](const json& w) {
    return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
  })) << program_->windows()
      << program_->stderr_text();
  ASSERT_TRUE(program_->show_main_window(/*overlay_hides=*/false)) << program_->windows();
  EXPECT_TRUE(program_->windows()["overlay"].value("visible", false)) << "a pinned overlay hid";
}

// A preview begun in the settings shows the overlay without the focus, so no loss of focus will
// hide it: the user's next key (or click) in the main window does, once the preview is over.
// Which press keeps it (the width slider's own) is in the window rules' unit test.
TEST_F(MainWindowPage, AnOverlayPreviewedFromTheSettingsGoesAtTheNextActionInTheMainWindow) {
  start();
  go("Settings");
  click("nav[aria-label='Settings sections'] button", "Appearance");
  ASSERT_TRUE(
      program_->wait_page("main", "document.querySelector('[aria-label=\"Overlay Theme\"]')"));
  press_on("[aria-label='Overlay Theme'] button", "Light");
  ASSERT_TRUE(program_->wait_windows([](const json& w) {
    return w["overlay"].value("visible", false) && w["main"].value("focused", false);
  })) << program_->windows();
  // Keys until one comes after the preview's end (300 ms after it began).
  EXPECT_TRUE(wait_until(
      [&] {
        run("xdotool key shift");
        return overlay_hidden();
      },
      10s))
      << "the overlay stayed after keys in the main window: " << program_->windows();
}

// The undecorated main window has resize edges and corners as a frame would: a drag with the
// real pointer from an edge resizes the window through the window manager, from a corner in both
// directions, and the sides opposite stay where they were.
TEST_F(MainWindowPage, TheMainWindowsEdgesAndCornersResizeItWithThePointer) {
  start();
  const EdgeDrag cases[] = {
      {"right edge", 'r', 'c', 120, 0},        {"bottom edge", 'c', 'b', 0, 70},
      {"top-left corner", 'l', 't', -60, -40}, {"bottom-right corner", 'r', 'b', -150, -90},
      {"left edge", 'l', 'c', 50, 0},
  };
  for (const auto& c : cases) {
    drag_resizes(c);
    if (HasFailure()) return;
  }
}

// A quick click, the press and the release sent together, on an edge, a corner or the title bar
// leaves no resize or move behind: the window manager once had the request after the release
// and went on resizing or moving the window with the pointer, no button held, until the next
// click. After each of many quick clicks the pointer moves on; the window keeps its place and
// size and the window manager lets go of it (it holds the keyboard while it moves or resizes,
// and the window has the focus back). A drag from the title bar still moves the window.
TEST_F(MainWindowPage, QuickClicksOnTheEdgesAndTheTitleBarLeaveNoResizeOrMoveBehind) {
  start();
  // The title bar's presses, counted as the page sees them (before its own handlers run).
  ASSERT_EQ(program_->page("main",
                           "window.presses = 0; window.addEventListener('mousedown', () =>"
                           " window.presses++, true); return true;"),
            true);
  const EdgeDrag cases[] = {
      {"right edge", 'r', 'c', 100, 0},
      {"bottom edge", 'c', 'b', 0, 100},
      {"top-left corner", 'l', 't', -60, -60},
      {"title bar", 'c', 'T', 100, 60},
  };
  const json before = geometry();
  int presses = 0;
  for (int i = 0; i < 20; ++i) {
    const EdgeDrag& c = cases[i % std::size(cases)];
    auto [px, py] = edge_point(c.horizontal, c.vertical, 1);
    // A different place along the edge each time: two clicks in one place on the title bar are
    // a double click, which maximises.
    if (c.horizontal == 'c') px += (i / 4 % 5 - 2) * 30;
    ASSERT_EQ(run("xdotool mousemove --sync " + std::to_string(px) + " " + std::to_string(py) +
                  " mousedown 1 mouseup 1"),
              0);
    // The page asks for the title bar's move from its press handler.
    if (c.vertical == 'T') {
      ++presses;
      ASSERT_TRUE(program_->wait_page("main", "window.presses === " + std::to_string(presses)))
          << c.name << ": the press did not reach the page";
    }
    // The pointer goes back and forth between two points away from the click, a few times
    // before the window is looked at.
    int moves = 0;
    json now, state;
    const bool kept = wait_until([&] {
      const bool far = moves++ % 2 == 0;
      run("xdotool mousemove " + std::to_string(px + (far ? c.dx : c.dx / 2)) + " " +
          std::to_string(py + (far ? c.dy : c.dy / 2)));
      if (moves < 4) return false;
      state = main_window();
      now = geometry();
      return now == before && state.value("focused", false);
    });
    ASSERT_TRUE(kept) << "quick click " << i + 1 << " on the " << c.name << ": the window was "
                      << before << ", now " << now << " (" << state << ")";
  }
  EXPECT_FALSE(maximised());

  drag_resizes({"title bar", 'c', 'T', 80, 50});
}

// Over each edge and corner the pointer shows the resize cursor of that edge or corner, the
// cursor X's cursor font has for it (all eight differ); in the middle, the page's own cursor,
// none of them, and the same each time.
TEST_F(MainWindowPage, TheMainWindowsEdgesAndCornersShowTheirResizeCursors) {
  CursorWatch cursor;
  ASSERT_TRUE(cursor.ready()) << "no XFIXES";
  start();
  const struct {
    const char* name;
    char horizontal, vertical;
    unsigned shape;
  } cases[] = {
      {"top-left corner", 'l', 't', XC_top_left_corner},
      {"top edge", 'c', 't', XC_top_side},
      {"top-right corner", 'r', 't', XC_top_right_corner},
      {"left edge", 'l', 'c', XC_left_side},
      {"right edge", 'r', 'c', XC_right_side},
      {"bottom-left corner", 'l', 'b', XC_bottom_left_corner},
      {"bottom edge", 'c', 'b', XC_bottom_side},
      {"bottom-right corner", 'r', 'b', XC_bottom_right_corner},
  };
  std::vector<CursorImage> resize_cursors;
  for (const auto& c : cases) {
    resize_cursors.push_back(cursor.of_shape(c.shape));
    ASSERT_FALSE(resize_cursors.back().pixels.empty()) << c.name;
    for (std::size_t i = 0; i + 1 < resize_cursors.size(); ++i)
      ASSERT_FALSE(resize_cursors[i] == resize_cursors.back()) << cases[i].name << ", " << c.name;
  }
  const auto is_resize_cursor = [&](const CursorImage& image) {
    return std::find(resize_cursors.begin(), resize_cursors.end(), image) != resize_cursors.end();
  };
  const auto move_to = [&](std::pair<int, int> p) {
    return run("xdotool mousemove --sync " + std::to_string(p.first) + " " +
               std::to_string(p.second));
  };
  // The cursor changes once the program has handled the pointer's motion.
  std::vector<CursorImage> middles;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(move_to(edge_point(c.horizontal, c.vertical, 1)), 0);
    EXPECT_TRUE(wait_until([&] { return cursor.now() == resize_cursors[i]; }, 5s))
        << c.name << ": not its resize cursor";
    ASSERT_EQ(move_to(edge_point('c', 'c', 0)), 0);
    CursorImage middle;
    EXPECT_TRUE(wait_until([&] { return !is_resize_cursor(middle = cursor.now()); }, 5s))
        << "after the " << c.name << ", the middle of the window shows a resize cursor";
    middles.push_back(middle);
  }
  for (const CursorImage& middle : middles) EXPECT_TRUE(middle == middles.front());
}

// While the window is maximised its outermost pixels are the page's: a press there, and a drag
// from it, reaches the page, starts no resize and leaves the window maximised where it was.
// Restored, the edges resize it again.
TEST_F(MainWindowPage, WhileMaximisedTheOutermostPixelsAreThePagesAndRestoredTheEdgesResize) {
  start();
  const json restored = geometry();
  json screen;
  if (Display* display = XOpenDisplay(nullptr)) {
    screen = {{"x", 0},
              {"y", 0},
              {"width", DisplayWidth(display, DefaultScreen(display))},
              {"height", DisplayHeight(display, DefaultScreen(display))}};
    XCloseDisplay(display);
  }
  press_on("button[aria-label=Maximize]");
  ASSERT_TRUE(wait_until([&] { return maximised() && geometry() == screen; }))
      << geometry() << " on a screen of " << screen;
  // Where the page saw each press, in window pixels (which are the screen's here).
  ASSERT_EQ(program_->page("main",
                           "window.presses = []; window.addEventListener('pointerdown', (e) =>"
                           " window.presses.push([e.clientX, e.clientY]), true); return true;"),
            true);
  // The top row is left out: it is the title bar's, where a press moves the window.
  const EdgeDrag cases[] = {
      {"left edge", 'l', 'c', 40, 0},
      {"right edge", 'r', 'c', -40, 0},
      {"bottom edge", 'c', 'b', 0, -40},
      {"bottom-left corner", 'l', 'b', 40, -40},
      {"bottom-right corner", 'r', 'b', -40, -40},
  };
  int presses = 0;
  for (const auto& c : cases) {
    const auto [px, py] = edge_point(c.horizontal, c.vertical, 0);
    ASSERT_EQ(run("xdotool mousemove --sync " + std::to_string(px) + " " + std::to_string(py) +
                  " mousedown 1 mousemove " + std::to_string(px + c.dx) + " " +
                  std::to_string(py + c.dy) + " mouseup 1"),
              0);
    ++presses;
    EXPECT_TRUE(program_->wait_page("main", "window.presses.length === " + std::to_string(presses)))
        << c.name << ": the press did not reach the page";
    EXPECT_EQ(program_->page("main", "return window.presses.at(-1);"), json::array({px, py}))
        << c.name;
    EXPECT_TRUE(maximised()) << c.name;
    EXPECT_EQ(geometry(), screen) << c.name;
    if (HasFailure()) return;
  }

  press_on("button[aria-label=Maximize]");
  ASSERT_TRUE(wait_until([&] { return !maximised() && geometry() == restored; }))
      << geometry() << ", before maximising " << restored;
  drag_resizes({"right edge", 'r', 'c', 100, 0});
}

// Without a compositor (this session has none) the glass look is drawn on an opaque background:
// a see-through window there keeps whatever the screen held, and the previous settings section
// stayed under the next one. It stays opaque when a compositor claims the screen, the window then
// translucent as a whole, and opaque again when it goes. The glass look's selected segment is
// legible.
TEST_F(MainWindowPage, TheGlassLookWithoutACompositorLeavesNothingOldOnScreen) {
  start(json{{"theme", "dark"}});
  go("Settings");
  click("nav[aria-label='Settings sections'] button", "Appearance");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('[aria-label=\"App Theme\"]')"));
  press_on("[aria-label='App Theme'] button", "Glass");
  ASSERT_TRUE(program_->wait_page("main", "document.documentElement.classList.contains('glass')"));
  ASSERT_TRUE(wait_until([&] { return main_window()["background"][3] == 255; })) << main_window();

  // A long section, then a short one: below the short one's end nothing of the long one may
  // show. The same for the pages.
  click("nav[aria-label='Settings sections'] button", "API Keys");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelectorAll('input').length > 2"));
  click("nav[aria-label='Settings sections'] button", "Appearance");
  ASSERT_TRUE(program_->wait_page("main", "!document.querySelector('input')"));
  const json content = program_->page(
      "main",
      "const aside = document.querySelector('nav[aria-label=\"Settings sections\"]')"
      ".closest('aside');"
      "const body = aside.nextElementSibling.firstElementChild.getBoundingClientRect();"
      "return [aside.getBoundingClientRect().right + 10, body.bottom + 4,"
      " innerWidth - 16, innerHeight - 12].map(Math.round);");
  ASSERT_TRUE(content.is_array()) << content;
  const json at = main_window();
  const int left = at.value("x", 0) + content[0].get<int>();
  const int top = at.value("y", 0) + content[1].get<int>();
  const int width = content[2].get<int>() - content[0].get<int>();
  const int height = content[3].get<int>() - content[1].get<int>();
  ASSERT_GT(width, 100);
  ASSERT_GT(height, 100);
  int step = 0;
  // The page has drawn the section once it is smooth; it must become so and stay so.
  EXPECT_TRUE(wait_until(
      [&] { return (step = largest_step(screen_region(left, top, width, height), width)) < 24; },
      5s))
      << "the area below the section shows edges (a step of " << step << ")";

  const json selected = box("[aria-label='App Theme'] button[aria-checked=true]");
  ASSERT_TRUE(selected.is_array());
  EXPECT_GE(contrast(screen_region(at.value("x", 0) + selected[0].get<int>() + 2,
                                   at.value("y", 0) + selected[1].get<int>() + 2,
                                   selected[2].get<int>() - 4, selected[3].get<int>() - 4)),
            4.5);

  // Under a compositor too the view stays opaque (see-through, the engine laid each repaint's
  // translucent colours over the last); the window as a whole is slightly translucent instead,
  // and opaque again once the compositor goes or in another look.
  const auto opacity = [&] { return main_window().value("opacity", 0.0); };
  EXPECT_EQ(opacity(), 1.0);
  {
    CompositorClaim compositor;
    ASSERT_TRUE(compositor.claimed());
    EXPECT_TRUE(wait_until([&] { return std::abs(opacity() - 0.9) < 0.01; })) << main_window();
    EXPECT_EQ(main_window()["background"][3], 255) << main_window();
  }
  EXPECT_TRUE(wait_until([&] { return opacity() == 1.0; })) << main_window();
  click("[aria-label='App Theme'] button", "Dark");
  EXPECT_TRUE(wait_until([&] {
    return main_window()["background"] == json{10, 10, 10, 255};
  })) << main_window();
}

// What the looks draw over their own colours stays readable: on the screen, the provider list of
// Default Model (the engine draws a select itself, light unless told the page is dark) in the
// dark and glass looks, and in glass a switch that is on (its knob on the accent track); in the
// page, the chat's model menu in glass, which lies over the page's own text and so must not be
// see-through.
TEST_F(MainWindowPage, TheDarkAndGlassLooksKeepTheirControlsReadable) {
  start(json{{"theme", "light"}});
  go("Settings");
  struct Look {
    const char* label;
    json background;  // the main window's, once the look is applied
  };
  for (const Look& look : {Look{"Dark", {10, 10, 10, 255}}, Look{"Glass", {18, 18, 18, 255}}}) {
    SCOPED_TRACE(look.label);
    click("nav[aria-label='Settings sections'] button", "Appearance");
    ASSERT_TRUE(
        program_->wait_page("main", "document.querySelector('[aria-label=\"App Theme\"]')"));
    press_on("[aria-label='App Theme'] button", look.label);
    ASSERT_TRUE(wait_until([&] { return main_window()["background"] == look.background; }))
        << main_window();
    click("nav[aria-label='Settings sections'] button", "Default Model");
    ASSERT_TRUE(program_->wait_page("main", "document.querySelector('select#default-provider')"));
    const json list = box("select#default-provider");
    ASSERT_TRUE(list.is_array());
    const json at = main_window();
    // The left half of the list's face, where its text is, inside its border.
    const auto face = [&] {
      return screen_region(at.value("x", 0) + list[0].get<int>() + 4,
                           at.value("y", 0) + list[1].get<int>() + 6, list[2].get<int>() / 2,
                           list[3].get<int>() - 12);
    };
    double ratio = 0;
    EXPECT_TRUE(wait_until([&] { return (ratio = contrast(face())) >= 4.5; }, 5s))
        << "the provider list's text against its face: " << ratio;
  }

  click("nav[aria-label='Settings sections'] button", "Overlay");
  const std::string on_switch =
      "[role=switch][aria-label='Clear chat on Escape'][aria-checked=true]";
  ASSERT_TRUE(
      program_->wait_page("main", "document.querySelector(" + json(on_switch).dump() + ")"));
  const json knob_row = box(on_switch);
  ASSERT_TRUE(knob_row.is_array());
  const json at = main_window();
  // A strip across the middle of the switch: the track's accent, then the knob.
  double ratio = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        const int height = knob_row[3].get<int>();
        ratio = contrast(screen_region(at.value("x", 0) + knob_row[0].get<int>() + 3,
                                       at.value("y", 0) + knob_row[1].get<int>() + height / 2 - 1,
                                       knob_row[2].get<int>() - 6, 2));
        return ratio >= 3;
      },
      5s))
      << "the knob of a switch that is on against its track: " << ratio;

  go("Chat");
  ASSERT_TRUE(
      program_->wait_page("main", "document.querySelector('button[aria-label=\"Choose model\"]')"));
  click("button[aria-label='Choose model']");
  ASSERT_TRUE(program_->wait_page("main", "document.querySelector('[role=menu]')"));
  // The menu's own colour as drawn: its background laid on a clear canvas pixel.
  EXPECT_EQ(program_->page("main",
                           "const c = document.createElement('canvas').getContext('2d');"
                           "c.fillStyle = getComputedStyle(document.querySelector('[role=menu]'))"
                           ".backgroundColor; c.fillRect(0, 0, 1, 1);"
                           "return c.getImageData(0, 0, 1, 1).data[3];"),
            255);
}

}  // namespace
}  // namespace pv::desktop
