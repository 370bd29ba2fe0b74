// EvalService EvalPerQuery: the per-query metrics an evaluation run stored,
// as the caller's tenant sees them (its own rows and the shared ones).
// EvalEmbeddings, EvalCompare, EvalInference and EvalCalibration evaluate an
// embedding table, several tables of one source, a classification or NER
// model, and held-out predictions against a golden table, and record each
// run for the caller's tenant. The tenant_id of a request body is never
// used.

#include <utility>

#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/eval.pb.h"
#include "wire/convert/eval_requests.h"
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
  router.set_handler("/tavro.v1.eval.EvalService/EvalEmbeddings",
                     framed<v1::eval::EvalEmbeddingsRequest, v1::eval::EvalEmbeddingsResponse>(
                         services, "eval_embeddings", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto converted = wire::eval_embeddings_from_wire(request);
                           if (!converted) return converted.error();
                           auto report = s.local->eval_embeddings(ctx, *converted);
                           if (!report) return tavro_error_to_status(std::move(report.error()));
                           reply = wire::retrieval_eval_to_wire(std::move(*report));
                           return grpc::Status::OK;
                         }));
  router.set_handler("/tavro.v1.eval.EvalService/EvalCompare",
                     framed<v1::eval::EvalCompareRequest, v1::eval::EvalCompareResponse>(
                         services, "eval_compare", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto converted = wire::eval_compare_from_wire(request);
                           if (!converted) return converted.error();
                           auto tables = s.local->eval_compare(ctx, *converted);
                           if (!tables) return tavro_error_to_status(std::move(tables.error()));
                           reply = wire::compare_eval_to_wire(std::move(*tables));
                           return grpc::Status::OK;
                         }));
  router.set_handler("/tavro.v1.eval.EvalService/EvalInference",
                     framed<v1::eval::EvalInferenceRequest, v1::eval::EvalInferenceResponse>(
                         services, "eval_inference", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto converted = wire::eval_inference_from_wire(request);
                           if (!converted) return converted.error();
                           auto report = s.local->eval_inference(ctx, *converted);
                           if (!report) return tavro_error_to_status(std::move(report.error()));
                           reply = wire::inference_eval_to_wire(std::move(*report));
                           return grpc::Status::OK;
                         }));
  router.set_handler(
      "/tavro.v1.eval.EvalService/EvalCalibration",
      [framed_call = framed<v1::eval::EvalCalibrationRequest, v1::eval::EvalCalibrationResponse>(
           services, "eval_calibration", Access::Write,
           [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
              auto& reply) {
             auto converted = wire::eval_calibration_from_wire(request);
             if (!converted) return converted.error();
             auto report = s.local->eval_calibration(ctx, std::move(*converted));
             if (!report) return tavro_error_to_status(std::move(report.error()));
             reply = wire::calibration_report_to_wire(std::move(*report));
             return grpc::Status::OK;
           })](UnaryCall& call, const google::protobuf::Message& request,
               google::protobuf::Message& reply) {
        auto status = framed_call(call, request, reply);
        // A call given up on (the client went, its deadline passed, the
        // server drains) ends the bootstrap early; it is answered as
        // cancelled, not with the failure that ending left.
        if (!status.ok() && call.gate.stop_token().stop_requested())
          return grpc::Status(grpc::StatusCode::CANCELLED, "eval_calibration was cancelled");
        return status;
      });
}

}  // namespace tavro::server
