#include "db/store/statement/held_name.h"

#include <fmt/format.h>

#include "db/catalog/lease/lease_time.h"

namespace tavro::store {

bool holds_name(const catalog::ResultTableRow& row) {
  return row.status == "building";
}

TavroError held_name_error(const catalog::ResultTableRow& row) {
  const std::string resource = fmt::format("result table `{}`", row.table_name);
  const auto remaining = catalog::lease_remaining(row.lease_expires_at, catalog::utc_now());
  if (remaining.kind == catalog::LeaseRemaining::Kind::Remaining &&
      remaining.remaining > catalog::Duration{})
    return TavroError::Unavailable{
        resource, fmt::format("a writer's lease holds the name until {}; if that writer died, the "
                              "table is settled once the lease has run out",
                              *row.lease_expires_at)};
  const std::string ended = row.lease_expires_at
                                ? fmt::format("held the name until {}", *row.lease_expires_at)
                                : std::string("was handed back");
  return TavroError::Unavailable{
      resource, fmt::format("its writer's lease {}; the writer is gone and the table is settled "
                            "by the store's next recovery pass",
                            ended)};
}

}  // namespace tavro::store
