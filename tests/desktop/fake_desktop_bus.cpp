/*
 * Runs a private dbus-daemon and answers on it as the desktop portal and as KGlobalAccel, from one
 * thread with its own GLib main context. The constructor starts the daemon, reads the address it
 * prints, connects and registers the objects; if that fails on the way, bus_ stays null. Calls
 * arrive in serve_method, which replies with a request path and hands the results to
 * answer_request, where the script decides whether and when a Response signal follows. Tests work
 * from their own thread: on_bus_thread carries work over and waits, while mutex_ guards the
 * script, the counters and the session path.
 */
#include "fake_desktop_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>

#include <gio/gio.h>

#include "desktop_harness.hpp"

namespace pv::desktop {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";

// GDBus checks incoming calls against this description and itself rejects unknown methods and
// wrong argument types, so serve_method can take its parameters apart without checks. The order of
// the interfaces matters: the constructor registers them by index, 0 and 1.
constexpr const char* kPortalXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kKglobalaccelXml = R"xml(<node>
  <interface name="org.kde.KGlobalAccel">
    <method name="shortcutKeys">
      <arg type="as" direction="in"/><arg type="a(ai)" direction="out"/>
    </method>
    <method name="globalShortcutsByKey">
      <arg type="(ai)" direction="in"/><arg type="(i)" direction="in"/>
      <arg type="a(ssssssaiai)" direction="out"/>
    </method>
    <method name="setForeignShortcutKeys">
      <arg type="as" direction="in"/><arg type="a(ai)" direction="in"/>
    </method>
    <method name="doRegister"><arg type="as" direction="in"/></method>
  </interface>
</node>)xml";

// A bus that only routes: no service is started on demand, so nothing but the fakes answers.
constexpr const char* kConfig = R"xml(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)xml";

// The caller's part of a request or session path: its unique name without ':', '.' as '_'.
std::string path_part(const char* sender) {
  // A null sender counts as an empty name. ":1.42" loses its colon and becomes "1_42", since D-Bus
  // object paths allow no dots.
  std::string part = sender != nullptr ? sender : "";
  if (!part.empty() && part.front() == ':') part.erase(0, 1);
  for (char& c : part) {
    if (c == '.') c = '_';
  }
  return part;
}

// A missing key, a value of another type and null options all give an empty string. "&s" only
// borrows the text from the variant; returning std::string copies it, so the caller may release
// the options.
std::string option_text(GVariant* options, const char* key) {
  const char* value = nullptr;
  if (options != nullptr && g_variant_lookup(options, key, "&s", &value)) return value;
  return {};
}

// Builds from the inside out: properties, the list of one shortcut, the results. The id has to
// match the one activate() sends. The returned variant is floating, and answer_request takes it
// over.
GVariant* listed_shortcut(const std::string& trigger) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "trigger_description",
                        g_variant_new_string(trigger.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", "toggle-overlay", g_variant_builder_end(&properties));
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&list));
  return g_variant_builder_end(&results);
}

// What a Response needs once serve_method has returned, as a delayed one is sent from a timer.
// count and mutex point into the FakeDesktopBus, which has to outlive it. emit_response releases
// the bus and the struct; the reference on parameters stays with its caller.
struct Emission {
  int* count;
  std::mutex* mutex;
  GDBusConnection* bus;
  std::string sender;
  std::string path;
  GVariant* parameters;
};

gboolean emit_response(gpointer data) {
  auto* e = static_cast<Emission*>(data);
  g_dbus_connection_emit_signal(e->bus, e->sender.c_str(), e->path.c_str(),
                                "org.freedesktop.portal.Request", "Response", e->parameters,
                                nullptr);
  // The count rises only after the flush, so a test that sees it rise knows the sending is already
  // over.
  g_dbus_connection_flush_sync(e->bus, nullptr, nullptr);
  {
    std::lock_guard lock(*e->mutex);
    ++*e->count;
  }
  g_object_unref(e->bus);
  delete e;
  return G_SOURCE_REMOVE;
}

}  // namespace

