#include "platform/linux/services/portal_shortcuts.hpp"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/hotkey_text.hpp"
#include "framework/log.hpp"
#include "platform/linux/posix/desktop_session.hpp"
#include "platform/linux/services/kglobalaccel.hpp"
#include "platform/linux/services/portal_request.hpp"
#include "platform/linux/x11/shortcut_trigger.hpp"

namespace pv::gtk {
namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "toggle-overlay";
// The owner's name on the desktop (KDE's shortcut settings list it under this).
constexpr const char* kSessionToken = "pimvorra";
constexpr const char* kDescription = "Show or hide the PimVorra overlay";
constexpr std::chrono::milliseconds kAnswerLimit{5000};
// The longest a registration waits for the desktop, its calls together.
constexpr std::chrono::milliseconds kRegistrationLimit{8000};
constexpr std::chrono::milliseconds kProbeLimit{3000};

GVariant* shortcut_list(const std::string& trigger) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "description", g_variant_new_string(kDescription));
  g_variant_builder_add(&options, "{sv}", "preferred_trigger",
                        g_variant_new_string(trigger.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", kShortcutId, g_variant_builder_end(&options));
  return g_variant_builder_end(&list);
}

GVariant* token_options(const std::string& handle_token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token",
                        g_variant_new_string(handle_token.c_str()));
  return g_variant_builder_end(&options);
}

// The trigger the desktop reports for our shortcut in a list of shortcuts (a(sa{sv})), or none
// when the list does not hold it.
std::optional<std::string> listed_trigger(GVariant* list) {
  std::optional<std::string> trigger;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  for (GVariant* item = nullptr; (item = g_variant_iter_next_value(&iter)) != nullptr;) {
    const VariantPtr shortcut(item);
    const VariantPtr id = child(shortcut.get(), 0);
    if (std::string_view(g_variant_get_string(id.get(), nullptr)) != kShortcutId) continue;
    const VariantPtr description =
        lookup(child(shortcut.get(), 1).get(), "trigger_description", G_VARIANT_TYPE_STRING);
    trigger = description ? quoted_part(g_variant_get_string(description.get(), nullptr)) : "";
  }
  return trigger;
}

