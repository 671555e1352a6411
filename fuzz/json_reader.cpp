// Fuzz target for the strict JSON reader: any bytes either read or fail with text; what reads writes back to
// text that reads again to the same value, a record's free JSON field included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/json.hpp"

namespace {

struct Probe {
  std::string name;
  uint32_t total = 0;
  std::vector<std::string> sites;
  std::optional<uint64_t> ends;
  nlohmann::json extra;

  static constexpr std::string_view json_name = "Probe";
  static constexpr auto json_fields() {
    using namespace tallowen::records;
    return std::make_tuple(field("name", &Probe::name, Presence::required),
                           field("total", &Probe::total, Presence::required),
                           field("sites", &Probe::sites, Presence::defaulted),
                           field("ends", &Probe::ends, Presence::nullable_omittable),
                           field("extra", &Probe::extra, Presence::defaulted));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace records = tallowen::records;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = records::read_text<nlohmann::json>(text)) {
    auto again = records::read_text<nlohmann::json>(records::dump(*value));
    if (!again || *again != *value) std::abort();
  }
  if (auto probe = records::read_text<Probe>(text)) {
    auto again = records::read_text<Probe>(records::write_text(*probe));
    if (!again || again->name != probe->name || again->total != probe->total || again->sites != probe->sites ||
        again->ends != probe->ends || again->extra != probe->extra)
      std::abort();
  }
  return 0;
}