FakeDesktopBus::FakeDesktopBus(const std::filesystem::path& folder) {
  const auto config = folder / "bus.conf";
  const auto printed = folder / "bus-address";
  std::ofstream(config) << kConfig;
  const std::string config_arg = "--config-file=" + config.string();
  // --nofork keeps the daemon in the spawned process, so daemon_ is the pid the destructor has to
  // stop. The address goes to descriptor 1, which the file action below opens on a file.
  char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                  const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) daemon_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (daemon_ <= 0) return;
  // The daemon writes the file while this thread polls it; the newline is the sign that the
  // address is complete.
  if (!wait_until([&] { return read_text(printed).find('\n') != std::string::npos; })) return;
  address_ = read_text(printed);
  address_.erase(address_.find('\n'));

  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> connected;
  thread_ = std::thread([this, &connected] {
    // GDBus calls an object's handlers in the thread-default context of the thread that registered
    // it, so the context is pushed first and the registration below also goes through
    // on_bus_thread.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    connected.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  connected.get_future().wait();
  if (bus_ == nullptr) return;

  on_bus_thread([this] {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* bus, const char* sender, const char* path, const char* interface,
           const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
           gpointer self) {
          static_cast<FakeDesktopBus*>(self)->serve_method(bus, sender, path, interface, method,
                                                           parameters, invocation);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
           gpointer) -> GVariant* { return g_variant_new_uint32(1); },
        nullptr,
        {}};
    GDBusNodeInfo* portal = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    portal_object_ = g_dbus_connection_register_object(bus_, kPortalPath, portal->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
    screenshot_object_ = g_dbus_connection_register_object(bus_, kPortalPath, portal->interfaces[1],
                                                           &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(portal);
    GDBusNodeInfo* accel = g_dbus_node_info_new_for_xml(kKglobalaccelXml, nullptr);
    kglobalaccel_object_ = g_dbus_connection_register_object(
        bus_, "/kglobalaccel", accel->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(accel);
  });
}

// Names, objects and connection go first, on the bus thread while its loop still runs; then the
// loop and thread, and the daemon last. With the loop stopped earlier, on_bus_thread would wait
// without end.
FakeDesktopBus::~FakeDesktopBus() {
  if (bus_ != nullptr) {
    on_bus_thread([this] {
      if (portal_owner_ != 0) g_bus_unown_name(portal_owner_);
      if (kglobalaccel_owner_ != 0) g_bus_unown_name(kglobalaccel_owner_);
      g_dbus_connection_unregister_object(bus_, portal_object_);
      g_dbus_connection_unregister_object(bus_, screenshot_object_);
      g_dbus_connection_unregister_object(bus_, kglobalaccel_object_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    });
  }
  if (loop_ != nullptr) {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  if (daemon_ > 0) {
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
  }
}

// Runs work on the bus thread and returns once it is done, which is why Call can live on this
// stack. The caller must not hold mutex_: a serve_method call handled before the work would block
// on it, and both threads would hang.
void FakeDesktopBus::on_bus_thread(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work;
    std::promise<void> done;
  } call{&work, {}};
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->work)();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  call.done.get_future().wait();
}

void FakeDesktopBus::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

int FakeDesktopBus::sessions_created() {
  std::lock_guard lock(mutex_);
  return created_;
}

int FakeDesktopBus::responses_sent() {
  std::lock_guard lock(mutex_);
  return responses_;
}

std::string FakeDesktopBus::session() {
  std::lock_guard lock(mutex_);
  return session_;
}

namespace {

// Owns or leaves `name`, and waits until the bus has said that it did.
void own(GDBusConnection* bus, GMainContext* context, const char* name, unsigned& owner,
         bool want) {
  if (want == (owner != 0)) return;
  if (!want) {
    g_bus_unown_name(owner);
    owner = 0;
  } else {
    owner = g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                         nullptr, nullptr);
  }
  // NameHasOwner answers after the bus handled the request above (one connection, in order).
  for (int round = 0; round < 200; ++round) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    if ((has != FALSE) == want) return;
    // Turned by hand because this runs inside a callback on the bus thread, where the outer loop
    // cannot go on. After 200 rounds of 10 ms sleep, about two seconds with quick replies, it
    // returns without reporting that the state was not reached.
    g_main_context_iteration(context, FALSE);
    g_usleep(10000);
  }
}

}  // namespace

void FakeDesktopBus::own_portal(bool want) {
  on_bus_thread([&] { own(bus_, context_, kPortalName, portal_owner_, want); });
}

void FakeDesktopBus::own_kglobalaccel(bool want) {
  on_bus_thread([&] { own(bus_, context_, "org.kde.kglobalaccel", kglobalaccel_owner_, want); });
}

void FakeDesktopBus::close_session() {
  // Read before moving to the bus thread. It is empty until a CreateSession has arrived, so that
  // call has to come first, here and in activate(). Both signals go out without a destination,
  // unlike a Response.
  const std::string path = session();
  on_bus_thread([&] {
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_emit_signal(
        bus_, nullptr, path.c_str(), "org.freedesktop.portal.Session", "Closed",
        g_variant_new("(@a{sv})", g_variant_builder_end(&details)), nullptr);
  });
}

void FakeDesktopBus::activate() {
  const std::string path = session();
  on_bus_thread([&] {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_emit_signal(bus_, nullptr, kPortalPath, kShortcuts, "Activated",
                                  g_variant_new("(ost@a{sv})", path.c_str(), "toggle-overlay",
                                                guint64{0}, g_variant_builder_end(&options)),
                                  nullptr);
  });
}

