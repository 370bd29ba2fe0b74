#pragma once

// Small random text-tower checkpoints written by the tests: config.json and
// one safetensors file in a directory, plus the tensors as written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "encoders/encoder_error.h"
#include "encoders/text_tower.h"
#include "lora/lora_linear.h"
#include "lora/var_store.h"

namespace tavro::encoders::testing {

struct BertShape {
  std::uint64_t hidden = 64;
  std::uint64_t heads = 1;
  std::uint64_t layers = 2;
  std::uint64_t intermediate = 128;
  std::uint64_t vocab = 100;
  std::uint64_t positions = 64;
  std::uint64_t type_vocab = 2;
  double eps = 1e-12;
};

struct TextCheckpoint {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> files;
  lora::TensorMap tensors;  // bare names, as the reference reads them
};

// `prefix` ("" or "bert.") is put before every name in the file;
// `extra_config` is spliced into config.json's object.
TextCheckpoint write_bert_checkpoint(const std::filesystem::path& dir, const BertShape& shape,
                                     const std::string& prefix, std::uint64_t seed,
                                     const std::string& extra_config = "");

// The same random layers under DistilBERT's names ("distilbert." always);
// `tensors` holds the names as written. Shape fields map dim = hidden,
// n_heads = heads, hidden_dim = intermediate.
TextCheckpoint write_distilbert_checkpoint(const std::filesystem::path& dir, const BertShape& shape,
                                           std::uint64_t seed,
                                           const std::string& extra_config = "");

struct ModernBertShape {
  std::uint64_t hidden = 64;
  std::uint64_t heads = 1;
  std::uint64_t layers = 3;
  std::uint64_t intermediate = 128;
  std::uint64_t vocab = 100;
  std::uint64_t positions = 64;
  std::uint64_t every = 2;
  std::uint64_t local_attention = 8;
  double eps = 1e-5;
  double global_theta = 160000.0;
  double local_theta = 10000.0;
};

// `prefix` is "" or "model.".
TextCheckpoint write_modernbert_checkpoint(const std::filesystem::path& dir,
                                           const ModernBertShape& shape, const std::string& prefix,
                                           std::uint64_t seed,
                                           const std::string& extra_config = "");
std::map<std::string, at::Tensor> modernbert_reference_inputs(const TextCheckpoint& checkpoint,
                                                              const at::Tensor& ids,
                                                              const at::Tensor& mask,
                                                              const ModernBertShape& shape);

// ids [rows, seq] in [1, vocab) and a mask whose row r has lengths[r] ones.
struct TokenBatch {
  at::Tensor ids;
  at::Tensor mask;
};
TokenBatch token_batch(const std::vector<std::int64_t>& lengths, std::int64_t seq,
                       std::uint64_t vocab, std::uint64_t seed);

// The inputs of the tower references: "w.<name>" per checkpoint tensor, ids,
// mask, heads, layers, eps.
std::map<std::string, at::Tensor> reference_inputs(const TextCheckpoint& checkpoint,
                                                   const TokenBatch& batch, const BertShape& shape);

// The checkpoint as one GGUF file at `path`, each name as the safetensors
// file has it (`prefix` before the checkpoint's own name): the weights whose
// file names are in `quantized` in Q8_0, everything else F32. Returns the
// checkpoint's tensors with each quantized one replaced by its dequantised
// values, which is what a reference must read.
lora::TensorMap write_q8_0_gguf(const TextCheckpoint& checkpoint, const std::string& prefix,
                                const std::set<std::string>& quantized,
                                const std::filesystem::path& path);

// For every pooling mode, `pooled(mode)` equals the reference's result of
// that mode's name ("mean", "cls", "max", "weighted_mean") within 1e-5.
void expect_every_pooling(const std::function<EncoderResult<at::Tensor>(PoolingMode)>& pooled,
                          std::map<std::string, at::Tensor>& reference);

// A tower of `Model` read from the checkpoint's directory, on the CPU.
template <typename Model>
EncoderResult<Model> load_tower(const TextCheckpoint& checkpoint,
                                EncoderLoadOptions options = EncoderLoadOptions::text_defaults(),
                                std::shared_ptr<lora::VarMap> variables = nullptr) {
  if (!variables) variables = std::make_shared<lora::VarMap>();
  return Model::load_dir(options, checkpoint.dir, checkpoint.files, at::kCPU, variables);
}

// expect_every_pooling over towers of `Model` loaded with each mode,
// embedding `batch`.
template <typename Model>
void expect_every_tower_pooling(const TextCheckpoint& checkpoint, const TokenBatch& batch,
                                std::map<std::string, at::Tensor>& reference) {
  expect_every_pooling(
      [&](PoolingMode mode) -> EncoderResult<at::Tensor> {
        auto options = EncoderLoadOptions::text_defaults();
        options.pooling = mode;
        auto tower = load_tower<Model>(checkpoint, options);
        if (!tower) return std::unexpected(tower.error());
        if constexpr (requires { tower->encode(batch.ids, batch.mask); }) {
          return tower->encode(batch.ids, batch.mask);
        } else {
          return tower->embed(batch.ids, batch.mask);
        }
      },
      reference);
}

double max_diff(const at::Tensor& a, const at::Tensor& b);
// The largest difference over real tokens (mask [batch, seq]): padding
// positions carry no meaning.
double masked_diff(const at::Tensor& a, const at::Tensor& b, const at::Tensor& mask);

// The tower's exported adapters are exactly "layer.{i}.{module}.lora_a|b"
// for each of `modules` in each of `layers` layers, and its trainable list
// holds one tensor per name.
void expect_adapted_sites(AdapterWalks& tower, std::uint64_t layers,
                          const std::vector<std::string_view>& modules);

}  // namespace tavro::encoders::testing
