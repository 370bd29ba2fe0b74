#pragma once

// The process-wide AI session: one record, opened once at start-up, that ties
// the database session to the result store, the lease keeper and this
// process's instance row. Every operation of the AI layer reaches the
// catalog, the store and the engine through it. Nothing replaces a field
// after the open; the components have their own locks.
//
// The open settles what earlier runs left (unfinished tables, abandoned
// jobs, stale instances) before it announces this instance, so nothing is
// served over half-written state. The model runtime (hub settings, the
// configured devices with their admission budgets, the model cache) is
// built by the open too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/compute/compute_context.h"
#include "ai/fine_tune/worker_control.h"
#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/catalog.h"
#include "db/catalog/lease.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/result_store.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/arrow/arrow.h"

namespace tavro::source {
class SourceRegistry;
}

namespace tavro::inference {
class ModelCache;
}

namespace tavro::index {
struct SearchPlacement;
class PeerSegmentSearch;
class LexicalIndexRegistry;
}  // namespace tavro::index

namespace tavro::ai {

// Who a request runs for, carried as a value rather than read from
// thread-local state: a thread-local does not follow work onto the engine's
// worker threads, and a request that silently fell back to a process-wide
// binding would see whatever tenant that binding held at the time. Every
// operation of the AI layer takes one; "no tenant" means the caller sees
// shared rows only, never every tenant's.
struct RequestContext {
  std::optional<TenantId> tenant;
  // Stopped when the caller is gone; work that waits on the outside world
  // (a remote model's endpoint) ends with it, and by the deadline.
  std::stop_token stop = {};
  std::optional<std::chrono::steady_clock::time_point> deadline = {};

  static RequestContext for_tenant(TenantId t) { return RequestContext{std::move(t)}; }
  static RequestContext no_tenant() { return RequestContext{}; }
};

// Runs one operation under exactly the request's tenant (or under no
// tenant), whatever the session's binding or an enclosing scope says; the
// catalog work inside reads its tenant from this scope.
template <typename F>
decltype(auto) run_for_request(const RequestContext& ctx, F&& work) {
  db::TenantScope scope(ctx.tenant);
  return std::forward<F>(work)();
}

struct InferenceSessionOptions {
  std::shared_ptr<const config::TavroConfig> config;
  // Open and migrated.
  catalog::Catalog catalog;
  std::shared_ptr<db::Session> session;
  // How segment searches reach the peers that own placed segments; none:
  // this process asks no peer (every segment is searched here).
  std::shared_ptr<index::PeerSegmentSearch> peer_transport;
};

class InferenceSession {
 public:
  [[nodiscard]] static Result<std::shared_ptr<InferenceSession>> open(
      InferenceSessionOptions options);

  ~InferenceSession();
  InferenceSession(const InferenceSession&) = delete;
  InferenceSession& operator=(const InferenceSession&) = delete;

  // Drops the instance hold and stops the keeper, giving it 30 seconds
  // whatever [lease] says (a keeper still in a catalog call may hold the
  // SQLite catalog's exclusive lock, which is logged); later calls do
  // nothing.
  void close();

  // Runs one statement of the system's own (not gated like a client's) for
  // the request's tenant, store statements through the result store, and
  // returns every batch in the order produced. The tenant is fixed on the
  // statement's own engine connection, so the engine's worker threads see
  // it too.
  [[nodiscard]] Result<std::vector<arrow::RecordBatch>> execute_statement(
      const RequestContext& ctx, std::string_view sql) const;

  // The first table of a registered source, built into the engine once
  // (again when its stored settings changed). The source must be visible
  // to the request's tenant: another tenant's source is NotFound, as one
  // that does not exist.
  [[nodiscard]] Result<std::string> resolve_source(const RequestContext& ctx,
                                                   std::string_view source_id) const;

  // Records `address` ("host:port") as this instance's peer address, with
  // the identity of its result root, for a process whose peer listener was
  // bound without [server] peer_advertise: the address is known only once
  // the listener holds its port.
  [[nodiscard]] Status advertise_peer(std::string address);

  // The lease and worker timings every job run uses, checked in order:
  // [lease] first, then [worker]'s polls.
  [[nodiscard]] Result<config::WorkerTiming> job_lease_timing() const;

  // The CUDA ordinal a materialization records: the configured device when
  // it opens as a CUDA device; none for the CPU, for a fallback to the CPU
  // and for a refused device (the refusal is not this call's to report).
  // The device is probed once, when the session opens: every job asks, and
  // a host without a usable device would log its fallback each time.
  std::optional<std::uint32_t> cuda_device_ordinal() const { return cuda_ordinal_; }

