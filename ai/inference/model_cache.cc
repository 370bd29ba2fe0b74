#include "ai/inference/model_cache.h"

#include <fmt/format.h>

#include "platform/telemetry/log.h"

namespace tavro::inference {

namespace {

std::string device_list_text(const std::vector<std::int32_t>& devices) {
  return fmt::format("[{}]", fmt::join(devices, ", "));
}

}  // namespace

ModelCache::ModelCache(ModelCacheOptions options)
    : options_(std::move(options)),
      released_(std::make_shared<concurrency::ReleaseSignal>()),
      loaded_(options_.max_loaded_models),
      described_(options_.max_described_models) {}

Status ModelCache::check_placement() const {
  const auto& r = options_.device_request;
  if (std::find(r.devices.begin(), r.devices.end(), r.ordinal) == r.devices.end()) {
    return fail(
        TavroError::config(fmt::format("device {} is not one of the configured [gpu] devices {}",
                                       r.ordinal, device_list_text(r.devices))));
  }
  return {};
}

Result<SharedBundle> remote_model_bundle(const model::ModelSource& source,
                                         const RemoteEndpoint& endpoint,
                                         std::optional<ModelTask> task) {
  const auto& client = *endpoint.client;
  if (auto ok = remote_task_check(client.name, task.value_or(ModelTask::TextEmbedding)); !ok)
    return fail(std::move(ok.error()));
  auto bundle = std::make_shared<ModelBundle>();
  bundle->model_id = source.display();
  bundle->kind = ModelBundle::Kind::Remote;
  bundle->remote = RemoteDescription{client.url, client.model, client.revision, client.dimensions};
  return SharedBundle(std::move(bundle));
}

Status ModelCache::with_remote_models(
    const std::map<std::string, config::RemoteModelConfig>& declared) {
  std::map<std::string, RemoteEndpoint> endpoints;
  for (const auto& [name, declaration] : declared) {
    auto endpoint = build_remote_endpoint(name, declaration);
    if (!endpoint) return fail(std::move(endpoint.error()));
    endpoints.emplace(name, std::move(*endpoint));
  }
  remote_endpoints_ = std::move(endpoints);
  return {};
}

Result<const RemoteEndpoint*> ModelCache::remote_endpoint(const std::string& name) const {
  auto it = remote_endpoints_.find(name);
  if (it == remote_endpoints_.end()) {
    return fail(model::model_error(
        "remote:" + name,
        fmt::format("no remote model '{}' is declared: add [models.remote.{}] to this "
                    "deployment's configuration",
                    name, name)));
  }
  return &it->second;
}

Result<model::LoadedEntry> ModelCache::load_remote(const model::ModelSource& source,
                                                   std::optional<ModelTask> task) {
  auto endpoint = remote_endpoint(source.payload());
  if (!endpoint) return fail(std::move(endpoint.error()));
  auto bundle = remote_model_bundle(source, **endpoint, task);
  if (!bundle) return fail(std::move(bundle.error()));
  auto nothing = (*endpoint)->in_flight->try_reserve(0);
  if (!nothing) return fail(TavroError::other("a remote model's admission refused no bytes"));
  model::LoadedEntry entry;
  entry.runner = std::make_shared<RemoteRunner>(**endpoint, std::move(*bundle));
  entry.lease = std::make_shared<std::atomic<std::uint64_t>>(0);
  entry.residency = std::make_shared<model::Residency>(model::Residency{std::move(*nothing)});
  entry.release_signal = released_;
  entry.reserved_bytes = 0;
  log::info("tavro_ai::model::cache", "remote model loaded", {{"model_id", source.display()}});
  return entry;
}

Result<model::ResolvedModel> ModelCache::resolve(const model::ModelSource& source,
                                                 std::optional<ModelTask> task) const {
  if (source.kind() == model::ModelSource::Kind::Remote) {
    return fail(model::model_error(
        source.display(),
        fmt::format("no remote model '{}' is declared: add [models.remote.{}] to this "
                    "deployment's configuration",
                    source.payload(), source.payload())));
  }
  model::ResolverContext ctx;
  ctx.hub = options_.hub.get();
  ctx.local_model_root = options_.local_model_root;
  return model::resolve_model_files(ctx, source, task.value_or(ModelTask::TextEmbedding));
}

Result<SharedBundle> ModelCache::describe(const model::CacheKey& key,
                                          const model::ResolvedModel& files) {
  const auto precision = options_.device_request.compute_precision;
  return described_.get_or_load(
      key, [&]() -> Result<SharedBundle> { return load_model_bundle(files, precision); },
      [](const SharedBundle& b) { return b->files_unchanged(); });
}

Result<model::LoadedEntry> ModelCache::load_local(
    const model::CacheKey& key, const model::ModelSource& source, std::optional<ModelTask> task,
    const std::shared_ptr<concurrency::DeviceMemoryBudget>& budget) {
  if (auto p = check_placement(); !p) return fail(std::move(p.error()));
  auto request = options_.device_request.narrow_to(key.device);
  if (!request) return fail(std::move(request.error()));
  auto files = resolve(source, task);
  if (!files) return fail(std::move(files.error()));
  auto bundle = describe(key, *files);
  if (!bundle) return fail(std::move(bundle.error()));
  auto reservation = model::reserve_device_memory(loaded_, *released_, budget,
                                                  files->residency_bytes, key, source.display());
  if (!reservation) return fail(std::move(reservation.error()));
  if (options_.before_build)
    if (auto r = options_.before_build(key); !r) return fail(std::move(r.error()));
  auto built = load_local_model(*files, *bundle, *request, concurrency::CudaDriver::open());
  if (!built) return fail(std::move(built.error()));
  model::LoadedEntry entry;
  entry.runner = std::make_shared<LocalRunner>(std::move(*built));
  entry.lease = std::make_shared<std::atomic<std::uint64_t>>(0);
  entry.residency = std::make_shared<model::Residency>(model::Residency{std::move(*reservation)});
  entry.release_signal = released_;
  entry.reserved_bytes = files->residency_bytes;
  log::info(
      "tavro_ai::model::cache", "model loaded",
      {{"model_id", source.display()}, {"device", key.device}, {"bytes", entry.reserved_bytes}});
  return entry;
}

Result<ModelHandle> ModelCache::get_or_load(const model::ModelSource& source,
                                            std::optional<ModelTask> task) {
  const auto& r = options_.device_request;
  auto budget = options_.scheduler ? options_.scheduler->device(r.ordinal) : nullptr;
  if (!budget) {
    return fail(TavroError::config(fmt::format(
        "device {} has no admission budget in this session: it is not one of the configured "
        "[gpu] devices {}",
        r.ordinal, device_list_text(r.devices))));
  }
  const bool remote = source.kind() == model::ModelSource::Kind::Remote;
  // A remote model is asked for text embedding when no task is given.
  if (remote && !task) task = ModelTask::TextEmbedding;
  model::CacheKey key{source.display(), r.ordinal, task};
  auto handle = loaded_.get_or_load(
      key,
      [&]() { return remote ? load_remote(source, task) : load_local(key, source, task, budget); },
      [](const model::LoadedEntry& e) -> Result<bool> {
        const auto* bundle = runner_bundle(*e.runner);
        return bundle ? bundle->files_unchanged() : Result<bool>(true);
      });
  if (!handle) return fail(std::move(handle.error()));
  if (const auto* runner = dynamic_cast<const RemoteRunner*>((*handle)->runner().get()))
    return ModelHandle(std::move(*handle), runner->endpoint().in_flight);
  return ModelHandle(std::move(*handle), std::move(budget));
}

Result<SharedBundle> ModelCache::get_or_load_reference(const model::ModelSource& source,
                                                       std::optional<ModelTask> task) {
  if (auto p = check_placement(); !p) return fail(std::move(p.error()));
  if (source.kind() == model::ModelSource::Kind::Remote) {
    auto endpoint = remote_endpoint(source.payload());
    if (!endpoint) return fail(std::move(endpoint.error()));
    return remote_model_bundle(source, **endpoint, task);
  }
  auto files = resolve(source, task);
  if (!files) return fail(std::move(files.error()));
  model::CacheKey key{source.display(), options_.device_request.ordinal, task};
  return describe(key, *files);
}

}  // namespace tavro::inference
