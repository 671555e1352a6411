#include "bin/tallowen-account-service/update_feed.hpp"

#include <httplib.h>

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/version.hpp"

namespace tallowen::account_service {

namespace {

std::string package_name(std::string_view version) { return fmt::format("tallowen_{}_amd64.deb", version); }

}  // namespace

void UpdateFeed::publish(std::string version, std::string package, std::string signature_base64) {
  std::lock_guard lock(mutex_);
  release_ = Release{std::move(version), std::move(package), std::move(signature_base64)};
}

void UpdateFeed::withdraw() {
  std::lock_guard lock(mutex_);
  release_.reset();
}

bool UpdateFeed::serve(const httplib::Request& req, httplib::Response& res, const std::string& base_url) const {
  constexpr std::string_view kPrefix = "/updates/";
  constexpr std::string_view kPackages = "/updates/packages/";
  const std::string_view path = req.path;
  if (req.method != "GET" || !path.starts_with(kPrefix)) return false;
  std::lock_guard lock(mutex_);

  if (path.starts_with(kPackages)) {
    if (release_ && path.substr(kPackages.size()) == package_name(release_->version)) {
      res.status = 200;
      res.set_content(release_->package, "application/octet-stream");
    } else {
      res.status = 404;
    }
    return true;
  }
  // {target}/{arch}/stable/{current_version}
  const std::size_t last = path.rfind('/');
  const auto running = tallowen::platform::parse_version(path.substr(last + 1));
  const auto offered = release_ ? tallowen::platform::parse_version(release_->version) : std::nullopt;
  if (!path.substr(0, last).ends_with("/stable") || !running) {
    res.status = 404;
    return true;
  }
  if (!offered || !(*offered > *running)) {
    res.status = 204;
    return true;
  }
  const nlohmann::json body = {{"version", release_->version},
                               {"url", fmt::format("{}{}{}", base_url, kPackages, package_name(release_->version))},
                               {"signature", release_->signature}};
  res.status = 200;
  res.set_content(body.dump(), "application/json");
  return true;
}

}  // namespace tallowen::account_service
