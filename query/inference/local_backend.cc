#include "query/inference/local_backend.h"

namespace tavro::query {

namespace {

class CacheBackend final : public ModelBackend {
 public:
  explicit CacheBackend(std::shared_ptr<const inference::InferenceBackend> backend)
      : backend_(std::move(backend)) {}
  std::uint64_t embedding_dim() const override { return backend_->embedding_dim(); }
  std::optional<float> target_std() const override { return backend_->target_std(); }
  std::optional<RegressionForm> regression_form() const override {
    const auto* form = backend_->regression_form();
    if (!form) return std::nullopt;
    return *form;
  }
  Result<std::vector<std::uint32_t>> row_costs(const std::vector<arrow::Array>& columns,
                                               ModelTask task) const override {
    return backend_->row_costs(columns, task);
  }
  Result<std::uint64_t> max_row_cost(ModelTask task) const override {
    return backend_->max_row_cost(task);
  }
  Result<PreparedChunk> prepare(const std::vector<arrow::Array>& columns,
                                ModelTask task) const override {
    return backend_->prepare(columns, task);
  }
  ForwardPermit admit_forward() const override { return backend_->admit_forward(); }
  std::expected<BackendOutput, ForwardError> forward(PreparedChunk chunk) const override {
    return backend_->forward(std::move(chunk));
  }

 private:
  std::shared_ptr<const inference::InferenceBackend> backend_;
};

class CacheLoader final : public BackendLoader {
 public:
  explicit CacheLoader(inference::InferenceContext context) : context_(std::move(context)) {}
  Result<std::shared_ptr<const ModelBackend>> load(const ModelSource& source,
                                                   ModelTask task) const override {
    auto backend = context_.load(source, task);
    if (!backend) return fail(std::move(backend.error()));
    return std::make_shared<const CacheBackend>(std::move(*backend));
  }

 private:
  inference::InferenceContext context_;
};

}  // namespace

std::shared_ptr<const BackendLoader> cache_backend_loader(inference::InferenceContext context) {
  return std::make_shared<const CacheLoader>(std::move(context));
}

}  // namespace tavro::query
