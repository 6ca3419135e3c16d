// Machines that share one store folder, for the exchange's tests: each has
// its own project root, host and state file, and opens its workspace as the
// `workspace` command would.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "workspace/backend/local_store.hpp"
#include "workspace/config/workspace_config.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::workspace::testing {

struct Machine {
  std::filesystem::path root;
  config::WorkspaceConfig config;

  // The workspace opened on a fresh store object over the shared folder.
  state::ExchangeContext open() const;
  // The same over a given store.
  state::ExchangeContext open_with(std::unique_ptr<backend::WorkspaceStore> store) const;
  void write(const std::string& path, std::string_view bytes) const;
  std::string read(const std::string& path) const;
};

// A machine whose project lies in `base`/`host`, tracking `track`, with the
// project key "k" and the store folder `shared`.
Machine make_machine(const std::filesystem::path& base, const std::string& host,
                     const std::filesystem::path& shared, std::vector<std::string> track = {"notes"});

// A store that passes every call to a shared-folder store, and runs a hook
// before each put whose key it names: the place where a peer's commit lands
// between this machine's read and its write.
class HookedStore final : public backend::WorkspaceStore {
 public:
  HookedStore(std::filesystem::path root, std::string key, std::function<void()> before_put, bool cas = true)
      : inner_(std::move(root)), key_(std::move(key)), before_put_(std::move(before_put)), cas_(cas) {}

  std::string describe() const override { return inner_.describe(); }
  bool supports_compare_and_swap() const override { return cas_; }
  uint64_t request_count() const override { return inner_.request_count(); }
  core::Result<std::optional<backend::ObjectHead>> head(std::string_view key) override {
    return inner_.head(key);
  }
  core::Result<std::optional<backend::StoredObject>> get(std::string_view key) override {
    return inner_.get(key);
  }
  core::Result<backend::PutOutcome> put(std::string_view key, std::string_view body,
                                        const backend::PutMode& mode) override {
    if (key == key_ && before_put_) before_put_();
    return inner_.put(key, body, mode);
  }
  core::Result<std::vector<backend::ListedObject>> list(std::string_view prefix) override {
    return inner_.list(prefix);
  }
  core::Result<bool> delete_object(std::string_view key) override { return inner_.delete_object(key); }

 private:
  backend::LocalDirectoryStore inner_;
  std::string key_;
  std::function<void()> before_put_;
  bool cas_;
};

}  // namespace kiv::workspace::testing
