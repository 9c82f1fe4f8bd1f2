#include "platform/linux/x11/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/utf8.hpp"
#include "platform/linux/x11/x11_display.hpp"

namespace pv::x11 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kAnswerTimeout{1000};  // for the owner's reply
constexpr std::chrono::seconds kJobTimeout{10};            // for our own thread

ClipboardError clip_error(ClipboardErrorKind kind, std::string text) {
  return ClipboardError{kind, std::move(text)};
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-8 to Latin-1 for old clients that only take STRING; other characters become "?".
std::string utf8_to_latin1(std::string_view utf8) {
  std::string valid = utf8::to_valid(utf8), out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len == 2 && c < 0xC4)
      out +=
          static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3F));
    else
      out += len == 1 ? static_cast<char>(c) : '?';
    i += len;
  }
  return out;
}

}  // namespace

struct X11Clipboard::Impl {
  std::unique_ptr<XDisplay> x;
  Display* d = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, multiple = 0, utf8 = 0, text = 0, text_plain = 0,
       text_plain_utf8 = 0, compound_text = 0, timestamp = 0, incr = 0, property = 0,
       time_property = 0, manager = 0, save_targets = 0, save_property = 0;
  struct Owned {
    std::string text;
    Time time = CurrentTime;
  };
  std::map<Atom, Owned> owned;  // our text of each selection we own (CLIPBOARD, PRIMARY)
  std::size_t max_bytes = 0;
  std::optional<std::pair<Time, HandOver>> handed;  // the clipboard text last handed over
  int offers_unanswered = 0;  // our SAVE_TARGETS requests the manager has not answered yet

  int wake[2] = {-1, -1};
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  std::atomic<bool> stop{false};
  std::thread thread;

  ~Impl() {
    stop = true;
    poke();
    if (thread.joinable()) thread.join();
    if (window) XDestroyWindow(d, window);
    x.reset();
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }

  void poke() {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
  }