// The same in a response's "shortcuts".
std::optional<std::string> reported_trigger(GVariant* results) {
  const VariantPtr list = lookup(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (list == nullptr) return std::nullopt;
  return listed_trigger(list.get());
}

constexpr const char* kNoKeyText = "the desktop keeps no key for PimVorra's hotkey";
constexpr const char* kClosedText = "the desktop closed PimVorra's shortcut session";
constexpr const char* kGoneText = "the desktop's shortcut portal has gone";

// The session handle the portal gave: an object path, as a string or as such; anything else is
// the portal's failure.
Result<std::string> session_handle(GVariant* results) {
  const VariantPtr handle = lookup(results, "session_handle", nullptr);
  if (handle == nullptr) return fail("the desktop's shortcut portal gave no session");
  if (!g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    return fail(fmt::format("the desktop's shortcut portal gave a session of type '{}'",
                            quoted_part(g_variant_get_type_string(handle.get()), 20)));
  }
  const char* text = g_variant_get_string(handle.get(), nullptr);
  if (!g_variant_is_object_path(text)) {
    return fail(
        fmt::format("the desktop's shortcut portal gave a session that is no object path "
                    "('{}')",
                    quoted_part(text, 40)));
  }
  return std::string(text);
}

class PortalShortcuts final : public ShortcutManager {
 public:
  explicit PortalShortcuts(std::function<std::shared_ptr<ShortcutManager>()> otherwise)
      : otherwise_(std::move(otherwise)),
        action_{kSessionToken, kShortcutId, "PimVorra", kDescription} {
    connecting_ = session_bus([this](Result<BusPtr> bus) {
      if (!bus) {
        log::info("pimvorra_lib", "No session bus for the desktop's shortcut portal: {}",
                  bus.error());
        serve_otherwise();
        return;
      }
      bus_ = std::move(*bus);
      probe_ = portal_offers(bus_.get(), kInterface, kProbeLimit, [this](bool offered) {
        if (!offered) {
          serve_otherwise();
          return;
        }
        probe_ = kglobalaccel_running(bus_.get(), [this](bool kde) { start_portal(kde); });
      });
    });
  }
  ~PortalShortcuts() override { close_session(); }

  Result<void> register_shortcut(std::string_view text) override {
    if (otherwise_made_) return otherwise_made_->register_shortcut(text);
    return fail("the desktop's shortcut portal answers later");
  }

  void register_shortcut_then(std::string_view text, const Done& done) override {
    if (otherwise_made_) {
      otherwise_made_->register_shortcut_then(text, done);
      return;
    }
    auto hotkey = parse_hotkey(text);
    if (!hotkey) {
      done(fail(hotkey.error()));
      return;
    }
    Job job{std::string(text),
            *hotkey,
            shortcut_trigger(*hotkey),
            std::exchange(changing_, false),
            std::exchange(replacing_, std::nullopt),
            done};
    if (job.trigger.empty()) {
      job.done(
          fail(fmt::format("the key '{}' has no name the desktop knows", key_name(hotkey->key))));
      return;
    }
    jobs_.push_back(std::move(job));
    if (ready_ && !running_) run_next();
  }

  std::string asking() const override {
    if (otherwise_made_) return otherwise_made_->asking();
    return jobs_.empty() ? std::string() : jobs_.back().text;
  }

  // The session stays open: it is what makes the desktop deliver the key, and a change through
  // the settings registers again at once. Until then no press is reported.
  Result<void> unregister_all() override {
    if (otherwise_made_) return otherwise_made_->unregister_all();
    changing_ = true;
    replacing_ = registered_.empty() ? std::nullopt : std::optional(registered_.front().hotkey);
    registered_.clear();
    return {};
  }

  std::vector<Shortcut> registered() const override {
    return otherwise_made_ ? otherwise_made_->registered() : registered_;
  }
  void set_handler(Handler handler) override {
    handler_ = std::move(handler);
    if (otherwise_made_) otherwise_made_->set_handler(handler_);
  }
  void set_change_handler(const ChangeHandler& handler) override {
    change_handler_ = handler;
    if (otherwise_made_) otherwise_made_->set_change_handler(handler);
  }

  std::string settings_place() const override {
    if (otherwise_made_) return otherwise_made_->settings_place();
    if (posix::has_desktop(posix::current_desktops(), "KDE")) return "System Settings > Shortcuts";
    return "the desktop's keyboard shortcut settings";
  }

 private:
  struct Job {
    std::string text;
    Hotkey hotkey;
    std::string trigger;
    // A change through the settings, and the key it replaces.
    bool changing = false;
    std::optional<Hotkey> replacing;
    Done done;
  };

  // The portal offers no GlobalShortcuts (or there is no bus): the other facility serves, the
  // registrations asked for meanwhile included.
  void serve_otherwise() {
    probe_.cancel();
    otherwise_made_ = otherwise_ ? otherwise_() : nullptr;
    if (!otherwise_made_) return;
    if (handler_) otherwise_made_->set_handler(handler_);
    if (change_handler_) otherwise_made_->set_change_handler(change_handler_);
    std::deque<Job> waiting = std::exchange(jobs_, {});
    for (Job& job : waiting) {
      if (job.changing) (void)otherwise_made_->unregister_all();
      otherwise_made_->register_shortcut_then(job.text, job.done);
    }
  }

  void start_portal(bool kde) {
    kde_ = kde;
    activated_ = subscribe("Activated", &PortalShortcuts::on_activation);
    deactivated_ = subscribe("Deactivated", &PortalShortcuts::on_activation);
    changed_ = subscribe("ShortcutsChanged", &PortalShortcuts::on_shortcuts_changed);
    watch_ = std::make_unique<NameWatch>(
        bus_.get(), kPortalName, [this] { on_portal_back(); }, [this] { on_portal_gone(); });
    ready_ = true;
    if (!running_) run_next();
  }

  void run_next() {
    if (running_ || jobs_.empty()) return;
    running_ = true;
    last_asked_ = jobs_.front().text;
    job_deadline_ = after(kRegistrationLimit, [this] {
      end_job(fail(fmt::format("the desktop did not answer within {:g} s",
                               static_cast<double>(kRegistrationLimit.count()) / 1000.0)));
    });
    begin();
  }

  // The running registration's outcome; the next one starts after it.
  void end_job(Result<void> outcome) {
    if (!running_) return;
    request_ = {};
    step_.cancel();
    job_deadline_.cancel();
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = false;
    if (job.done) job.done(std::move(outcome));
    run_next();
  }

  Job& job() { return jobs_.front(); }

  void begin() {
    const std::string trigger = job().trigger;
    registered_.clear();
    // The portal alone binds a new key only in a session that asks for it; KDE's own service
    // rebinds in the one open.
    if (!kde_ && !session_.empty() && session_trigger_ != trigger) close_session();
    if (!session_.empty()) {
      after_session(std::nullopt);
      return;
    }
    open_session(trigger, [this](Result<std::string> opened) {
      if (!opened) {
        end_job(fail(opened.error()));
        return;
      }
      after_session(*opened);
    });
  }

  // `listed`: what a session just opened reported bound.
  void after_session(std::optional<std::string> listed) {
    if (kde_) {
      ask_kde();
      return;
    }
    if (listed) {
      take_listed(*listed);
      return;
    }
    list_session([this](Result<std::optional<std::string>> again) {
      if (!again) {
        end_job(fail(again.error()));
        return;
      }
      take_listed(again->value_or(""));
    });
  }

  void take_listed(const std::string& listed) {
    if (listed.empty()) {
      end_job(fail(kNoKeyText));
      return;
    }
    // The desktop names the key in its own words ("Ctrl+Shift+K", "Meta+F5").
    if (auto desktop_key = parse_hotkey(listed)) {
      keep(*desktop_key, job().text, job().hotkey);
    } else {
      registered_.push_back(Shortcut{listed, job().hotkey, job().text});
    }
    end_job({});
  }

  // What KDE keeps, asked of its own service: the portal reports a key that another program
  // holds as bound in the session that asked for it, although nothing was stored.
  void ask_kde() {
    step_ = kglobalaccel_key(bus_.get(), action_, [this](Result<std::optional<Hotkey>> kept) {
      if (!kept) {
        end_job(fail(kept.error()));
        return;
      }
      if (*kept == job().hotkey) {
        decide_kde(*kept, "");
        return;
      }
      step_ = kglobalaccel_holder(
          bus_.get(), job().hotkey, kSessionToken,
          [this, kept = *kept](const std::string& holder) { decide_kde(kept, holder); });
    });
  }

  // A change through the settings where the desktop keeps no key, or keeps the one replaced,
  // makes the new key the desktop's binding, as its own settings would. At start-up a binding (or
  // "none") the desktop stored stands: the user may have chosen it there.
  void decide_kde(const std::optional<Hotkey>& kept, const std::string& holder) {
    const Job& asked = job();
    if (asked.changing && holder.empty() && kept != asked.hotkey &&
        (!kept || kept == asked.replacing)) {
      step_ = kglobalaccel_set_key(bus_.get(), action_, asked.hotkey, [this](Result<void> set) {
        if (!set) {
          end_job(fail(set.error()));
          return;
        }
        step_ = kglobalaccel_key(bus_.get(), action_, [this](Result<std::optional<Hotkey>> now) {
          if (!now) {
            end_job(fail(now.error()));
            return;
          }
          finish_kde(*now, "");
        });
      });
      return;
    }
    finish_kde(kept, holder);
  }

  void finish_kde(const std::optional<Hotkey>& kept, const std::string& holder) {
    const Job& asked = job();
    if (!holder.empty() && (!kept || asked.changing)) {
      end_job(fail(fmt::format("{} {} ({})", asked.text, kShortcutTakenText, holder)));
      return;
    }
    if (!kept) {
      end_job(fail(kNoKeyText));
      return;
    }
    keep(*kept, asked.text, asked.hotkey);
    end_job({});
  }

  // The desktop's key in force: the one asked for (in whatever words), or another it kept.
  void keep(const Hotkey& desktop_key, std::string_view text, const Hotkey& asked) {
    if (desktop_key == asked) {
      registered_.push_back(Shortcut{std::string(text), asked, {}});
      return;
    }
    const std::string name = format_hotkey(desktop_key);
    log::info("pimvorra_lib", "The desktop keeps {} as the hotkey (asked for {})", name, text);
    registered_.push_back(Shortcut{name, desktop_key, std::string(text)});
  }

  using Answered = std::function<void(Result<PortalResponse>)>;

  template <class Make>
  void request(const char* method, Make make, Answered done) {
    request_ = portal_request(
        bus_.get(), kInterface, method, make, kAnswerLimit,
        [method, done = std::move(done)](Result<PortalResponse> response) {
          if (response && response->code != 0) {
            done(fail(fmt::format("the desktop refused the shortcut ({} answered {})", method,
                                  response->code)));
            return;
          }
          done(std::move(response));
        });
  }

  // CreateSession with the shortcut (Plasma 5.27 binds it there, keeping a key it stored before),
  // then what the session lists; BindShortcuts only for a shortcut the desktop does not list yet:
  // KDE answers every BindShortcuts by opening its shortcut settings, which take the focus. The
  // session stays open in `session_`. Gives the key the desktop reports bound ("" for none).
  void open_session(const std::string& trigger,
                    const std::function<void(Result<std::string>)>& done) {
    request(
        "CreateSession",
        [trigger](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                g_variant_new_string(kSessionToken));
          g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(trigger));
          return g_variant_new("(@a{sv})", g_variant_builder_end(&options));
        },
        [this, trigger, done](Result<PortalResponse> created) {
          if (!created) {
            done(fail(created.error()));
            return;
          }
          auto handle = session_handle(created->results.get());
          if (!handle) {
            done(fail(handle.error()));
            return;
          }
          use_session(*handle, trigger);
          // The portal files the program under its token; KDE's settings show the name it is
          // given.
          if (kde_) naming_ = kglobalaccel_name(bus_.get(), action_);
          list_session([this, trigger, done](Result<std::optional<std::string>> listed) {
            if (!listed) {
              close_session();
              done(fail(listed.error()));
              return;
            }
            if (*listed) {
              done(**listed);
              return;
            }
            request(
                "BindShortcuts",
                [this, trigger](const std::string& token) {
                  return g_variant_new("(o@a(sa{sv})s@a{sv})", session_.c_str(),
                                       shortcut_list(trigger), "", token_options(token));
                },
                [this, done](Result<PortalResponse> bound) {
                  if (!bound) {
                    close_session();
                    done(fail(bound.error()));
                    return;
                  }
                  done(reported_trigger(bound->results.get()).value_or(""));
                });
          });
        });
  }

  // The key the open session lists for the shortcut ("" for none), none when it lists no such
  // shortcut.
  void list_session(std::function<void(Result<std::optional<std::string>>)> done) {
    request(
        "ListShortcuts",
        [this](const std::string& token) {
          return g_variant_new("(o@a{sv})", session_.c_str(), token_options(token));
        },
        [done = std::move(done)](Result<PortalResponse> listed) {
          if (!listed) {
            done(fail(listed.error()));
            return;
          }
          done(reported_trigger(listed->results.get()));
        });
  }

  // `handle` is an object path (session_handle checked it). The portal closes it on its own when
  // it ends the session.
  void use_session(const std::string& handle, const std::string& trigger) {
    session_ = handle;
    session_trigger_ = trigger;
    closed_ = BusSignal(
        bus_.get(), kPortalName, "org.freedesktop.portal.Session", "Closed", session_.c_str(),
        [this](const char* /*signal*/, GVariant* /*parameters*/) { lose_session(kClosedText); });
  }

  void close_session() {
    closed_.reset();
    if (session_.empty() || !bus_) return;
    // Nothing waits for the answer.
    g_dbus_connection_call(bus_.get(), kPortalName, session_.c_str(),
                           "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    session_.clear();
    session_trigger_.clear();
  }

  // The desktop ended the session (or the portal with it): no key reaches us any more until the
  // portal is back.
  void lose_session(const char* why) {
    closed_.reset();
    session_.clear();
    session_trigger_.clear();
    lost_ = true;
    if (running_) {
      end_job(fail(why));
      return;
    }
    if (registered_.empty()) return;
    registered_.clear();
    log::warn("pimvorra_lib", "No hotkey is active: {}", why);
    if (change_handler_) change_handler_(why);
  }

  void on_portal_gone() {
    if (!session_.empty() || running_ || !registered_.empty()) {
      lose_session(kGoneText);
    } else {
      // Nothing was bound (the portal failed or never answered): its return is a new chance.
      lost_ = true;
    }
  }

  // As a later start does: a new session binds the key last asked for.
  void on_portal_back() {
    if (!lost_ || last_asked_.empty()) return;
    lost_ = false;
    log::info("pimvorra_lib", "The desktop's shortcut portal is back: binding {} again",
              last_asked_);
    jobs_.push_back(Job{last_asked_, parse_hotkey(last_asked_).value_or(Hotkey{}),
                        shortcut_trigger(parse_hotkey(last_asked_).value_or(Hotkey{})), false,
                        std::nullopt, [this](Result<void> bound) {
                          if (change_handler_) change_handler_(bound ? "" : bound.error());
                        }});
    if (change_handler_) change_handler_(kGoneText);
    run_next();
  }

  using SignalBody = void (PortalShortcuts::*)(const char* signal, GVariant* parameters);

  BusSignal subscribe(const char* signal, SignalBody body) {
    return BusSignal(
        bus_.get(), kPortalName, kInterface, signal, kPortalPath,
        [this, body](const char* name, GVariant* parameters) {
          // The portal broadcasts every program's signals: only our own session's
          // count.
          const VariantPtr first = child(parameters, 0);
          if (first == nullptr || !g_variant_is_of_type(first.get(), G_VARIANT_TYPE_OBJECT_PATH) ||
              session_.empty() || session_ != g_variant_get_string(first.get(), nullptr)) {
            return;
          }
          (this->*body)(name, parameters);
        });
  }

  void on_activation(const char* signal, GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const VariantPtr id = child(parameters, 1);
    if (std::string_view(g_variant_get_string(id.get(), nullptr)) != kShortcutId ||
        registered_.empty() || !handler_) {
      return;
    }
    const Shortcut shortcut = registered_.front();
    const Handler handler = handler_;
    handler(shortcut, std::string_view(signal) == "Activated" ? ShortcutState::Pressed
                                                              : ShortcutState::Released);
  }

  // The key changed in the desktop's own settings (or by our own change, which a registration
  // under way reads itself).
  void on_shortcuts_changed(const char* /*signal*/, GVariant* parameters) {
    if (running_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
    if (kde_) {
      changed_step_ =
          kglobalaccel_key(bus_.get(), action_, [this](Result<std::optional<Hotkey>> now) {
            if (now && !running_) follow(*now);
          });
      return;
    }
    const VariantPtr list = child(parameters, 1);
    const auto reported = listed_trigger(list.get());
    if (!reported) return;
    std::optional<Hotkey> now;
    if (auto parsed = parse_hotkey(*reported)) now = *parsed;
    follow(now);
  }

  void follow(const std::optional<Hotkey>& now) {
    const auto before =
        registered_.empty() ? std::nullopt : std::optional(registered_.front().hotkey);
    if (now == before) return;
    registered_.clear();
    if (now) {
      log::info("pimvorra_lib", "The desktop's settings made {} the hotkey", format_hotkey(*now));
      registered_.push_back(Shortcut{format_hotkey(*now), *now, {}});
    } else {
      log::info("pimvorra_lib", "The desktop's settings took the hotkey away");
    }
    if (change_handler_) change_handler_(now ? "" : kNoKeyText);
  }

  std::function<std::shared_ptr<ShortcutManager>()> otherwise_;
  std::shared_ptr<ShortcutManager> otherwise_made_;
  BusPtr bus_;
  bool ready_ = false;  // the portal offers GlobalShortcuts: registrations run
  bool kde_ = false;  // KDE's own shortcut service is there (the portal files the shortcut with it)
  KdeAction action_;
  std::string session_;
  std::string session_trigger_;
  // Set by unregister_all for the registration that follows: a change through the settings, and
  // the key it replaces.
  bool changing_ = false;
  std::optional<Hotkey> replacing_;
  std::vector<Shortcut> registered_;
  Handler handler_;
  ChangeHandler change_handler_;
  // The registrations asked for, the first one running when `running_`.
  std::deque<Job> jobs_;
  bool running_ = false;
  std::string last_asked_;
  bool lost_ = false;  // the session ended with the portal's word or its going
  // The pending calls: dropping them (as the destructor does) cancels them.
  BusCall connecting_;
  BusCall probe_;
  BusCall job_deadline_;
  PortalRequest request_;
  BusCall step_;
  BusCall naming_;
  BusCall changed_step_;
  BusSignal activated_;
  BusSignal deactivated_;
  BusSignal changed_;
  BusSignal closed_;
  std::unique_ptr<NameWatch> watch_;
};

}  // namespace

std::shared_ptr<ShortcutManager> make_portal_shortcuts(
    std::function<std::shared_ptr<ShortcutManager>()> otherwise) {
  return std::make_shared<PortalShortcuts>(std::move(otherwise));
}

}  // namespace pv::gtk
