#include "ai/session/inference_session.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "ai/concurrency/device_select.h"
#include "ai/fine_tune/worker_registration.h"
#include "ai/inference/backend.h"
#include "ai/inference/model_cache.h"
#include "ai/model/hub/hub.h"
#include "base/uuid_text.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/config/environment.h"
#include "db/index/lexical/lexical_index_registry.h"
#include "db/index/placed/placed_index.h"
#include "db/index/placed/segment_placement.h"
#include "db/index/segment_build.h"
#include "db/index/vector_aggregate.h"
#include "db/mutable/mutable_table.h"
#include "db/source/source_registry.h"
#include "db/storage/root_identity.h"
#include "db/store/read/content_hash_function.h"
#include "db/store/read/startup_registration.h"
#include "db/store/recovery/startup_recovery.h"
#include "db/store/statement/statement_road.h"
#include "platform/telemetry/log.h"
#include "query/inference/annotate_function.h"
#include "query/inference/inference_environment.h"

namespace tavro::ai {

namespace {

constexpr std::string_view kTarget = "tavro_ai::session";
// Fixed rather than taken from [lease]: a keeper stuck in a catalog call
// gets the same time to finish it whatever the heartbeat is.
const catalog::Duration kKeeperShutdownWindow = catalog::Duration::seconds(30);

std::string new_instance_id() {
  std::array<std::uint8_t, 16> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_text(b);
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    log::warn(kTarget, "gethostname failed; this instance lists no host",
              {{"error", std::string(std::strerror(errno))}});
    return std::nullopt;
  }
  return std::string(buf);
}

Result<std::shared_ptr<store::ResultStore>> open_result_store(
    const config::TavroConfig& config, const catalog::Catalog& catalog, db::Session& session,
    const catalog::LeaseTiming& timing, std::shared_ptr<catalog::LeaseKeeper> keeper) {
  const auto& registry = session.storage_registry();
  if (!registry->options().result_root)
    return std::unexpected(TavroError::config("the AI session needs a result root"));
  store::ResultStoreOptions options{*registry->options().result_root,
                                    catalog::TenantCatalog(catalog, db::TenantBinding::make()),
                                    registry,
                                    session.engine().shared_from_this(),
                                    timing,
                                    std::move(keeper),
                                    config.embedding.ann,
                                    session.staging_directory()};
  options.index_build = index::build_ann_segment;
  options.cache_dir = config.artifact_dir / "cache";
  return store::ResultStore::open(std::move(options));
}

// The hub settings, the configured devices with one admission budget each,
// and the empty model cache over them.
Result<std::shared_ptr<inference::ModelCache>> open_model_cache(const config::TavroConfig& config,
                                                                const catalog::Catalog& catalog) {
  auto hub = model::hub::HubCache::from_config(config.models, config::process_env());
  if (!hub) return std::unexpected(hub.error());
  const auto request = concurrency::DeviceRequest::from_config(config.gpu);
  if (request.devices.empty())
    return std::unexpected(TavroError::config(
        "[gpu] devices resolved to an empty list: a session needs at least one device"));
  for (std::size_t i = 0; i < request.devices.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (request.devices[i] == request.devices[j])
        return std::unexpected(TavroError::config(fmt::format(
            "[gpu] devices repeats device {}: one budget per device", request.devices[i])));
  const auto threads = std::max<std::size_t>(config.engine.execution_threads, 1);
  const auto plan = inference::cpu_thread_plan(threads);
  inference::apply_cpu_thread_plan(plan);
  auto scheduler =
      concurrency::GpuScheduler::create(request.devices, config.gpu.memory_limit,
                                        plan.forward_permits, concurrency::CudaDriver::open());
  if (!scheduler) return std::unexpected(scheduler.error());
  inference::ModelCacheOptions options;
  options.device_request = request;
  options.scheduler = std::make_shared<const concurrency::GpuScheduler>(std::move(*scheduler));
  options.max_loaded_models = config.inference.max_loaded_models;
  options.max_described_models = config.inference.max_described_models;
  options.hub = std::move(*hub);
  options.local_model_root = config.models.local_model_root;
  options.catalog.emplace(catalog, db::TenantBinding::make());
  options.media_roots = config.sources.roots;
  auto cache = std::make_shared<inference::ModelCache>(std::move(options));
  if (auto r = cache->with_remote_models(config.models.remote); !r)
    return std::unexpected(r.error());
  return cache;
}

std::optional<std::uint32_t> probe_cuda_ordinal(const config::GpuConfig& gpu) {
  const auto request = concurrency::DeviceRequest::from_config(gpu);
  // A negative ordinal is the CPU: the driver is not even loaded.
  if (request.ordinal < 0) return std::nullopt;
  auto device = concurrency::select_device(request, concurrency::CudaDriver::open());
  if (!device || device->kind != concurrency::ComputeDevice::Kind::Cuda) return std::nullopt;
  return static_cast<std::uint32_t>(std::max(device->ordinal, 0));
}

}  // namespace

Result<std::shared_ptr<InferenceSession>> InferenceSession::open(InferenceSessionOptions options) {
  if (!options.session || !options.config)
    return std::unexpected(TavroError::config("the AI session needs a database session"));
  std::shared_ptr<InferenceSession> s(new InferenceSession(
      std::move(options.config), std::move(options.catalog), std::move(options.session)));
  const auto& config = *s->config_;
  if (auto v = config.inference.validate(); !v) return std::unexpected(v.error());

  s->instance_id_ = new_instance_id();
  const auto label = worker::instance_label_from_env();
  const auto host = host_name();
  auto peer = config.server.peer_settings();
  if (!peer) return std::unexpected(peer.error());

  auto timing = catalog::lease_timing_from_config(config.lease);
  if (!timing) return std::unexpected(timing.error());
  auto keeper = catalog::LeaseKeeper::spawn(catalog::catalog_connector(config), *timing);
  if (!keeper) return std::unexpected(keeper.error());
  s->keeper_ = std::move(*keeper);

  auto store = open_result_store(config, s->catalog_, *s->db_session_, *timing, s->keeper_);
  if (!store) return std::unexpected(store.error());
  s->store_ = std::move(*store);
  if (auto r = config.worker.validate_ranks(config.gpu); !r) return std::unexpected(r.error());
  auto cache = open_model_cache(config, s->catalog_);
  if (!cache) return std::unexpected(cache.error());
  s->model_cache_ = std::move(*cache);
  s->cuda_ordinal_ = probe_cuda_ordinal(config.gpu);
  // A statement's result table records the models its plan runs; a second
  // provider on the same store leaves the first in place.
  (void)s->store_->set_environment_provider(
      std::make_shared<query::InferenceEnvironment>(s->model_cache_, s->cuda_ordinal_));

  // The functions every query context of the session knows from now on.
  s->db_session_->register_function(store::content_hash_function());
  for (const auto& aggregate : index::vector_aggregate_functions())
    s->db_session_->register_function(aggregate);
  {
    query::AnnotateSettings annotate;
    annotate.cache = s->model_cache_;
    annotate.chunk = {config.inference.batch_size, config.inference.batch_tokens};
    annotate.partitions = config.inference.partitions;
    annotate.check_client_sql =
        [db = std::weak_ptr<db::Session>(s->db_session_)](std::string_view sql) -> Status {
      auto session = db.lock();
      if (!session) return fail(TavroError::other("annotate: the engine session has been dropped"));
      return session->check_client_statement(sql);
    };
    s->db_session_->register_function(query::annotate_function(annotate));
    s->db_session_->register_plan_function(query::annotate_rows_function(annotate));
  }
  // Every stored mutable table of every tenant, before any request runs.
  if (auto mt = store::MutableTableStore::open(*s->db_session_, s->catalog_); !mt)
    return std::unexpected(mt.error());

  // Every stored source of every tenant, built unscoped: the open is the
  // server's own work; requests resolve only what their tenant sees.
  auto sources = source::SourceRegistry::open(*s->db_session_, s->catalog_);
  if (!sources) return std::unexpected(sources.error());
  s->sources_ = std::move(*sources);
  s->lexical_indexes_ =
      std::make_shared<index::LexicalIndexRegistry>(config.cache.lexical_index_bytes);

  // Half-written tables are settled before any table becomes visible again,
  // so no request ever reads what a dead writer left.
  if (auto r = store::recover_at_startup(*s->store_); !r) return std::unexpected(r.error());
  if (auto r = store::register_existing_tables(*s->store_); !r) return std::unexpected(r.error());
  s->db_session_->set_statement_road(
      [store = std::shared_ptr<const store::ResultStore>(s->store_),
       mutable_tables = s->db_session_->mutable_tables()](
          std::shared_ptr<db::TenantBinding> binding) -> std::shared_ptr<engine::StatementRoad> {
        return std::make_shared<store::StoreStatementRoad>(store, std::move(binding),
                                                           mutable_tables);
      });

  {
    auto placement = std::make_shared<index::SearchPlacement>();
    placement->placement =
        index::configured_placement(config.server, config.lease, s->catalog_, s->instance_id_);
    placement->peers.store = s->store_;
    if (options.peer_transport) placement->peers.transport = std::move(options.peer_transport);
    placement->peers.local_load_bytes = config.server.peer_local_load_bytes;
    s->placement_ = std::move(placement);
  }

  // The sweeps, in order: abandoned jobs, stale instances, old terminal jobs
  // of every tenant, then this instance's own row.
  catalog::JobsRepo jobs(s->catalog_);
  if (auto r = jobs.reclaim_expired_jobs(timing->duration); !r) return std::unexpected(r.error());
  // An SQLite catalog is this process's alone: an inline job another
  // instance left running has no executor, whatever its liveness says.
  if (s->catalog_.dialect() == catalog::SqlDialect::Sqlite)
    if (auto r = jobs.fail_inline_jobs_of_other_instances(s->instance_id_); !r)
      return std::unexpected(r.error());
  if (auto r = jobs.prune_stale_instances(catalog::triple_span(timing->duration)); !r)
    return std::unexpected(r.error());
  if (auto r = db::run_unscoped([&] {
        return jobs.prune_jobs(
            catalog::Duration::seconds(std::uint64_t{config.jobs.retention_days} * 86400),
            std::nullopt);
      });
      !r)
    return std::unexpected(r.error());
  auto registry =
      catalog::InstanceRegistry::make(s->instance_id_, label, host, std::nullopt, std::nullopt);
  registry->worker = std::make_shared<catalog::WorkerRegistration>();
  s->worker_control_ = std::make_shared<worker::WorkerControl>(registry);
  if (*peer) {
    if (auto r = s->announce(std::move(registry), std::move(**peer)); !r)
      return std::unexpected(r.error());
  } else {
    if (auto r = jobs.register_instance(registry->fields); !r) return std::unexpected(r.error());
    s->registry_ = registry;
    s->instance_hold_ =
        s->keeper_->hold(catalog::LeaseHold{catalog::LeaseHold::Instance{std::move(registry)}});
  }
  log::info(kTarget, "AI session open", {{"instance_id", s->instance_id_}});
  return s;
}

Status InferenceSession::announce(std::shared_ptr<catalog::InstanceRegistry> previous,
                                  std::string peer_address) {
  // An instance that advertises a peer address records the identity of its
  // result root: instances are peers of each other only over the same root.
  auto root = storage::resolve_result_root_identity(*config_);
  if (!root) return fail(std::move(root.error()));
  const auto& f = previous->fields;
  auto registry = catalog::InstanceRegistry::make(f.instance_id, f.label, f.host,
                                                  std::move(peer_address), std::move(*root));
  registry->worker = previous->worker;
  if (auto r = catalog::JobsRepo(catalog_).register_instance(registry->fields); !r)
    return fail(std::move(r.error()));
  // The new hold is in place before the old one goes, so the row is never
  // left without its heartbeat.
  auto hold = keeper_->hold(catalog::LeaseHold{catalog::LeaseHold::Instance{registry}});
  instance_hold_ = std::move(hold);
  registry_ = std::move(registry);
  return {};
}

Status InferenceSession::advertise_peer(std::string address) {
  auto checked = config::parse_peer_addr(address);
  if (!checked) return fail(std::move(checked.error()));
  if (auto r = announce(registry_, std::move(*checked)); !r) return r;
  log::info(kTarget, "advertising the bound peer address",
            {{"instance_id", instance_id_}, {"peer_addr", *registry_->fields.peer_addr}});
  return {};
}

Result<std::vector<arrow::RecordBatch>> InferenceSession::execute_statement(
    const RequestContext& ctx, std::string_view sql) const {
  return run_for_request(ctx, [&] { return db_session_->execute_statement(sql, ctx.tenant); });
}

Result<std::string> InferenceSession::resolve_source(const RequestContext& ctx,
                                                     std::string_view source_id) const {
  auto entry = run_for_request(ctx, [&] {
    return sources_->resolve(source_id, db::MutableScanTenancy{false, ctx.tenant});
  });
  if (!entry) return std::unexpected(entry.error());
  if ((*entry)->tables.empty())
    return std::unexpected(
        TavroError::Inference{fmt::format("No tables found in source '{}'", source_id)});
  return (*entry)->tables.front().first;
}

Result<config::WorkerTiming> InferenceSession::job_lease_timing() const {
  auto lease = config_->lease.validate();
  if (!lease) return std::unexpected(lease.error());
  return config_->worker.validate_polls(*lease);
}

void InferenceSession::mark_preload_pending() {
  {
    std::lock_guard lock(preload_mu_);
    preload_.done = false;
    ++preload_.version;
  }
  preload_cv_.notify_all();
}

void InferenceSession::mark_preload_done() {
  {
    std::lock_guard lock(preload_mu_);
    preload_.done = true;
    ++preload_.version;
  }
  preload_cv_.notify_all();
}

InferenceSession::PreloadState InferenceSession::preload_state() const {
  std::lock_guard lock(preload_mu_);
  return preload_;
}

InferenceSession::PreloadState InferenceSession::wait_preload_change(
    std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(preload_mu_);
  preload_cv_.wait_for(lock, timeout, [&] { return preload_.version > seen; });
  return preload_;
}

void InferenceSession::close() {
  if (closed_) return;
  closed_ = true;
  instance_hold_.reset();
  if (keeper_) {
    if (auto st = keeper_->shutdown(kKeeperShutdownWindow); !st)
      log::error(kTarget,
                 "InferenceSession::close: the lease keeper did not exit within its shutdown "
                 "window; its own catalog connection may still hold the process-exclusive lock",
                 {{"error", st.error().display()}});
  }
}

InferenceSession::~InferenceSession() {
  close();
}

compute::ComputeContext InferenceSession::compute_context() const {
  return compute::ComputeContext{config_,      catalog_,     db_session_, store_,       keeper_,
                                 instance_id_, model_cache_, {},          cuda_ordinal_};
}

}  // namespace tavro::ai
