#include "framework/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <system_error>

#include "framework/json_parse.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"

namespace pv {
namespace {

constexpr std::string_view kTarget = "pimvorra_lib::framework::store";

std::string errno_text(const char* what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

struct Loaded {
  nlohmann::json entries = nlohmann::json::object();
  bool unreadable = false;
};

// A missing file gives an empty store; so does one that cannot be read or holds no JSON object,
// which is then marked to be kept aside. The file itself is left as it is until the first change
// is saved.
Loaded load_entries(const std::filesystem::path& path) {
  Loaded loaded;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return loaded;
    log::warn(kTarget, "Ignoring unreadable store file {}: {}", path.string(),
              std::strerror(errno));
    loaded.unreadable = true;
    return loaded;
  }
  std::string text;
  std::array<char, 16384> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      log::warn(kTarget, "Ignoring unreadable store file {}: {}", path.string(),
                std::strerror(errno));
      ::close(fd);
      loaded.unreadable = true;
      return loaded;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = parse_json(text);
  if (parsed.is_discarded() || !parsed.is_object()) {
    log::warn(kTarget, "Ignoring unreadable store file {}", path.string());
    loaded.unreadable = true;
    return loaded;
  }
  loaded.entries = std::move(parsed);
  return loaded;
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &parts);
  return text.data();
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  std::error_code ec;
  auto dir = path.parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));

  // A unique temporary name beside the target, so the rename stays on one file system.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto tmp = path;
  tmp += fmt::format(".{:x}.tmp", rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The errors name the target: the temporary name would tell the user nothing.
  if (fd < 0) return fail(errno_text("cannot write", path));
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto text = errno_text("cannot write", path);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(text);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto text = errno_text("cannot write", path);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(text);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto text = errno_text("cannot replace", path);
    ::unlink(tmp.c_str());
    return fail(text);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
  const std::string stamp = utc_stamp();
  for (int attempt = 1; attempt < 1000; ++attempt) {
    auto aside = path;
    aside += ".unreadable-" + stamp;
    if (attempt > 1) aside += fmt::format("-{}", attempt);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return std::filesystem::path();  // gone: nothing to keep
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a hard link never replaces either.
      if (::link(path.c_str(), aside.c_str()) == 0) {
        if (::unlink(path.c_str()) != 0) return fail(errno_text("cannot keep aside", path));
        return aside;
      }
      if (errno == EEXIST) continue;
    }
    return fail(errno_text("cannot keep aside", path));
  }
  return fail(fmt::format("cannot keep aside {}: every name is taken", path.string()));
}

Store::Store(std::filesystem::path path, nlohmann::json entries, Runtime* runtime,
             std::chrono::milliseconds save_delay, bool unreadable)
    : path_(std::move(path)),
      entries_(std::move(entries)),
      on_disk_(entries_),
      runtime_(runtime),
      save_delay_(save_delay),
      unreadable_(unreadable) {}

Store::~Store() {
  if (cancel_pending_) cancel_pending_();
  (void)save();
}

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

std::optional<nlohmann::json> Store::written(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = on_disk_.find(key);
  if (it == on_disk_.end()) return std::nullopt;
  return *it;
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

std::uint64_t Store::note_change(const std::string& key) {
  unwritten_[key] = ++generation_;
  return generation_;
}

std::uint64_t Store::set(std::string key, nlohmann::json value) {
  std::uint64_t change;
  {
    std::lock_guard lock(mutex_);
    change = note_change(key);
    entries_[std::move(key)] = std::move(value);
  }
  schedule_save();
  return change;
}

std::uint64_t Store::remove(std::string_view key) {
  std::uint64_t change = 0;
  {
    std::lock_guard lock(mutex_);
    std::string name(key);
    if (entries_.erase(name) > 0) change = note_change(name);
  }
  if (change != 0) schedule_save();
  return change;
}

void Store::when_written(std::uint64_t change, std::function<void(Result<void>)> done) {
  if (change == 0) {
    done({});
    return;
  }
  Result<void> known;
  {
    std::unique_lock lock(mutex_);
    if (change > written_through_) {
      waiters_.push_back({change, std::move(done)});
      lock.unlock();
      if (runtime_ == nullptr) (void)save();  // no timer to wait for
      return;
    }
    for (const auto& failed : failed_) {
      if (failed.first <= change && change <= failed.last) known = fail(failed.error);
    }
  }
  done(std::move(known));
}

void Store::schedule_save() {
  std::lock_guard lock(mutex_);
  if (cancel_pending_) cancel_pending_();
  cancel_pending_ = nullptr;
  if (runtime_ == nullptr) return;  // saved at exit or by an explicit save()
  // The timer holds a weak reference: a store that is gone by then was saved by its destructor.
  std::weak_ptr<Store> weak = weak_from_this();
  if (weak.expired()) return;
  cancel_pending_ = runtime_->after(save_delay_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto saved = self->save();
    if (!saved) log::error(kTarget, "Failed to save {}: {}", self->path_.string(), saved.error());
  });
}

