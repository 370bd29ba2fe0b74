#include "server/serve.h"

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>

#include "ai/fine_tune/embedded_worker.h"
#include "ai/inference/model_cache.h"
#include "ai/session/inference_session.h"
#include "ai/session/local_session.h"
#include "base/version.h"
#include "db/audit/key_source.h"
#include "db/catalog/catalog.h"
#include "db/catalog/repo/model_repo.h"
#include "db/config/config.h"
#include "db/config/config_file.h"
#include "db/config/postgres_url.h"
#include "db/mutable/mutable_table.h"
#include "db/session/session.h"
#include "db/store/result_store.h"
#include "db/trigger/topics.h"
#include "platform/telemetry/log.h"
#include "server/call_gate.h"
#include "server/client_services.h"
#include "server/cpu_pool.h"
#include "server/flight_front.h"
#include "server/main_front.h"
#include "server/peer_setup.h"
#include "server/server_error.h"
#include "server/server_metrics.h"
#include "server/service_router.h"
#include "server/service_tiers.h"
#include "server/session_store.h"
#include "server/shutdown.h"
#include "server/side_channel.h"
#include "server/startup_checks.h"
#include "server/store_reconciler.h"
#include "server/telemetry_setup.h"

namespace tavro::server {

namespace {

constexpr std::string_view kServe = "tavro_server";
constexpr std::string_view kRuntime = "tavro_server::runtime";

// A number of seconds from the configuration, capped at about 30 years so
// that clock arithmetic on it cannot overflow.
std::int64_t capped_secs(std::uint64_t secs) {
  constexpr std::uint64_t kCap = 30ull * 365 * 24 * 3600;
  return static_cast<std::int64_t>(std::min(secs, kCap));
}

// The lease keeper's health and, when a worker runs, its claim loop.
class KeeperHealthProbe final : public HealthProbe {
 public:
  KeeperHealthProbe(std::shared_ptr<catalog::LeaseKeeper> keeper,
                    std::shared_ptr<const worker::ClaimLoopShared> loop)
      : keeper_(std::move(keeper)), loop_(std::move(loop)) {}
  HealthSnapshot snapshot() override {
    // Healthy means alive and renewing: a keeper that cannot reach the
    // catalog any more holds leases that are about to expire.
    const std::string claim_loop =
        loop_ ? std::string(worker::loop_state_text(loop_->state.load())) : "none";
    return HealthSnapshot{claim_loop, keeper_->is_healthy()};
  }

 private:
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::shared_ptr<const worker::ClaimLoopShared> loop_;
};

// Everything the server holds while it serves, released in reverse order.
struct OssServer {
  std::shared_ptr<const config::TavroConfig> config;
  ServiceSet services;
  std::optional<catalog::Catalog> catalog;
  // The AI session: the database session, the result store, the lease
  // keeper and this process's instance row.
  std::shared_ptr<ai::InferenceSession> ai;
  // What the tavro.v1 handlers call.
  std::shared_ptr<ai::LocalSession> local;
  // The claim loop, with [worker] enabled; stopped before the session
  // closes.
  std::unique_ptr<worker::EmbeddedWorker> worker;
  // The trigger broker, the publisher and the tails; released before the
  // session.
  std::shared_ptr<trigger::TopicServices> topics;
  // Reclaims what the store defers, on its own thread; stopped before the
  // session closes.
  std::unique_ptr<StoreReconciler> reconciler;
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<ServerMetrics> metrics;
  std::shared_ptr<Readiness> readiness;
  std::optional<std::string> peer_token;
};

struct BoundServer {
  std::unique_ptr<SideChannel> side_channel;
  std::shared_ptr<HealthRouter> router;
  std::shared_ptr<CallGate> gate;
  std::unique_ptr<TenantFlightService> flight;
  std::unique_ptr<ServiceRouter> routes;
  std::unique_ptr<grpc::Server> grpc;
  // Declared after the server: it goes first.
  std::unique_ptr<MainFront> front;
  std::string flight_address;
  std::string health_address;
  // Only with [server] peer_bind; stopped last.
  std::unique_ptr<PeerListener> peer;
  // The services the main listener serves, in mounting order.
  std::vector<std::string> chain;

