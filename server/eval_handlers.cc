// EvalService EvalPerQuery: the per-query metrics an evaluation run stored,
// as the caller's tenant sees them (its own rows and the shared ones). The
// tenant_id of the request body is never used.

#include <utility>

#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/eval.pb.h"
#include "wire/convert/session_requests.h"

namespace tavro::server {

void mount_eval_handlers(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler("/tavro.v1.eval.EvalService/EvalPerQuery",
                     framed<v1::eval::EvalPerQueryRequest, v1::eval::EvalPerQueryResponse>(
                         services, "eval_per_query", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto run_id = wire::eval_per_query_from_wire(request);
                           if (!run_id) return run_id.error();
                           auto rows = s.local->eval_per_query(ctx, *run_id);
                           if (!rows) return tavro_error_to_status(std::move(rows.error()));
                           for (auto& row : *rows)
                             *reply.add_rows() = wire::per_query_row_to_wire(std::move(row));
                           return grpc::Status::OK;
                         }));
}

}  // namespace tavro::server
