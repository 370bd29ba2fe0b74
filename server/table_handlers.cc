// CatalogService table descriptions and checks: a result table's recorded
// materialization, the inputs it was built from, its index segments, whether
// its stored objects still match the record, and whether it is stale. Each
// reads only, and only a table the caller may see.

#include <string>
#include <string_view>
#include <utility>

#include "db/session/session.h"
#include "db/storage/storage.h"
#include "db/store/result_store.h"
#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/catalog.pb.h"
#include "wire/convert/catalog_records.h"

namespace tavro::server {

namespace {

namespace pb = v1::catalog;

constexpr std::string_view kService = "/tavro.v1.catalog.CatalogService/";

constexpr std::uint64_t kDefaultReconcileGraceSecs = 3600;

// A segment's place as clients see it: under the result root, never the
// server's own absolute path (or object-store bucket) of the root.
std::string root_relative_path(std::string_view path, std::string_view root) {
  while (root.ends_with('/')) root.remove_suffix(1);
  if (!root.empty() && path.starts_with(root) && path.size() > root.size() &&
      path[root.size()] == '/')
    return std::string(path.substr(root.size() + 1));
  // Not under the root: only its last part is the segment's own.
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void mount_table_handlers(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(method_path(kService, "DescribeTable"),
                     framed<pb::DescribeTableRequest, pb::DescribeTableResponse>(
                         services, "describe_table", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto manifest = s.local->describe_table(ctx, request.table());
                           if (!manifest) return tavro_error_to_status(std::move(manifest.error()));
                           auto text = wire::materialization_manifest_to_wire(*manifest);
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
  router.set_handler(
      method_path(kService, "ListIndexSegments"),
      framed<pb::ListIndexSegmentsRequest, pb::ListIndexSegmentsResponse>(
          services, "list_index_segments", Access::Read,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            if (request.table_name().empty()) return required_field_refusal("table_name");
            auto rows = s.local->list_index_segments(ctx, request.table_name());
            if (!rows) return tavro_error_to_status(std::move(rows.error()));
            const auto& root =
                s.local->session()->db_session().storage_registry()->options().result_root;
            for (const auto& row : *rows) {
              auto& segment = *reply.add_segments();
              segment = wire::segment_row_to_wire(row);
              segment.set_index_path(root_relative_path(row.index_path, root ? root->text() : ""));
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
                           reply = wire::materialization_verdict_to_wire(std::move(*verdict));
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
                           reply = wire::staleness_to_wire(std::move(*staleness));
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
            reply = wire::reconcile_report_to_wire(std::move(*report));
            return grpc::Status::OK;
          }));
}

}  // namespace tavro::server
