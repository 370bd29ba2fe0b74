// The fine-tune completions: the job row, the output model over its staged
// bundle, the epoch checkpoints whose names are free, and the retirement of
// every other unpublished checkpoint, in one Serializable transaction retried
// on serialization failures. The job's guard decides first: an attempt that
// lost its claim writes nothing. The models rows are written only for the
// tenant that owns the job.

#include <fmt/format.h>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/tenant_guard.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kReferenced =
    "EXISTS (SELECT 1 FROM models WHERE models.artifact_prefix = model_artifacts.prefix)";

struct PrefixRow {
  std::optional<std::string> prefix;
  [[nodiscard]] static BResult<PrefixRow> decode(const CatalogRow& row) {
    auto p = row.get_opt_string("prefix");
    if (!p) return bfail(p.error());
    return PrefixRow{std::move(*p)};
  }
};

struct OneRow {
  [[nodiscard]] static BResult<OneRow> decode(const CatalogRow& row) {
    auto one = row.get_i32("one");
    if (!one) return bfail(one.error());
    return OneRow{};
  }
};

struct JobTenant {
  std::optional<TenantId> tenant;
  [[nodiscard]] static BResult<JobTenant> decode(const CatalogRow& row) {
    auto t = row.get_opt_string("tenant_id");
    if (!t) return bfail(t.error());
    if (!*t) return JobTenant{};
    auto parsed = parse_tenant_id(**t);
    if (!parsed) return bfail(BackendError::TypeConversion{"tenant_id", parsed.error().display()});
    return JobTenant{*parsed};
  }
};

// Records the finished job's tenant on the transaction and refuses a model
// of another tenant: a job never writes models rows for someone else.
BResult<void> check_model_tenant(CatalogConn& conn, std::string_view job_id,
                                 const std::optional<TenantId>& model_tenant) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(job_id)));
  auto row = conn.fetch_optional<JobTenant>("SELECT tenant_id FROM jobs WHERE job_id = $1", a);
  if (!row) return bfail(row.error());
  conn.set_tenant(*row ? (*row)->tenant : std::nullopt);
  return ensure_tenant_matches(conn, model_tenant, "models");
}

}  // namespace

Result<ModelRegistration> ModelRegistration::build(const std::optional<TenantId>& tenant,
                                                   const ModelRegistrationRequest& request,
                                                   std::string_view status) {
  auto record = trained_model_insert(tenant, request.spec, status, request.artifact_prefix);
  if (!record) return fail(std::move(record.error()));
  return ModelRegistration{std::move(*record), request.artifact_prefix, request.owner,
                           request.identity};
}

BResult<void> JobsRepo::upsert_model_row_in_tx(CatalogConn& conn,
                                               const FineTunedModelRecord& record,
                                               std::string_view artifact_prefix) {
  FineTunedModelRecord row = record;
  row.artifact_prefix = std::string(artifact_prefix);
  // The owner-guarded upsert: an id held by another owner changes nothing.
  auto n = upsert_trained_model_rows(conn, row, now_stamp());
  if (!n) return bfail(n.error());
  if (*n != 1)
    return bfail(
        BackendError::Busy{fmt::format("the models row for '{}' was not written", row.name)});
  return {};
}

BResult<void> JobsRepo::register_fine_tuned_model_in_tx(CatalogConn& conn,
                                                        const ModelRegistration& registration) {
  auto published = ArtifactRepo::publish_staged_in_tx(conn, registration.artifact_prefix,
                                                      registration.owner, registration.identity);
  if (!published) return published;
  return upsert_model_row_in_tx(conn, registration.record, registration.artifact_prefix);
}

BResult<std::vector<ArtifactLocation>> JobsRepo::retire_unpublished_checkpoints_in_tx(
    CatalogConn& conn, std::string_view job_id) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(job_id)));
  a.push(CatalogValue::text(std::string(artifact_state_name(ArtifactState::Staged))));
  a.push(CatalogValue::text(std::string(artifact_state_name(ArtifactState::Reclaiming))));
  auto rows = conn.fetch_all<PrefixRow>(
      fmt::format("SELECT prefix FROM model_artifacts WHERE staging_job_id = $1 AND "
                  "staging_attempt IS NULL AND state IN ($2, $3) AND NOT {} ORDER BY prefix",
                  kReferenced),
      a);
  if (!rows) return bfail(rows.error());
  std::vector<ArtifactLocation> out;
  for (const auto& r : *rows) {
    if (!r.prefix) continue;
    CatalogArgs d;
    d.push(CatalogValue::text(*r.prefix));
    auto n = conn.execute("DELETE FROM model_artifacts WHERE prefix = $1", d);
    if (!n) return bfail(n.error());
    auto url = parse_artifact_location(*r.prefix);
    if (!url) return bfail(BackendError::Execution{url.error().display()});
    auto loc = artifact_prefix_url(*url);
    if (!loc) return bfail(BackendError::Execution{loc.error().display()});
    out.push_back(std::move(*loc));
  }
  return out;
}

