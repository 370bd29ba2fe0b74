#include "db/catalog/repo/artifact_repo.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/model_rows.h"
#include "db/catalog/repo/tenant_guard.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kArtifactColumns =
    "prefix, tenant_id, state, definition_hash, input_anchors_json, staging_job_id, "
    "staging_attempt, created_at";
constexpr std::string_view kReferenced =
    "EXISTS (SELECT 1 FROM models WHERE models.artifact_prefix = model_artifacts.prefix)";

std::string state_text(ArtifactState s) {
  return std::string(artifact_state_name(s));
}

// The owner as the two arguments every statement compares NULL-safely.
void push_owner(CatalogArgs& a, const std::optional<StagingOwner>& owner) {
  if (!owner) {
    a.push(CatalogValue::null(CatalogNullKind::Text));
    a.push(CatalogValue::null(CatalogNullKind::Int));
    return;
  }
  a.push(CatalogValue::text(owner->job_id));
  a.push(owner->attempt ? CatalogValue::integer(*owner->attempt)
                        : CatalogValue::null(CatalogNullKind::Int));
}

struct PrefixState {
  std::string prefix;
  std::string state;
  [[nodiscard]] static BResult<PrefixState> decode(const CatalogRow& row) {
    PrefixState p;
    RowReader in(row);
    in.text("prefix", p.prefix).text("state", p.state);
    if (!in.ok()) return bfail(in.status().error());
    return p;
  }
};

struct OneRow {
  [[nodiscard]] static BResult<OneRow> decode(const CatalogRow& row) {
    auto one = row.get_i32("one");
    if (!one) return bfail(one.error());
    return OneRow{};
  }
};

struct ReferencedFlag {
  bool referenced = false;
  [[nodiscard]] static BResult<ReferencedFlag> decode(const CatalogRow& row) {
    auto r = row.get_bool("referenced");
    if (!r) return bfail(r.error());
    return ReferencedFlag{*r};
  }
};

std::optional<ArtifactState> parse_state(std::string_view text) {
  for (auto s : {ArtifactState::Staged, ArtifactState::Published, ArtifactState::Reclaiming})
    if (artifact_state_name(s) == text) return s;
  return std::nullopt;
}

}  // namespace

BResult<ReusableArtifactRow> ReusableArtifactRow::decode(const CatalogRow& row) {
  ReusableArtifactRow r;
  RowReader in(row);
  in.text("prefix", r.prefix)
      .opt_text("input_anchors_json", r.input_anchors_json)
      .text("created_at", r.created_at);
  if (!in.ok()) return bfail(in.status().error());
  return r;
}

BResult<AnnotatedArtifact> AnnotatedArtifact::decode(const CatalogRow& row) {
  auto base = ArtifactRow::decode(row);
  if (!base) return bfail(base.error());
  AnnotatedArtifact a{std::move(*base)};
  RowReader in(row);
  in.boolean("referenced", a.referenced).boolean("live", a.live).boolean("aged", a.aged);
  if (!in.ok()) return bfail(in.status().error());
  return a;
}

Result<void> ArtifactRepo::stage(std::string_view prefix, const StagingOwner& owner) const {
  const auto tenant = catalog_.current_tenant();
  CatalogArgs ins;
  ins.push(CatalogValue::text(std::string(prefix)));
  ins.push(tenant_value(tenant));
  ins.push(CatalogValue::text(state_text(ArtifactState::Staged)));
  push_owner(ins, owner);
  ins.push(CatalogValue::text(now_stamp()));
  CatalogArgs check;
  check.push(CatalogValue::text(std::string(prefix)));
  check.push(CatalogValue::text(state_text(ArtifactState::Staged)));
  push_owner(check, owner);
  auto held = to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) -> BResult<bool> {
        auto n = c.execute(
            "INSERT INTO model_artifacts (prefix, tenant_id, state, staging_job_id, "
            "staging_attempt, created_at) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT(prefix) DO "
            "NOTHING",
            ins);
        if (!n) return bfail(n.error());
        auto rows = c.fetch_all<OneRow>(
            "SELECT 1 AS one FROM model_artifacts WHERE prefix = $1 AND state = $2 AND "
            "staging_job_id = $3 AND (staging_attempt = $4 OR (staging_attempt IS NULL AND $4 IS "
            "NULL))",
            check);
        if (!rows) return bfail(rows.error());
        // No row: the insert met another owner's row (or one no longer
        // staged) and changed nothing, so committing writes nothing.
        return !rows->empty();
      }));
  if (!held) return fail(std::move(held.error()));
  if (*held) return {};
  return fail(TavroError::catalog(
      fmt::format("cannot stage model artifact '{}': the prefix is already held by another "
                  "writer or is no longer staged",
                  prefix)));
}

