#pragma once
// A window's size or position as asked of the window manager, until the window shows it.
//
// Under a window manager a move or a resize is a request that it grants in its own time; GTK
// reports the old geometry until the window's configure notice arrives (for a resize, often a
// few hundred milliseconds). A page that sizes its window and then reads it, or centres it after
// sizing it, must see what it asked for. AskedGeometry keeps the values asked and not yet shown:
// while any is outstanding, the last asked is the window's geometry.
#include <cstddef>
#include <deque>
#include <optional>

namespace pv::gtk {

struct IntPair {
  int a = 0, b = 0;
  bool operator==(const IntPair&) const = default;
};

class AskedGeometry {
 public:
  // `value` was asked for; `current` is what the window had shown when it was asked (the first
  // time, so that a notice of the old value is known as one).
  void asked(IntPair value, IntPair current) {
    if (!shown_) shown_ = current;
    asked_.push_back(value);
    // Values asked over and over without a notice (a hidden window, requests GTK folds into
    // one): only the latest ones can still be answered.
    while (asked_.size() > kKept) asked_.pop_front();
  }

  // A configure notice showed `value`. It answers the requests up to the first one equal to it
  // (a later equal one may still be on its way: a size that grows and shrinks back); the old
  // value (a notice from before the requests were granted) answers none; any other value is the
  // window manager's or the user's own choice, which ends all of them.
  void shown(IntPair value) {
    bool answered = false;
    for (auto it = asked_.begin(); it != asked_.end(); ++it) {
      if (*it == value) {
        asked_.erase(asked_.begin(), it + 1);
        answered = true;
        break;
      }
    }
    if (!answered && value != shown_) asked_.clear();
    shown_ = value;
  }

  // The value asked last while a request is outstanding.
  std::optional<IntPair> outstanding() const {
    if (asked_.empty()) return std::nullopt;
    return asked_.back();
  }

 private:
  static constexpr std::size_t kKept = 32;
  std::deque<IntPair> asked_;
  std::optional<IntPair> shown_;
};

}  // namespace pv::gtk
