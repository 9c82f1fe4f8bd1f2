/*
 * Turns GIO's callback interfaces into handles that own what they started. A call or timer puts
 * its outcome in a shared State whose `done` flag settles the race between completion and
 * cancel(): whichever sets it first decides whether the caller's function runs. For a call, GIO
 * holds a second reference through hold(), which on_finished() gives back. State has no lock, so a
 * handle belongs on the thread whose main context runs its callbacks. The per-thread count of
 * unanswered calls lets settle_this_thread() wait until GIO has returned those references.
 */
#include "platform/linux/services/bus_call.hpp"

#include <utility>

#include <fmt/format.h>

#include "framework/utf8.hpp"

namespace pv::gtk {

// What a pending call and the callback GIO runs share: the callback keeps it alive until GIO is
// done with it, the handle only drops `done` (and so whatever it holds) and cancels.
struct BusCall::State {
  // Collects GIO's result, and hands it to the caller's callback when `deliver`.
  std::function<void(GObject*, GAsyncResult*, bool deliver)> finish;
  // Set only by after(); the D-Bus calls use `finish`, which needs GIO's result.
  std::function<void()> fire;
  GCancellable* cancellable = g_cancellable_new();
  GSource* timer = nullptr;
  bool done = false;
  ~State() {
    g_object_unref(cancellable);
    if (timer != nullptr) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
  }
};

// `state_` is private to BusCall, so the free functions below wrap their state through this
// friend.
struct BusCallMaker {
  static BusCall make(std::shared_ptr<BusCall::State> state) {
    BusCall call;
    call.state_ = std::move(state);
    return call;
  }
};

namespace {

using State = BusCall::State;

// The calls made on this thread whose GIO callback has not run yet.
thread_local int in_flight = 0;

// GIO's user data for a call: a reference to the state, counted while GIO holds it.
gpointer hold(const std::shared_ptr<State>& state) {
  ++in_flight;
  // GIO carries one raw pointer, so the reference travels as a heap copy of the shared_ptr, which
  // on_finished() deletes.
  return new std::shared_ptr<State>(state);
}

// GIO's user data: a reference to the state, dropped after the callback.
void on_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Frees the heap copy on return and keeps the state alive until then, even if the callback
  // destroys its BusCall.
  std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
  --in_flight;
  State& state = **held;
  // Cancelled (done already): the result is collected and thrown away.
  const bool deliver = !state.done;
  // Set before the callback runs, so that pending() is already false inside it and a cancel() from
  // there no longer cancels the operation.
  state.done = true;
  // Moved out so that the captures die at the end of this function and not with the state, which a
  // handle may keep much longer.
  auto finish = std::move(state.finish);
  state.finish = nullptr;
  if (finish) finish(source, result, deliver);
}

// Limits as messages show them: 1500 ms gives "1.5 s", 2000 ms gives "2 s".
std::string seconds(std::chrono::milliseconds limit) {
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace

BusCall& BusCall::operator=(BusCall&& other) noexcept {
  if (this != &other) {
    // Without this the old call would go on, since GIO's reference keeps its state alive, and its
    // callback would still run.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool BusCall::pending() const {
  return state_ && !state_->done;
}

void BusCall::cancel() {
  if (!state_) return;
  if (!state_->done) {
    state_->done = true;
    // The callback's captures go now; GIO's own callback only collects the result.
    state_->fire = nullptr;
    // GIO still calls on_finished() afterwards, which finds `done` set and passes `deliver` as
    // false.
    g_cancellable_cancel(state_->cancellable);
  }
  // Reached for a timer that has fired too: it has left its context, but the reference from its
  // creation is still held. The null keeps ~State from releasing it a second time.
  if (state_->timer != nullptr) {
    g_source_destroy(state_->timer);
    g_source_unref(state_->timer);
    state_->timer = nullptr;
  }
  state_.reset();
}

VariantPtr own_variant(GVariant* value) {
  if (value == nullptr) return nullptr;
  return VariantPtr(g_variant_take_ref(value));
}

VariantPtr child(GVariant* container, gsize index) {
  // GLib treats a bad index or a non-container as a programming error, so both are turned into
  // null here: index 1 of an "(s)" gives null.
  if (container == nullptr || !g_variant_is_container(container) ||
      index >= g_variant_n_children(container)) {
    return nullptr;
  }
  return VariantPtr(g_variant_get_child_value(container, index));
}

VariantPtr lookup(GVariant* dictionary, const char* key, const GVariantType* type) {
  if (dictionary == nullptr || !g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT)) {
    return nullptr;
  }
  return VariantPtr(g_variant_lookup_value(dictionary, key, type));
}

BusCall bus_call(GDBusConnection* bus, const BusTarget& target, const char* method,
                 GVariant* parameters, const char* reply_type, std::chrono::milliseconds deadline,
                 ReplyHandler done) {
  auto state = std::make_shared<State>();
  // Copied because the answer may come after the caller's `method` pointer has gone.
  const std::string name = method;
  state->finish = [done = std::move(done), name, deadline](GObject* source, GAsyncResult* result,
                                                           bool deliver) {
    GError* error = nullptr;
    // The finish function is called for a cancelled call as well, because it is what hands over
    // the reply or the error to be freed.
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    if (!deliver) {
      if (error != nullptr) g_error_free(error);
      return;
    }
    if (reply != nullptr) {
      done(std::move(reply));
      return;
    }
    std::string why;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      why = fmt::format("{} got no answer within {}", name, seconds(deadline));
    } else {
      // The service's own error, or GIO's word on a reply of another type.
      if (error != nullptr) g_dbus_error_strip_remote_error(error);
      // Stripping removes the D-Bus error name GIO puts before the service's text; at most 200
      // characters of the rest are quoted.
      why = fmt::format("{} failed: {}", name,
                        quoted_part(error != nullptr ? error->message : "no answer", 200));
    }
    if (error != nullptr) g_error_free(error);
    done(fail(why));
  };
  g_dbus_connection_call(bus, target.name, target.path, target.interface, method, parameters,
                         reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                         G_DBUS_CALL_FLAGS_NONE, static_cast<int>(deadline.count()),
                         state->cancellable, on_finished, hold(state));
  return BusCallMaker::make(std::move(state));
}

BusCall session_bus(std::function<void(Result<BusPtr>)> done) {
  auto state = std::make_shared<State>();
  state->finish = [done = std::move(done)](GObject* /*source*/, GAsyncResult* result,
                                           bool deliver) {
    GError* error = nullptr;
    BusPtr bus(g_bus_get_finish(result, &error));
    // A cancel can come after the connection was made; `bus` then just drops its reference.
    if (bus != nullptr || !deliver) {
      if (deliver) done(std::move(bus));
      if (error != nullptr) g_error_free(error);
      return;
    }
    std::string why = error != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    done(fail(why));
  };
  g_bus_get(G_BUS_TYPE_SESSION, state->cancellable, on_finished, hold(state));
  return BusCallMaker::make(std::move(state));
}

BusCall after(std::chrono::milliseconds delay, std::function<void()> done) {
  auto state = std::make_shared<State>();
  state->fire = std::move(done);
  // The state owns this creation reference, and attaching adds the context's own, so cancel() can
  // still reach the source after it has fired.
  state->timer = g_timeout_source_new(static_cast<guint>(delay.count()));
  // The timer holds the state weakly: the handle alone keeps it.
  g_source_set_callback(
      state->timer,
      [](gpointer data) -> gboolean {
        auto* weak = static_cast<std::weak_ptr<State>*>(data);
        if (auto held = weak->lock(); held && !held->done) {
          // The same order as in on_finished(): mark done, move the function out, then run it.
          // `held` keeps the state while the function runs, even if that destroys the handle.
          held->done = true;
          auto fire = std::move(held->fire);
          held->fire = nullptr;
          if (fire) fire();
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<State>(state),
      [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(state->timer, context);
  g_main_context_unref(context);
  return BusCallMaker::make(std::move(state));
}

BusSignal::BusSignal(GDBusConnection* bus, const char* sender, const char* interface,
                     const char* member, const char* path, Handler handler)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {
  // The handler lives on the heap and GIO deletes it through the last argument. Nothing given to
  // GIO points at this object, so a BusSignal can move while subscribed.
  id_ = g_dbus_connection_signal_subscribe(
      bus, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection* /*bus*/, const char* /*sender*/, const char* /*path*/,
         const char* /*interface*/, const char* signal, GVariant* parameters, gpointer data) {
        // A copy: the handler may end the subscription it runs for.
        const Handler handler = *static_cast<Handler*>(data);
        handler(signal, parameters);
      },
      new Handler(std::move(handler)), [](gpointer data) { delete static_cast<Handler*>(data); });
}

// The source's id becomes 0, so its destructor does not end the subscription that moved here.
BusSignal::BusSignal(BusSignal&& other) noexcept
    : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}

BusSignal& BusSignal::operator=(BusSignal&& other) noexcept {
  if (this != &other) {
    reset();
    bus_ = std::move(other.bus_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void BusSignal::reset() {
  // Needs the connection, so `bus_` is released only afterwards. An id of 0 means no subscription,
  // which makes a repeated reset() do nothing.
  if (id_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), id_);
  id_ = 0;
  bus_.reset();
}

NameWatch::NameWatch(GDBusConnection* bus, const char* name, std::function<void()> appeared,
                     std::function<void()> vanished) {
  id_ = g_bus_watch_name_on_connection(
      bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // Copied before the call, so the function outlives the Handlers if it destroys the watch.
        const auto handler = static_cast<Handlers*>(data)->appeared;
        if (handler) handler();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        const auto handler = static_cast<Handlers*>(data)->vanished;
        if (handler) handler();
      },
      new Handlers{std::move(appeared), std::move(vanished)},
      [](gpointer data) { delete static_cast<Handlers*>(data); });
}

NameWatch::~NameWatch() {
  if (id_ != 0) g_bus_unwatch_name(id_);
}

// Blocks in the context between events and tests `answered` after each round, so whatever makes it
// true must be dispatched on this context. If it holds already, nothing is run.
void wait_on_this_thread(const std::function<bool()>& answered) {
  GMainContext* context = g_main_context_ref_thread_default();
  while (!answered()) g_main_context_iteration(context, TRUE);
  g_main_context_unref(context);
}

// Calls still wanted must be finished or cancelled first, since the wait lasts until `in_flight`
// is 0. The second loop runs only what is ready and does not wait for timers that are not yet due.
void settle_this_thread() {
  wait_on_this_thread([] { return in_flight == 0; });
  GMainContext* context = g_main_context_ref_thread_default();
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
}

// Counts decoded characters, not bytes, so a cut never splits one. With a limit of 2, "añb" stops
// at byte 3 and gives "añ…", while "añ" ends the loop first and comes back whole.
std::string quoted_part(std::string_view value, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < value.size(); ++count) {
    if (count == max_chars) return std::string(value.substr(0, at)) + "\u2026";
    at += utf8::decode_at(value, at).length;
  }
  return std::string(value);
}

}  // namespace pv::gtk
