/*
 * Stands in for real windows by writing calls into a list and keeping a little state in public
 * fields. Operations that go through step() are logged first and then fail or take effect. Tests
 * set the fields beforehand and read them afterwards; there is no locking.
 */
#pragma once
// A window that records every operation with its arguments, for the window commands, handlers
// and start-up tests; each operation can be told to fail.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/window.hpp"

namespace pv::test {

class RecordingWindow : public Window {
 public:
  explicit RecordingWindow(std::string label) : label_(std::move(label)) {}
  std::vector<std::string> calls;
  // Holds first words of call texts, not method names: "background" fails set_background_color,
  // and "backdrop" fails it both on and off.
  std::set<std::string> failing;
  bool visible = false;
  double scale = 1.0;
  PhysicalSize inner{720, 72};

  const std::string& label() const override { return label_; }
  Result<void> show() override {
    return step("show", [&] { visible = true; });
  }
  Result<void> hide() override {
    return step("hide", [&] { visible = false; });
  }
  Result<void> set_focus() override { return step("set_focus"); }
  // This query and inner_size() are neither logged nor able to fail.
  Result<bool> is_visible() override { return visible; }
  Result<void> center() override { return step("center"); }
  Result<void> set_size(double w, double h) override {
    return step(fmt::format("set_size {} {}", w, h));
  }
  Result<double> scale_factor() override {
    // Can fail, but leaves no entry in calls.
    if (failing.count("scale_factor")) return fail("no scale");
    return scale;
  }
  Result<PhysicalSize> inner_size() override { return inner; }
  Result<void> set_background_color(Rgba c) override {
    return step(fmt::format("background {},{},{},{}", c.r, c.g, c.b, c.a));
  }
  Result<void> set_backdrop(bool on, Rgba) override {
    return step(on ? "backdrop on" : "backdrop off");
  }
  // Handlers are only stored; a test fires events by calling them itself.
  void on_window_event(EventHandler handler) override { handlers.push_back(std::move(handler)); }
  std::vector<EventHandler> handlers;

 private:
  template <class F = void (*)()>
  Result<void> step(
      const std::string& call, F effect = [] {}) {
    // Logged before the failure check, so failed attempts show up too, while their effect is
    // skipped.
    calls.push_back(call);
    // "set_size 720.5 80.5" gives "set_size"; a text without a space is kept whole.
    std::string name = call.substr(0, call.find(' '));
    if (failing.count(name)) return fail(name + " failed");
    effect();
    return {};
  }
  std::string label_;
};

class RecordingWindows : public WindowManager {
 public:
  // The transparent comparison lets find() take a string_view without building a string.
  std::map<std::string, std::shared_ptr<RecordingWindow>, std::less<>> map;
  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = map.find(label);
    return it == map.end() ? nullptr : it->second;
  }
};

}  // namespace pv::test
