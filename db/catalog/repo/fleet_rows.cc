#include "db/catalog/repo/fleet_rows.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/lease/lease_time.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {

std::vector<DeviceFact> decode_devices(std::string_view devices, std::string_view instance_id) {
  std::string error;
  std::vector<DeviceFact> out;
  try {
    auto j = nlohmann::json::parse(devices);
    if (!j.is_array()) throw std::invalid_argument("devices must be a JSON array");
    for (const auto& d : j) {
      if (!d.is_object()) throw std::invalid_argument("a device must be an object");
      const auto& kind = d.at("kind");
      const auto& ordinal = d.at("ordinal");
      if (!kind.is_string()) throw std::invalid_argument("device kind must be a string");
      if (!ordinal.is_number_unsigned() || ordinal.get<std::uint64_t>() > UINT32_MAX)
        throw std::invalid_argument("device ordinal must be an integer in 0..=4294967295");
      out.push_back(
          {kind.get<std::string>(), static_cast<std::uint32_t>(ordinal.get<std::uint64_t>())});
    }
    return out;
  } catch (const std::exception& e) {
    error = e.what();
  }
  log::warn("tavro_db::catalog::instance",
            "malformed `devices` JSON; treating this row as having no devices",
            {{"row", std::string(instance_id)}, {"error", error}});
  return {};
}

BResult<WorkerRow> WorkerRow::decode(const CatalogRow& row) {
  WorkerRow w;
  std::string devices;
  RowReader in(row);
  in.text("instance_id", w.instance_id)
      .text("devices", devices)
      .opt_text("label", w.label)
      .opt_text("host", w.host)
      .text("kinds", w.kinds)
      .text("state", w.state)
      .text("started_at", w.started_at)
      .text("last_seen_at", w.last_seen_at);
  if (!in.ok()) return bfail(in.status().error());
  w.devices = decode_devices(devices, w.instance_id);
  return w;
}

BResult<PeerRow> PeerRow::decode(const CatalogRow& row) {
  PeerRow p;
  RowReader in(row);
  in.text("instance_id", p.instance_id).text("peer_addr", p.peer_addr);
  if (!in.ok()) return bfail(in.status().error());
  return p;
}

std::string live_peer_predicate(std::string_view alias, SqlDialect dialect, Duration max_age,
                                std::string_view identity_expr, CatalogArgs& args) {
  return fmt::format("{0}.peer_addr IS NOT NULL AND {0}.result_root_identity = ({1}) AND NOT ({2})",
                     alias, identity_expr,
                     older_than_predicate(AgeColumn::LastSeenAt, alias, dialect, max_age, args));
}

}  // namespace tavro::catalog
