#pragma once
// Reading a command's arguments from the page's JSON object.
//
// Every argument the page sends is looked up under its camelCase key and converted to one kind
// (text, optional text, boolean, signed 64-bit integer, 64-bit float, list of texts, or a record
// read by the record's own reader). Injected values (the App, shared states) never come from the
// object. The first argument that fails stops the command: `Args` throws `ArgumentRejected` with
// the full rejection text, which the dispatcher turns into the call's rejection; the body never
// runs.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "lib/dispatcher.hpp"

namespace pv {

// ---- rejection texts ---------------------------------------------------------------------------

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_reason(std::string_view command, std::string_view key);
// The framework's text for a shared state that was never registered with App::manage.
std::string state_not_managed_text(std::string_view key, std::string_view command);

// ---- conversions of one JSON value (the reason on failure) -------------------------------------

Result<std::string> read_text(const nlohmann::json& value);
Result<bool> read_boolean(const nlohmann::json& value);
Result<std::int64_t> read_int64(const nlohmann::json& value);
Result<double> read_float64(const nlohmann::json& value);
Result<std::vector<std::string>> read_texts(const nlohmann::json& value);
// null means none; any other value must be a text.
Result<std::optional<std::string>> read_optional_text(const nlohmann::json& value);

// "invalid type: integer `5`, expected a string" and the like.
std::string type_mismatch(const nlohmann::json& value, std::string_view expected);

// ---- the reader of one invocation ---------------------------------------------------------------

class ArgumentRejected : public std::exception {
 public:
  explicit ArgumentRejected(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class Args {
 public:
  Args(App& app, const Invocation& invocation) : app_(app), invocation_(invocation) {}

  // The injected application handle; obtaining it cannot fail.
  App& app() const { return app_; }
  const std::string& command() const { return invocation_.command; }

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;  // absent or null: none
  bool boolean(std::string_view key) const;
  std::int64_t int64(std::string_view key) const;
  double float64(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;

  // A record or list read by its own reader: `reader(const nlohmann::json&)` returns Result<T>,
  // whose error text becomes the reason of the rejection (e.g. "missing field `id`").
  template <class Reader>
  auto record(std::string_view key, Reader&& reader) const {
    return convert(key, std::forward<Reader>(reader));
  }

  // A shared state registered at start-up, looked up by type. `key` ("state", "cancelState",
  // "http") only names the argument in the error text when the state is missing.
  template <class T>
  std::shared_ptr<T> state(std::string_view key = "state") const {
    auto found = app_.state<T>();
    if (!found) throw ArgumentRejected(state_not_managed_text(key, invocation_.command));
    return found;
  }

 private:
  // The value under `key`, or null when absent; throws for a bytes payload.
  const nlohmann::json* find(std::string_view key) const;
  [[noreturn]] void reject(std::string_view key, std::string_view reason) const;

  template <class Reader>
  auto convert(std::string_view key, Reader&& reader) const {
    const nlohmann::json* value = find(key);
    if (!value) reject(key, missing_key_reason(invocation_.command, key));
    auto result = reader(*value);
    if (!result) reject(key, result.error());
    return std::move(*result);
  }

  App& app_;
  const Invocation& invocation_;
};

}  // namespace pv