Result<void> Store::save(bool force) {
  // One writer at a time, and the snapshot is taken inside, so a write never carries changes that
  // an earlier failed write is about to take back, nor puts an older snapshot over a newer one.
  static std::mutex write_mutex;
  std::lock_guard write_lock(write_mutex);
  nlohmann::json snapshot;
  std::uint64_t last;
  bool keep;
  {
    std::lock_guard lock(mutex_);
    if (!force && unwritten_.empty()) return {};
    last = generation_;
    snapshot = entries_;
    keep = unreadable_;
  }
  Result<void> outcome;
  if (keep) {
    // The file that could not be read may hold what the user still wants: it goes aside, never
    // under the new contents.
    if (auto kept = keep_aside(path_); kept) {
      if (!kept->empty()) {
        log::warn(kTarget, "Kept the unreadable store file {} as {}", path_.string(),
                  kept->string());
      }
      std::lock_guard lock(mutex_);
      unreadable_ = false;
    } else {
      outcome = fail(kept.error());
    }
  }
  if (outcome) {
    // Invalid UTF-8 inside a stored text is written with U+FFFD rather than failing the save.
    outcome = write_file_atomically(
        path_, snapshot.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  end_write(last, outcome, outcome ? std::optional(std::move(snapshot)) : std::nullopt);
  return outcome;
}

void Store::end_write(std::uint64_t last, const Result<void>& outcome,
                      std::optional<nlohmann::json> written) {
  std::vector<Done> answers;
  {
    std::lock_guard lock(mutex_);
    if (written) on_disk_ = std::move(*written);
    for (auto it = unwritten_.begin(); it != unwritten_.end();) {
      if (it->second > last) {
        ++it;
        continue;
      }
      if (!outcome) {
        // Back to what the file holds; a later change of the key stays for its own write.
        auto saved = on_disk_.find(it->first);
        if (saved != on_disk_.end()) {
          entries_[it->first] = *saved;
        } else {
          entries_.erase(it->first);
        }
      }
      it = unwritten_.erase(it);
    }
    if (!outcome) {
      failed_.push_back({written_through_ + 1, last, outcome.error()});
      if (failed_.size() > 16) failed_.pop_front();
    }
    written_through_ = std::max(written_through_, last);
    auto kept = std::partition(waiters_.begin(), waiters_.end(),
                               [last](const Waiter& w) { return w.change > last; });
    for (auto it = kept; it != waiters_.end(); ++it) answers.push_back(std::move(it->done));
    waiters_.erase(kept, waiters_.end());
  }
  for (auto& done : answers) done(outcome);
}

void StoreChange::when_written(std::function<void(Result<void>)> done) const {
  if (!store) {
    done({});
    return;
  }
  store->when_written(change, std::move(done));
}

StoreRegistry::StoreRegistry(std::filesystem::path base_dir, Runtime* runtime,
                             std::chrono::milliseconds save_delay)
    : base_dir_(std::move(base_dir)), runtime_(runtime), save_delay_(save_delay) {}

StoreRegistry::~StoreRegistry() {
  flush_all();
}

Result<std::shared_ptr<Store>> StoreRegistry::open(const std::filesystem::path& file) {
  auto path = file.is_absolute() ? file : base_dir_ / file;
  path = path.lexically_normal();
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(path); it != stores_.end()) return it->second;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return fail(fmt::format("{} is not a regular file", path.string()));
  }
  auto loaded = load_entries(path);
  auto store = std::make_shared<Store>(path, std::move(loaded.entries), runtime_, save_delay_,
                                       loaded.unreadable);
  stores_.emplace(path, store);
  return store;
}

void StoreRegistry::flush_all() {
  std::lock_guard lock(mutex_);
  for (auto& [path, store] : stores_) {
    auto saved = store->save();
    if (!saved) log::error(kTarget, "Failed to save {}: {}", path.string(), saved.error());
  }
}

}  // namespace pv
