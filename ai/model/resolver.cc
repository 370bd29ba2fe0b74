#include "ai/model/resolver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <sstream>

#include "db/store/artifact/fine_tuned_resolution.h"

namespace tavro::model {

namespace fs = std::filesystem;

namespace {

struct Chain {
  std::set<std::string> seen;
  std::size_t depth = 0;
};

Result<ResolvedModel> resolve_nested(const ResolverContext& ctx, const ModelSource& source,
                                     ModelTask task, Chain& chain);

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

Result<nlohmann::json> parse_json_text(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(TavroError::Json{std::make_shared<JsonError>(e.what())});
  }
}

bool is_under(const fs::path& path, const fs::path& root) {
  auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// A directory the catalog recorded for the model; none when it is gone.
Result<std::optional<ResolvedModel>> resolve_recorded_directory(const catalog::ModelRow& row,
                                                                const std::string& dir_text,
                                                                const std::string& key,
                                                                ModelTask task) {
  fs::path dir(dir_text);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::optional<ResolvedModel>();
  auto config_path = locate_model_files(dir, ModelFileRole::Config);
  if (!config_path) return std::optional<ResolvedModel>();
  nlohmann::json config;
  if (row.config_json) {
    auto c = parse_json_text(*row.config_json);
    if (!c) return fail(std::move(c.error()));
    config = std::move(*c);
  } else {
    auto text = read_text(*config_path);
    if (!text) return fail(TavroError::io(errno != 0 ? errno : EIO, config_path->string()));
    auto c = parse_json_text(*text);
    if (!c) return fail(std::move(c.error()));
    config = std::move(*c);
  }
  auto weights = locate_weights(dir);
  if (!weights) return std::optional<ResolvedModel>();
  ResolvedModel r;
  r.model_id = key;
  r.config_path = *config_path;
  r.config = std::move(config);
  r.weights = std::move(weights->paths);
  r.weights_are_gguf = weights->weights_are_gguf;
  r.tokenizer = locate_tokenizer_file(dir);
  auto residency = estimate_residency(r.weights_are_gguf, r.weights, r.config, key);
  if (!residency) return fail(std::move(residency.error()));
  r.residency_bytes = *residency;
  auto pooling = read_pooling_config(dir, key);
  if (!pooling) return fail(std::move(pooling.error()));
  r.pooling_config = std::move(*pooling);
  r.preprocessor_config = load_preprocessor_config(dir);
  r.base_model_id = row.base_model_id;
  r.task = task;
  return std::optional<ResolvedModel>(std::move(r));
}

Result<std::optional<ResolvedModel>> resolve_from_catalog(const ResolverContext& ctx,
                                                          const ModelSource& source, ModelTask task,
                                                          Chain& chain) {
  if (ctx.catalog == nullptr) return std::optional<ResolvedModel>();
  auto key = source.display();
  auto cls = store::classify_catalog_model(*ctx.catalog, key);
  if (!cls) return fail(std::move(cls.error()));
  if (auto* dir = std::get_if<store::CatalogModelClass::RegisteredDirectory>(&cls->value)) {
    return resolve_recorded_directory(dir->row, dir->directory, key, task);
  }
  auto* ft = std::get_if<store::CatalogModelClass::FineTuned>(&cls->value);
  if (ft == nullptr) return std::optional<ResolvedModel>();

  if (chain.depth >= kMaxBaseModelDepth) {
    return fail(model_error(key, fmt::format("fine-tuned model '{}' sits more than {} base models "
                                             "deep; refusing a lineage that long",
                                             key, kMaxBaseModelDepth)));
  }
  auto base_source = ModelSource::parse(ft->base_model_id);
  if (!chain.seen.insert(base_source.display()).second) {
    return fail(model_error(key, fmt::format("fine-tuned model '{}' has base model '{}', which is "
                                             "already in its own lineage ({}): the base_model_id "
                                             "records form a cycle",
                                             key, ft->base_model_id, fmt::join(chain.seen, ", "))));
  }
  ++chain.depth;
  auto base = resolve_nested(ctx, base_source, task, chain);
  --chain.depth;
  if (!base) return fail(std::move(base.error()));
  auto prefix = store::fine_tuned_adapter_location(ft->row, key, ft->base_model_id);
  if (!prefix) return fail(std::move(prefix.error()));
  if (ctx.artifacts == nullptr) {
    return fail(model_error(key,
                            "fine-tuned model's adapter bundle cannot be fetched: this "
                            "session has no artifact store"));
  }
  auto fetched = store::fetch_fine_tuned_adapter(*ctx.artifacts, *prefix, key);
  if (!fetched) return fail(std::move(fetched.error()));
  base->model_id = key;
  base->base_model_id = ft->base_model_id;
  base->adapter_path = fetched->directory;
  return std::optional<ResolvedModel>(std::move(*base));
}

Result<ResolvedModel> resolve_nested(const ResolverContext& ctx, const ModelSource& source,
                                     ModelTask task, Chain& chain) {
  chain.seen.insert(source.display());
  auto from_catalog = resolve_from_catalog(ctx, source, task, chain);
  if (!from_catalog) return fail(std::move(from_catalog.error()));
  if (*from_catalog) return std::move(**from_catalog);
  switch (source.kind()) {
    case ModelSource::Kind::HuggingFace:
      if (ctx.hub == nullptr || ctx.hub->offline()) {
        return fail(model_error(
            source.display(), fmt::format("offline: `{}` was never resolved online on this catalog",
                                          source.payload())));
      }
      return resolve_from_hub(ctx, source.payload(), source, task);
    case ModelSource::Kind::Local: {
      auto dir = confine_local_model_path(ctx.local_model_root, source);
      if (!dir) return fail(std::move(dir.error()));
      return resolve_model_directory(*dir, source, task);
    }
    case ModelSource::Kind::Remote: break;
  }
  return fail(model_error(source.display(),
                          "a remote model is served by its endpoint; it has no local files to "
                          "resolve"));
}

// The first candidate the hub holds.
Result<std::optional<fs::path>> first_available_file(const hub::HubRepo& repo,
                                                     const std::vector<std::string>& names) {
  for (const auto& n : names) {
    auto p = repo.get(n);
    if (!p) return fail(std::move(p.error()));
    if (*p) return p;
  }
  return std::optional<fs::path>();
}

Result<std::vector<fs::path>> resolve_safetensors_weights(
    const hub::HubRepo& repo, const std::optional<std::vector<std::string>>& listing,
    const std::vector<std::string>& candidates, const std::string& model_text) {
  auto single = first_available_file(repo, candidates);
  if (!single) return fail(std::move(single.error()));
  if (*single) return std::vector<fs::path>{**single};
  std::vector<fs::path> out;
  if (listing) {
    for (const auto& n : *listing) {
      if (!n.ends_with(".safetensors")) continue;
      auto p = repo.get(n);
      if (!p) return fail(std::move(p.error()));
      if (*p) out.push_back(**p);
    }
  }
  if (out.empty()) return fail(model_error(model_text, "No safetensors weights found"));
  return out;
}

}  // namespace

Result<fs::path> confine_local_model_path(const std::optional<fs::path>& root,
                                          const ModelSource& source) {
  auto id = source.display();
  if (!root) {
    return fail(model_error(id,
                            "local model directories are not served: `[models] "
                            "local_model_root` is unset"));
  }
  fs::path base = root->lexically_normal();
  fs::path asked(source.payload());
  fs::path joined = (asked.is_absolute() ? asked : base / asked).lexically_normal();
  auto refuse = [&] {
    return fail(model_error(id,
                            "local model directories must lie under `[models] "
                            "local_model_root`"));
  };
  if (!is_under(joined, base)) return refuse();
  // Links inside the root may point anywhere; follow them only now, and
  // keep the result inside the root as well.
  std::error_code ec;
  auto real_root = fs::weakly_canonical(base, ec);
  if (ec) return refuse();
  auto real = fs::weakly_canonical(joined, ec);
  if (ec || !is_under(real, real_root)) return refuse();
  return real;
}

Result<ResolvedModel> resolve_model_files(const ResolverContext& ctx, const ModelSource& source,
                                          ModelTask task) {
  Chain chain;
  return resolve_nested(ctx, source, task, chain);
}

Result<ResolvedModel> resolve_from_hub(const ResolverContext& ctx, const std::string& repo_id,
                                       const ModelSource& source, ModelTask task) {
  auto model_text = source.display();
  auto repo = hub::HubRepo::model(*ctx.hub, repo_id);
  if (!repo) return fail(std::move(repo.error()));
  auto listing = repo->list_files();
  auto listed = [&](std::string_view name) {
    return listing && std::find(listing->begin(), listing->end(), name) != listing->end();
  };
  bool clip = listed(kOpenClipConfigFile) && listed(kOpenClipWeightsFile);
  std::vector<std::string> config_names =
      clip ? std::vector<std::string>{std::string(kOpenClipConfigFile), std::string(kConfigFile)}
           : std::vector<std::string>{std::string(kConfigFile), std::string(kOpenClipConfigFile)};
  std::vector<std::string> weight_names =
      clip ? std::vector<std::string>{std::string(kOpenClipWeightsFile), std::string(kWeightsFile)}
           : std::vector<std::string>{std::string(kWeightsFile), std::string(kOpenClipWeightsFile)};

  auto config_path = first_available_file(*repo, config_names);
  if (!config_path) return fail(std::move(config_path.error()));
  if (!*config_path) {
    return fail(model_error(
        model_text, fmt::format("Failed to download config: the repo holds none of [\"{}\", "
                                "\"{}\"]",
                                config_names[0], config_names[1])));
  }
  auto config_text = read_text(**config_path);
  if (!config_text) return fail(TavroError::io(errno != 0 ? errno : EIO, (*config_path)->string()));
  auto config = parse_json_text(*config_text);
  if (!config) return fail(std::move(config.error()));

  ResolvedModel r;
  r.model_id = model_text;
  r.config_path = **config_path;
  r.config = std::move(*config);
  r.task = task;

  auto pre = repo->get(std::string(kPreprocessorFile));
  if (!pre) return fail(std::move(pre.error()));
  if (*pre) {
    if (auto text = read_text(**pre)) {
      try {
        r.preprocessor_config = nlohmann::json::parse(*text);
      } catch (const nlohmann::json::exception&) {
      }
    }
  }
  auto pool = repo->get(std::string(kPoolingFile));
  if (!pool) return fail(std::move(pool.error()));
  if (*pool) {
    auto text = read_text(**pool);
    if (!text) return fail(TavroError::io(errno != 0 ? errno : EIO, (*pool)->string()));
    try {
      r.pooling_config = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
      return fail(model_error(
          model_text,
          fmt::format("1_Pooling/config.json is present but unparseable: {}", e.what())));
    }
  }

  auto kind = classify_repo_listing(listing, kGgufFile);
  if (std::holds_alternative<RepoListingKind::NoListing>(kind.kind)) {
    auto w = resolve_safetensors_weights(*repo, std::nullopt, weight_names, model_text);
    if (!w) return fail(std::move(w.error()));
    r.weights = std::move(*w);
  } else if (auto* st = std::get_if<RepoListingKind::Safetensors>(&kind.kind)) {
    auto w = resolve_safetensors_weights(*repo, listing, weight_names, model_text);
    if (!w) {
      if (w.error().is<TavroError::Model>()) {
        return fail(note_failed_safetensors_downloads(std::move(w.error()), st->names));
      }
      return fail(std::move(w.error()));
    }
    r.weights = std::move(*w);
  } else if (std::holds_alternative<RepoListingKind::CanonicalGguf>(kind.kind)) {
    auto g = repo->get(std::string(kGgufFile));
    if (!g) return fail(std::move(g.error()));
    if (!*g) {
      return fail(
          model_error(model_text, fmt::format("Failed to download {}: the repo lists it but "
                                              "the Hub has no such file",
                                              kGgufFile)));
    }
    r.weights = {**g};
    r.weights_are_gguf = true;
  } else if (auto* stray = std::get_if<RepoListingKind::StrayGguf>(&kind.kind)) {
    return fail(stray_gguf_error(source, stray->names));
  } else {
    return fail(model_error(model_text, "No safetensors weights found"));
  }

  auto tok = repo->get(std::string(kTokenizerFile));
  if (!tok) return fail(std::move(tok.error()));
  if (*tok) {
    r.tokenizer = {TokenizerFile::Kind::TokenizerJson, **tok};
  } else {
    auto vocab = repo->get(std::string(kClipVocabFile));
    if (!vocab) return fail(std::move(vocab.error()));
    if (*vocab) r.tokenizer = {TokenizerFile::Kind::ClipVocab, **vocab};
  }
  auto residency = estimate_residency(r.weights_are_gguf, r.weights, r.config, model_text);
  if (!residency) return fail(std::move(residency.error()));
  r.residency_bytes = *residency;
  return r;
}

}  // namespace tavro::model
