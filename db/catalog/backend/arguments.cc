#include "db/catalog/backend/arguments.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/chrono/civil.h"

namespace tavro::catalog {

CatalogValue CatalogValue::json(const nlohmann::json& j) {
  return {Json{j.dump()}};
}

std::string sqlite_timestamp_text(Instant t) {
  std::int64_t days = t.secs / 86400;
  std::int64_t rem = t.secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  auto [y, m, d] = tavro::chrono::civil_from_days(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03d}", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0)
      out += fmt::format(".{:06d}", t.nanos / 1'000);
    else
      out += fmt::format(".{:09d}", t.nanos);
  }
  return out;
}

}  // namespace tavro::catalog
