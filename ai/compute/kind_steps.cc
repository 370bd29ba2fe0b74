#include <openssl/rand.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "ai/compute/kind_steps.h"
#include "base/uuid_text.h"
#include "db/source/source_registry.h"
#include "db/store/write/result_table_sink.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::compute {

Result<std::string> resolve_source_table(const ComputeContext& context,
                                         std::string_view source_id) {
  return source::first_source_table(*context.db_session, source_id);
}

Result<SourceQuery> query_for_current_tenant(const ComputeContext& context, std::string_view sql) {
  auto conn = context.db_session->connect(db::current_tenant(context.db_session->binding()));
  if (!conn) return fail(std::move(conn.error()));
  auto stream = (*conn)->query_arrow(sql);
  if (!stream) return fail(std::move(stream.error()));
  return SourceQuery{std::move(*conn), std::move(*stream)};
}

std::string new_job_id() {
  std::array<std::uint8_t, 16> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_text(b);
}

std::string job_table_name(std::string_view prefix, std::string_view job_id) {
  std::string name(prefix);
  name += '_';
  for (char c : job_id)
    if (c != '-') name += c;
  return name;
}

std::string anchor_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  return store::rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

Result<catalog::ResultTableRow> write_job_table(
    const ComputeContext& context, const JobContext& job, store::NewResultTable request,
    engine::ArrowStream rows, std::vector<store::InputAnchor> anchors,
    store::ProducingDescriptor descriptor, std::optional<store::MaterializationEnv> env) {
  const store::ResultStore& store = *context.store;
  request.job =
      catalog::JobAttemptRef{job.job_id, job.claimed_by, static_cast<std::uint32_t>(job.attempts)};
  auto table = store.begin_table(request);
  if (!table) return fail(std::move(table.error()));
  auto summary = store::ResultTableSink(store::SinkShape{store::SinkShape::Rows{}}, store, **table,
                                        std::move(rows))
                     .finalize();
  if (!summary) return fail(std::move(summary.error()));
  if (auto st = ensure_not_cancelled(context.catalog, job.job_id); !st) {
    // The cancellation is the answer; a table the abort could not reap is
    // left to recovery once its lease runs out.
    if (auto aborted = (*table)->abort(); !aborted)
      log::warn("tavro_ai::jobs", "a cancelled job's table was not aborted",
                {{"job_id", job.job_id}, {"error", aborted.error().display()}});
    return fail(std::move(st.error()));
  }
  return store.finish_table(std::move(*table),
                            store::FinishInputs{std::move(anchors), std::move(descriptor),
                                                env ? std::move(*env) : std::move(summary->env)},
                            static_cast<std::int64_t>(summary->rows));
}

}  // namespace tavro::compute
