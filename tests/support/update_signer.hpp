// A minisign key pair made for one test run (never stored), and the files it writes: the public-key file in
// the compiled-in form (Base64 of its text) and signature files, prehashed ("ED") or legacy ("Ed"), whose
// trusted comment carries the package's version.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallowen::test {

class UpdateSigner {
 public:
  UpdateSigner();

  // The text of the public-key file, and its Base64 form as the programs carry it.
  std::string public_key_file() const;
  std::string public_key_base64() const;

  // The signature file's text; `version` goes into the trusted comment ("" leaves the field out).
  std::string signature_file(std::string_view data, std::string_view version, bool prehashed = true) const;
  // The same as Base64, as the update feed and the pipe request carry it.
  std::string signature_base64(std::string_view data, std::string_view version, bool prehashed = true) const;

 private:
  std::array<uint8_t, 32> public_key_{};
  std::array<uint8_t, 64> secret_key_{};
  std::array<uint8_t, 8> key_id_{};
};

std::string base64_of(std::string_view bytes);

}  // namespace tallowen::test
