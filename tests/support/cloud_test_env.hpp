// Replaces the account client's process-wide services with test doubles for the life of a test: an in-memory
// secret store, hand-set machine facts and a scripted HTTP client behind a fake service URL; the sign-in
// counters start from 0.
#pragma once

#include <memory>

#include "cloud/request.hpp"
#include "store/database.hpp"
#include "platform/fake/http.hpp"
#include "platform/machine_facts.hpp"
#include "platform/secret_store.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {

inline constexpr const char* kFakeServiceUrl = "https://service.test/api";

struct CloudTestEnv {
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<platform::FakeMachineFacts> machine = std::make_shared<platform::FakeMachineFacts>();
  std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();

  CloudTestEnv() {
    tallowen::cloud::use_secret_store(secrets);
    tallowen::cloud::use_machine_facts(machine);
    tallowen::cloud::use_account_service(kFakeServiceUrl, http);
    tallowen::cloud::AUTH_GENERATION = 0;
    tallowen::cloud::SIGN_IN_SEQUENCE = 0;
  }
  ~CloudTestEnv() {
    tallowen::cloud::use_secret_store(nullptr);
    tallowen::cloud::use_machine_facts(nullptr);
  }
  CloudTestEnv(const CloudTestEnv&) = delete;
  CloudTestEnv& operator=(const CloudTestEnv&) = delete;

  // The token as the secret store holds it.
  std::optional<std::string> stored_token() const { return tallowen::cloud::load_cloud_token(); }
  void store_token(const std::string& token) {
    (void)secrets->write_secret(config::kIdentifier, tallowen::cloud::kTokenUser, token);
  }
};

}  // namespace tallowen::test