  template <class R>
  std::optional<R> call(std::function<R()> work,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(kJobTimeout)) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex);
      jobs.emplace_back([task] { (*task)(); });
    }
    poke();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  void run() {
    while (!stop) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mutex);
        todo.swap(jobs);
      }
      for (auto& job : todo) job();
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        while (::read(wake[0], buffer, sizeof buffer) > 0) {
        }
      }
    }
  }

  // Waits up to `timeout` for an event that `match` accepts, serving every other event.
  template <class Match>
  std::optional<XEvent> wait_for(Match match, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (match(ev)) return ev;
        handle(ev);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
  }

  void handle(const XEvent& ev) {
    if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == SelectionClear) {
      // A clear can arrive after we took the selection back: only a loss that holds counts.
      const Atom selection = ev.xselectionclear.selection;
      if (XGetSelectionOwner(d, selection) != window) owned.erase(selection);
    } else if (ev.type == SelectionNotify && ev.xselection.selection == manager) {
      // The answer to an offer nobody waits for: only counted.
      if (offers_unanswered > 0) --offers_unanswered;
    }
  }

  bool is_text_target(Atom target) const {
    return target == utf8 || target == text_plain_utf8 || target == text || target == XA_STRING ||
           target == text_plain;
  }

  // Converts our text of `held` to `target` into `prop` on the requestor; false when refused.
  bool convert(Window requestor, Atom target, Atom prop, const Owned& held) {
    if (target == targets) {
      const Atom list[] = {targets,         timestamp, multiple, utf8,
                           text_plain_utf8, XA_STRING, text,     text_plain};
      XChangeProperty(d, requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), std::size(list));
      return true;
    }
    if (target == timestamp) {
      const long t = static_cast<long>(held.time);
      XChangeProperty(d, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      return true;
    }
    if (!is_text_target(target)) return false;
    const bool latin1 = target == XA_STRING || target == text_plain;
    const std::string data = latin1 ? utf8_to_latin1(held.text) : held.text;
    // No incremental transfer: a text beyond one request is refused rather than cut.
    if (data.size() > max_bytes) return false;
    XChangeProperty(d, requestor, prop, latin1 ? XA_STRING : utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
    return true;
  }

  // MULTIPLE (ICCCM 2.6.2): the requestor's property lists (target, property) pairs; each is
  // converted, and a pair we refuse gets None as its property.
  bool convert_multiple(Window requestor, Atom prop, const Owned& held) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, requestor, prop, 0, LONG_MAX / 4, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return false;
    std::vector<Atom> pairs;
    if (data && format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      pairs.assign(items, items + count - count % 2);
    }
    if (data) XFree(data);
    if (pairs.empty()) return false;
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      if (pairs[i] == multiple || pairs[i + 1] == None ||
          !convert(requestor, pairs[i], pairs[i + 1], held))
        pairs[i + 1] = None;
    }
    XChangeProperty(d, requestor, prop, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
    return true;
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    const Atom prop = req.property == None ? req.target : req.property;  // obsolete clients
    ErrorTrap trap(d);  // the requestor may be gone already
    if (auto it = owned.find(req.selection); it != owned.end()) {
      const bool done =
          req.target == multiple
              ? req.property != None && convert_multiple(req.requestor, prop, it->second)
              : convert(req.requestor, req.target, prop, it->second);
      if (done) reply.property = prop;
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    trap.ok();
  }

  std::optional<Time> server_time() {
    XChangeProperty(d, window, time_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window &&
                 e.xproperty.atom == time_property;
        },
        kAnswerTimeout);
    if (!ev) return std::nullopt;
    return ev->xproperty.time;
  }

  ClipboardResult<void> write(Atom selection, const std::string& text_to_own) {
    auto t = server_time();
    if (!t)
      return tl::unexpected(clip_error(ClipboardErrorKind::failed, "the X server did not answer"));
    XSetSelectionOwner(d, selection, window, *t);
    if (XGetSelectionOwner(d, selection) != window)
      return tl::unexpected(
          clip_error(ClipboardErrorKind::busy, "another program holds the clipboard"));
    owned[selection] = Owned{text_to_own, *t};
    // The manager's answer comes later, served by the thread's loop.
    if (selection == clipboard) ask_manager_to_save(*t);
    return {};
  }

  // Asks the clipboard manager to save our CLIPBOARD text (its text targets); false when no
  // manager runs.
  bool ask_manager_to_save(Time t) {
    if (XGetSelectionOwner(d, manager) == None) return false;
    const Atom list[] = {utf8, text_plain_utf8, XA_STRING, text, text_plain};
    XChangeProperty(d, window, save_property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list), std::size(list));
    XConvertSelection(d, manager, save_targets, save_property, window, t);
    XFlush(d);
    ++offers_unanswered;
    return true;
  }

  HandOver hand_over(std::chrono::milliseconds limit) {
    auto it = owned.find(clipboard);
    if (it == owned.end() || XGetSelectionOwner(d, clipboard) != window) return HandOver::not_ours;
    // The same text is not offered twice (the program hands it over, then this object ends).
    const Time time = it->second.time;
    if (handed && handed->first == time) return handed->second;
    const HandOver result = save_now(limit);  // may give the clipboard up
    handed.emplace(time, result);
    return result;
  }

  HandOver save_now(std::chrono::milliseconds limit) {
    auto t = server_time();
    if (!t) return HandOver::refused;
    if (!ask_manager_to_save(*t))
      return taken_back(*t, kKeeperLimit) ? HandOver::kept : HandOver::no_manager;
    // The manager answers offers in turn, and ours is the last: earlier answers (which may carry
    // the same time) come first, and the manager may still be fetching when they arrive.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto ev = wait_for(
          [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window &&
                   e.xselection.selection == manager;
          },
          std::max(left, std::chrono::milliseconds(0)));
      if (!ev) return HandOver::refused;
      if (--offers_unanswered <= 0) {
        offers_unanswered = 0;
        return ev->xselection.property != None ? HandOver::saved : HandOver::refused;
      }
    }
  }

  // Gives the clipboard up at `t` and waits up to `limit` for another owner, serving the other
  // selections meanwhile: the desktop's clipboard, which copied the text when we put it up, puts
  // it back once the clipboard has no owner.
  bool taken_back(Time t, std::chrono::milliseconds limit) {
    XSetSelectionOwner(d, clipboard, None, t);
    owned.erase(clipboard);
    const auto deadline = Clock::now() + limit;
    constexpr std::chrono::milliseconds kLook{10};
    while (XGetSelectionOwner(d, clipboard) == None) {
      if (Clock::now() >= deadline) return false;
      (void)wait_for([](const XEvent&) { return false; }, kLook);
    }
    return true;
  }

  // The property's bytes, deleting it; `type` receives its type and `format` its format.
  std::optional<std::string> take_property(Atom& type, int& format) {
    unsigned char* data = nullptr;
    unsigned long count = 0, after = 0;
    if (XGetWindowProperty(d, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return std::nullopt;
    std::string bytes;
    if (data) {
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    return bytes;
  }

  enum class Asked { refused, no_answer, broken, got };
  // Converts the clipboard to `target` into our property and takes the (whole) answer.
  Asked ask(Atom target, std::string& bytes, Atom& type, int& format) {
    XDeleteProperty(d, window, property);
    XConvertSelection(d, clipboard, target, property, window, CurrentTime);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window &&
                 e.xselection.selection == clipboard;
        },
        kAnswerTimeout);
    if (!ev) return Asked::no_answer;
    if (ev->xselection.property == None) return Asked::refused;  // not in this format
    auto taken = take_property(type, format);
    if (!taken) return Asked::broken;
    if (type == incr) {
      auto whole = read_incrementally(type);
      if (!whole) return Asked::broken;
      taken = std::move(whole);
    }
    bytes = std::move(*taken);
    return Asked::got;
  }

  // The text of an answer by the type the owner gave it; none for a type that is not text.
  std::optional<std::string> decode(Atom type, const std::string& bytes) {
    if (type == utf8 || type == text_plain_utf8) return utf8::to_valid(bytes);
    if (type == XA_STRING) return latin1_to_utf8(bytes);
    // Types that name no encoding: UTF-8 where the bytes are, else the Latin-1 of old clients.
    if (type == text || type == text_plain)
      return utf8::is_valid(bytes) ? bytes : latin1_to_utf8(bytes);
    if (type == compound_text) {
      XTextProperty prop{};
      prop.value = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
      prop.encoding = compound_text;
      prop.format = 8;
      prop.nitems = bytes.size();
      char** list = nullptr;
      int count = 0;
      std::string out;
      if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && list) {
        for (int i = 0; i < count; ++i) out += list[i];
        XFreeStringList(list);
      }
      return utf8::to_valid(out);
    }
    return std::nullopt;  // some owners answer every request with their one format
  }

  ClipboardResult<std::string> read() {
    const Window owner = XGetSelectionOwner(d, clipboard);
    if (owner == None)
      return tl::unexpected(clip_error(ClipboardErrorKind::no_text, "the clipboard is empty"));
    if (owner == window) {
      if (auto it = owned.find(clipboard); it != owned.end()) return it->second.text;
      return tl::unexpected(clip_error(ClipboardErrorKind::no_text, "the clipboard is empty"));
    }
    const auto no_answer = [] {
      return tl::unexpected(clip_error(ClipboardErrorKind::failed,
                                       "the program holding the clipboard did not answer"));
    };
    const auto broken = [] {
      return tl::unexpected(
          clip_error(ClipboardErrorKind::failed, "the clipboard transfer broke off"));
    };
    // The text targets in the order a text client prefers: those that name their encoding first.
    std::vector<Atom> wanted = {utf8, text_plain_utf8, text, XA_STRING, text_plain};
    std::string bytes;
    Atom type = None;
    int format = 0;
    switch (ask(targets, bytes, type, format)) {
      case Asked::no_answer:
        return no_answer();
      case Asked::got:
        // The list's type is ATOM; a few owners give it the type TARGETS.
        if ((type == XA_ATOM || type == targets) && format == 32) {
          std::vector<Atom> offered(bytes.size() / sizeof(long));
          std::memcpy(offered.data(), bytes.data(), offered.size() * sizeof(long));
          std::erase_if(wanted, [&](Atom a) {
            return std::find(offered.begin(), offered.end(), a) == offered.end();
          });
        }
        break;
      default:
        break;  // an owner without a target list: each text target is asked in turn
    }
    for (Atom target : wanted) {
      switch (ask(target, bytes, type, format)) {
        case Asked::no_answer:
          return no_answer();
        case Asked::broken:
          return broken();
        case Asked::refused:
          continue;
        case Asked::got:
          if (auto decoded = decode(type, bytes)) return std::move(*decoded);
          continue;
      }
    }
    return tl::unexpected(clip_error(ClipboardErrorKind::no_text, "the clipboard holds no text"));
  }

  // The chunks of an INCR transfer; `type` receives the type of the data.
  std::optional<std::string> read_incrementally(Atom& type) {
    std::string all;
    for (bool first = true;; first = false) {
      auto ev = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window &&
                   e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
          },
          kAnswerTimeout);
      if (!ev) return std::nullopt;
      Atom chunk_type = None;
      int format = 0;
      auto chunk = take_property(chunk_type, format);
      if (!chunk) return std::nullopt;
      if (first) type = chunk_type;
      if (chunk->empty()) return all;
      all += *chunk;
    }
  }
};

