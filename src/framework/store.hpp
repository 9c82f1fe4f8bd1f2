#pragma once
// The key-value store: one JSON object per file, shared by every user of that file in a run.
// Loaded at its first opening (a missing, unreadable or malformed file gives an empty store),
// read by copy, changed in memory at once, and written back 100 ms after the last change and at
// exit, as two-space-indented JSON with keys in byte order. Writes are atomic: a temporary file
// beside the target, fsync, rename, so a crash leaves the old file or the new one.
//
// A write the file system refuses (a full disk, a read-only folder) takes back the changes it
// carried, so the store again holds what the file holds, and reports the error to whoever waits
// for those changes (when_written): the page's commands answer only once their change is on disk.
// A file that could not be read is never replaced: the first write renames it aside, to
// "<name>.unreadable-<UTC time>" beside it, and logs that it was kept.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace pv {

class Runtime;

class Store : public std::enable_shared_from_this<Store> {
 public:
  // `unreadable`: a file exists at `path` that could not be read as a store (`entries` is then
  // empty); it is kept aside before the first write.
  Store(std::filesystem::path path, nlohmann::json entries, Runtime* runtime,
        std::chrono::milliseconds save_delay, bool unreadable = false);
  ~Store();

  const std::filesystem::path& path() const { return path_; }

  // A copy of the value under `key`, or none.
  std::optional<nlohmann::json> get(std::string_view key) const;
  // A copy of the value under `key` as the file holds it (the last write that succeeded, or the
  // file as it was read), or none. In a when_written callback it is what that write left.
  std::optional<nlohmann::json> written(std::string_view key) const;
  bool has(std::string_view key) const;
  // Changes are visible at once and saved after the delay. Each returns the change's number for
  // when_written; remove returns 0 when the key was absent (nothing changed).
  std::uint64_t set(std::string key, nlohmann::json value);
  std::uint64_t remove(std::string_view key);
  // Calls `done` once the write that carries change `change` has ended: with nothing when the file
  // holds it, with the write's error text when the write failed (the change has then been taken
  // back). Change 0, or one already written, answers at once on the caller's thread; otherwise
  // `done` runs on the thread that wrote.
  void when_written(std::uint64_t change, std::function<void(Result<void>)> done);
  // Writes the file now when a change is pending (or always, with force).
  Result<void> save(bool force = false);

 private:
  using Done = std::function<void(Result<void>)>;
  struct Waiter {
    std::uint64_t change;
    Done done;
  };
  struct FailedWrite {
    std::uint64_t first, last;  // the changes it carried
    std::string error;
  };

  void schedule_save();
  std::uint64_t note_change(const std::string& key);  // under mutex_
  // Takes back the changes up to `last` and answers their waiters (under write_mutex).
  void end_write(std::uint64_t last, const Result<void>& outcome,
                 std::optional<nlohmann::json> written);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  nlohmann::json entries_;  // always an object
  nlohmann::json on_disk_;  // what the file holds, as last read or written
  // Keys changed since the file was last written, with the number of their latest change.
  std::map<std::string, std::uint64_t, std::less<>> unwritten_;
  std::vector<Waiter> waiters_;
  std::deque<FailedWrite> failed_;  // the last few failed writes, for a late when_written
  Runtime* runtime_;
  std::chrono::milliseconds save_delay_;
  std::uint64_t generation_ = 0;       // the number of the latest change
  std::uint64_t written_through_ = 0;  // every change up to this one has been written or failed
  bool unreadable_ = false;            // the file on disk could not be read: keep it aside first
  std::function<void()> cancel_pending_;
};

// A change a command made to a store, followed to its write.
struct StoreChange {
  std::shared_ptr<Store> store;  // null: nothing was changed
  std::uint64_t change = 0;
  // See Store::when_written; with nothing changed, `done` runs at once with success.
  void when_written(std::function<void(Result<void>)> done) const;
};

// Keeps one Store per file for the whole run.
class StoreRegistry {
 public:
  StoreRegistry(std::filesystem::path base_dir, Runtime* runtime,
                std::chrono::milliseconds save_delay = std::chrono::milliseconds(100));
  ~StoreRegistry();  // flushes every pending change

  // Opens `file` (relative names resolve against the base folder). Fails with a description when
  // the path cannot be used for a store (for example, it names a folder).
  Result<std::shared_ptr<Store>> open(const std::filesystem::path& file);
  // Writes every pending change now (called at exit).
  void flush_all();

 private:
  std::filesystem::path base_dir_;
  Runtime* runtime_;
  std::chrono::milliseconds save_delay_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

// Writes `contents` to `path` atomically (temporary file, fsync, rename, fsync of the folder).
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view contents);

// Renames `path` to "<path>.unreadable-<UTC time as YYYYMMDDTHHMMSSZ>" (with "-2", "-3"... when
// that name is taken) and returns the new name; an empty path when there is no such file (any
// more). Nothing is ever replaced.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

}  // namespace pv
