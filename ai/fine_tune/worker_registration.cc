#include "ai/fine_tune/worker_registration.h"

#include <cstdlib>

#include "base/utf8.h"
#include "db/catalog/repo/jobs_repo.h"
#include "platform/telemetry/log.h"

namespace tavro::worker {
namespace {

constexpr std::string_view kTarget = "tavro_ai::worker";

}  // namespace

std::string_view device_kind_text(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Cpu: return "cpu";
    case DeviceKind::Cuda: return "cuda";
    case DeviceKind::Metal: return "metal";
  }
  return "cpu";
}

std::optional<std::string> trimmed_label(std::string_view raw) {
  if (!valid_utf8(raw)) return std::nullopt;
  std::size_t begin = raw.size(), end = 0;
  for (std::size_t i = 0, len = 0; i < raw.size(); i += len) {
    const auto c = decode_utf8_at(raw, i, len);
    if (is_white_space(*c)) continue;
    begin = std::min(begin, i);
    end = i + len;
  }
  if (begin >= end) return std::nullopt;
  return std::string(raw.substr(begin, end - begin));
}

std::optional<std::string> instance_label_from_env() {
  const char* v = std::getenv("TAVRO_WORKER_ID");
  if (!v) return std::nullopt;
  return trimmed_label(v);
}

std::vector<catalog::WorkerDevice> worker_devices(const config::TavroConfig& config,
                                                  DeviceKind kind) {
  auto plan = config.worker.validate_ranks(config.gpu);
  if (!plan) {
    log::error(kTarget,
               "worker devices: [worker]/[gpu] topology invalid on a live session (unreachable if "
               "session construction validated it)",
               {{"error", plan.error().display()}});
    return {};
  }
  std::vector<catalog::WorkerDevice> out;
  for (const std::int32_t ordinal : config::local_rank_devices(*plan))
    out.push_back({std::string(device_kind_text(kind)),
                   static_cast<std::uint32_t>(std::max<std::int32_t>(ordinal, 0))});
  return out;
}

bool write_worker_row(const catalog::WorkerRegistrationValue& registration,
                      const catalog::Catalog& catalog, catalog::InstanceRegistry& registry,
                      std::string_view what) {
  auto& cell = *registry.worker;
  // The keeper re-registers with the new content from here on.
  auto previous = cell.take(registration);
  auto written = catalog::JobsRepo(catalog).upsert_worker(
      registration.instance_id, registration.kinds, registration.state, registration.devices);
  if (written) return true;
  cell.take(std::move(previous));
  log::error(kTarget,
             "failed to write this process's `workers` row; the registration cell is reverted",
             {{"error", written.error().display()}, {"what", std::string(what)}});
  return false;
}

void delete_worker_row(const catalog::Catalog& catalog, std::string_view instance_id) {
  if (auto r = catalog::JobsRepo(catalog).delete_worker(instance_id); !r)
    log::warn(kTarget, "failed to delete this process's `workers` row on worker drop",
              {{"error", r.error().display()}});
}

}  // namespace tavro::worker
