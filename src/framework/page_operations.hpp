#pragma once
// Framework operations that a page calls besides the program's commands ("plugin:updater|check",
// "plugin:opener|open_url", ...). The desktop shell registers this table as shared state before
// the set-up hook runs; platform components add the operations they serve. The shell checks the
// page permissions before it looks an operation up here.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace pv {

class App;

struct PageCall {
  std::string key;           // "plugin:area|command"
  std::string window_label;  // the window whose page called
  nlohmann::json args = nlohmann::json::object();
  // Called exactly once, from any thread; the answer reaches that page after every event emitted
  // before the call.
  std::function<void(Result<nlohmann::ordered_json>)> respond;
};

using PageOperation = std::function<void(App& app, PageCall call)>;

class PageOperations {
 public:
  void add(std::string key, PageOperation operation) {
    std::lock_guard lock(mutex_);
    operations_[std::move(key)] = std::move(operation);
  }
  // The operation of that key, or an empty function.
  PageOperation find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(key);
    return it == operations_.end() ? PageOperation{} : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PageOperation> operations_;
};

}  // namespace pv
