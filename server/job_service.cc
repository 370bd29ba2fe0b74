// JobService: reading, listing, cancelling and pruning job rows, and the
// WaitJob stream. Every catalog step runs under the caller's tenant: a
// tenant reads its own rows and the shared ones, and cancels or prunes only
// its own (a caller without a tenant: the shared ones only).

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>

#include <fmt/format.h>

#include "ai/job/job_result.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/tenancy/tenant_scope.h"
#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/job.pb.h"

namespace tavro::server {

namespace {

namespace pb = v1::job;

constexpr std::string_view kService = "/tavro.v1.job.JobService/";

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

pb::JobProgress progress_to_wire(const catalog::JobRow& row) {
  pb::JobProgress out;
  if (row.progress_rows_done)
    out.set_rows_done(static_cast<std::uint64_t>(*row.progress_rows_done));
  if (row.progress_rows_total)
    out.set_rows_total(static_cast<std::uint64_t>(*row.progress_rows_total));
  out.set_phase(row.progress_phase.value_or(""));
  return out;
}

v1::CacheReport cache_outcome_to_wire(const job::CacheOutcome& outcome) {
  v1::CacheReport out;
  if (!outcome.reused)
    out.mutable_computed();
  else if (outcome.reused->kind == job::ReuseTarget::Kind::Table)
    out.set_reused_table(outcome.reused->name);
  else
    out.set_reused_model(outcome.reused->name);
  return out;
}

// The model a training job publishes: the recorded one, else the name its
// kind gives; empty for the other kinds.
std::string output_model_id(const catalog::JobRow& row) {
  if (row.output_model_id) return *row.output_model_id;
  if (row.kind == "fine_tune" || row.kind == "graph_fine_tune")
    return fmt::format("tavro:fine-tuned:{}", row.job_id);
  return {};
}

std::expected<pb::JobStatusResponse, grpc::Status> job_status_reply(const catalog::JobRow& row) {
  pb::JobStatusResponse out;
  out.set_status(row.status);
  out.set_kind(row.kind);
  *out.mutable_progress() = progress_to_wire(row);
  out.set_error(row.error.value_or(""));
  out.set_output_model_id(output_model_id(row));
  if (row.acceleration_report) out.set_acceleration_report(*row.acceleration_report);
  if (row.status == "completed" && row.result) {
    auto result = job::JobResult::from_json(*row.result);
    if (!result)
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL,
                                          fmt::format("job '{}' recorded an unparseable result: {}",
                                                      row.job_id, result.error().display())));
    if (const auto* model = std::get_if<job::ModelResult>(&result->value)) {
      auto* m = out.mutable_model();
      m->set_model_id(model->model_id);
      m->set_artifact_path(model->artifact_path);
      if (model->metrics) m->set_metrics(*model->metrics);
      *m->mutable_cache_outcome() = cache_outcome_to_wire(model->cache_outcome);
    } else {
      const auto& table = std::get<job::TableResult>(result->value);
      auto* t = out.mutable_table();
      t->set_table(table.table);
      *t->mutable_cache_outcome() = cache_outcome_to_wire(table.cache_outcome);
    }
  }
  return out;
}

pb::JobSummary job_summary_to_wire(const catalog::JobRow& row) {
  pb::JobSummary out;
  out.set_job_id(row.job_id);
  out.set_kind(row.kind);
  out.set_status(row.status);
  out.set_model_ref(row.model_ref.value_or(""));
  out.set_output_model_id(row.output_model_id.value_or(""));
  out.set_created_at(row.created_at);
  out.set_error(row.error.value_or(""));
  out.set_claimed_by(row.claimed_by.value_or(""));
  if (row.ranks)
    for (const auto& r : *row.ranks) out.add_ranks(r);
  return out;
}

void mount_unary(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(method_path(kService, "JobStatus"),
                     framed<pb::JobStatusRequest, pb::JobStatusResponse>(
                         services, "job_status", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           if (request.job_id().empty()) return required_field_refusal("job_id");
                           auto row = load_settled_job(s, ctx, request.job_id());
                           if (!row) return row.error();
                           auto out = job_status_reply(*row);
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
            for (const auto& row : *rows) *reply.add_jobs() = job_summary_to_wire(row);
            return grpc::Status::OK;
          }));
  router.set_handler(method_path(kService, "CancelJob"),
                     framed<pb::CancelJobRequest, pb::CancelJobResponse>(
                         services, "cancel_job", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           if (request.job_id().empty()) return required_field_refusal("job_id");
                           auto changed = ai::run_for_request(
                               ctx, [&] { return jobs_repo(s).cancel_job(request.job_id()); });
                           if (!changed) return tavro_error_to_status(std::move(changed.error()));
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
        for (const auto& row : *rows) {
          auto* w = reply.add_workers();
          w->set_instance_id(row.instance_id);
          w->set_label(row.label.value_or(""));
          w->set_host(row.host.value_or(""));
          w->set_kinds(row.kinds);
          w->set_started_at(row.started_at);
          w->set_last_seen_at(row.last_seen_at);
          w->set_state(row.state);
          for (const auto& d : row.devices) {
            auto* device = w->add_devices();
            device->set_kind(d.kind);
            device->set_ordinal(d.ordinal);
          }
        }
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
      auto done = job_status_reply(*row);
      if (!done) return done.error();
      pb::WaitJobResponse item;
      *item.mutable_status() = std::move(*done);
      send(item);
      return grpc::Status::OK;
    }
    auto progress = progress_to_wire(*row);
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
