#include "platform/user_units.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/child.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

bool user_service_manager_runs() {
  std::error_code error;
  if (!std::filesystem::is_directory(system_path("/run/systemd/system"), error)) return false;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return false;
  return std::filesystem::exists(std::filesystem::path(runtime) / "systemd" / "private", error);
}

Status start_user_unit(std::string_view unit) {
  ChildRequest request;
  request.argv = {"systemctl", "--user", "start", std::string(unit)};
  request.time_limit = std::chrono::seconds(30);
  auto ran = run_child(request);
  if (!ran) return fail(std::move(ran.error()));
  if (ran->exit_code == 0) return {};
  std::string said = ran->stderr_bytes;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (ran->timed_out) said = "no answer within 30 s";
  return fail(fmt::format("systemctl --user start {}: {}", unit, said.empty() ? "failed" : said));
}

}  // namespace tallowen::platform