BResult<std::optional<std::vector<ArtifactLocation>>> JobsRepo::finish_job_with_model(
    const JobLease& lease, std::string_view result_json, const ModelRegistrationRequest& output,
    const std::vector<ModelRegistrationRequest>& checkpoints,
    const std::optional<TenantId>& model_tenant) const {
  using Out = std::optional<std::vector<ArtifactLocation>>;
  // The records are built once, before any transaction; a refused name
  // fails before anything is written.
  auto out_reg = ModelRegistration::build(model_tenant, output, kOutputModelStatus);
  if (!out_reg) return bfail(BackendError::Execution{out_reg.error().display()});
  std::vector<ModelRegistration> ckpt_regs;
  for (const auto& c : checkpoints) {
    auto r = ModelRegistration::build(model_tenant, c, kCheckpointModelStatus);
    if (!r) return bfail(BackendError::Execution{r.error().display()});
    ckpt_regs.push_back(std::move(*r));
  }
  return catalog_.transaction_with_retry([&](CatalogConn& c) -> BResult<Out> {
    auto hit = finish_job_in_tx(c, lease, result_json);
    if (!hit) return bfail(hit.error());
    if (!*hit) return Out{};
    if (auto ok = check_model_tenant(c, lease.job_id, model_tenant); !ok) return bfail(ok.error());
    if (auto ok = register_fine_tuned_model_in_tx(c, *out_reg); !ok) return bfail(ok.error());
    for (const auto& reg : ckpt_regs) {
      CatalogArgs a;
      a.push(CatalogValue::text(reg.record.name));
      a.push(tenant_value(model_tenant));
      auto occupied = c.fetch_optional<OneRow>(
          "SELECT 1 AS one FROM models WHERE name = $1 AND (tenant_id = $2 OR (tenant_id IS NULL "
          "AND $2 IS NULL)) LIMIT 1",
          a);
      if (!occupied) return bfail(occupied.error());
      if (*occupied) {
        log::warn("tavro_db::catalog::jobs_repo",
                  "epoch-checkpoint catalog name already occupied by another row; skipping "
                  "registration — the checkpoint is retired with the job's other unpublished "
                  "checkpoints",
                  {{"occupied_name", reg.record.name}, {"skipped_artifact", reg.artifact_prefix}});
        continue;
      }
      if (auto ok = register_fine_tuned_model_in_tx(c, reg); !ok) return bfail(ok.error());
    }
    auto retired = retire_unpublished_checkpoints_in_tx(c, lease.job_id);
    if (!retired) return bfail(retired.error());
    return Out{std::move(*retired)};
  });
}

BResult<ReuseCompletion> JobsRepo::finish_job_with_reused_artifact(
    const JobLease& lease, const TrainedModelSpec& output, std::string_view definition_hash,
    const AnchorMatcher& same_anchors, const std::optional<TenantId>& model_tenant,
    const ResultBuilder& result_builder) const {
  auto record = trained_model_row(model_tenant, output, kOutputModelStatus);
  if (!record) return bfail(BackendError::Execution{record.error().display()});
  return catalog_.transaction_with_retry([&](CatalogConn& c) -> BResult<ReuseCompletion> {
    auto found = ArtifactRepo::find_reusable(c, definition_hash, same_anchors, model_tenant);
    if (!found) return bfail(found.error());
    if (!*found) return ReuseCompletion{ReuseCompletion::NothingToReuse{}};
    auto result = result_builder(**found);
    if (!result) return bfail(BackendError::Execution{result.error().display()});
    auto hit = finish_job_in_tx(c, lease, *result);
    if (!hit) return bfail(hit.error());
    if (!*hit) return ReuseCompletion{ReuseCompletion::NotFinished{}};
    if (auto ok = check_model_tenant(c, lease.job_id, model_tenant); !ok) return bfail(ok.error());
    // Already published: only the models row points at it.
    if (auto ok = upsert_model_row_in_tx(c, *record, (*found)->text()); !ok)
      return bfail(ok.error());
    auto retired = retire_unpublished_checkpoints_in_tx(c, lease.job_id);
    if (!retired) return bfail(retired.error());
    return ReuseCompletion{ReuseCompletion::Reused{(*found)->text(), std::move(*retired)}};
  });
}

}  // namespace tavro::catalog
