// The local account service's release feed: one published release (version, package bytes and the Base64
// text of its minisign signature, made by a test's own key) offered to every running version older than it,
// and the package itself for download.
//
//   GET /updates/{target}/{arch}/stable/{current_version}  -> 200 {"version","url","signature"}, or 204
//   GET /updates/packages/tallowen_{version}_amd64.deb     -> the package bytes
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tallowen::account_service {

class UpdateFeed {
 public:
  void publish(std::string version, std::string package, std::string signature_base64);
  void withdraw();

  // Answers a request under /updates/; false for any other path.
  bool serve(const httplib::Request& req, httplib::Response& res, const std::string& base_url) const;

 private:
  struct Release {
    std::string version;
    std::string package;
    std::string signature;
  };
  mutable std::mutex mutex_;
  std::optional<Release> release_;
};

}  // namespace tallowen::account_service
