#pragma once

// The per-session owner of every model brought into this process. Callers
// never load a model themselves: they ask the cache for a runnable model
// (get_or_load) or for a model's description without its weights
// (get_or_load_reference). A model is loaded at most once per key (model
// text, device, task) at a time; a failed load leaves nothing behind, and a
// request that waited for it may become the next loader. A loaded model
// holds its reserved device memory for as long as the cache keeps it;
// idle models give way when a device runs short, and when more than
// `[inference] max_loaded_models` are kept. A cached model whose files
// changed on disk is loaded afresh on its next request, while the holders
// of the old one keep running it.
//
// A declared remote model ("remote:<name>") is loaded without device
// memory or placement: its entry holds the endpoint, whose in-flight
// permits stand where a device's forward permits stand for a local model.
//
// Loads run on the caller's thread and block it; requests for cached
// models are served meanwhile.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ai/concurrency/device_budget.h"
#include "ai/concurrency/device_select.h"
#include "ai/inference/model_bundle.h"
#include "ai/inference/model_runner.h"
#include "ai/model/hub/hub.h"
#include "ai/model/loaded_models.h"
#include "ai/model/memo.h"
#include "ai/model/model_source.h"
#include "ai/model/resolver.h"

namespace tavro::inference {

// A loaded model as the cache hands it out. While any copy is alive the
// model stays runnable (even after the cache dropped its entry) and its
// memory reservation stays taken.
class ModelHandle {
 public:
  ModelHandle(std::shared_ptr<model::LoadedModel> loaded,
              std::shared_ptr<concurrency::DeviceMemoryBudget> admission)
      : loaded_(std::move(loaded)), admission_(std::move(admission)) {}

  const model::ModelRunner& runner() const { return *loaded_->runner(); }
  const std::shared_ptr<model::ModelRunner>& shared_runner() const { return loaded_->runner(); }
  // The description the model was built from.
  const ModelBundle& bundle() const { return *runner_bundle(runner()); }
  // The device's admission record (a remote model's in-flight record): its
  // forward permits.
  const std::shared_ptr<concurrency::DeviceMemoryBudget>& admission() const { return admission_; }

 private:
  std::shared_ptr<model::LoadedModel> loaded_;
  std::shared_ptr<concurrency::DeviceMemoryBudget> admission_;
};

struct ModelCacheOptions {
  concurrency::DeviceRequest device_request;
  std::shared_ptr<const concurrency::GpuScheduler> scheduler;
  std::size_t max_loaded_models = 8;
  std::size_t max_described_models = 1024;
  std::shared_ptr<const model::hub::HubCache> hub;
  std::optional<std::filesystem::path> local_model_root;
  // Called right before a model's weights are built, with the key; an error
  // ends that load. Lets the bookkeeping of a load (and tests) see loads.
  std::function<Status(const model::CacheKey&)> before_build;
};

// The description of a declared remote model, for text embedding only
// (a task left open means text embedding).
[[nodiscard]] Result<SharedBundle> remote_model_bundle(const model::ModelSource& source,
                                                       const RemoteEndpoint& endpoint,
                                                       std::optional<ModelTask> task);

class ModelCache {
 public:
  explicit ModelCache(ModelCacheOptions options);

  // Builds one endpoint per declared remote model, in name order; the
  // first failing declaration's error. Called once, before any request.
  [[nodiscard]] Status with_remote_models(
      const std::map<std::string, config::RemoteModelConfig>& declared);
  // The declared remote model, or its Model error.
  [[nodiscard]] Result<const RemoteEndpoint*> remote_endpoint(const std::string& name) const;

  // The loaded model for (source, this cache's device, task).
  Result<ModelHandle> get_or_load(const model::ModelSource& source, std::optional<ModelTask> task);
  // The model's description, built when needed; reserves nothing and
  // loads no weights.
  Result<SharedBundle> get_or_load_reference(const model::ModelSource& source,
                                             std::optional<ModelTask> task);

  std::int32_t device() const { return options_.device_request.ordinal; }
  const concurrency::DeviceRequest& device_request() const { return options_.device_request; }
  std::size_t loaded_count() const { return loaded_.size(); }
  std::size_t described_count() const { return described_.size(); }

 private:
  struct BundleTraits {
    using Handle = SharedBundle;
    static const void* identity(const SharedBundle& b) { return b.get(); }
    static bool idle(const SharedBundle&) { return true; }
    static Handle hand_out(const SharedBundle& b) { return b; }
  };
  using DescribedMemo = model::Memo<SharedBundle, BundleTraits>;

  Status check_placement() const;
  Result<model::ResolvedModel> resolve(const model::ModelSource& source,
                                       std::optional<ModelTask> task) const;
  Result<SharedBundle> describe(const model::CacheKey& key, const model::ResolvedModel& files);
  Result<model::LoadedEntry> load_local(
      const model::CacheKey& key, const model::ModelSource& source, std::optional<ModelTask> task,
      const std::shared_ptr<concurrency::DeviceMemoryBudget>& budget);
  Result<model::LoadedEntry> load_remote(const model::ModelSource& source,
                                         std::optional<ModelTask> task);

  ModelCacheOptions options_;
  std::map<std::string, RemoteEndpoint> remote_endpoints_;
  std::shared_ptr<concurrency::ReleaseSignal> released_;
  model::LoadedMemo loaded_;
  DescribedMemo described_;
};

}  // namespace tavro::inference
