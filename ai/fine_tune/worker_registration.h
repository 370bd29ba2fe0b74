#pragma once

// How this process shows itself as a worker to the instances that share its
// catalog: the label it carries, the devices it advertises and the writes
// of its `workers` row, whose content the instance registry's cell mirrors
// so that the lease keeper can write it again when it re-registers a lost
// instance.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/catalog.h"
#include "db/catalog/lease.h"
#include "db/config/config.h"

namespace tavro::worker {

enum class DeviceKind : std::uint8_t { Cpu, Cuda, Metal };
std::string_view device_kind_text(DeviceKind kind);

// TAVRO_WORKER_ID with Unicode white space trimmed from both ends; none when
// unset, not UTF-8 or blank.
std::optional<std::string> instance_label_from_env();
std::optional<std::string> trimmed_label(std::string_view raw);

// The first [worker] local_ranks configured devices, a negative ordinal
// advertised as 0; none when the topology does not validate.
std::vector<catalog::WorkerDevice> worker_devices(const config::TavroConfig& config,
                                                  DeviceKind kind);

// Stores the registration in the registry's cell, then upserts the row; on
// failure the cell gets its previous content back and false is returned.
// `what` names the state written, for the failure's log line.
bool write_worker_row(const catalog::WorkerRegistrationValue& registration,
                      const catalog::Catalog& catalog, catalog::InstanceRegistry& registry,
                      std::string_view what);

// Best effort: a failure is logged and the row is left to the instance
// row's cascade.
void delete_worker_row(const catalog::Catalog& catalog, std::string_view instance_id);

}  // namespace tavro::worker
