#pragma once
// Windows and a global-shortcut facility for handler tests: every operation is written to one
// journal shared with the event sink, so a test can see the order of events and window calls,
// and each operation can be told to fail.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/shortcut.hpp"
#include "framework/window.hpp"

namespace pv::test {

struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

class JournalSink : public EventSink {
 public:
  explicit JournalSink(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    journal_->add("emit " + std::string(event) + " " + payload.dump());
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class ScriptedWindow : public Window {
 public:
  ScriptedWindow(std::string label, std::shared_ptr<Journal> journal)
      : label_(std::move(label)), journal_(std::move(journal)) {}

  bool visible = false;
  std::set<std::string> failing;  // operation names that fail ("show", "is_visible", ...)

  const std::string& label() const override { return label_; }
  Result<void> show() override {
    if (auto f = step("show"); !f) return f;
    visible = true;
    return {};
  }
  Result<void> hide() override {
    if (auto f = step("hide"); !f) return f;
    visible = false;
    return {};
  }
  Result<void> set_focus() override { return step("set_focus"); }
  Result<bool> is_visible() override {
    if (failing.count("is_visible")) return fail("is_visible failed");
    return visible;
  }
  Result<void> center() override { return step("center"); }
  Result<void> set_size(double, double) override { return step("set_size"); }
  Result<double> scale_factor() override { return 1.0; }
  Result<PhysicalSize> inner_size() override { return PhysicalSize{}; }
  Result<void> set_background_color(Rgba) override { return step("set_background_color"); }
  Result<void> set_backdrop(bool, Rgba) override { return step("set_backdrop"); }
  void on_window_event(EventHandler handler) override { handlers.push_back(std::move(handler)); }

  std::vector<EventHandler> handlers;

 private:
  Result<void> step(const std::string& op) {
    journal_->add(label_ + "." + op);
    if (failing.count(op)) return fail(op + " failed");
    return {};
  }
  std::string label_;
  std::shared_ptr<Journal> journal_;
};

class ScriptedWindows : public WindowManager {
 public:
  std::map<std::string, std::shared_ptr<ScriptedWindow>, std::less<>> windows;
  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
};

// Accepts any text that parses and is not in `refused`; journals every call.
class FakeShortcuts : public ShortcutManager {
 public:
  explicit FakeShortcuts(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  std::map<std::string, std::string> refused;  // text -> error
  std::string unregister_error;                // non-empty: unregister_all fails with it
  // Non-empty: a desktop that keeps this key in force whatever is asked (its stored binding).
  std::string kept;
  std::string place;  // settings_place()

  Result<void> register_shortcut(std::string_view text) override {
    journal_->add("register " + std::string(text));
    if (auto it = refused.find(std::string(text)); it != refused.end()) return fail(it->second);
    auto parsed = parse_hotkey(text);
    if (!parsed) return fail(parsed.error());
    if (!kept.empty() && *parse_hotkey(kept) != *parsed) {
      registered_.push_back(Shortcut{kept, *parse_hotkey(kept), std::string(text)});
    } else {
      registered_.push_back(Shortcut{std::string(text), *parsed});
    }
    return {};
  }
  std::string settings_place() const override { return place; }
  Result<void> unregister_all() override {
    journal_->add("unregister_all");
    if (!unregister_error.empty()) return fail(unregister_error);
    registered_.clear();
    return {};
  }
  std::vector<Shortcut> registered() const override { return registered_; }
  void set_handler(Handler handler) override { handler_ = std::move(handler); }

  void set_change_handler(const ChangeHandler& handler) override { change_handler_ = handler; }

  void fire(ShortcutState state) {
    if (handler_ && !registered_.empty()) handler_(registered_.front(), state);
  }

  // The desktop's settings make `text` the key in force, or (empty) take it away for `why`.
  void desktop_sets(const std::string& text, const std::string& why = {}) {
    registered_.clear();
    if (!text.empty()) registered_.push_back(Shortcut{text, *parse_hotkey(text)});
    if (change_handler_) change_handler_(why);
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::vector<Shortcut> registered_;
  Handler handler_;
  ChangeHandler change_handler_;
};

}  // namespace pv::test
