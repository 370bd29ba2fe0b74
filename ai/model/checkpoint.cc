#include "ai/model/checkpoint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

namespace tavro::model {

Result<GgufHeader> read_gguf_header(const std::filesystem::path& path,
                                    const std::string& model_id) {
  auto h = read_gguf_file_header(path);
  if (h) return std::move(*h);
  if (h.error().io) {
    return fail(
        model_error(model_id, fmt::format("failed to open {}: {}", path.string(), h.error().text)));
  }
  return fail(model_error(model_id, fmt::format("failed to parse GGUF header of {}: {}",
                                                path.string(), h.error().text)));
}

TavroError unsupported_gguf_type(const std::string& model_id, const GgufTensorInfo& tensor,
                                 const std::filesystem::path& path) {
  return model_error(model_id,
                     fmt::format("GGUF tensor '{}' in {} has unsupported dtype {} — expected a "
                                 "k-quant format (q4_0..q6k) or F32/F16/BF16",
                                 tensor.name, path.string(), ggml_type_info(tensor.type).name));
}

Result<std::vector<RequiredLinear>> validate_gguf_checkpoint(const GgufHeader& header,
                                                             EncoderFamily family,
                                                             std::uint64_t layers,
                                                             const std::filesystem::path& path,
                                                             const std::string& model_id) {
  for (const auto& t : header.tensors) {
    if (!ggml_type_info(t.type).accepted) return fail(unsupported_gguf_type(model_id, t, path));
  }
  if (layers > kMaxEncoderLayers) {
    return fail(
        model_error(model_id, fmt::format("config.json declares {} layers, more than the {} "
                                          "an encoder may have",
                                          layers, kMaxEncoderLayers)));
  }
  std::set<std::string> names;
  for (const auto& t : header.tensors) names.insert(t.name);
  auto required = required_layer_tensors(family, names, layers);
  std::vector<std::string> missing;
  for (const auto& r : required) {
    if (!names.contains(r.module_path + ".weight")) missing.push_back(r.module_path + ".weight");
    if (r.has_bias && !names.contains(r.module_path + ".bias")) {
      missing.push_back(r.module_path + ".bias");
    }
  }
  if (!missing.empty()) {
    return fail(model_error(
        model_id, fmt::format("GGUF checkpoint {} is missing {} required tensor(s) for a {} "
                              "backbone with {} layers: {}",
                              path.string(), missing.size(), family_name(family), layers,
                              fmt::join(missing, ", "))));
  }
  return required;
}

}  // namespace tavro::model
