#pragma once
// A headless App over a temporary data folder, for the settings, provider and key-vault tests:
// plant files the way a user or an older version could, reopen the App to see what reached disk.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/service_options.hpp"
#include "framework/app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv::test {

class DataAppTest : public ::testing::Test {
 protected:
  void SetUp() override { open_app(); }
  void TearDown() override { app.reset(); }

  void open_app() {
    AppConfig config;
    config.data_dir = dir.path();
    config.workers = 1;
    config.blocking_workers = 1;
    app = std::make_unique<App>(std::move(config));
    app->manage(options);
  }
  // Ends the run (pending changes are written) and starts a new one that loads the files afresh.
  void reopen() {
    app.reset();
    open_app();
  }
  // Ends the run, writing pending changes; the files can then be compared.
  void close() { app.reset(); }

  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::optional<std::string> read_file(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  nlohmann::json read_json(const std::string& name) const {
    auto text = read_file(name);
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }

  TempDir dir;
  // The test's choices (vault text, base URLs); every App the fixture opens gets the same ones.
  std::shared_ptr<ServiceOptions> options = std::make_shared<ServiceOptions>();
  std::unique_ptr<App> app;
};

}  // namespace pv::test