Result<std::vector<StagedArtifact>> ArtifactRepo::list_staged(const StagingOwner& owner) const {
  CatalogArgs a;
  push_owner(a, owner);
  a.push(CatalogValue::text(state_text(ArtifactState::Staged)));
  a.push(CatalogValue::text(state_text(ArtifactState::Reclaiming)));
  auto rows = to_tavro(
      catalog_.catalog().transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
        return c.fetch_all<PrefixState>(
            "SELECT prefix, state FROM model_artifacts WHERE staging_job_id = $1 AND "
            "(staging_attempt = $2 OR (staging_attempt IS NULL AND $2 IS NULL)) AND state IN ($3, "
            "$4) ORDER BY prefix",
            a);
      }));
  if (!rows) return fail(std::move(rows.error()));
  std::vector<StagedArtifact> out;
  for (auto& r : *rows) {
    auto url = parse_artifact_location(r.prefix);
    if (!url) return fail(std::move(url.error()));
    auto state = parse_state(r.state);
    if (!state)
      return fail(TavroError::catalog(
          TavroError::catalog(fmt::format("Unknown model artifact state: '{}'", r.state))
              .display()));
    out.push_back({r.prefix, std::move(*url), owner, *state});
  }
  return out;
}

BResult<ReclaimStep> ArtifactRepo::reclaim_in_tx(
    CatalogConn& conn, std::string_view prefix, const std::optional<StagingOwner>& owner,
    const std::optional<std::optional<TenantId>>& adoption, const std::optional<TenantId>& tenant) {
  if (adoption) {
    CatalogArgs a;
    a.push(CatalogValue::text(std::string(prefix)));
    a.push(tenant_value(*adoption));
    a.push(CatalogValue::text(state_text(ArtifactState::Reclaiming)));
    a.push(CatalogValue::text(now_stamp()));
    auto n = conn.execute(
        "INSERT INTO model_artifacts (prefix, tenant_id, state, created_at) VALUES ($1, $2, $3, "
        "$4) ON CONFLICT(prefix) DO NOTHING",
        a);
    if (!n) return bfail(n.error());
    // The adopted row is already reclaiming and has no owner: nothing for
    // the claim statement to decide.
    if (*n == 1) return ReclaimStep::Claimed;
  }
  CatalogArgs u;
  u.push(CatalogValue::text(std::string(prefix)));
  push_owner(u, owner);
  std::string tenant_clause = artifact_tenant_predicate(tenant, u);
  std::string claim = fmt::format(
      "UPDATE model_artifacts SET state = '{}' WHERE prefix = $1 AND {} AND NOT {} AND (state IN "
      "('{}', '{}') OR (state = '{}' AND (NOT {} OR (staging_job_id = $2 AND (staging_attempt = "
      "$3 OR (staging_attempt IS NULL AND $3 IS NULL))))))",
      artifact_state_name(ArtifactState::Reclaiming), tenant_clause, kReferenced,
      artifact_state_name(ArtifactState::Published), artifact_state_name(ArtifactState::Reclaiming),
      artifact_state_name(ArtifactState::Staged), staging_job_live_predicate());
  auto n = conn.execute(claim, u);
  if (!n) return bfail(n.error());
  if (*n == 1) return ReclaimStep::Claimed;
  CatalogArgs m;
  m.push(CatalogValue::text(std::string(prefix)));
  std::string miss_clause = artifact_tenant_predicate(tenant, m);
  auto miss = conn.fetch_optional<ReferencedFlag>(
      fmt::format("SELECT {} AS referenced FROM model_artifacts WHERE prefix = $1 AND {}",
                  kReferenced, miss_clause),
      m);
  if (!miss) return bfail(miss.error());
  if (!*miss) return ReclaimStep::Missing;
  return (*miss)->referenced ? ReclaimStep::Referenced : ReclaimStep::StillStaging;
}

Result<ReclaimOutcome> ArtifactRepo::reclaim(
    std::string_view prefix, const std::optional<StagingOwner>& owner,
    const std::optional<std::optional<TenantId>>& adoption) const {
  const auto tenant = catalog_.current_tenant();
  // Serializable with retry: a completion that has read this artifact as
  // published and is about to point a model at it conflicts with this claim,
  // and the database lets only one of them commit.
  auto step = to_tavro(catalog_.catalog().transaction_with_retry(
      [&](CatalogConn& c) { return reclaim_in_tx(c, prefix, owner, adoption, tenant); }));
  if (!step) return fail(std::move(step.error()));
  switch (*step) {
    case ReclaimStep::Claimed: {
      auto url = parse_artifact_location(prefix);
      if (!url) return fail(std::move(url.error()));
      auto loc = artifact_prefix_url(*url);
      if (!loc) return fail(std::move(loc.error()));
      return ReclaimOutcome{ReclaimOutcome::Reclaiming{std::move(*loc)}};
    }
    case ReclaimStep::Referenced: return ReclaimOutcome{ReclaimOutcome::Referenced{}};
    case ReclaimStep::StillStaging: return ReclaimOutcome{ReclaimOutcome::StillStaging{}};
    case ReclaimStep::Missing: break;
  }
  return ReclaimOutcome{ReclaimOutcome::Missing{}};
}

