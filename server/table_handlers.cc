// CatalogService table descriptions and checks: a result table's recorded
// materialization, the inputs it was built from, its index segments, whether
// its stored objects still match the record, and whether it is stale. Each
// reads only, and only a table the caller may see.

#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/store/recovery/reconcile_report.h"
#include "db/store/result_store.h"
#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/catalog.pb.h"
#include "wire/convert/catalog_records.h"

namespace tavro::server {

namespace {

namespace pb = v1::catalog;

constexpr std::string_view kService = "/tavro.v1.catalog.CatalogService/";

// The manifest's own encoding, compact, keys in its field order.
std::expected<std::string, grpc::Status> materialization_manifest_to_wire(
    const store::MaterializationManifest& manifest) {
  auto text = manifest.serialize();
  if (!text)
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL,
                     fmt::format("materialization manifest encode: {}", text.error().display())));
  try {
    return nlohmann::ordered_json::parse(*text).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(grpc::Status(
        grpc::StatusCode::INTERNAL, fmt::format("materialization manifest encode: {}", e.what())));
  }
}

void stale_reasons_to_wire(std::vector<store::StaleReason> reasons,
                           google::protobuf::RepeatedPtrField<pb::StaleReason>& out) {
  for (auto& reason : reasons) {
    auto* r = out.Add();
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, store::StaleReason::DefinitionChanged>) {
            r->mutable_definition_changed()->set_recorded(std::move(v.recorded));
            r->mutable_definition_changed()->set_current(std::move(v.current));
          } else if constexpr (std::is_same_v<V, store::StaleReason::InputGone>) {
            r->mutable_input_missing()->set_source(std::move(v.source));
          } else {
            auto* c = r->mutable_input_changed();
            c->set_source(std::move(v.source));
            c->set_recorded_anchor(std::move(v.recorded));
            c->set_current_anchor(std::move(v.current));
          }
        },
        reason.value);
  }
}

void staleness_to_wire(store::Staleness staleness, pb::StalenessResponse& out) {
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, store::Staleness::Untracked>) {
          out.mutable_untracked();
        } else if constexpr (std::is_same_v<V, store::Staleness::Fresh>) {
          out.mutable_fresh();
        } else if constexpr (std::is_same_v<V, store::Staleness::Stale>) {
          stale_reasons_to_wire(std::move(v.reasons), *out.mutable_stale()->mutable_reasons());
        } else {
          auto* i = out.mutable_indeterminate();
          for (auto& input : v.unchecked_inputs) i->add_unchecked_inputs(std::move(input));
          stale_reasons_to_wire(std::move(v.reasons), *i->mutable_reasons());
        }
      },
      staleness.value);
}

void verdict_to_wire(ai::MaterializationVerdict verdict, pb::VerifyMaterializationResponse& out) {
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ai::MaterializationVerdict::Verified>) {
          out.mutable_verified();
        } else if constexpr (std::is_same_v<V, ai::MaterializationVerdict::Drift>) {
          out.mutable_mismatch()->set_expected(std::move(v.expected));
          out.mutable_mismatch()->set_found(std::move(v.found));
        } else if constexpr (std::is_same_v<V, ai::MaterializationVerdict::Unpinned>) {
          for (auto& input : v.inputs) out.mutable_unpinned_inputs()->add_sources(std::move(input));
        } else {
          out.mutable_not_materialized();
        }
      },
      verdict.value);
}

template <typename List>
void strings_to_wire(std::vector<std::string> values, List& out) {
  for (auto& v : values) out.Add(std::move(v));
}

void reconcile_report_to_wire(store::ReconcileReport report, pb::ReconcileResponse& out) {
  out.set_scope(std::move(report.scope));
  out.set_apply(report.apply);
  strings_to_wire(std::move(report.damaged_tables), *out.mutable_table_findings());
  strings_to_wire(std::move(report.reclaimed), *out.mutable_orphans());
  strings_to_wire(std::move(report.deferred), *out.mutable_left_for_next_pass());
  strings_to_wire(std::move(report.unrecognized), *out.mutable_artifact_key_findings());
  out.set_orphan_bytes(report.reclaimed_bytes);
  out.set_orphans_count(report.reclaimed_count);
  out.set_left_for_next_pass_count(report.deferred_count);
  out.set_artifact_key_findings_count(report.unrecognized_count);
  strings_to_wire(std::move(report.damaged_artifacts), *out.mutable_damaged());
  out.set_damaged_count(report.damaged_artifacts_count);
  out.set_truncated(report.truncated);
  out.set_table_findings_count(report.damaged_tables_count);
  strings_to_wire(std::move(report.set_aside_artifacts), *out.mutable_artifact_file_findings());
  out.set_artifact_file_findings_count(report.set_aside_artifacts_count);
}

