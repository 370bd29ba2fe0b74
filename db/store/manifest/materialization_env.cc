#include "db/store/manifest/materialization_env.h"

#include <variant>

#include "db/store/manifest/descriptor.h"

namespace tavro::store {

MaterializationEnv materialization_env_host() {
  return MaterializationEnv{std::string(kEngineVersion), ComputeDevice{}, {}, std::nullopt};
}

MaterializationEnv materialization_env_with_device(ComputeDevice::Kind kind, std::uint32_t ordinal,
                                                   std::vector<ModelIdentity> models) {
  ComputeDevice device;
  if (!models.empty() && kind != ComputeDevice::Kind::Cpu) device = ComputeDevice{kind, ordinal};
  return MaterializationEnv{std::string(kEngineVersion), device, std::move(models), std::nullopt};
}

namespace {

void write_device(JsonWriter& w, const ComputeDevice& d) {
  if (d.kind == ComputeDevice::Kind::Cpu) {
    w.string("cpu");
    return;
  }
  w.begin_object();
  w.key(d.kind == ComputeDevice::Kind::Cuda ? "cuda" : "metal");
  w.begin_object();
  w.member_u32("ordinal", d.ordinal);
  w.end_object();
  w.end_object();
}

void write_run(JsonWriter& w, const ModelRun& run) {
  w.begin_object();
  if (const auto* local = std::get_if<LocalRun>(&run.value)) {
    w.member_string("runner", "local");
    w.member_string("backend", kLocalBackendName);
    w.member_string("compute_precision", config::as_str(local->compute_precision));
    w.member_string("content_digest", local->content_digest);
    if (local->quantization) w.member_string("quantization", as_str(*local->quantization));
  } else if (const auto* remote = std::get_if<RemoteRun>(&run.value)) {
    w.member_string("runner", "remote");
    w.member_string("protocol", config::as_str(remote->protocol));
    w.member_string("url", remote->url);
    w.member_string("model", remote->model);
    w.member_u64("dimensions", remote->dimensions);
    w.member_string("revision", remote->revision);
  } else {
    w.member_string("runner", "external_import");
  }
  w.end_object();
}

}  // namespace

void write_json(JsonWriter& w, const ModelIdentity& model) {
  w.begin_object();
  w.member_string("model_id", model.model_id);
  w.key("run");
  write_run(w, model.run);
  w.end_object();
}

void write_json(JsonWriter& w, const MaterializationEnv& env) {
  w.begin_object();
  w.member_string("engine_version", env.engine_version);
  w.key("device");
  write_device(w, env.device);
  write_list_member(w, "models", env.models);
  if (env.kernel_admission_profile)
    w.member_string("kernel_admission_profile", *env.kernel_admission_profile);
  w.end_object();
}

void write_json(JsonWriter& w, const LeafDigest& leaf) {
  w.begin_object();
  w.key("key");
  w.begin_object();
  if (const auto* rg = std::get_if<LeafKey::RowGroup>(&leaf.key.value)) {
    w.member_string("kind", "row_group");
    w.member_u32("index", rg->index);
    w.member_u64("offset", rg->offset);
    w.member_u64("length", rg->length);
  } else {
    w.member_string("kind", "file");
    w.member_string("name", std::get<LeafKey::File>(leaf.key.value).name);
  }
  w.end_object();
  w.member_string("digest", leaf.digest);
  w.end_object();
}

nlohmann::ordered_json to_json_value(const MaterializationEnv& env) {
  JsonWriter w(JsonWriter::Layout::Compact);
  write_json(w, env);
  return nlohmann::ordered_json::parse(w.take());
}

}  // namespace tavro::store