// Takes over the floating results and turns them into the Response of one request. Needs mutex_
// unlocked, because the immediate path locks it in emit_response. Answer::Never stops before that,
// so responses_sent() does not count it.
void FakeDesktopBus::answer_request(GDBusConnection* bus, const std::string& sender,
                                    const std::string& request, GVariant* results, Answer how,
                                    std::chrono::milliseconds delay) {
  g_variant_ref_sink(results);
  // Code 0 means success to a portal client. The other form has a different signature altogether,
  // and results is then released unused.
  GVariant* parameters = how == Answer::OfAnotherForm ? g_variant_new("(s)", "no code, no results")
                                                      : g_variant_new("(u@a{sv})", 0u, results);
  g_variant_unref(results);
  g_variant_ref_sink(parameters);
  if (how == Answer::Never) {
    g_variant_unref(parameters);
    return;
  }
  auto* emission = new Emission{&responses_, &mutex_, G_DBUS_CONNECTION(g_object_ref(bus)),
                                sender,      request, parameters};
  if (how == Answer::After) {
    GSource* timer = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          // emit_response deletes the emission, so the parameters pointer is saved first.
          GVariant* p = static_cast<Emission*>(data)->parameters;
          emit_response(data);
          g_variant_unref(p);
          return G_SOURCE_REMOVE;
        },
        emission, nullptr);
    g_source_attach(timer, context_);
    g_source_unref(timer);
    return;
  }
  emit_response(emission);
  g_variant_unref(parameters);
}

void FakeDesktopBus::serve_method(GDBusConnection* bus, const char* sender, const char* /*path*/,
                                  const char* interface, const char* method, GVariant* parameters,
                                  void* call) {
  auto* invocation = static_cast<GDBusMethodInvocation*>(call);
  std::unique_lock lock(mutex_);
  // A copy, so that the answer can be built after unlocking and a set_script() meanwhile does not
  // change it halfway.
  const Script script = script_;
  if (std::string_view(interface) == "org.kde.KGlobalAccel") {
    lock.unlock();
    if (std::string_view(method) == "shortcutKeys") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@a(ai) [],)"));
    } else if (std::string_view(method) == "globalShortcutsByKey") {
      // The first argument is the key, a tuple whose only child is the list of codes. Just the
      // first code is looked up, and an empty list leaves 0.
      GVariant* key = g_variant_get_child_value(parameters, 0);
      GVariant* codes = g_variant_get_child_value(key, 0);
      gint32 code = 0;
      if (g_variant_n_children(codes) > 0) g_variant_get_child(codes, 0, "i", &code);
      g_variant_unref(codes);
      g_variant_unref(key);
      GVariantBuilder infos;
      g_variant_builder_init(&infos, G_VARIANT_TYPE("a(ssssssaiai)"));
      // With holders {75: "Player"} and code 75 the reply has one entry, with "Player" as its
      // fourth string; a code nobody holds gives an empty list.
      if (auto held = script.holders.find(code); held != script.holders.end()) {
        g_variant_builder_add_value(
            &infos, g_variant_new_parsed("(%s, %s, %s, %s, %s, %s, [%i], [%i])", "act", "Action",
                                         "holder", held->second.c_str(), "ctx", "Ctx", code, code));
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ssssssaiai))", g_variant_builder_end(&infos)));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    return;
  }
  // The portal: the Request object's path from the caller's token, the answer as scripted.
  GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
  // The options are the last argument: index 0 of CreateSession, 3 of BindShortcuts, 1 of the
  // other two. Sender ":1.42" with token "t1" gives a path ending in "/request/1_42/t1".
  const std::string request = std::string(kPortalPath) + "/request/" + path_part(sender) + "/" +
                              option_text(options, "handle_token");
  g_variant_unref(options);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  Answer how = Answer::AtOnce;
  GVariant* results = nullptr;
  if (std::string_view(method) == "CreateSession") {
    ++created_;
    // created_ counts from 1, so the first session ends in "pimvorra1". session_ keeps this path
    // even when the request stays unanswered or the script hands out another handle.
    const std::string good = std::string(kPortalPath) + "/session/" + path_part(sender) + "/" +
                             "pimvorra" + std::to_string(created_);
    session_ = good;
    // Counted down in script_, not in the copy, so that later calls see it: with 2, two
    // CreateSession calls get no Response and the third follows create.
    how = script_.unanswered_creates > 0 ? Answer::Never : script.create;
    if (script_.unanswered_creates > 0) --script_.unanswered_creates;
    // From here the mutex must be free: emit_response locks it, and session_handle is the test's
    // function, which may call back into this object.
    lock.unlock();
    GVariantBuilder built;
    g_variant_builder_init(&built, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&built, "{sv}", "session_handle",
                          script.session_handle ? script.session_handle(good)
                                                : g_variant_new_object_path(good.c_str()));
    results = g_variant_builder_end(&built);
  } else if (std::string_view(method) == "Screenshot") {
    lock.unlock();
    GVariantBuilder built;
    g_variant_builder_init(&built, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&built, "{sv}", "uri", g_variant_new_string(script.uri.c_str()));
    results = g_variant_builder_end(&built);
  } else {
    // BindShortcuts and ListShortcuts share this branch. Like Screenshot they keep Answer::AtOnce,
    // so create and delay affect CreateSession alone.
    lock.unlock();
    results = listed_shortcut(script.trigger);
  }
  answer_request(bus, sender, request, results, how, script.delay);
}

}  // namespace pv::desktop