constexpr std::uint64_t kDefaultReconcileGraceSecs = 3600;

}  // namespace

void mount_table_handlers(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(method_path(kService, "DescribeTable"),
                     framed<pb::DescribeTableRequest, pb::DescribeTableResponse>(
                         services, "describe_table", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto manifest = s.local->describe_table(ctx, request.table());
                           if (!manifest) return tavro_error_to_status(std::move(manifest.error()));
                           auto text = materialization_manifest_to_wire(*manifest);
                           if (!text) return text.error();
                           reply.set_materialization(std::move(*text));
                           return grpc::Status::OK;
                         }));
  router.set_handler(method_path(kService, "DerivesFrom"),
                     framed<pb::DerivesFromRequest, pb::DerivesFromResponse>(
                         services, "derives_from", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           // The table's own inputs, as its materialization
                           // manifest records them.
                           auto manifest = s.local->describe_table(ctx, request.table());
                           if (!manifest) return tavro_error_to_status(std::move(manifest.error()));
                           wire::input_anchors_to_wire(manifest->input_anchors,
                                                       *reply.mutable_anchors());
                           return grpc::Status::OK;
                         }));
  router.set_handler(method_path(kService, "ListIndexSegments"),
                     framed<pb::ListIndexSegmentsRequest, pb::ListIndexSegmentsResponse>(
                         services, "list_index_segments", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           if (request.table_name().empty())
                             return required_field_refusal("table_name");
                           auto rows = s.local->list_index_segments(ctx, request.table_name());
                           if (!rows) return tavro_error_to_status(std::move(rows.error()));
                           for (auto& row : *rows) {
                             auto* seg = reply.add_segments();
                             seg->set_segment_id(row.segment_id);
                             seg->set_index_path(std::move(row.index_path));
                             seg->set_row_count(row.row_count);
                             if (row.version) seg->set_version(*row.version);
                           }
                           return grpc::Status::OK;
                         }));
  router.set_handler(method_path(kService, "VerifyMaterialization"),
                     framed<pb::VerifyMaterializationRequest, pb::VerifyMaterializationResponse>(
                         services, "verify_materialization", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           std::optional<std::string> expected;
                           if (request.has_expected_definition())
                             expected = request.expected_definition();
                           auto verdict =
                               s.local->verify_materialization(ctx, request.table(), expected);
                           if (!verdict) return tavro_error_to_status(std::move(verdict.error()));
                           verdict_to_wire(std::move(*verdict), reply);
                           return grpc::Status::OK;
                         }));
  router.set_handler(method_path(kService, "Staleness"),
                     framed<pb::StalenessRequest, pb::StalenessResponse>(
                         services, "staleness", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto staleness = s.local->staleness(ctx, request.table(),
                                                               request.current_definition());
                           if (!staleness)
                             return tavro_error_to_status(std::move(staleness.error()));
                           staleness_to_wire(std::move(*staleness), reply);
                           return grpc::Status::OK;
                         }));
  // A pass over the caller's own objects (a caller without a tenant: the
  // shared ones); a pass over every tenant's is never served here.
  router.set_handler(
      method_path(kService, "Reconcile"),
      framed<pb::ReconcileRequest, pb::ReconcileResponse>(
          services, "reconcile", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            if (request.all())
              return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                  "reconcile --all requires an admin authorizer; see security.md");
            const auto grace = catalog::Duration::seconds(
                request.has_grace_secs() ? request.grace_secs() : kDefaultReconcileGraceSecs);
            auto report = ai::run_for_request(ctx, [&] {
              return s.local->session()->store()->reconcile(grace, request.apply());
            });
            if (!report) return tavro_error_to_status(std::move(report.error()));
            reconcile_report_to_wire(std::move(*report), reply);
            return grpc::Status::OK;
          }));
}

}  // namespace tavro::server
