#pragma once
// A session bus of the test's own (a dbus-daemon that activates nothing) with a fake
// xdg-desktop-portal (GlobalShortcuts, Screenshot) and a fake kglobalaccel served from a thread of
// their own, whose answers each test sets: for the program started with DBUS_SESSION_BUS_ADDRESS at
// it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

typedef struct _GVariant GVariant;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace pv::desktop {

class FakeDesktopBus {
 public:
  // How the portal answers a request (the Response signal of its Request object).
  enum class Answer { AtOnce, Never, After, OfAnotherForm };
  struct Script {
    // CreateSession's "session_handle" (made on the bus thread); null: a good object path.
    std::function<GVariant*(const std::string& good)> session_handle;
    Answer create = Answer::AtOnce;
    std::chrono::milliseconds delay{0};  // for Answer::After
    // This many CreateSession requests (the next ones) get no answer at all, whatever `create`.
    int unanswered_creates = 0;
    // The key ListShortcuts and BindShortcuts report bound for the shortcut.
    std::string trigger = "Ctrl+Shift+K";
    // The Screenshot portal's "uri".
    std::string uri;
    // kglobalaccel: the friendly names of other components holding a key (by Qt key code).
    std::map<int, std::string> holders;
  };

  explicit FakeDesktopBus(const std::filesystem::path& folder);
  ~FakeDesktopBus();
  FakeDesktopBus(const FakeDesktopBus&) = delete;
  FakeDesktopBus& operator=(const FakeDesktopBus&) = delete;

  bool started() const { return bus_ != nullptr; }
  const std::string& address() const { return address_; }

  void set_script(Script script);
  // Takes or leaves the services' names on the bus (waiting until the bus has done so).
  void own_portal(bool own);
  void own_kglobalaccel(bool own);
  int sessions_created();
  // How many Response signals it has sent.
  int responses_sent();
  // The session handle last given (a good one), empty before.
  std::string session();
  // org.freedesktop.portal.Session.Closed on the last session.
  void close_session();
  // GlobalShortcuts.Activated of the shortcut in the last session.
  void activate();

 private:
  void on_bus_thread(const std::function<void()>& work);
  void serve_method(GDBusConnection* bus, const char* sender, const char* path,
                    const char* interface, const char* method, GVariant* parameters,
                    void* invocation);
  void answer_request(GDBusConnection* bus, const std::string& sender, const std::string& request,
                      GVariant* results, Answer how, std::chrono::milliseconds delay);

  pid_t daemon_ = -1;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  Script script_;
  int created_ = 0;
  int responses_ = 0;
  std::string session_;
  unsigned portal_owner_ = 0;
  unsigned kglobalaccel_owner_ = 0;
  unsigned portal_object_ = 0;
  unsigned screenshot_object_ = 0;
  unsigned kglobalaccel_object_ = 0;
};

}  // namespace pv::desktop