  // The router's queues are drained while the server object still exists:
  // gRPC finishes the calls the router had asked for against it.
  ~BoundServer() {
    if (front) front->stop();
    if (grpc) grpc->Shutdown();
    if (routes) routes->stop();
  }
};

// The names of the mounted services, in mounting order.
std::vector<std::string> chain_names(const ServiceSet& tiers) {
  std::vector<std::string> names = {"Flight SQL", "CatalogService"};
  if (tiers.contains(ServiceTier::Event)) names.emplace_back("TriggerService");
  for (const char* always : {"EmbeddingService", "PipelineService", "AuditService"})
    names.emplace_back(always);
  if (tiers.contains(ServiceTier::Eval)) names.emplace_back("EvalService");
  names.emplace_back("JobService");
  return names;
}

// The configuration file that was read, or "none" on the built-in defaults
// (a --config naming a missing file is passed over).
std::string config_file_text(const std::optional<std::filesystem::path>& path) {
  auto file = config::config_file_in_use(path);
  if (!file) return "none";
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*file, ec);
  return (ec ? *file : absolute).string();
}

// Where the catalog is, without its credentials.
std::string catalog_text(const config::TavroConfig& config) {
  if (const auto* sqlite = config.catalog.sqlite()) {
    return "sqlite:" + (sqlite->path ? *sqlite->path : config.artifact_dir / "catalog.db").string();
  }
  auto url = config::PostgresUrl::parse(config.catalog.postgres()->url.expose());
  if (!url) return "postgres";
  auto part = [&](config::PostgresParam p) {
    auto v = url->get(p);
    return v ? std::string(*v) : std::string("-");
  };
  return fmt::format("postgres host={} port={} dbname={}", part(config::PostgresParam::Host),
                     part(config::PostgresParam::Port), part(config::PostgresParam::Dbname));
}

std::string_view task_variant_name(config::ModelTask task) {
  switch (task) {
    case config::ModelTask::TextEmbedding: return "TextEmbedding";
    case config::ModelTask::ImageEmbedding: return "ImageEmbedding";
    case config::ModelTask::AudioEmbedding: return "AudioEmbedding";
    case config::ModelTask::Classification: return "Classification";
    case config::ModelTask::Ner: return "Ner";
    case config::ModelTask::Regression: return "Regression";
  }
  return "TextEmbedding";
}

// Loads every [server] preload_models entry in order, one at a time; the
// first failure ends it with its "preload_models: `{}`: {}" text.
std::optional<std::string> preload_configured_models(const OssServer& s) {
  const catalog::ModelRepo models(catalog::TenantCatalog(*s.catalog, db::TenantBinding::make()));
  for (const auto& entry : s.config->server.preload_models) {
    auto failed = [&](std::string message) {
      return ServerError(ServerError::Preload{entry.id, std::move(message)}).display();
    };
    const auto source = model::ModelSource::parse(entry.id);
    auto task = entry.task;
    if (!task) {
      auto row = models.get_model(entry.id);
      if (!row) return failed(fmt::format("models row lookup failed: {}", row.error().display()));
      if (!*row) return failed("no models row; give { id, task }");
      task = (*row)->task;
    }
    log::info(kRuntime, "preloading model",
              {{"model", entry.id}, {"task", std::string(task_variant_name(*task))}});
    auto loaded = s.ai->model_cache()->get_or_load(source, task);
    if (!loaded) return failed(loaded.error().display());
    s.readiness->note_preloaded();
  }
  return std::nullopt;
}

// The claim loop over the session's parts, and its gauges.
ServerResult<void> spawn_worker(OssServer& s) {
  std::weak_ptr<ai::InferenceSession> weak = s.ai;
  worker::WorkerParts parts{
      s.ai->compute_context(),
      s.ai->worker_control(),
      s.ai->cuda_device_ordinal() ? worker::DeviceKind::Cuda : worker::DeviceKind::Cpu,
      // Claims wait until the configured models have been preloaded.
      [weak](std::chrono::milliseconds timeout) {
        auto ai = weak.lock();
        if (!ai) return false;
        auto state = ai->preload_state();
        return state.done || ai->wait_preload_change(state.version, timeout).done;
      },
      // The training loop is not part of this build.
      {}};
  auto spawned = worker::EmbeddedWorker::spawn(std::move(parts));
  if (!spawned) return std::unexpected(ServerError::Engine{std::move(spawned.error())});
  s.worker = std::move(*spawned);
  std::weak_ptr<const worker::ClaimLoopShared> loop = s.worker->shared();
  return s.metrics->register_worker_gauges([loop] {
    ServerMetrics::WorkerGauges g;
    auto shared = loop.lock();
    if (!shared) return g;
    auto counts = shared->snapshot();
    g.queued = std::move(counts.queued);
    g.running = std::move(counts.running);
    g.in_flight =
        std::holds_alternative<worker::ClaimLoopState::Running>(shared->control->current().value);
    g.loop_up = !shared->exited.is_set();
    return g;
  });
}

ServerResult<std::unique_ptr<OssServer>> build(config::TavroConfig loaded) {
  auto s = std::make_unique<OssServer>();
  if (auto v = loaded.server.validate_listeners(); !v)
    return std::unexpected(ServerError::Config{v.error().display()});
  auto timing = catalog::lease_timing_from_config(loaded.lease);
  if (!timing) return std::unexpected(ServerError::Config{timing.error().display()});
  if (auto v = loaded.worker.validate_polls(*loaded.lease.validate()); !v)
    return std::unexpected(ServerError::Config{v.error().display()});
  s->peer_token = configured_peer_token(loaded.server);
  if (auto r = check_peer_exposure(loaded.server.peer_bind, s->peer_token); !r)
    return std::unexpected(r.error());
  auto services = resolve_service_tiers(loaded.server.services);
  if (!services) return std::unexpected(ServerError::ServiceTier{services.error()});
  s->services = *services;
  // An unknown kind is refused before anything opens.
  if (loaded.worker.enabled)
    if (auto k = worker::ClaimLoopSettings::from_config(loaded, {}); !k)
      return std::unexpected(ServerError::Config{k.error().display()});

  auto engine_error = [](TavroError e) {
    return std::unexpected(ServerError::Engine{std::move(e)});
  };
  auto catalog = catalog::open_catalog(loaded);
  if (!catalog) return engine_error(std::move(catalog.error()));
  s->catalog = std::move(*catalog);
  s->config = std::make_shared<const config::TavroConfig>(std::move(loaded));
  const auto& config = *s->config;
  if (auto m = s->catalog->migrate(); !m)
    return engine_error(TavroError::backend(std::move(m.error())));
  // The trigger broker is built before the session opens; its failure (a
  // refused [broker] section, an unreachable Postgres) ends the start-up.
  auto broker = trigger::open_broker(config);
  if (!broker) return engine_error(std::move(broker.error()));
  auto key_source = audit::build_audit_key_source(config.signing_key);
  auto db_session = db::Session::open(key_source, s->config, db::TenantBinding::make());
  if (!db_session) return engine_error(std::move(db_session.error()));
  // The AI session: the result store and its start-up settling, the lease
  // keeper, the job sweeps and this instance's row, before any listener
  // exists.
  auto ai = ai::InferenceSession::open(ai::InferenceSessionOptions{
      s->config, *s->catalog, std::move(*db_session), peer_search_client(s->peer_token)});
  if (!ai) return engine_error(std::move(ai.error()));
  s->ai = std::move(*ai);
  s->local = std::make_shared<ai::LocalSession>(s->ai);
  // Claims wait from now until the configured models have loaded.
  if (!config.server.preload_models.empty()) s->ai->mark_preload_pending();
  auto& session = s->ai->db_session();
  {
    const auto mutable_store = store::MutableTableStore::of(session);
    const auto* pg = config.catalog.postgres();
    auto source = store::MutableTableSource::make(*s->catalog, mutable_store->dialect(),
                                                  pg ? pg->pool_size : 8);
    auto topics = trigger::open_topic_services(std::move(*broker), std::move(source));
    if (!topics) return engine_error(std::move(topics.error()));
    s->topics = std::make_shared<trigger::TopicServices>(std::move(*topics));
    session.set_topic_services(s->topics);
    log::info(kServe, "trigger broker started",
              {{"broker", trigger::broker_kind_label(s->topics->broker->kind())}});
  }

  // What earlier runs left for later (replaced and dropped tables'
  // objects, dead writers' staging files) is reclaimed once it is past the
  // grace, now and every interval from here on.
  const std::chrono::seconds grace(capped_secs(config.storage.reconcile_grace_secs));
  reconcile_store(*s->ai->store(), grace, "start-up");
  s->reconciler = std::make_unique<StoreReconciler>(
      s->ai->store(), std::chrono::seconds(capped_secs(config.storage.reconcile_interval_secs)),
      grace);

  s->sessions = std::make_shared<SessionStore>();
  auto metrics = ServerMetrics::create();
  if (!metrics) return std::unexpected(metrics.error());
  s->metrics = std::move(*metrics);
  if (auto r = s->metrics->register_lease_heartbeat(s->ai->lease_keeper()); !r)
    return std::unexpected(r.error());
  if (auto r = register_placement_metrics(*s->ai->placement(), *s->metrics); !r)
    return std::unexpected(r.error());

  if (config.worker.enabled) {
    if (auto r = spawn_worker(*s); !r) return std::unexpected(r.error());
    log::info(kRuntime, "JobService mounted; this process claims queued jobs",
              {{"worker_enabled", true}});
  } else {
    log::info(kRuntime, "JobService mounted; this process does not claim jobs",
              {{"worker_enabled", false}});
  }

  auto cat = *s->catalog;
  auto gate = std::make_shared<BoundedCheck>(
      [cat]() -> std::optional<std::string> {
        auto h = cat.health();
        if (!h) return TavroError::backend(std::move(h.error())).display();
        return std::nullopt;
      },
      std::chrono::seconds(2));
  s->readiness = std::make_shared<Readiness>(std::move(gate));
  return s;
}

ServerResult<std::unique_ptr<BoundServer>> bind(OssServer& s) {
  auto b = std::make_unique<BoundServer>();
  const auto& config = *s.config;
  auto side = SideChannel::bind(config.server.health_listen, config.server.limits.max_connections);
  if (!side) return std::unexpected(side.error());
  b->side_channel = std::move(*side);
  b->health_address = b->side_channel->local_address();

  auto services = std::make_shared<ClientServices>();
  services->sessions = s.sessions;
  services->tiers = s.services;
  services->local = s.local;
  services->broker_kind = std::string(trigger::broker_kind_label(s.topics->broker->kind()));
  services->metrics = s.metrics;
  if (config.server.auth) {
    auto auth = TenantAuth::from_config(*config.server.auth);
    if (!auth) return std::unexpected(ServerError::Config{auth.error().display()});
    services->auth = std::move(*auth);
  } else {
    log::warn(kServe,
              "tenancy is not authenticated: any client may bind its session to any tenant, and "
              "a client without a session may change the shared tables (set [server.auth] to "
              "require bearer tokens)");
  }

  b->gate = CallGate::create(config.server.limits, s.metrics, SessionStoreResolver(s.sessions));
  auto provider = std::make_shared<TenantStateProvider>(s.ai->db_session_handle(),
                                                        SessionStoreResolver(s.sessions), b->gate,
                                                        services->auth.has_value());
  flight::FlightSqlOptions options;
  options.worker_threads = std::max<std::size_t>(4, config.engine.execution_threads);
  options.server_version = tavro::kVersion;
  options.max_endpoints = config.server.flight_endpoints;
  b->flight = std::make_unique<TenantFlightService>(provider, b->gate, options);

  // The front owns the port: HTTP/2 connections go to gRPC, gRPC-Web calls
  // over HTTP/1.1 to the same services through the in-process channel.
  // Text-form gRPC-Web bodies are base64, a third larger than the messages.
  FrontLimits front_limits;
  front_limits.max_connections = config.server.limits.max_connections;
  auto front =
      MainFront::bind(config.server.flight_listen,
                      config.server.limits.max_message_bytes / 3 * 4 + 64 * 1024, front_limits);
  if (!front) return std::unexpected(front.error());
  grpc::ServerBuilder builder;
  apply_codec_settings(builder, config.server.limits.max_message_bytes);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(b->gate->exit_hook());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  builder.RegisterService(b->flight.get());
  b->routes = std::make_unique<ServiceRouter>(s.services, b->gate,
                                              handler_threads_for(config.server.limits));
  mount_catalog_service(*b->routes, services);
  mount_job_service(*b->routes, services);
  mount_audit_service(*b->routes, services);
  mount_search_service(*b->routes, services);
  mount_embedding_table_handlers(*b->routes, services);
  mount_pipeline_service(*b->routes, services);
  mount_table_handlers(*b->routes, services);
  mount_eval_handlers(*b->routes, services);
  mount_inference_handlers(*b->routes, services);
  mount_topic_methods(*b->routes, services);
  mount_trigger_service(*b->routes, services);
  b->chain = chain_names(s.services);
  b->routes->register_on(builder);
  b->grpc = builder.BuildAndStart();
  if (!b->grpc)
    return std::unexpected(ServerError::Io{fmt::format(
        "could not start the gRPC server for flight_listen {}", config.server.flight_listen)});
  b->routes->start();
  b->front = std::move(*front);
  b->front->start(b->grpc.get(), s.metrics);
  auto colon = config.server.flight_listen.rfind(':');
  b->flight_address =
      fmt::format("{}:{}", config.server.flight_listen.substr(0, colon), b->front->port());

  auto peer = bind_peer_listener(config, s.ai->store(), s.peer_token, s.metrics);
  if (!peer) return std::unexpected(peer.error());
  b->peer = std::move(*peer);
  if (b->peer && !config.server.peer_advertise) {
    if (auto r = s.ai->advertise_peer(advertised_peer_address(b->peer->local_address())); !r)
      return std::unexpected(ServerError::Engine{std::move(r.error())});
  }

  b->router = std::make_shared<HealthRouter>(
      s.readiness, s.metrics,
      std::make_shared<KeeperHealthProbe>(s.ai->lease_keeper(),
                                          s.worker ? s.worker->shared() : nullptr));
  return b;
}

// The end of the session: the reconciler stops, then the instance hold goes
// and the keeper stops within its window.
void close_session(OssServer& s) {
  s.worker.reset();
  if (s.reconciler) s.reconciler->stop();
  s.ai->close();
}

// The RELEASE pass, given at most one lease duration: a catalog that hangs
// instead of failing must not keep the process from exiting, and after that
// long every lease it holds has expired anyway. A pass that has not finished
// by then is unconfirmed.
RunOutcome bounded_release(OssServer& s) {
  auto keeper = s.ai->lease_keeper();
  auto catalog = *s.catalog;
  auto id = s.ai->instance_id();
  std::packaged_task<catalog::ReleaseReport()> task(
      [keeper, catalog, id] { return catalog::release_job_leases(*keeper, catalog, id, id); });
  auto report = task.get_future();
  std::thread(std::move(task)).detach();
  auto bound = keeper->timing().duration.to_chrono();
  if (report.wait_for(bound) != std::future_status::ready) {
    log::error(kRuntime, "RELEASE on a worker-less process: releasing leases failed",
               {{"error", fmt::format("the catalog did not answer within the lease duration ({})",
                                      keeper->timing().duration.display())}});
    return RunOutcome::ReleaseUnconfirmed;
  }
  return conclude_release(report.get());
}

[[noreturn]] void exit_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// The worker's RELEASE stop, bounded as the worker-less pass is; its own
// waits are bounded by heartbeats, its statements are not.
RunOutcome bounded_worker_release(OssServer& s) {
  auto* worker = s.worker.get();
  std::packaged_task<worker::WorkerReleaseReport()> task(
      [worker] { return worker->release_and_stop(); });
  auto report = task.get_future();
  std::thread(std::move(task)).detach();
  const auto& timing = s.ai->lease_keeper()->timing();
  if (report.wait_for(timing.duration.to_chrono() + 3 * timing.heartbeat.to_chrono()) !=
      std::future_status::ready) {
    log::error(kRuntime, "RELEASE: the worker release failed",
               {{"error", fmt::format("the worker's stop did not end within the lease duration "
                                      "({}) and three heartbeats",
                                      timing.duration.display())}});
    // The thread still uses the worker: the process exits without dropping it.
    exit_now(3);
  }
  return conclude_release(report.get());
}

}  // namespace

