#include "ai/model/gguf_densify.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include "ai/model/checkpoint.h"
#include "ai/model/gguf.h"
#include "kernels/ggml_blocks.h"
#include "kernels/half_float.h"

namespace tavro::model {

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::vector<std::uint64_t> outermost_first(const std::vector<std::uint64_t>& gguf_dims) {
  return {gguf_dims.rbegin(), gguf_dims.rend()};
}

// The tensor's bytes as stored; the header already checked the range lies
// inside the file.
std::expected<std::vector<std::uint8_t>, std::string> read_tensor(std::FILE* f,
                                                                  const GgufHeader& header,
                                                                  const GgufTensorInfo& t) {
  if (!t.whole_blocks) {
    const auto& info = ggml_type_info(t.type);
    return std::unexpected(fmt::format("{} values are not a whole number of {} blocks of {}",
                                       t.elements, info.name, info.block_elements));
  }
  std::vector<std::uint8_t> bytes(t.bytes);
  const auto at = static_cast<off_t>(header.data_offset + t.offset);
  if (fseeko(f, at, SEEK_SET) != 0) return std::unexpected(std::strerror(errno));
  if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    return std::unexpected(std::ferror(f) ? std::string(std::strerror(errno))
                                          : std::string("the file ends inside the tensor"));
  }
  return bytes;
}

std::expected<std::vector<float>, std::string> dequantize(const GgufTensorInfo& t,
                                                          const std::vector<std::uint8_t>& bytes) {
  std::vector<float> out(t.elements);
  switch (t.type) {
    case GgmlType::F32: std::memcpy(out.data(), bytes.data(), out.size() * 4); return out;
    case GgmlType::F16:
    case GgmlType::BF16:
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto h = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        out[i] = t.type == GgmlType::F16 ? kernels::f16_to_f32(h) : kernels::bf16_to_f32(h);
      }
      return out;
    default: break;
  }
  const auto format = kernels::block_format_named(ggml_type_info(t.type).name);
  if (!format) {
    return std::unexpected(fmt::format("no dequantiser for {}", ggml_type_info(t.type).name));
  }
  if (!kernels::dequantize_blocks(*format, bytes, out)) {
    return std::unexpected(fmt::format("{} bytes do not hold {} values of {}", bytes.size(),
                                       out.size(), ggml_type_info(t.type).name));
  }
  return out;
}