Result<ReclaimOutcome> ArtifactRepo::reclaim_staged(std::string_view prefix,
                                                    const StagingOwner& owner) const {
  return reclaim(prefix, owner, std::nullopt);
}

Result<std::uint64_t> ArtifactRepo::delete_reclaiming(std::string_view prefix) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(prefix)));
  a.push(CatalogValue::text(state_text(ArtifactState::Reclaiming)));
  return to_tavro(
      catalog_.catalog().transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
        return c.execute("DELETE FROM model_artifacts WHERE prefix = $1 AND state = $2", a);
      }));
}

Result<std::vector<AnnotatedArtifact>> ArtifactRepo::list_annotated(Duration grace) const {
  const auto tenant = catalog_.current_tenant();
  const SqlDialect d = catalog_.catalog().dialect();
  CatalogArgs a;
  std::string tenant_clause = artifact_tenant_predicate(tenant, a);
  std::string aged = older_than_predicate(AgeColumn::CreatedAt, std::nullopt, d, grace, a);
  std::string sql = fmt::format(
      "SELECT {}, {} AS referenced, (state = '{}' AND {}) AS live, ({}) AS aged FROM "
      "model_artifacts WHERE {} ORDER BY prefix",
      kArtifactColumns, kReferenced, artifact_state_name(ArtifactState::Staged),
      staging_job_live_predicate(), aged, tenant_clause);
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& c) { return c.fetch_all<AnnotatedArtifact>(sql, a); }));
}

Result<std::optional<ArtifactRow>> ArtifactRepo::get(std::string_view prefix) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(prefix)));
  std::string sql =
      fmt::format("SELECT {} FROM model_artifacts WHERE prefix = $1", kArtifactColumns);
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& c) { return c.fetch_optional<ArtifactRow>(sql, a); }));
}

BResult<void> ArtifactRepo::publish_staged_in_tx(CatalogConn& conn, std::string_view prefix,
                                                 const StagingOwner& owner,
                                                 const std::optional<ArtifactIdentity>& identity) {
  CatalogArgs a;
  a.push(CatalogValue::text(state_text(ArtifactState::Published)));
  a.push(identity ? CatalogValue::text(identity->definition_hash)
                  : CatalogValue::null(CatalogNullKind::Text));
  a.push(identity ? CatalogValue::text(identity->input_anchors_json)
                  : CatalogValue::null(CatalogNullKind::Text));
  a.push(CatalogValue::text(std::string(prefix)));
  a.push(CatalogValue::text(state_text(ArtifactState::Staged)));
  push_owner(a, owner);
  auto n = conn.execute(
      "UPDATE model_artifacts SET state = $1, definition_hash = $2, input_anchors_json = $3 WHERE "
      "prefix = $4 AND state = $5 AND staging_job_id = $6 AND (staging_attempt = $7 OR "
      "(staging_attempt IS NULL AND $7 IS NULL))",
      a);
  if (!n) return bfail(n.error());
  if (*n != 1)
    return bfail(BackendError::Busy{
        fmt::format("model artifact '{}' is not this writer's staged bundle", prefix)});
  return {};
}

BResult<std::optional<storage::StorageUrl>> ArtifactRepo::find_reusable(
    CatalogConn& conn, std::string_view definition_hash, const AnchorMatcher& same_anchors,
    const std::optional<TenantId>& tenant) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(definition_hash)));
  a.push(CatalogValue::text(state_text(ArtifactState::Published)));
  a.push(tenant_value(tenant));
  auto rows = conn.fetch_all<ReusableArtifactRow>(
      "SELECT prefix, input_anchors_json, created_at FROM model_artifacts WHERE definition_hash = "
      "$1 AND state = $2 AND (tenant_id = $3 OR tenant_id IS NULL)",
      a);
  if (!rows) return bfail(rows.error());
  std::vector<ReusableArtifactRow> kept;
  for (auto& r : *rows) {
    if (!r.input_anchors_json) continue;
    auto same = same_anchors(*r.input_anchors_json);
    if (!same) return bfail(BackendError::TypeConversion{"input_anchors_json", same.error()});
    if (*same) kept.push_back(std::move(r));
  }
  if (kept.empty()) return std::optional<storage::StorageUrl>{};
  const auto& best = *std::max_element(
      kept.begin(), kept.end(), [](const ReusableArtifactRow& x, const ReusableArtifactRow& y) {
        return std::tie(x.created_at, x.prefix) < std::tie(y.created_at, y.prefix);
      });
  auto url = storage::StorageUrl::parse(best.prefix);
  if (!url)
    return bfail(
        BackendError::TypeConversion{"prefix", storage::to_tavro_error(url.error()).display()});
  return std::optional<storage::StorageUrl>{std::move(*url)};
}

}  // namespace tavro::catalog