  // Whether the configured models have finished preloading: true from the
  // open, false from mark_preload_pending until mark_preload_done. Every
  // assignment advances the version and wakes every waiter.
  struct PreloadState {
    bool done = true;
    std::uint64_t version = 0;
  };
  void mark_preload_pending();
  void mark_preload_done();
  PreloadState preload_state() const;
  // Waits until the version passes `seen` or the time is up; the state then.
  PreloadState wait_preload_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  // The session's loaded-model cache: every model this process runs is
  // loaded through it.
  const std::shared_ptr<inference::ModelCache>& model_cache() const { return model_cache_; }

  // One query turned into one embedding with a named model: loaded through
  // the cache (its error unchanged) and run at once on one row. Neither
  // normalised nor cut; a run failure is Inference "<verb> forward: " and
  // the run's own text. A remote model's run holds one of its in-flight
  // permits and ends with the caller's stop and deadline.
  [[nodiscard]] Result<std::vector<float>> encode_query(std::string_view model_id,
                                                        std::string_view text,
                                                        const RequestContext& call = {}) const;
  [[nodiscard]] Result<std::vector<float>> encode_image_query(
      std::string_view model_id, std::string_view bytes, const RequestContext& call = {}) const;
  [[nodiscard]] Result<std::vector<float>> encode_audio_query(
      std::string_view model_id, std::string_view bytes, const RequestContext& call = {}) const;

  // A model run over every row of a registered source, batch by batch in
  // scan order: `_row_id` (the key column's value as text), `_status`
  // ("ok", or "error" for a row the model could not use) and the task's
  // column: "label" for classification, "entities" (a JSON list) for NER.
  // A failed forward ends the run.
  [[nodiscard]] Result<std::vector<arrow::RecordBatch>> run_inference(
      const RequestContext& ctx, std::string_view model_id, config::ModelTask task,
      std::string_view source_id, const std::vector<std::string>& content_columns,
      std::string_view key_column) const;

  // The parts the executor and the inline job run work with; the session
  // itself never goes below this layer.
  compute::ComputeContext compute_context() const;

  const config::TavroConfig& config() const { return *config_; }
  const catalog::Catalog& catalog() const { return catalog_; }
  db::Session& db_session() const { return *db_session_; }
  const std::shared_ptr<db::Session>& db_session_handle() const { return db_session_; }
  const std::shared_ptr<store::ResultStore>& store() const { return store_; }
  const std::shared_ptr<catalog::LeaseKeeper>& lease_keeper() const { return keeper_; }
  const std::string& instance_id() const { return instance_id_; }
  // What this host's job worker shares with the stop paths: its stop
  // signal, its job slot and its `workers` registration cell.
  const std::shared_ptr<worker::WorkerControl>& worker_control() const { return worker_control_; }
  const std::shared_ptr<source::SourceRegistry>& sources() const { return sources_; }
  // How this instance places index segments ([server] placement) and asks
  // their owners.
  const std::shared_ptr<const index::SearchPlacement>& placement() const { return placement_; }
  const std::shared_ptr<index::LexicalIndexRegistry>& lexical_indexes() const {
    return lexical_indexes_;
  }

 private:
  InferenceSession(std::shared_ptr<const config::TavroConfig> config, catalog::Catalog catalog,
                   std::shared_ptr<db::Session> session)
      : config_(std::move(config)), catalog_(std::move(catalog)), db_session_(std::move(session)) {}

  std::shared_ptr<const config::TavroConfig> config_;
  catalog::Catalog catalog_;
  std::shared_ptr<db::Session> db_session_;
  std::shared_ptr<store::ResultStore> store_;
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::string instance_id_;
  std::shared_ptr<worker::WorkerControl> worker_control_;
  std::shared_ptr<source::SourceRegistry> sources_;
  std::shared_ptr<const index::SearchPlacement> placement_;
  std::shared_ptr<index::LexicalIndexRegistry> lexical_indexes_;
  std::shared_ptr<inference::ModelCache> model_cache_;
  std::optional<std::uint32_t> cuda_ordinal_;
  mutable std::mutex preload_mu_;
  mutable std::condition_variable preload_cv_;
  PreloadState preload_;
  // Registers this instance's row with a peer address and keeps it alive
  // in place of the previous record.
  [[nodiscard]] Status announce(std::shared_ptr<catalog::InstanceRegistry> previous,
                                std::string peer_address);

  std::shared_ptr<catalog::InstanceRegistry> registry_;
  std::unique_ptr<catalog::LeaseHoldGuard> instance_hold_;
  bool closed_ = false;
};

}  // namespace tavro::ai
