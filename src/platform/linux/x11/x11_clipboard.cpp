#include "platform/linux/x11/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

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
  Atom clipboard = 0, targets = 0, utf8 = 0, text = 0, text_plain = 0, text_plain_utf8 = 0,
       timestamp = 0, incr = 0, property = 0, time_property = 0;
  std::optional<std::string> owned;  // our text while we own the clipboard
  Time owned_time = CurrentTime;
  std::size_t max_bytes = 0;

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
  std::optional<R> call(std::function<R()> work) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex);
      jobs.emplace_back([task] { (*task)(); });
    }
    poke();
    if (future.wait_for(kJobTimeout) != std::future_status::ready) return std::nullopt;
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
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
      owned.reset();
    }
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
    if (owned && req.selection == clipboard) {
      if (req.target == targets) {
        const Atom list[] = {targets,   timestamp, utf8,      text_plain_utf8,
                             XA_STRING, text,      text_plain};
        XChangeProperty(d, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), std::size(list));
        reply.property = prop;
      } else if (req.target == timestamp) {
        const long t = static_cast<long>(owned_time);
        XChangeProperty(d, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (req.target == utf8 || req.target == text_plain_utf8 || req.target == text ||
                 req.target == XA_STRING || req.target == text_plain) {
        const bool latin1 = req.target == XA_STRING || req.target == text_plain;
        const std::string data = latin1 ? utf8_to_latin1(*owned) : *owned;
        // No incremental transfer: a text beyond one request is refused rather than cut.
        if (data.size() <= max_bytes) {
          XChangeProperty(d, req.requestor, prop, latin1 ? XA_STRING : utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
          reply.property = prop;
        }
      }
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

  ClipboardResult<void> write(const std::string& text_to_own) {
    auto t = server_time();
    if (!t)
      return tl::unexpected(clip_error(ClipboardErrorKind::failed, "the X server did not answer"));
    XSetSelectionOwner(d, clipboard, window, *t);
    if (XGetSelectionOwner(d, clipboard) != window)
      return tl::unexpected(
          clip_error(ClipboardErrorKind::busy, "another program holds the clipboard"));
    owned = text_to_own;
    owned_time = *t;
    return {};
  }

  // The property's bytes, deleting it; `type` receives its type.
  std::optional<std::string> take_property(Atom& type) {
    unsigned char* data = nullptr;
    int format = 0;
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

  ClipboardResult<std::string> read() {
    const Window owner = XGetSelectionOwner(d, clipboard);
    if (owner == None)
      return tl::unexpected(clip_error(ClipboardErrorKind::no_text, "the clipboard is empty"));
    if (owner == window) {
      if (owned) return *owned;
      return tl::unexpected(clip_error(ClipboardErrorKind::no_text, "the clipboard is empty"));
    }
    for (Atom target : {utf8, Atom(XA_STRING)}) {
      XDeleteProperty(d, window, property);
      XConvertSelection(d, clipboard, target, property, window, CurrentTime);
      auto ev = wait_for(
          [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window &&
                   e.xselection.selection == clipboard;
          },
          kAnswerTimeout);
      if (!ev)
        return tl::unexpected(clip_error(ClipboardErrorKind::failed,
                                         "the program holding the clipboard did not answer"));
      if (ev->xselection.property == None) continue;  // not in this format
      Atom type = None;
      auto bytes = take_property(type);
      if (!bytes)
        return tl::unexpected(clip_error(ClipboardErrorKind::failed, "cannot read the clipboard"));
      if (type == incr) {
        auto whole = read_incrementally(type);
        if (!whole)
          return tl::unexpected(
              clip_error(ClipboardErrorKind::failed, "the clipboard transfer broke off"));
        bytes = std::move(whole);
      }
      // Some owners answer every request with their one format: only text types count as text.
      if (type == XA_STRING) return latin1_to_utf8(*bytes);
      if (type == utf8 || type == text_plain_utf8) return utf8::to_valid(*bytes);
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
      auto chunk = take_property(chunk_type);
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
X11Clipboard::~X11Clipboard() = default;

ClipboardResult<std::string> X11Clipboard::try_read_text() {
  auto r = impl_->call<ClipboardResult<std::string>>([this] { return impl_->read(); });
  if (!r)
    return tl::unexpected(clip_error(ClipboardErrorKind::failed, "the clipboard did not answer"));
  return std::move(*r);
}

ClipboardResult<void> X11Clipboard::try_write_text(std::string_view text) {
  std::string copy(text);
  auto r = impl_->call<ClipboardResult<void>>([this, copy] { return impl_->write(copy); });
  if (!r)
    return tl::unexpected(clip_error(ClipboardErrorKind::failed, "the clipboard did not answer"));
  return std::move(*r);
}

}  // namespace pv::x11
