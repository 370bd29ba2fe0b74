#pragma once

// The fleet as the catalog records it: worker rows joined to their instance,
// the devices JSON of a worker (read leniently: a malformed text is logged
// and read as no devices, so one bad row never hides the fleet), peer rows,
// and the predicate that selects live peers on the same result root.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/backend/arguments.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/catalog_time.h"
#include "db/catalog/backend/dialect.h"
#include "db/catalog/backend/rows.h"
#include "db/catalog/lease/worker_registration.h"

namespace tavro::catalog {

using DeviceFact = WorkerDevice;

struct WorkerRow {
  std::string instance_id;
  std::vector<DeviceFact> devices;
  std::optional<std::string> label;
  std::optional<std::string> host;
  std::string kinds;
  std::string state;  // as stored
  std::string started_at;
  std::string last_seen_at;
  [[nodiscard]] static BResult<WorkerRow> decode(const CatalogRow& row);
};

// Never fails: a malformed text logs a warning naming the row and reads as
// no devices.
std::vector<DeviceFact> decode_devices(std::string_view devices, std::string_view instance_id);

struct PeerRow {
  std::string instance_id;
  std::string peer_addr;
  [[nodiscard]] static BResult<PeerRow> decode(const CatalogRow& row);
};

// "<a>.peer_addr IS NOT NULL AND <a>.result_root_identity = (<identity>) AND
// NOT (<last_seen_at older than max_age>)".
std::string live_peer_predicate(std::string_view alias, SqlDialect dialect, Duration max_age,
                                std::string_view identity_expr, CatalogArgs& args);

}  // namespace tavro::catalog
