// JobService: submitting training jobs, reading, listing, cancelling and
// pruning job rows, and the WaitJob stream. Every catalog step runs under the caller's tenant: a
// tenant reads its own rows and the shared ones, and cancels or prunes only
// its own (a caller without a tenant: the shared ones only).

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>

#include <fmt/format.h>

#include "db/catalog/repo/jobs_repo.h"
#include "db/tenancy/tenant_scope.h"
#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/job.pb.h"
#include "wire/convert/job_records.h"
#include "wire/error_detail.h"

namespace tavro::server {

namespace {

namespace pb = v1::job;

constexpr std::string_view kService = "/tavro.v1.job.JobService/";
// Counted in bytes, not characters.
constexpr std::size_t kMaxIdempotencyKeyBytes = 256;

catalog::JobsRepo jobs_repo(const ClientServices& s) {
  return catalog::JobsRepo(s.local->session()->catalog());
}

bool is_terminal(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// The row of the job after settling an abandoned one. A missing row is
// NotFound with its detail; a catalog that cannot be read answers its own
// status (an outage is Unavailable, never NotFound).
// settle: false reads the row as it stands. queries: counts each catalog
// query as it is issued.
std::expected<catalog::JobRow, grpc::Status> load_settled_job(const ClientServices& s,
                                                              const ai::RequestContext& ctx,
                                                              const std::string& job_id,
                                                              bool settle = true,
                                                              metrics::Counter* queries = nullptr) {
  const auto issue = [&] {
    if (queries) queries->inc();
  };
  return ai::run_for_request(ctx, [&]() -> std::expected<catalog::JobRow, grpc::Status> {
    const auto repo = jobs_repo(s);
    issue();
    auto row = repo.get_job(job_id);
    if (!row) return std::unexpected(tavro_error_to_status(std::move(row.error())));
    if (!*row)
      return std::unexpected(
          tavro_error_to_status(TavroError::NotFound{NotFoundTarget{NotFoundTarget::Job{job_id}}}));
    if (!settle || is_terminal((*row)->status)) return std::move(**row);
    issue();
    auto settled = repo.settle_job(job_id, s.local->session()->lease_keeper()->timing().duration);
    if (!settled) return std::unexpected(tavro_error_to_status(std::move(settled.error())));
    if (settled->empty()) return std::move(**row);
    issue();
    auto again = repo.get_job(job_id);
    if (!again) return std::unexpected(tavro_error_to_status(std::move(again.error())));
    if (!*again)
      return std::unexpected(
          tavro_error_to_status(TavroError::NotFound{NotFoundTarget{NotFoundTarget::Job{job_id}}}));
    return std::move(**again);
  });
}

void mount_unary(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  // A training job is queued, never run here: a worker of the fleet claims it.
  router.set_handler(
      method_path(kService, "SubmitJob"),
      framed<pb::SubmitJobRequest, pb::SubmitJobResponse>(
          services, "submit_job", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            if (request.idempotency_key().size() > kMaxIdempotencyKeyBytes) {
              const std::string text = fmt::format(
                  "idempotency_key exceeds the maximum length (MAX_IDEMPOTENCY_KEY_BYTES = {} "
                  "bytes)",
                  kMaxIdempotencyKeyBytes);
              return wire::status_with_tavro_error_detail(grpc::StatusCode::INVALID_ARGUMENT, text,
                                                          TavroError::config(text));
            }
            auto spec = wire::training_spec_from_wire(request);
            if (!spec) return spec.error();
            const std::string kind(spec->kind());
            std::optional<std::string> key;
            if (!request.idempotency_key().empty()) key = request.idempotency_key();
            auto submitted = s.local->submit_training_job(ctx, std::move(*spec), std::move(key));
            if (!submitted) {
              // Nothing trains while a job is submitted: a fine-tune or
              // configuration error here is admission refusing what the
              // caller sent, never a failure of the server's.
              TavroError& e = submitted.error();
              if (e.kind() == TavroError::Kind::FineTune || e.kind() == TavroError::Kind::Config)
                return wire::status_with_tavro_error_detail(grpc::StatusCode::INVALID_ARGUMENT,
                                                            e.display(), e);
              return tavro_error_to_status(std::move(e));
            }
            reply.set_job_id(submitted->job_id);
            reply.set_kind(kind);
            reply.set_output_model_id(submitted->output_model_id);
            return grpc::Status::OK;
          }));
  router.set_handler(method_path(kService, "JobStatus"),
                     framed<pb::JobStatusRequest, pb::JobStatusResponse>(
                         services, "job_status", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           if (request.job_id().empty()) return required_field_refusal("job_id");
                           auto row = load_settled_job(s, ctx, request.job_id());
                           if (!row) return row.error();
                           auto out = wire::job_status_to_wire(*row);
                           if (!out) return out.error();
                           reply = std::move(*out);
                           return grpc::Status::OK;
                         }));
  router.set_handler(
      method_path(kService, "ListJobs"),
      framed<pb::ListJobsRequest, pb::ListJobsResponse>(
          services, "list_jobs", Access::Read,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto&, auto& reply) {
            auto rows = ai::run_for_request(ctx, [&] { return jobs_repo(s).list_jobs(); });
            if (!rows) return tavro_error_to_status(std::move(rows.error()));
            for (const auto& row : *rows) *reply.add_jobs() = wire::job_summary_to_wire(row);
            return grpc::Status::OK;
          }));
  router.set_handler(
      method_path(kService, "CancelJob"),
      framed<pb::CancelJobRequest, pb::CancelJobResponse>(
          services, "cancel_job", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            if (request.job_id().empty()) return required_field_refusal("job_id");
            auto changed =
                ai::run_for_request(ctx, [&] { return jobs_repo(s).cancel_job(request.job_id()); });
            if (!changed) return tavro_error_to_status(std::move(changed.error()));
            if (!*changed) {
              // Nothing changed: a job already done, or one the
              // caller cannot see, which is answered as JobStatus
              // answers it.
              auto row =
                  ai::run_for_request(ctx, [&] { return jobs_repo(s).get_job(request.job_id()); });
              if (!row) return tavro_error_to_status(std::move(row.error()));
              if (!*row)
                return tavro_error_to_status(
                    TavroError::NotFound{NotFoundTarget{NotFoundTarget::Job{request.job_id()}}});
            }
            reply.set_cancel_requested(*changed);
            return grpc::Status::OK;
          }));
  // Every instance's workers, whoever asks: the fleet is not tenant data.
  router.set_handler(
      method_path(kService, "ListWorkers"),
      [services](UnaryCall&, const google::protobuf::Message&, google::protobuf::Message& message) {
        log::Span in_span("list_workers");
        auto rows = db::run_unscoped([&] { return jobs_repo(*services).list_workers(); });
        if (!rows) return tavro_error_to_status(std::move(rows.error()));
        auto& reply = static_cast<pb::ListWorkersResponse&>(message);
        for (const auto& row : *rows) *reply.add_workers() = wire::worker_to_wire(row);
        return grpc::Status::OK;
      });
  router.set_handler(
      method_path(kService, "PruneJobs"),
      framed<pb::PruneJobsRequest, pb::PruneJobsResponse>(
          services, "prune_jobs", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto&, auto& reply) {
            const auto age = catalog::Duration::seconds(
                std::uint64_t{s.local->session()->config().jobs.retention_days} * 86400);
            // Exactly the caller's rows: its tenant's, or the shared ones
            // for a caller without a tenant; never every tenant's.
            auto pruned = ai::run_for_request(ctx, [&] {
              return jobs_repo(s).prune_jobs(age,
                                             std::optional<std::optional<TenantId>>(ctx.tenant));
            });
            if (!pruned) return tavro_error_to_status(std::move(pruned.error()));
            reply.set_pruned(*pruned);
            return grpc::Status::OK;
          }));
}

