// EvalService EvalPerQuery: the per-query metrics an evaluation run stored,
// as the caller's tenant sees them (its own rows and the shared ones). The
// tenant_id of the request body is never used.

#include <utility>

#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/eval.pb.h"

namespace tavro::server {

void mount_eval_handlers(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler("/tavro.v1.eval.EvalService/EvalPerQuery",
                     framed<v1::eval::EvalPerQueryRequest, v1::eval::EvalPerQueryResponse>(
                         services, "eval_per_query", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           if (request.eval_run_id().empty())
                             return required_field_refusal("eval_run_id");
                           auto rows = s.local->eval_per_query(ctx, request.eval_run_id());
                           if (!rows) return tavro_error_to_status(std::move(rows.error()));
                           for (auto& row : *rows) {
                             auto* r = reply.add_rows();
                             r->set_eval_run_id(std::move(row.eval_run_id));
                             r->set_query_id(std::move(row.query_id));
                             r->set_cohorts(std::move(row.cohorts));
                             r->set_metrics(std::move(row.metrics));
                           }
                           return grpc::Status::OK;
                         }));
}

}  // namespace tavro::server
