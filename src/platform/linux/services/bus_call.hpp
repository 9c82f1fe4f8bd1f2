#pragma once
// Calls to the desktop's services on the session bus, made so that nothing waits for them. Each
// call is asynchronous with a deadline; its callback runs once, on the main context that was the
// thread's default when the call was made (the main loop, on the main thread), with the reply or
// with a failure (the service's error, no answer in time, a reply of another type). A call, a
// signal subscription or a timer is owned by its handle: when the handle goes (its owner with it),
// the call is cancelled and its callback never runs, so a late answer finds nobody to mislead.
// The replies and the connection are owned too (VariantPtr, BusPtr): no reference is counted by
// hand.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace pv::gtk {

struct VariantUnref {
  void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Owns `value`: a floating one (g_variant_new) is sunk, a returned reference is taken over.
VariantPtr own_variant(GVariant* value);

// The child `index` of a tuple or array.
VariantPtr child(GVariant* container, gsize index);

// The value of `key` in an a{sv} when it has type `type`; null when it is missing or of another
// type (a portal's odd answer is then the same as none).
VariantPtr lookup(GVariant* dictionary, const char* key, const GVariantType* type);

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// The handle of one pending call; see above. Moving it moves the ownership.
class BusCall {
 public:
  BusCall() = default;
  BusCall(BusCall&&) noexcept = default;
  BusCall& operator=(BusCall&& other) noexcept;
  BusCall(const BusCall&) = delete;
  BusCall& operator=(const BusCall&) = delete;
  ~BusCall() { cancel(); }
  // Whether the callback is still to run.
  bool pending() const;
  // The call is dropped: its callback never runs.
  void cancel();

  struct State;

 private:
  friend struct BusCallMaker;
  std::shared_ptr<State> state_;
};

struct BusTarget {
  const char* name;
  const char* path;
  const char* interface;
};

using Reply = Result<VariantPtr>;
using ReplyHandler = std::function<void(Reply)>;

// Calls `method` of `target` with `parameters` (a floating value is taken; null for none). The
// reply must have the type `reply_type` ("(o)"); another one fails the call. `done` runs once.
[[nodiscard]] BusCall bus_call(GDBusConnection* bus, const BusTarget& target, const char* method,
                               GVariant* parameters, const char* reply_type,
                               std::chrono::milliseconds deadline, ReplyHandler done);

// The session bus, connected without waiting (GIO shares one connection per process).
[[nodiscard]] BusCall session_bus(std::function<void(Result<BusPtr>)> done);

// Runs `done` once after `delay` on the thread's default main context, unless the handle has gone.
[[nodiscard]] BusCall after(std::chrono::milliseconds delay, std::function<void()> done);

// A signal subscription, ended with its handle. The handler gets the signal's name and parameters.
class BusSignal {
 public:
  using Handler = std::function<void(const char* signal, GVariant* parameters)>;
  BusSignal() = default;
  // Signals of `interface` (and `member` when given) from `sender` at `path` (any when null).
  BusSignal(GDBusConnection* bus, const char* sender, const char* interface, const char* member,
            const char* path, Handler handler);
  BusSignal(BusSignal&& other) noexcept;
  BusSignal& operator=(BusSignal&& other) noexcept;
  BusSignal(const BusSignal&) = delete;
  BusSignal& operator=(const BusSignal&) = delete;
  ~BusSignal() { reset(); }
  void reset();
  bool active() const { return id_ != 0; }

 private:
  BusPtr bus_;
  guint id_ = 0;
};

// Watches a name on the bus; `appeared` and `vanished` run on the main context as its owner
// comes and goes (one of them once at the start). Ended with its handle.
class NameWatch {
 public:
  NameWatch() = default;
  NameWatch(GDBusConnection* bus, const char* name, std::function<void()> appeared,
            std::function<void()> vanished);
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;
  ~NameWatch();

 private:
  struct Handlers {
    std::function<void()> appeared;
    std::function<void()> vanished;
  };
  guint id_ = 0;
};

// Runs the thread's default main context until `answered()` holds. Only for a thread that is not
// the main one (a tool's), whose own context the calls were made on; the calls' deadlines bound it.
void wait_on_this_thread(const std::function<bool()>& answered);

// Once a thread's calls are all handled or dropped: runs its default context until GIO has
// finished with every call made on it (a cancelled one answers soon) and nothing else is pending,
// so that a context of the thread's own can then go without leaving their memory behind.
void settle_this_thread();

// A value a service handed over, as much of it as a message may quote: at most `max_chars`
// characters, with "…" where it was cut. Escaping what cannot be shown is the caller's, where it
// is shown.
std::string quoted_part(std::string_view value, std::size_t max_chars = 60);

}  // namespace pv::gtk