// How often a watcher reads a live job: first after 100 ms, then twice as
// long after each read that found nothing new, up to once a second. A read
// that finds a change sends it and starts again at 100 ms; an unchanged
// read sends nothing, so an idle watcher costs about one catalog read a
// second and queues no messages. An abandoned job is settled by the first
// read and then by every tenth, so its end reaches the watcher within about
// ten seconds even when no worker is left to record it.
constexpr std::chrono::milliseconds kFirstPoll{100};
constexpr std::chrono::milliseconds kLongestPoll{1000};
constexpr int kSettleEvery = 10;

bool same_progress(const pb::JobProgress& a, const pb::JobProgress& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

grpc::Status wait_job(const ClientServices& s, StreamCall& call, const pb::JobHandle& request,
                      const StreamSend& send) {
  log::Span in_span("wait_job", {{"tenant_id", tenant_debug(call.gate.tenant())}});
  if (request.job_id().empty()) return required_field_refusal("job_id");
  const auto ctx = ai::RequestContext{call.gate.tenant()};
  metrics::Counter* queries = s.metrics ? &s.metrics->job_wait_queries() : nullptr;
  auto row = load_settled_job(s, ctx, request.job_id(), true, queries);
  if (!row) return row.error();
  std::optional<pb::JobProgress> last;
  auto delay = kFirstPoll;
  int polls = 0;
  std::mutex mu;
  std::condition_variable_any wake;
  while (true) {
    if (is_terminal(row->status)) {
      auto done = wire::job_status_to_wire(*row);
      if (!done) return done.error();
      pb::WaitJobResponse item;
      *item.mutable_status() = std::move(*done);
      send(item);
      return grpc::Status::OK;
    }
    auto progress = wire::progress_to_wire(*row);
    if (!last || !same_progress(*last, progress)) {
      pb::WaitJobResponse item;
      *item.mutable_progress() = progress;
      if (!send(item)) return grpc::Status::CANCELLED;
      last = std::move(progress);
      delay = kFirstPoll;
    } else {
      delay = std::min(delay * 2, kLongestPoll);
    }
    {
      // Sleeps for the delay, or until the call is stopped.
      std::unique_lock lock(mu);
      (void)wake.wait_for(lock, call.stop, delay, [] { return false; });
      if (call.stop.stop_requested()) return grpc::Status::CANCELLED;
    }
    row = load_settled_job(s, ctx, request.job_id(), ++polls % kSettleEvery == 0, queries);
    if (!row) return row.error();
  }
}

}  // namespace

void mount_job_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  mount_unary(router, services);
  router.set_stream_handler(method_path(kService, "WaitJob"),
                            [services](StreamCall& call, const google::protobuf::Message& request,
                                       const StreamSend& send) {
                              return wait_job(*services, call,
                                              static_cast<const pb::JobHandle&>(request), send);
                            });
}

}  // namespace tavro::server
