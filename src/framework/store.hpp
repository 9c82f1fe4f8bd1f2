#pragma once
// The key-value store: one JSON object per file, shared by every user of that file in a run.
// Loaded at its first opening (a missing, unreadable or malformed file gives an empty store),
// read by copy, changed in memory at once, and written back 100 ms after the last change and at
// exit, as two-space-indented JSON with keys in byte order. Writes are atomic: a temporary file
// beside the target, fsync, rename, so a crash leaves the old file or the new one.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace pv {

class Runtime;

class Store : public std::enable_shared_from_this<Store> {
 public:
  Store(std::filesystem::path path, nlohmann::json entries, Runtime* runtime,
        std::chrono::milliseconds save_delay);
  ~Store();

  const std::filesystem::path& path() const { return path_; }

  // A copy of the value under `key`, or none.
  std::optional<nlohmann::json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  // Changes are visible at once and saved after the delay.
  void set(std::string key, nlohmann::json value);
  // Returns whether the key existed.
  bool remove(std::string_view key);
  // Writes the file now when a change is pending (or always, with force).
  Result<void> save(bool force = false);

 private:
  void schedule_save();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  nlohmann::json entries_;  // always an object
  Runtime* runtime_;
  std::chrono::milliseconds save_delay_;
  std::uint64_t generation_ = 0;  // bumps on every change
  std::uint64_t saved_generation_ = 0;
  std::function<void()> cancel_pending_;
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

}  // namespace pv
