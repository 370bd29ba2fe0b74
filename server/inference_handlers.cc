// InferenceService Infer: a model run over the rows of a registered source
// as one inline infer job of the caller's tenant; the reply carries every
// row of the table the job wrote and how the table came about. The request
// is checked whole before the session is touched; the content column names
// are the job's to check. Predict is not mounted here.

#include <utility>

#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/inference.pb.h"
#include "wire/convert/conversions.h"
#include "wire/convert/job_records.h"

namespace tavro::server {

namespace pb = v1::inference;

void mount_inference_handlers(ServiceRouter& router,
                              std::shared_ptr<const ClientServices> services) {
  router.set_handler("/tavro.v1.inference.InferenceService/Infer",
                     framed<pb::InferRequest, pb::InferResponse>(
                         services, "infer", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto spec = wire::infer_from_wire(request);
                           if (!spec) return spec.error();
                           auto rows = s.local->infer(ctx, std::move(*spec));
                           if (!rows) return tavro_error_to_status(std::move(rows.error()));
                           auto batch = wire::batches_to_wire(rows->batches);
                           if (!batch) return batch.error();
                           *reply.mutable_batch() = std::move(*batch);
                           *reply.mutable_cache_outcome() =
                               wire::cache_outcome_to_wire(rows->cache_outcome);
                           return grpc::Status::OK;
                         }));
}

}  // namespace tavro::server
