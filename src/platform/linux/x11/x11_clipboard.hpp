#pragma once
// The CLIPBOARD and PRIMARY selections over a private X connection served by a thread of its own:
// writing makes us the selection owner (the text is kept in memory and handed to every program
// that asks for it, one target at a time or several at once with MULTIPLE), reading asks the
// current owner for the first text target of its TARGETS list in the order a text client
// prefers. Ownership ends when another program takes the selection, or with this object.
//
// An X selection lives only as long as its owner, so every CLIPBOARD text we put up is offered
// to the desktop's clipboard manager (the CLIPBOARD_MANAGER selection's owner, asked with
// SAVE_TARGETS) at once, and again by hand_over() and when this object ends: the manager keeps
// the text after we are gone. Without a manager the text goes with us.
#include <chrono>
#include <memory>

#include "framework/desktop.hpp"

namespace pv::x11 {

class X11Clipboard : public ClipboardBackend {
 public:
  // Opens its own connection to `display_name` (null: $DISPLAY) and starts its thread.
  static Result<std::shared_ptr<X11Clipboard>> open(const char* display_name = nullptr);
  ~X11Clipboard() override;

  ClipboardResult<std::string> try_read_text() override;
  ClipboardResult<void> try_write_text(std::string_view text) override;
  // Puts `text` in the PRIMARY selection (what a middle click or Shift+Insert pastes).
  ClipboardResult<void> try_write_primary(std::string_view text);

  enum class HandOver {
    not_ours,    // the clipboard holds nothing of ours
    no_manager,  // no clipboard manager runs: the text ends with us
    saved,       // the manager has the text
    refused,     // the manager refused, or did not answer within the limit
  };
  // Asks the clipboard manager to save the text we hold and waits up to `limit` for its answer,
  // serving its requests meanwhile.
  HandOver hand_over(std::chrono::milliseconds limit);
  static constexpr std::chrono::milliseconds kHandOverLimit{2000};

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::x11
