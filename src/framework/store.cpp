#include "framework/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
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

// A missing, unreadable or malformed file gives an empty store; so does a document that is not an
// object. The file itself is left as it is until the first change is saved.
nlohmann::json load_entries(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::ostringstream buffer;
  buffer << in.rdbuf();
  auto parsed = parse_json(buffer.str());
  if (parsed.is_discarded() || !parsed.is_object()) {
    log::warn(kTarget, "Ignoring unreadable store file {}", path.string());
    return nlohmann::json::object();
  }
  return parsed;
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
  if (fd < 0) return fail(errno_text("cannot create", tmp));
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto text = errno_text("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(text);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto text = errno_text("cannot sync", tmp);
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

Store::Store(std::filesystem::path path, nlohmann::json entries, Runtime* runtime,
             std::chrono::milliseconds save_delay)
    : path_(std::move(path)),
      entries_(std::move(entries)),
      runtime_(runtime),
      save_delay_(save_delay) {}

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

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

void Store::set(std::string key, nlohmann::json value) {
  {
    std::lock_guard lock(mutex_);
    entries_[std::move(key)] = std::move(value);
    ++generation_;
  }
  schedule_save();
}

bool Store::remove(std::string_view key) {
  bool existed;
  {
    std::lock_guard lock(mutex_);
    existed = entries_.erase(std::string(key)) > 0;
    if (existed) ++generation_;
  }
  if (existed) schedule_save();
  return existed;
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
  std::string text;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (!force && generation_ == saved_generation_) return {};
    generation = generation_;
    // Invalid UTF-8 inside a stored text is written with U+FFFD rather than failing the save.
    text = entries_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // One writer at a time, and never an older snapshot over a newer one.
  static std::mutex write_mutex;
  std::lock_guard write_lock(write_mutex);
  {
    std::lock_guard lock(mutex_);
    if (!force && generation <= saved_generation_) return {};
  }
  auto written = write_file_atomically(path_, text);
  if (!written) return written;
  std::lock_guard lock(mutex_);
  if (generation > saved_generation_) saved_generation_ = generation;
  return {};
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
  auto store = std::make_shared<Store>(path, load_entries(path), runtime_, save_delay_);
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