int serve(const ServeArgs& args) {
  std::optional<std::filesystem::path> path;
  if (args.config) path = *args.config;
  auto loaded = config::TavroConfig::load(path);
  if (!loaded) {
    std::cerr << "tavro-server: failed to load config: " << loaded.error().display() << "\n";
    return 1;
  }
  if (auto k = check_audit_master_key(*loaded); !k) {
    std::cerr << "tavro-server: " << k.error().display() << "\n";
    return 1;
  }
  if (auto l = init_logging(*loaded); !l) {
    std::cerr << "tavro-server: " << l.error().display() << "\n";
    return 1;
  }
  if (auto p = configure_cpu_pool(loaded->engine.execution_threads); !p) {
    std::cerr << "tavro-server: " << p.error().display() << "\n";
    return 1;
  }
  // Peers that go away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto built = build(std::move(*loaded));
  if (!built) {
    log::error(kServe, "failed to construct OSS server", {{"error", built.error().display()}});
    return 1;
  }
  OssServer& s = **built;
  log::info(kServe, "tavro-server starting",
            {{"version", std::string(tavro::kVersion)},
             {"config", config_file_text(path)},
             {"catalog", catalog_text(*s.config)},
             {"result_root", s.ai->store()->root_text()}});
  auto bound = bind(s);
  if (!bound) {
    log::error(kServe, "failed to bind OSS server listeners", {{"error", bound.error().display()}});
    close_session(s);
    return 1;
  }
  BoundServer& b = **bound;
  std::cout << fmt::format("tavro-server listening flight={} health={}{}", b.flight_address,
                           b.health_address,
                           b.peer ? fmt::format(" peer={}", b.peer->local_address()) : "")
            << std::endl;

  auto state = std::make_shared<ShutdownState>();
  SignalTask signals(state);
  log::info(kRuntime, "HTTP side-channel listening (/healthz, /readyz, /metrics)",
            {{"address", b.health_address}});
  b.side_channel->start(b.router, [state](std::string error) {
    log::error(kRuntime, "HTTP side channel failed; draining", {{"error", error}});
    state->fail(fmt::format("io: side channel failed: {}", error));
  });
  log::info(kRuntime, fmt::format("gRPC chain ({}) listening on {}", fmt::join(b.chain, " + "),
                                  b.flight_address));

  // Preloading runs on its own thread so that a signal ends the wait at
  // once; a load under way cannot be interrupted, so a process leaving
  // while it runs exits without waiting for it.
  struct PreloadRun {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto preload = std::make_shared<PreloadRun>();
  if (!s.config->server.preload_models.empty()) {
    s.readiness->begin_preload(s.config->server.preload_models.size());
    std::thread([&s, state, preload] {
      auto failure = preload_configured_models(s);
      if (failure) {
        log::error(kRuntime, "preloading failed", {{"error", *failure}});
        state->fail(std::move(*failure));
      } else {
        s.readiness->finish_preload();
        s.ai->mark_preload_done();
      }
      std::lock_guard lock(preload->mu);
      preload->done = true;
      preload->cv.notify_all();
    }).detach();
    std::unique_lock lock(preload->mu);
    while (!preload->done && !state->drain() && !state->release())
      preload->cv.wait_for(lock, std::chrono::milliseconds(50));
  } else {
    preload->done = true;
  }
  auto preload_running = [preload] {
    std::lock_guard lock(preload->mu);
    return !preload->done;
  };

  state->wait_for_request();
  std::thread drainer;
  if (!state->release()) {
    // DRAIN: readiness turns "draining", the worker claims nothing more,
    // the listener stops accepting and waits for the calls in flight
    // (streams included) to finish.
    s.readiness->mark_draining();
    if (s.worker) s.worker->begin_drain();
    drainer = std::thread([&b, state] {
      // Long streams (WaitJob, Subscribe) end at once with "server draining";
      // unary calls in flight finish.
      b.routes->drain();
      b.front->stop();
      b.grpc->Shutdown();
      state->mark_drained();
    });
    // A stream whose client stopped reading would hold the drain for ever:
    // one that makes no progress for the drain timeout is cancelled.
    const auto drain_start = std::chrono::steady_clock::now();
    const auto quiet =
        std::chrono::seconds(capped_secs(s.config->server.limits.drain_timeout_secs));
    while (!state->wait_for_end_for(std::chrono::milliseconds(250))) {
      if (auto n = b.gate->cancel_stalled(drain_start, quiet); n > 0)
        log::warn(kRuntime, "DRAIN: cancelled streams that made no progress",
                  {{"streams", n}, {"drain_timeout_secs", quiet.count()}});
    }
  }
  if (state->release()) {
    // RELEASE: the gRPC stage is abandoned where it stands; a job the
    // worker runs loses its lease with the others.
    s.readiness->mark_draining();
    auto outcome = s.worker ? bounded_worker_release(s) : bounded_release(s);
    b.side_channel->stop();
    if (b.peer) b.peer->stop();
    close_session(s);
    stop_telemetry();
    if (outcome == RunOutcome::Released) {
      log::info(kServe, "OSS server released its leases; exiting now");
      exit_now(0);
    }
    log::warn(kServe,
              "OSS server RELEASE could not confirm every lease was handed back; exiting now "
              "regardless (exit code 3)");
    exit_now(3);
  }
  drainer.join();
  bool worker_joined = false;
  if (s.worker) {
    // The job the worker runs finishes first.
    auto stopped = s.worker->stop_training_worker();
    if (!stopped)
      log::error(kRuntime, "DRAIN: the worker join failed", {{"error", stopped.error().display()}});
    else
      worker_joined = !*stopped;
  }
  b.side_channel->stop();
  if (b.peer) b.peer->stop();
  close_session(s);
  stop_telemetry();
  if (auto failure = state->failure()) {
    log::error(kServe, "OSS server exited with error", {{"error", *failure}});
    if (preload_running()) exit_now(1);
    return 1;
  }
  log::info(kServe, "OSS server drained; exiting", {{"worker_joined", worker_joined}});
  if (preload_running()) exit_now(0);
  return 0;
}

}  // namespace tavro::server
