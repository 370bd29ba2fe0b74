#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include "ai/model/checkpoint.h"
#include "ai/model/model_files.h"
#include "ai/model/safetensors.h"

namespace tavro::model {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// A descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly n bytes; the errno of a failure, or 0 at an early end.
std::expected<void, int> read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    auto got = ::read(fd, p, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return std::unexpected(0);
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

std::string read_error_text(int err) {
  return err == 0 ? "unexpected end of file" : errno_text(err);
}

Result<u128> safetensors_file_residency(const fs::path& path, const std::string& model_id) {
  auto refuse = [&](std::string message) {
    return fail(model_error(model_id, std::move(message)));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return refuse(fmt::format("failed to open {}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return refuse(fmt::format("failed to stat {}: {}", path.string(), errno_text(errno)));
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::array<std::uint8_t, 8> prefix{};
  if (auto r = read_exact(fd.get(), prefix.data(), 8); !r) {
    return refuse(fmt::format("failed to read safetensors header length prefix of {}: {}",
                              path.string(), read_error_text(r.error())));
  }
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | prefix[i];
  std::uint64_t room = size >= 8 ? size - 8 : 0;
  if (n > room) {
    return refuse(
        fmt::format("safetensors header length {} in {} exceeds the file's own size ({} "
                    "bytes) — malformed header",
                    n, path.string(), size));
  }
  std::string json(static_cast<std::size_t>(n), '\0');
  if (auto r = read_exact(fd.get(), json.data(), json.size()); !r) {
    return refuse(fmt::format("failed to read safetensors header body of {}: {}", path.string(),
                              read_error_text(r.error())));
  }
  auto header = parse_safetensors_header(json, room - n, path.string());
  if (!header) return refuse(std::move(header.error()));
  u128 total = static_cast<u128>(n) + 8;
  for (const auto& t : header->tensors) {
    total = saturating_add(total, saturating_mul(element_count(t.shape), counted_width(t.dtype)));
  }
  return total;
}

Result<u128> gguf_residency(const fs::path& path, const nlohmann::json& config,
                            const std::string& model_id) {
  auto header = read_gguf_header(path, model_id);
  if (!header) return fail(std::move(header.error()));
  auto model_type = config_model_type(config);
  std::set<std::string> kept;
  if (auto family = architecture_from_model_type(model_type)) {
    auto layers = config_num_layers(model_type, config);
    if (!layers) {
      return fail(model_error(
          model_id, fmt::format("GGUF residency estimation requires num_hidden_layers (or "
                                "num_layers) in config.json for a {} backbone",
                                family_name(*family))));
    }
    // Layers past the tensor count name tensors the file cannot hold: they
    // add nothing to the kept set, so a hostile count costs no time.
    std::uint64_t layers_seen = std::min<std::uint64_t>(*layers, header->tensors.size());
    std::set<std::string> names;
    for (const auto& t : header->tensors) names.insert(t.name);
    for (const auto& r : required_layer_tensors(*family, names, layers_seen)) {
      kept.insert(r.module_path + ".weight");
    }
  }
  u128 total = 0;
  u128 peak = 0;
  for (const auto& t : header->tensors) {
    const auto& info = ggml_type_info(t.type);
    u128 n = element_count(t.dims);
    if (n % info.block_elements != 0) {
      return fail(model_error(
          model_id,
          fmt::format("GGUF tensor '{}' element count {} is not a multiple of its dtype's "
                      "block size {} in {} — malformed header",
                      t.name, u128_text(n), info.block_elements, path.string())));
    }
    u128 q = n / info.block_elements * info.block_bytes;
    if (!info.accepted) return fail(unsupported_gguf_type(model_id, t, path));
    if (info.quantized && kept.contains(t.name)) {
      total = saturating_add(total, q + 512u * info.block_bytes / info.block_elements);
    } else {
      total = saturating_add(total, saturating_mul(n, 4));
      peak = std::max(peak, saturating_add(saturating_mul(n, 8), q));
    }
  }
  return saturating_add(total, peak);
}

}  // namespace

Result<std::uint64_t> estimate_residency(bool weights_are_gguf,
                                         const std::vector<fs::path>& weights,
                                         const nlohmann::json& config,
                                         const std::string& model_id) {
  if (weights.empty()) return 0;
  if (weights_are_gguf) {
    auto total = gguf_residency(weights.front(), config, model_id);
    if (!total) return fail(std::move(total.error()));
    if (*total > UINT64_MAX) {
      return fail(model_error(model_id,
                              fmt::format("estimated GGUF residency {} bytes of {} does not fit in "
                                          "memory — malformed or hostile checkpoint shape",
                                          u128_text(*total), weights.front().string())));
    }
    return static_cast<std::uint64_t>(*total);
  }
  u128 total = 0;
  for (const auto& path : weights) {
    auto one = safetensors_file_residency(path, model_id);
    if (!one) return fail(std::move(one.error()));
    total = saturating_add(total, *one);
  }
  if (total > UINT64_MAX) {
    return fail(model_error(
        model_id, fmt::format("estimated safetensors residency {} bytes across {} file(s) "
                              "does not fit in memory — malformed or hostile checkpoint "
                              "shape",
                              u128_text(total), weights.size())));
  }
  return static_cast<std::uint64_t>(total);
}

}  // namespace tavro::model
