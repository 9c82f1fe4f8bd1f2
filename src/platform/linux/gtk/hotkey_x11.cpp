#include "platform/linux/gtk/hotkey_x11.hpp"

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/posix/desktop_session.hpp"
#include "platform/linux/services/bus_call.hpp"
#include "platform/linux/services/desktop_keybindings.hpp"
#include "platform/linux/services/kglobalaccel.hpp"
#include "platform/linux/x11/hotkey_grab.hpp"

namespace pv::gtk {
namespace {

// Window managers that keep their keys in GSettings and grab the keys of a window's own actions
// (the window menu's Alt+Space among them) on each window's frame rather than on the root: a grab
// of ours on the root succeeds there and silently takes the key away from them. What their
// settings hold is refused as theirs, as a window manager that grabs on the root refuses it.
struct KeybindingOwner {
  const char* name;  // who keeps the keys, as the refusal names it
  std::vector<std::string> schemas;
  std::optional<CustomShortcutList> custom;  // the user's own shortcuts, where the desktop has them
};

std::optional<KeybindingOwner> keybinding_owner(const std::string& window_manager) {
  // marco names itself "Metacity (Marco)", muffin "Mutter (Muffin)". Cinnamon has muffin grab
  // its own keys, the window manager's and the media keys, and the user's custom shortcuts.
  if (window_manager.find("Marco") != std::string::npos) {
    return KeybindingOwner{
        "the window manager Marco",
        {"org.mate.Marco.window-keybindings", "org.mate.Marco.global-keybindings"},
        std::nullopt};
  }
  if (window_manager.find("Muffin") != std::string::npos) {
    return KeybindingOwner{
        "Cinnamon",
        {"org.cinnamon.desktop.keybindings.wm", "org.cinnamon.desktop.keybindings.media-keys",
         "org.cinnamon.desktop.keybindings"},
        CustomShortcutList{"org.cinnamon.desktop.keybindings", "custom-list",
                           "org.cinnamon.desktop.keybindings.custom-keybinding",
                           "/org/cinnamon/desktop/keybindings/custom-keybindings/"}};
  }
  if (window_manager.rfind("Metacity", 0) == 0) {
    return KeybindingOwner{
        "the window manager Metacity", {"org.gnome.desktop.wm.keybindings"}, std::nullopt};
  }
  return std::nullopt;
}

// What of the owner's holds `hotkey` ("“Activate the window menu”", "the custom shortcut
// “Notes”"), or nothing.
std::optional<std::string> held_by(const KeybindingOwner& owner, const Hotkey& hotkey) {
  const DesktopKeybindings keys(owner.schemas, nullptr, nullptr, owner.custom);
  if (auto summary = keys.holder_of(hotkey)) return fmt::format("\u201c{}\u201d", *summary);
  if (auto custom = keys.custom_holder_of(hotkey))
    return fmt::format("the custom shortcut \u201c{}\u201d", *custom);
  return std::nullopt;
}

struct XSource {
  GSource base;
  GPollFD fd;
  X11Shortcuts* shortcuts;
};

gboolean source_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  // Xlib may already hold events it read while waiting for a reply.
  return reinterpret_cast<XSource*>(source)->shortcuts->has_queued_events();
}

gboolean source_check(GSource* source) {
  auto* s = reinterpret_cast<XSource*>(source);
  return (s->fd.revents & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0 ||
         s->shortcuts->has_queued_events();
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<XSource*>(source)->shortcuts->dispatch_pending();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_source_funcs = {source_prepare, source_check, source_dispatch,
                               nullptr,        nullptr,      nullptr};

// Keeps the source exactly as long as the grabs it feeds.
class MainLoopShortcuts final : public ShortcutManager {
 public:
  explicit MainLoopShortcuts(std::shared_ptr<X11Shortcuts> shortcuts)
      : shortcuts_(std::move(shortcuts)) {
    source_ = g_source_new(&g_source_funcs, sizeof(XSource));
    auto* s = reinterpret_cast<XSource*>(source_);
    s->shortcuts = shortcuts_.get();
    s->fd.fd = shortcuts_->connection_fd();
    s->fd.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
    s->fd.revents = 0;
    g_source_add_poll(source_, &s->fd);
    // Ahead of redraws: the press-to-overlay path is the hotkey's whole point.
    g_source_set_priority(source_, G_PRIORITY_HIGH);
    g_source_set_name(source_, "pimvorra hotkeys");
    g_source_attach(source_, nullptr);
  }
  ~MainLoopShortcuts() override {
    g_source_destroy(source_);
    g_source_unref(source_);
  }

  Result<void> register_shortcut(std::string_view text) override {
    if (auto hotkey = parse_hotkey(text)) {
      const auto owner = keybinding_owner(shortcuts_->window_manager_name());
      if (owner) {
        if (auto holder = held_by(*owner, *hotkey)) {
          return fail(fmt::format("{} {} ({} keeps it for {})", format_hotkey(*hotkey),
                                  kShortcutTakenText, owner->name, *holder));
        }
      }
    }
    return shortcuts_->register_shortcut(text);
  }
  // On KDE's X11 session a key the X server refuses to grab is most often one of the desktop's
  // own (KRunner's Alt+F2, KWin's Meta+D): its shortcut service names the holder, as the Wayland
  // session says it. It is asked without waiting.
  void register_shortcut_then(std::string_view text, const Done& done) override {
    auto registered = register_shortcut(text);
    const auto hotkey = parse_hotkey(text);
    if (registered || !hotkey || !kde_ ||
        registered.error().find(kShortcutTakenText) == std::string::npos) {
      done(std::move(registered));
      return;
    }
    const std::string taken =
        fmt::format("{} {}", format_hotkey(*hotkey, "Meta"), kShortcutTakenText);
    asking_ = std::string(text);
    holder_ = session_bus([this, hotkey = *hotkey, taken, done](Result<BusPtr> bus) {
      if (!bus) {
        answer_taken(done, taken, "");
        return;
      }
      bus_ = std::move(*bus);
      holder_ = kglobalaccel_holder(
          bus_.get(), hotkey, "",
          [this, taken, done](const std::string& holder) { answer_taken(done, taken, holder); });
    });
  }
  std::string asking() const override { return asking_; }

  Result<void> unregister_all() override { return shortcuts_->unregister_all(); }
  std::vector<Shortcut> registered() const override { return shortcuts_->registered(); }
  void set_handler(Handler handler) override { shortcuts_->set_handler(std::move(handler)); }

 private:
  void answer_taken(const Done& done, const std::string& taken, const std::string& holder) {
    asking_.clear();
    done(fail(fmt::format("{} ({})", taken, holder.empty() ? "X error BadAccess" : holder)));
  }

  std::shared_ptr<X11Shortcuts> shortcuts_;
  GSource* source_ = nullptr;
  const bool kde_ = posix::has_desktop(posix::current_desktops(), "KDE");
  std::string asking_;
  BusPtr bus_;
  BusCall holder_;  // dropped with the facility: a late answer is not waited for
};

}  // namespace

Result<std::shared_ptr<ShortcutManager>> make_global_shortcuts() {
  auto shortcuts = X11Shortcuts::open();
  if (!shortcuts) return fail(shortcuts.error());
  return std::shared_ptr<ShortcutManager>(std::make_shared<MainLoopShortcuts>(*shortcuts));
}

}  // namespace pv::gtk
