#include "ai/inference/load_bookkeeping.h"

namespace tavro::inference {

namespace {

std::string source_kind(model::ModelSource::Kind kind) {
  switch (kind) {
    case model::ModelSource::Kind::HuggingFace: return "huggingface";
    case model::ModelSource::Kind::Local: return "local";
    case model::ModelSource::Kind::Remote: return "remote";
  }
  return "local";
}

catalog::LoadedModelRecord load_record(const model::ModelSource& source,
                                       std::optional<config::ModelTask> task,
                                       std::optional<std::string> location) {
  catalog::LoadedModelRecord r;
  r.name = source.display();
  r.version = 1;
  r.model_type = source_kind(source.kind());
  r.task = task.value_or(config::ModelTask::TextEmbedding);
  r.remote = source.kind() == model::ModelSource::Kind::Remote;
  r.external_location = std::move(location);
  return r;
}

}  // namespace

Status record_model_load(const catalog::TenantCatalog& catalog, const model::ModelSource& source,
                         std::optional<config::ModelTask> task,
                         std::optional<std::string> location) {
  return catalog::register_loaded(catalog::ModelRepo(catalog), catalog.current_tenant(),
                                  load_record(source, task, std::move(location)));
}

}  // namespace tavro::inference
