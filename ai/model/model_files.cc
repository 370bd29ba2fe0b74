#include "ai/model/model_files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/utf8.h"

namespace tavro::model {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Parses one JSON document with nothing but whitespace after it.
std::optional<nlohmann::json> parse_json(const std::string& text, std::string* error = nullptr) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

// Reads a whole file; the errno of a failure otherwise.
std::expected<std::string, int> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(errno != 0 ? errno : EIO);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(EIO);
  return ss.str();
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

std::string_view family_name(EncoderFamily family) {
  switch (family) {
    case EncoderFamily::Bert: return "Bert";
    case EncoderFamily::DistilBert: return "DistilBert";
    case EncoderFamily::ModernBert: return "ModernBert";
    case EncoderFamily::OpenClip: return "OpenClip";
    case EncoderFamily::ClapAudio: return "ClapAudio";
  }
  return "Bert";
}

TavroError model_error(std::string model_id, std::string message) {
  return TavroError::Model{std::move(model_id), std::move(message)};
}

std::optional<EncoderFamily> architecture_from_model_type(std::string_view t) {
  if (t == "bert" || t == "roberta" || t == "camembert" || t == "xlm-roberta") {
    return EncoderFamily::Bert;
  }
  if (t == "distilbert") return EncoderFamily::DistilBert;
  if (t == "modernbert") return EncoderFamily::ModernBert;
  return std::nullopt;
}

std::optional<EncoderFamily> detect_architecture(const nlohmann::json& config) {
  if (!config.is_object()) return EncoderFamily::Bert;
  auto is_clap = [](const nlohmann::json& v) { return v.is_string() && v == "clap_audio_model"; };
  if (auto it = config.find("model_type"); it != config.end() && is_clap(*it)) {
    return EncoderFamily::ClapAudio;
  }
  if (auto ac = config.find("audio_config"); ac != config.end() && ac->is_object()) {
    if (auto it = ac->find("model_type"); it != ac->end() && is_clap(*it)) {
      return EncoderFamily::ClapAudio;
    }
  }
  if (auto arch = config.find("architectures"); arch != config.end() && arch->is_array()) {
    for (const auto& a : *arch) {
      if (a.is_string() && (a == "ClapAudioModelWithProjection" || a == "ClapModel")) {
        return EncoderFamily::ClapAudio;
      }
    }
  }
  if (config.contains("model_cfg")) return EncoderFamily::OpenClip;
  auto mt = config.find("model_type");
  if (mt == config.end() || !mt->is_string()) return EncoderFamily::Bert;
  return architecture_from_model_type(mt->get_ref<const std::string&>());
}

EncoderFamily adapter_family_from_model_type(std::string_view t) {
  if (t == "clap_audio_model") return EncoderFamily::ClapAudio;
  if (t == "open_clip") return EncoderFamily::OpenClip;
  if (t == "distilbert") return EncoderFamily::DistilBert;
  if (t == "modernbert") return EncoderFamily::ModernBert;
  return EncoderFamily::Bert;
}

bool family_has_tower(std::optional<EncoderFamily> family, std::optional<Tower> tower) {
  if (!tower) return true;
  if (!family) return false;
  switch (*tower) {
    case Tower::Text: return *family != EncoderFamily::ClapAudio;
    case Tower::Vision: return *family == EncoderFamily::OpenClip;
    case Tower::Audio: return *family == EncoderFamily::ClapAudio;
  }
  return false;
}

std::string config_model_type(const nlohmann::json& config) {
  if (config.is_object()) {
    if (auto it = config.find("model_type"); it != config.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "bert";
}

std::optional<std::uint64_t> config_num_layers(std::string_view model_type,
                                               const nlohmann::json& config) {
  auto c = normalize_encoder_config(model_type, config);
  if (!c.is_object()) return std::nullopt;
  auto it = c.find("num_hidden_layers");
  if (it == c.end()) it = c.find("num_layers");
  if (it == c.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<fs::path> locate_model_files(const fs::path& dir, ModelFileRole role) {
  bool clip = path_exists(dir / kOpenClipConfigFile) && path_exists(dir / kOpenClipWeightsFile);
  std::vector<std::string_view> names;
  if (role == ModelFileRole::Config) {
    names = clip ? std::vector{kOpenClipConfigFile, kConfigFile}
                 : std::vector{kConfigFile, kOpenClipConfigFile};
  } else {
    names = clip ? std::vector{kOpenClipWeightsFile, kWeightsFile, kGgufFile}
                 : std::vector{kWeightsFile, kOpenClipWeightsFile, kGgufFile};
  }
  for (auto n : names) {
    if (path_exists(dir / n)) return dir / n;
  }
  return std::nullopt;
}

std::optional<LocatedWeights> locate_weights(const fs::path& dir) {
  auto p = locate_model_files(dir, ModelFileRole::Weights);
  if (!p) return std::nullopt;
  bool gguf = p->filename() == kGgufFile;
  return LocatedWeights{{*p}, gguf};
}

TokenizerFile locate_tokenizer_file(const fs::path& dir) {
  if (path_exists(dir / kTokenizerFile))
    return {TokenizerFile::Kind::TokenizerJson, dir / kTokenizerFile};
  if (path_exists(dir / kClipVocabFile))
    return {TokenizerFile::Kind::ClipVocab, dir / kClipVocabFile};
  return {};
}

std::optional<nlohmann::json> load_preprocessor_config(const fs::path& dir) {
  auto text = read_file(dir / kPreprocessorFile);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

Result<std::optional<nlohmann::json>> read_pooling_config(const fs::path& dir,
                                                          const std::string& model_id) {
  auto p = dir / kPoolingFile;
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec && (ec == std::errc::no_such_file_or_directory || st.type() == fs::file_type::not_found)) {
    return std::nullopt;
  }
  auto text = read_file(p);
  if (!text) {
    if (text.error() == ENOENT) return std::nullopt;
    return fail(model_error(
        model_id, fmt::format("1_Pooling/config.json is present but could not be opened: {}",
                              errno_text(text.error()))));
  }
  std::string err;
  auto doc = parse_json(*text, &err);
  if (!doc) {
    return fail(model_error(
        model_id, fmt::format("1_Pooling/config.json is present but unparseable: {}", err)));
  }
  return std::optional<nlohmann::json>(std::move(*doc));
}

TavroError stray_gguf_error(const ModelSource& source, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return model_error(source.display(),
                     fmt::format("Found GGUF file(s) {} but no '{}' — the canonical "
                                 "quantized-weights filename (mirrors model.safetensors); rename "
                                 "to '{}' to load it",
                                 fmt::join(names, ", "), kGgufFile, kGgufFile));
}

Result<ResolvedModel> resolve_model_directory(const fs::path& dir, const ModelSource& source,
                                              ModelTask task) {
  auto model_id = source.display();
  if (!path_exists(dir)) {
    return fail(
        model_error(model_id, fmt::format("Model directory does not exist: {}", dir.string())));
  }
  auto config_path = locate_model_files(dir, ModelFileRole::Config);
  if (!config_path) {
    return fail(
        model_error(model_id, "Missing config.json or open_clip_config.json in model directory"));
  }
  auto text = read_file(*config_path);
  if (!text) return fail(TavroError::io(text.error(), config_path->string()));
  std::string err;
  auto config = parse_json(*text, &err);
  if (!config) return fail(TavroError::Json{std::make_shared<JsonError>(err)});

  auto weights = locate_weights(dir);
  if (!weights) {
    constexpr std::string_view kNoWeights =
        "No model weights found (need model.safetensors, open_clip_model.safetensors, or "
        "model.gguf)";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(model_error(model_id, std::string(kNoWeights)));
    std::vector<std::string> stray;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto name = it->path().filename().string();
      if (!valid_utf8(name)) continue;
      if (ends_with(name, ".gguf") && name != kGgufFile) stray.push_back(name);
    }
    if (!stray.empty()) return fail(stray_gguf_error(source, std::move(stray)));
    return fail(model_error(model_id, std::string(kNoWeights)));
  }

  ResolvedModel r;
  r.model_id = model_id;
  r.config_path = *config_path;
  r.config = std::move(*config);
  r.weights = std::move(weights->paths);
  r.weights_are_gguf = weights->weights_are_gguf;
  r.tokenizer = locate_tokenizer_file(dir);
  auto residency = estimate_residency(r.weights_are_gguf, r.weights, r.config, model_id);
  if (!residency) return fail(std::move(residency.error()));
  r.residency_bytes = *residency;
  r.preprocessor_config = load_preprocessor_config(dir);
  auto pooling = read_pooling_config(dir, model_id);
  if (!pooling) return fail(std::move(pooling.error()));
  r.pooling_config = std::move(*pooling);
  r.task = task;
  return r;
}

RepoListingKind classify_repo_listing(const std::optional<std::vector<std::string>>& listing,
                                      std::string_view canonical) {
  if (!listing) return {RepoListingKind::NoListing{}};
  RepoListingKind::Safetensors st;
  for (const auto& n : *listing) {
    if (ends_with(n, ".safetensors")) st.names.push_back(n);
  }
  if (!st.names.empty()) return {std::move(st)};
  if (std::find(listing->begin(), listing->end(), canonical) != listing->end()) {
    return {RepoListingKind::CanonicalGguf{}};
  }
  RepoListingKind::StrayGguf stray;
  for (const auto& n : *listing) {
    if (ends_with(n, ".gguf")) stray.names.push_back(n);
  }
  if (stray.names.empty()) return {RepoListingKind::Empty{}};
  std::sort(stray.names.begin(), stray.names.end());
  return {std::move(stray)};
}

TavroError note_failed_safetensors_downloads(TavroError error,
                                             const std::vector<std::string>& names) {
  if (const auto* m = error.as<TavroError::Model>()) {
    return model_error(
        m->model_id,
        fmt::format(
            "{} (repo listing named safetensors sibling(s) {} but every download attempt failed)",
            m->message, fmt::join(names, ", ")));
  }
  return error;
}

nlohmann::json normalize_encoder_config(std::string_view model_type, const nlohmann::json& config) {
  nlohmann::json c = config;
  if (model_type != "distilbert" || !c.is_object()) return c;
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"dim", "hidden_size"},
      {"n_heads", "num_attention_heads"},
      {"n_layers", "num_hidden_layers"},
      {"hidden_dim", "intermediate_size"},
      {"dropout", "hidden_dropout_prob"},
      {"attention_dropout", "attention_probs_dropout_prob"},
      {"activation", "hidden_act"},
  };
  for (auto [from, to] : kAliases) {
    auto it = c.find(std::string(from));
    if (it != c.end() && !c.contains(std::string(to))) c[std::string(to)] = *it;
  }
  if (!c.contains("type_vocab_size")) c["type_vocab_size"] = 2;
  if (!c.contains("layer_norm_eps")) c["layer_norm_eps"] = 1e-12;
  return c;
}

std::vector<RequiredLinear> required_layer_tensors(EncoderFamily family,
                                                   const std::set<std::string>& tensor_names,
                                                   std::uint64_t layers) {
  static constexpr std::string_view kBert[] = {".attention.self.query", ".attention.self.key",
                                               ".attention.self.value", ".attention.output.dense",
                                               ".intermediate.dense",   ".output.dense"};
  static constexpr std::string_view kDistil[] = {".attention.q_lin", ".attention.k_lin",
                                                 ".attention.v_lin", ".attention.out_lin",
                                                 ".ffn.lin1",        ".ffn.lin2"};
  static constexpr std::string_view kModern[] = {".attn.Wqkv", ".attn.Wo", ".mlp.Wi", ".mlp.Wo"};
  std::vector<RequiredLinear> out;
  std::string prefix;
  std::span<const std::string_view> suffixes;
  bool bias = true;
  switch (family) {
    case EncoderFamily::Bert:
      prefix = tensor_names.contains("bert.embeddings.word_embeddings.weight")
                   ? "bert.encoder.layer."
                   : "encoder.layer.";
      suffixes = kBert;
      break;
    case EncoderFamily::DistilBert:
      prefix = "distilbert.transformer.layer.";
      suffixes = kDistil;
      break;
    case EncoderFamily::ModernBert:
      prefix = "model.layers.";
      suffixes = kModern;
      bias = false;
      break;
    default: return out;
  }
  for (std::uint64_t i = 0; i < layers; ++i) {
    for (auto s : suffixes) out.push_back({fmt::format("{}{}{}", prefix, i, s), bias});
  }
  return out;
}

}  // namespace tavro::model
