#pragma once
// Shared states that the bridge's own commands meet the running prompt tasks through. Each is
// registered once at start-up (App::manage) and borrowed by a command for the length of a call.
// Every lock is held only for a few steps that cannot fail, and never across a wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pv {

// Running prompts by conversation id, one entry per prompt: a conversation can have more than one
// (Stop leaves the page idle at once, so the user can send again while the stopped prompt is still
// winding down). `send_prompt` adds its own flag when it starts and removes that entry, and only
// that one, when it ends; `cancel_prompt` sets the flag of every prompt of the conversation.
// Once `closed` (the program is exiting) every flag is set and a prompt that starts later gets a
// set flag.
struct CancelState {
  using Flag = std::shared_ptr<std::atomic<bool>>;
  std::mutex mutex;
  std::multimap<std::string, Flag> flags;
  bool closed = false;

  // Removes the entry of the prompt that owns `flag`; the caller holds `mutex`.
  void erase_flag(const std::string& conversation_id, const Flag& flag) {
    auto [first, last] = flags.equal_range(conversation_id);
    for (auto it = first; it != last; ++it) {
      if (it->second == flag) {
        flags.erase(it);
        return;
      }
    }
  }
};

// A one-shot channel for one boolean. The sending end delivers at most one value and never waits;
// dropping it unsent closes the channel, which the receiver sees as `closed`.
namespace consent_detail {
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> value;
  bool closed = false;  // the sender was dropped (or already used) without delivering more
};
}  // namespace consent_detail

enum class ConsentWait { value, closed, timed_out };

struct ConsentOutcome {
  ConsentWait status = ConsentWait::closed;
  bool value = false;  // meaningful only when status == value
};

class ConsentSender {
 public:
  explicit ConsentSender(std::shared_ptr<consent_detail::Shared> shared)
      : shared_(std::move(shared)) {}
  ConsentSender(ConsentSender&&) noexcept = default;
  ConsentSender& operator=(ConsentSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ConsentSender(const ConsentSender&) = delete;
  ConsentSender& operator=(const ConsentSender&) = delete;
  ~ConsentSender() { close(); }

  // Delivers `value` and closes the sending end. A receiver that stopped waiting simply never
  // reads it; the send never fails and never blocks beyond the channel's short lock.
  void send(bool value) {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->value) shared_->value = value;
      shared_->closed = true;
    }
    shared_->changed.notify_all();
    shared_.reset();
  }

 private:
  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->changed.notify_all();
    shared_.reset();
  }
  std::shared_ptr<consent_detail::Shared> shared_;
};

class ConsentReceiver {
 public:
  explicit ConsentReceiver(std::shared_ptr<consent_detail::Shared> shared)
      : shared_(std::move(shared)) {}

  // Waits at most `timeout` for the answer. A delivered value wins over a close that follows it.
  ConsentOutcome wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, timeout,
                              [&] { return shared_->value.has_value() || shared_->closed; });
    if (shared_->value) return {ConsentWait::value, *shared_->value};
    if (shared_->closed) return {ConsentWait::closed, false};
    return {ConsentWait::timed_out, false};
  }

 private:
  std::shared_ptr<consent_detail::Shared> shared_;
};

struct ConsentChannel {
  ConsentSender sender;
  ConsentReceiver receiver;
};

inline ConsentChannel make_consent_channel() {
  auto shared = std::make_shared<consent_detail::Shared>();
  return ConsentChannel{ConsentSender(shared), ConsentReceiver(shared)};
}

// One consent request waiting for the user: its id (carried by "agent:consent" and by the page's
// answer) and the sending end of its answer channel.
struct PendingConsent {
  std::uint64_t id = 0;
  ConsentSender sender;
};

// The pending consent request, if any. The requester takes the next id and puts its request in
// (assigning over an older one drops that sender, which closes the older request as refused);
// `respond_tool_consent` takes it out only for an answer that names its id, so an answer given
// to a box whose request has ended decides nothing. Once `closed` (the program is exiting) the
// pending request is refused and later ones are refused without waiting.
struct ToolConsentState {
  std::mutex mutex;
  std::optional<PendingConsent> pending;
  std::uint64_t last_id = 0;
  bool closed = false;
};

// The hand-over slot between the overlay and the main window: one optional text, empty at start,
// emptied when read. The bridge never looks inside the text.
struct ExpandData {
  std::mutex mutex;
  std::optional<std::string> text;
};

// Set while the page previews an overlay action (drag, resize, width slider, theme preview), so
// the overlay's loss of focus does not hide it.
struct PreviewMode {
  std::atomic<bool> active{false};
  // The members below are used on the event-loop thread only.
  // A preview brought the overlay up from hidden without the focus, so no loss of focus will
  // hide it: it goes at the user's next action in the main window instead. Cleared when the
  // overlay gains the focus (it is then the user's again).
  bool dismiss_at_main_input = false;
  // Previews begun so far, and their count at the last button press in the main window: a press
  // whose own action begins a preview (the width slider) does not end it at its release.
  std::uint64_t begun = 0;
  std::optional<std::uint64_t> begun_at_press;
};

}  // namespace pv
