#pragma once

// A model's files: the checkpoint directory conventions, the record that
// names a resolved model's files (ResolvedModel), the detection of its
// encoder family from config.json, and the residency estimate read from the
// weight headers alone.
//
// Nothing here loads a tensor. Every refusal is a Model error naming the
// model and what is at fault; checkpoint headers are checked whole, with
// sizes in 128-bit arithmetic, before anything else reads them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/model/model_source.h"
#include "base/tavro_error.h"
#include "db/config/model_task.h"

namespace tavro::model {

using ModelTask = config::ModelTask;

inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kOpenClipConfigFile = "open_clip_config.json";
inline constexpr std::string_view kWeightsFile = "model.safetensors";
inline constexpr std::string_view kOpenClipWeightsFile = "open_clip_model.safetensors";
inline constexpr std::string_view kGgufFile = "model.gguf";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kClipVocabFile = "bpe_simple_vocab_16e6.txt.gz";
inline constexpr std::string_view kPoolingFile = "1_Pooling/config.json";
inline constexpr std::string_view kPreprocessorFile = "preprocessor_config.json";

enum class EncoderFamily : std::uint8_t { Bert, DistilBert, ModernBert, OpenClip, ClapAudio };
std::string_view family_name(EncoderFamily family);

enum class Tower : std::uint8_t { Text, Vision, Audio };

struct TokenizerFile {
  enum class Kind : std::uint8_t { TokenizerJson, ClipVocab, Absent };
  Kind kind = Kind::Absent;
  std::filesystem::path path;  // empty when Absent
};

enum class ModelFileRole : std::uint8_t { Config, Weights };

// The resolved file set of one model, as every local loader reads it.
struct ResolvedModel {
  std::string model_id;
  std::filesystem::path config_path;
  nlohmann::json config;
  std::vector<std::filesystem::path> weights;
  bool weights_are_gguf = false;
  TokenizerFile tokenizer;
  std::optional<nlohmann::json> pooling_config;
  std::optional<nlohmann::json> preprocessor_config;
  std::uint64_t residency_bytes = 0;
  std::optional<std::string> base_model_id;
  std::optional<std::filesystem::path> adapter_path;
  ModelTask task = ModelTask::TextEmbedding;
};

// The Model error "Model error: {model_id}: {message}".
TavroError model_error(std::string model_id, std::string message);

std::optional<EncoderFamily> detect_architecture(const nlohmann::json& config);
// "bert", "roberta", "camembert", "xlm-roberta" -> Bert; "distilbert";
// "modernbert"; anything else none.
std::optional<EncoderFamily> architecture_from_model_type(std::string_view model_type);
EncoderFamily adapter_family_from_model_type(std::string_view model_type);
bool family_has_tower(std::optional<EncoderFamily> family, std::optional<Tower> tower);
// config["model_type"] when it is a string, else "bert".
std::string config_model_type(const nlohmann::json& config);
std::optional<std::uint64_t> config_num_layers(std::string_view model_type,
                                               const nlohmann::json& config);

std::optional<std::filesystem::path> locate_model_files(const std::filesystem::path& dir,
                                                        ModelFileRole role);
struct LocatedWeights {
  std::vector<std::filesystem::path> paths;
  bool weights_are_gguf = false;
};
std::optional<LocatedWeights> locate_weights(const std::filesystem::path& dir);
TokenizerFile locate_tokenizer_file(const std::filesystem::path& dir);
std::optional<nlohmann::json> load_preprocessor_config(const std::filesystem::path& dir);
Result<std::optional<nlohmann::json>> read_pooling_config(const std::filesystem::path& dir,
                                                          const std::string& model_id);

// Resolves a local checkpoint directory. The caller has confined `dir` to
// where local models may live; this reads only inside it.
Result<ResolvedModel> resolve_model_directory(const std::filesystem::path& dir,
                                              const ModelSource& source, ModelTask task);

// How a hub repository's file listing names its weights.
struct RepoListingKind {
  struct Safetensors {
    std::vector<std::string> names;
  };
  struct CanonicalGguf {};
  struct StrayGguf {
    std::vector<std::string> names;
  };
  struct Empty {};
  struct NoListing {};
  std::variant<Safetensors, CanonicalGguf, StrayGguf, Empty, NoListing> kind;
};
RepoListingKind classify_repo_listing(const std::optional<std::vector<std::string>>& listing,
                                      std::string_view canonical);
TavroError stray_gguf_error(const ModelSource& source, std::vector<std::string> names);
TavroError note_failed_safetensors_downloads(TavroError error,
                                             const std::vector<std::string>& names);

// A copy of config.json with a DistilBERT configuration's keys also under
// their BERT names (never overwriting a key that is there).
nlohmann::json normalize_encoder_config(std::string_view model_type, const nlohmann::json& config);

// One linear layer an encoder layer must carry.
struct RequiredLinear {
  std::string module_path;
  bool has_bias = false;
  bool operator==(const RequiredLinear&) const = default;
};
std::vector<RequiredLinear> required_layer_tensors(EncoderFamily family,
                                                   const std::set<std::string>& tensor_names,
                                                   std::uint64_t layers);

// Estimated bytes the weights occupy once loaded, from their headers alone.
Result<std::uint64_t> estimate_residency(bool weights_are_gguf,
                                         const std::vector<std::filesystem::path>& weights,
                                         const nlohmann::json& config, const std::string& model_id);

}  // namespace tavro::model
