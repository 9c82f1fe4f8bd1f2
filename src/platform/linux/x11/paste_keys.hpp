#pragma once
// The paste keystroke of a window, and sending it only to that window. Most programs paste on
// Ctrl+V; terminal emulators pass Ctrl+V to the program running in them (a literal ^V) and paste
// on Ctrl+Shift+V, or, in the xterm family, on Shift+Insert from the PRIMARY selection.
#include <X11/Xlib.h>

#include <string_view>

#include "framework/desktop.hpp"

namespace pv::x11 {

enum class PasteChord { ctrl_v, ctrl_shift_v, shift_insert };

// By the two parts of WM_CLASS (instance and class name), either of which names the terminal.
PasteChord paste_chord_for(std::string_view instance, std::string_view class_name);

// Sends `chord` through XTest when the keyboard focus is on `window` or inside it. The server is
// grabbed from the check until the keys are sent, so no other client (a window manager moving
// the focus, the window closing) can come between: the keys reach the window that was checked.
PasteKeys send_chord_to(Display* d, Window window, PasteChord chord);

}  // namespace pv::x11
