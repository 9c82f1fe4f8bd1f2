/*
 * Picks the key chord that pastes in a window, judged by its WM_CLASS names, and types that chord
 * through XTest if the window has the focus. The two halves are separate: paste_chord_for is a
 * pure table lookup, and its result is meant to be handed to send_chord_to, which talks to the X
 * server. The sender resolves all keycodes first, then does the focus check and the key events
 * under one server grab, with an error trap around both.
 */
#include "platform/linux/x11/paste_keys.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/x11/x11_display.hpp"

namespace pv::x11 {

namespace {

// WM_CLASS names of terminal emulators, lower-cased.
constexpr std::string_view kXtermFamily[] = {"xterm", "uxterm", "rxvt", "urxvt", "aterm"};
// Names are compared whole, not by prefix, so variants such as "st" and "st-256color" each need an
// entry. Entries must be lower-case, since the window's names are lowered before the comparison.
constexpr std::string_view kCtrlShiftVTerminals[] = {"gnome-terminal",
                                                     "gnome-terminal-server",
                                                     "konsole",
                                                     "xfce4-terminal",
                                                     "tilix",
                                                     "terminix",
                                                     "terminator",
                                                     "alacritty",
                                                     "kitty",
                                                     "st",
                                                     "st-256color",
                                                     "foot",
                                                     "footclient",
                                                     "wezterm",
                                                     "org.wezfurlong.wezterm",
                                                     "qterminal",
                                                     "lxterminal",
                                                     "mate-terminal",
                                                     "sakura",
                                                     "terminology",
                                                     "guake",
                                                     "yakuake",
                                                     "tilda",
                                                     "kgx",
                                                     "org.gnome.console",
                                                     "ptyxis",
                                                     "org.gnome.ptyxis",
                                                     "roxterm",
                                                     "deepin-terminal",
                                                     "cool-retro-term",
                                                     "termite",
                                                     "contour",
                                                     "ghostty",
                                                     "com.mitchellh.ghostty",
                                                     "rio",
                                                     "hyper"};

// Changes only A to Z, whatever the locale; bytes of UTF-8 sequences pass through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

template <std::size_t N>
bool names(const std::string_view (&list)[N], std::string_view a, std::string_view b) {
  return std::find(std::begin(list), std::end(list), a) != std::end(list) ||
         std::find(std::begin(list), std::end(list), b) != std::end(list);
}

// True when the focus window is `window` or one of its descendants (a toolkit may focus a
// child of its top-level window).
bool focus_is_in(Display* d, Window window) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  // Walks up from the focus window through its parents. None and PointerRoot are special focus
  // values, not windows that can be queried, so they end the walk at once; reaching the root means
  // `window` is not an ancestor.
  for (Window w = focus; w != None && w != PointerRoot && w != root;) {
    if (w == window) return true;
    Window r = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A zero status means the tree could not be read, for instance because the window is gone;
    // that counts as not focused.
    if (!XQueryTree(d, w, &r, &parent, &children, &count)) return false;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

}  // namespace

// The xterm family is tested first, so it wins if the two names fall in different lists: "xterm"
// with "kitty" gives shift_insert. Names in neither list, empty ones included, give ctrl_v.
PasteChord paste_chord_for(std::string_view instance, std::string_view class_name) {
  const std::string a = lower_ascii(instance), b = lower_ascii(class_name);
  if (names(kXtermFamily, a, b)) return PasteChord::shift_insert;
  if (names(kCtrlShiftVTerminals, a, b)) return PasteChord::ctrl_shift_v;
  return PasteChord::ctrl_v;
}

PasteKeys send_chord_to(Display* d, Window window, PasteChord chord) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return PasteKeys::failed;
  std::vector<KeySym> held;
  KeySym key = XK_v;
  switch (chord) {
    case PasteChord::ctrl_v:
      held = {XK_Control_L};
      break;
    case PasteChord::ctrl_shift_v:
      held = {XK_Control_L, XK_Shift_L};
      break;
    case PasteChord::shift_insert:
      held = {XK_Shift_L};
      key = XK_Insert;
      break;
  }
  std::vector<KeyCode> modifiers(held.size());
  std::transform(held.begin(), held.end(), modifiers.begin(),
                 [d](KeySym sym) { return XKeysymToKeycode(d, sym); });
  const KeyCode code = XKeysymToKeycode(d, key);
  // Keycode 0 means the current keyboard mapping has no key for that keysym. Giving up here,
  // before any event is sent, avoids typing part of a chord.
  if (code == 0 || std::find(modifiers.begin(), modifiers.end(), 0) != modifiers.end())
    return PasteKeys::failed;

  ErrorTrap trap(d);
  XGrabServer(d);
  const bool focused = focus_is_in(d, window);
  if (focused) {
    // Modifiers go down before the key and come up after it in reverse order. For ctrl_shift_v:
    // Control down, Shift down, v down, v up, Shift up, Control up.
    for (KeyCode m : modifiers) XTestFakeKeyEvent(d, m, True, 0);
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m)
      XTestFakeKeyEvent(d, *m, False, 0);
  }
  // Reached with or without focus; an early return above it would leave the server grabbed and
  // other clients stalled.
  XUngrabServer(d);
  const bool ok = trap.ok();
  // Missing focus is reported ahead of X errors, so a failed tree query also ends as
  // not_foreground.
  if (!focused) return PasteKeys::not_foreground;
  return ok ? PasteKeys::sent : PasteKeys::failed;
}

}  // namespace pv::x11
