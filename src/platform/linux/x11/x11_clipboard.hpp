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
// the text after we are gone. Without a manager the desktop's clipboard may still keep it (KDE's
// and GNOME's copy each text as it is put up and put the last one back when the clipboard is left
// without an owner): hand_over() then gives the clipboard up and looks whether it is taken back.
// Otherwise the text goes with us.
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
    no_manager,  // no clipboard manager runs and nothing took the text back: it ends with us
    saved,       // the manager has the text
    kept,        // no manager runs, the desktop's clipboard took the text back when we left it
    refused,     // the manager refused, or did not answer within the limit
  };
  // Asks the clipboard manager to save the text we hold and waits up to `limit` for its answer,
  // serving its requests meanwhile. Without a manager the clipboard is given up (the program is
  // ending) and watched for kKeeperLimit for an owner that takes the text back.
  HandOver hand_over(std::chrono::milliseconds limit);
  static constexpr std::chrono::milliseconds kHandOverLimit{2000};
  // KDE's and GNOME's clipboards take it back within milliseconds.
  static constexpr std::chrono::milliseconds kKeeperLimit{500};

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::x11
