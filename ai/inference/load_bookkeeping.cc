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
                                       std::optional<model::ModelTask> task,
                                       const model::ResolvedModel& files) {
  catalog::LoadedModelRecord r;
  r.name = source.display();
  r.version = 1;
  r.model_type = source_kind(source.kind());
  r.task = task.value_or(model::ModelTask::TextEmbedding);
  r.remote = source.kind() == model::ModelSource::Kind::Remote;
  if (!files.config_path.empty()) r.external_location = files.config_path.parent_path().string();
  return r;
}

}  // namespace

Status record_model_load(const catalog::TenantCatalog& catalog, const model::ModelSource& source,
                         std::optional<model::ModelTask> task, const model::ResolvedModel& files) {
  return catalog::register_loaded(catalog::ModelRepo(catalog), catalog.current_tenant(),
                                  load_record(source, task, files));
}

}  // namespace tavro::inference