DenseTensor cast(const std::vector<float>& values, std::vector<std::uint64_t> shape,
                 ComputeDtype dtype) {
  DenseTensor d{safetensors_dtype(dtype), std::move(shape), {}};
  if (dtype == ComputeDtype::F32) {
    d.bytes.resize(values.size() * 4);
    std::memcpy(d.bytes.data(), values.data(), d.bytes.size());
    return d;
  }
  d.bytes.resize(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t h = dtype == ComputeDtype::F16 ? kernels::f32_to_f16(values[i])
                                                       : kernels::f32_to_bf16(values[i]);
    d.bytes[2 * i] = static_cast<std::uint8_t>(h & 0xFF);
    d.bytes[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return d;
}

class Densifier {
 public:
  Densifier(std::FILE* f, const GgufHeader& header, ComputeDtype dtype, const std::string& model_id)
      : f_(f), header_(header), dtype_(dtype), model_id_(model_id) {}

  Result<std::vector<std::uint8_t>> read(const GgufTensorInfo& t) {
    auto bytes = read_tensor(f_, header_, t);
    if (!bytes) {
      return fail(model_error(
          model_id_, fmt::format("failed to read GGUF tensor '{}': {}", t.name, bytes.error())));
    }
    return std::move(*bytes);
  }

  Result<DenseTensor> dense(const GgufTensorInfo& t) {
    auto bytes = read(t);
    if (!bytes) return fail(std::move(bytes.error()));
    return dense_of(t, *bytes);
  }

  Result<DenseTensor> dense_of(const GgufTensorInfo& t, const std::vector<std::uint8_t>& bytes) {
    auto values = dequantize(t, bytes);
    if (!values) {
      return fail(model_error(
          model_id_, fmt::format("failed to dequantize '{}': {}", t.name, values.error())));
    }
    return cast(*values, outermost_first(t.dims), dtype_);
  }

  // A layer weight from its bytes as read: kept in its block format when
  // its type stays quantized, else dense in the compute dtype.
  Result<GgufLinear::Weight> weight_of(const GgufTensorInfo& t, std::vector<std::uint8_t> bytes) {
    if (!ggml_type_info(t.type).quantized) {
      auto d = dense_of(t, bytes);
      if (!d) return fail(std::move(d.error()));
      return std::make_shared<const DenseTensor>(std::move(*d));
    }
    const auto format = kernels::block_format_named(ggml_type_info(t.type).name);
    auto w =
        format
            ? kernels::make_quantized_weight(*format, outermost_first(t.dims), std::move(bytes))
            : std::unexpected(fmt::format("{} is not a block format", ggml_type_info(t.type).name));
    if (!w) {
      return fail(model_error(
          model_id_, fmt::format("failed to read GGUF tensor '{}': {}", t.name, w.error())));
    }
    return std::make_shared<const kernels::QuantizedWeight>(std::move(*w));
  }

 private:
  std::FILE* f_;
  const GgufHeader& header_;
  ComputeDtype dtype_;
  const std::string& model_id_;
};

}  // namespace

SafetensorsDtype safetensors_dtype(ComputeDtype dtype) {
  switch (dtype) {
    case ComputeDtype::F32: return SafetensorsDtype::F32;
    case ComputeDtype::F16: return SafetensorsDtype::F16;
    case ComputeDtype::BF16: return SafetensorsDtype::BF16;
  }
  return SafetensorsDtype::F32;
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(TavroError(TavroError::Other{ec.message()}));
  std::string templ = (base / fmt::format("{}-XXXXXX", prefix)).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return fail(TavroError(TavroError::Other{std::strerror(errno)}));
  }
  return ScratchDir(std::filesystem::path(templ));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

ScratchDir::~ScratchDir() {
  remove();
}

void ScratchDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

Result<GgufWeights> densify_gguf(const std::filesystem::path& checkpoint, EncoderFamily family,
                                 std::uint64_t layers, ComputeDtype dtype,
                                 const std::string& model_id) {
  File file(std::fopen(checkpoint.c_str(), "rb"));
  if (!file) {
    return fail(model_error(
        model_id, fmt::format("failed to open {}: {}", checkpoint.string(), std::strerror(errno))));
  }
  std::setvbuf(file.get(), nullptr, _IOFBF, kReadBuffer);
  auto header = read_gguf_header(checkpoint, model_id);
  if (!header) return fail(std::move(header.error()));
  auto required = validate_gguf_checkpoint(*header, family, layers, checkpoint, model_id);
  if (!required) return fail(std::move(required.error()));

  std::set<std::string> layer_tensors;
  for (const auto& r : *required) {
    layer_tensors.insert(r.module_path + ".weight");
    if (r.has_bias) layer_tensors.insert(r.module_path + ".bias");
  }
  Densifier d(file.get(), *header, dtype, model_id);
  std::map<std::string, GgufLinear> kept;
  for (const auto& r : *required) {
    // The weight is read first, then the bias is read and made dense, then
    // the weight is kept or made dense: errors surface in that order.
    const GgufTensorInfo& weight_info = *header->find(r.module_path + ".weight");
    auto weight_bytes = d.read(weight_info);
    if (!weight_bytes) return fail(std::move(weight_bytes.error()));
    GgufLinear linear;
    if (r.has_bias) {
      auto bias = d.dense(*header->find(r.module_path + ".bias"));
      if (!bias) return fail(std::move(bias.error()));
      linear.bias = std::make_shared<const DenseTensor>(std::move(*bias));
    }
    auto weight = d.weight_of(weight_info, std::move(*weight_bytes));
    if (!weight) return fail(std::move(weight.error()));
    linear.weight = std::move(*weight);
    kept.insert_or_assign(r.module_path, std::move(linear));
  }

  auto scratch = ScratchDir::create("tavro-gguf");
  if (!scratch) {
    return fail(model_error(
        model_id, fmt::format("failed to create GGUF scratch dir: {}", scratch.error().display())));
  }
  std::vector<DenseTensor> rest;
  std::vector<const GgufTensorInfo*> rest_infos;
  for (const auto& t : header->tensors) {
    if (layer_tensors.contains(t.name)) continue;
    auto dense = d.dense(t);
    if (!dense) return fail(std::move(dense.error()));
    rest.push_back(std::move(*dense));
    rest_infos.push_back(&t);
  }
  std::vector<SafetensorsEntry> entries;
  entries.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    entries.push_back({rest_infos[i]->name, rest[i].dtype, rest[i].shape, rest[i].bytes});
  }
  GgufWeights out{scratch->path() / kDensifiedFile, std::move(*scratch), std::move(kept)};
  if (auto w = write_safetensors(out.densified_path, entries); !w) {
    return fail(model_error(
        model_id,
        fmt::format("failed to write GGUF-derived densified safetensors: {}", w.error())));
  }
  return out;
}

}  // namespace tavro::model
