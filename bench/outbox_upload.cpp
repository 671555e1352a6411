// Upload of 10,000 queued focus events to the local account service over loopback HTTP, in the outbox's batches of
// 50 (each pass registers the batch's device, then posts the events and marks them). Figures: milliseconds for
// the whole queue, and events per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "bin/tallowen-account-service/service.hpp"
#include "cloud/auth.hpp"
#include "cloud/event_upload.hpp"
#include "cloud/request.hpp"
#include "platform/http.hpp"
#include "platform/secret_store.hpp"
#include "store/database.hpp"
#include "store/focus_events.hpp"

namespace {

constexpr int kEvents = 10'000;

struct UploadBench {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tallowen-bench-outbox-" + std::to_string(::getpid()));
  tallowen::account_service::AccountService service{
      tallowen::account_service::ServiceOptions{"127.0.0.1", 0, 5, {}, false}};
  std::unique_ptr<tallowen::store::Db> db;
  std::string user_id;
  std::string device_id;

  UploadBench() {
    std::filesystem::remove_all(folder);
    db = std::make_unique<tallowen::store::Db>(tallowen::store::open_db_in(folder).value());
    if (auto started = service.start(); !started) throw std::runtime_error(started.error());
    auto client = tallowen::platform::make_http_client({std::chrono::milliseconds(10'000), std::nullopt});
    if (!client) throw std::runtime_error(client.error());
    tallowen::cloud::use_secret_store(std::make_shared<tallowen::platform::MemorySecretStore>());
    tallowen::cloud::use_account_service(service.base_url(), std::shared_ptr<tallowen::platform::HttpClient>(
                                                                 std::move(*client)));
    auto user = tallowen::cloud::auth_register(*db, {{"email", "bench@example.test"}, {"password", "bench password 1"}});
    if (!user) throw std::runtime_error(user.error());
    user_id = nlohmann::json::parse(*user).at("id");
    device_id = tallowen::cloud::device_identity(*db);
  }
  ~UploadBench() {
    service.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  void enqueue(int round) {
    const auto lock = tallowen::store::lock_db(*db);
    (void)tallowen::store::execute(lock.connection(), "BEGIN");
    for (int i = 0; i < kEvents; ++i) {
      tallowen::records::FocusEventInput event;
      event.name = "Deep work";
      event.started_at_ms = 1'700'000'000'000 + static_cast<uint64_t>(i) * 3'600'000;
      event.ended_at_ms = event.started_at_ms + 1'500'000;
      event.planned_seconds = 1'500;
      event.actual_seconds = 1'500;
      event.completed = true;
      (void)tallowen::store::enqueue_focus_event(lock.connection(), {user_id, device_id, fmt::format("r{}-{}", round, i)},
                                             event);
    }
    (void)tallowen::store::execute(lock.connection(), "COMMIT");
  }
};

void BM_UploadQueue(benchmark::State& state) {
  static UploadBench bench;
  tallowen::cloud::EventUploader uploader(*bench.db);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.enqueue(++round);
    state.ResumeTiming();
    // One pass per batch of 50, and the pass that finds the queue empty.
    for (int pass = 0; pass <= kEvents / 50; ++pass) {
      if (auto outcome = uploader.run_pass(); !outcome) state.SkipWithError(outcome.error().c_str());
    }
  }
  if (bench.service.activity().events(bench.user_id).size() != static_cast<std::size_t>(kEvents) * round) {
    state.SkipWithError("not every event reached the service");
  }
  const double uploaded = static_cast<double>(kEvents) * static_cast<double>(state.iterations());
  state.counters["events_per_second"] = benchmark::Counter(uploaded, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UploadQueue)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