Result<std::shared_ptr<X11Clipboard>> X11Clipboard::open(const char* display_name) {
  auto x = XDisplay::open(display_name);
  if (!x) return fail(x.error());
  auto impl = std::make_unique<Impl>();
  impl->x = std::move(*x);
  impl->d = impl->x->get();
  Display* d = impl->d;
  if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create a pipe");
  impl->window = XCreateSimpleWindow(d, impl->x->root(), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, impl->window, PropertyChangeMask);
  impl->clipboard = impl->x->atom("CLIPBOARD");
  impl->targets = impl->x->atom("TARGETS");
  impl->multiple = impl->x->atom("MULTIPLE");
  impl->compound_text = impl->x->atom("COMPOUND_TEXT");
  impl->manager = impl->x->atom("CLIPBOARD_MANAGER");
  impl->save_targets = impl->x->atom("SAVE_TARGETS");
  impl->save_property = impl->x->atom("PIMVORRA_SAVE_TARGETS");
  impl->utf8 = impl->x->atom("UTF8_STRING");
  impl->text = impl->x->atom("TEXT");
  impl->text_plain = impl->x->atom("text/plain");
  impl->text_plain_utf8 = impl->x->atom("text/plain;charset=utf-8");
  impl->timestamp = impl->x->atom("TIMESTAMP");
  impl->incr = impl->x->atom("INCR");
  impl->property = impl->x->atom("PIMVORRA_CLIPBOARD");
  impl->time_property = impl->x->atom("PIMVORRA_TIME");
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  impl->max_bytes = static_cast<std::size_t>(max_request) * 4 - 100;
  XFlush(d);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Clipboard::~X11Clipboard() {
  (void)hand_over(kHandOverLimit);
}

ClipboardResult<std::string> X11Clipboard::try_read_text() {
  auto r = impl_->call<ClipboardResult<std::string>>([this] { return impl_->read(); });
  if (!r)
    return tl::unexpected(clip_error(ClipboardErrorKind::failed, "the clipboard did not answer"));
  return std::move(*r);
}

ClipboardResult<void> X11Clipboard::try_write_text(std::string_view text) {
  std::string copy(text);
  auto r = impl_->call<ClipboardResult<void>>(
      [this, copy] { return impl_->write(impl_->clipboard, copy); });
  if (!r)
    return tl::unexpected(clip_error(ClipboardErrorKind::failed, "the clipboard did not answer"));
  return std::move(*r);
}

ClipboardResult<void> X11Clipboard::try_write_primary(std::string_view text) {
  std::string copy(text);
  auto r =
      impl_->call<ClipboardResult<void>>([this, copy] { return impl_->write(XA_PRIMARY, copy); });
  if (!r)
    return tl::unexpected(clip_error(ClipboardErrorKind::failed, "the clipboard did not answer"));
  return std::move(*r);
}

X11Clipboard::HandOver X11Clipboard::hand_over(std::chrono::milliseconds limit) {
  auto r = impl_->call<HandOver>([this, limit] { return impl_->hand_over(limit); },
                                 limit + kAnswerTimeout * 2);
  return r.value_or(HandOver::refused);
}

}  // namespace pv::x11
