#include "lora/adapter_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ai/model/safetensors.h"
#include "lora/tensor_util.h"
#include "lora/var_store.h"

namespace tavro::lora {

namespace {

std::unexpected<LoraError> io_error(std::string text) {
  return std::unexpected(LoraError(LoraError::Io{std::move(text)}));
}

std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

LoraResult<void> make_private_dirs(const std::filesystem::path& directory) {
  std::filesystem::path at;
  for (const auto& part : directory) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return io_error(errno_text("cannot create directory", at));
  }
  if (!std::filesystem::is_directory(directory)) {
    return io_error(fmt::format("{} is not a directory", directory.string()));
  }
  return {};
}

LoraResult<void> sync_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error(errno_text("cannot open", path));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return io_error(errno_text("cannot sync", path));
  return {};
}

LoraResult<void> write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno_text("cannot write", path));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = io_error(errno_text("cannot write", path));
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return io_error(errno_text("cannot sync", path));
  return {};
}

std::optional<model::SafetensorsDtype> stored_dtype(at::ScalarType t) {
  switch (t) {
    case at::kFloat: return model::SafetensorsDtype::F32;
    case at::kHalf: return model::SafetensorsDtype::F16;
    case at::kBFloat16: return model::SafetensorsDtype::BF16;
    case at::kDouble: return model::SafetensorsDtype::F64;
    default: return std::nullopt;
  }
}

}  // namespace

LoraResult<void> write_adapter_tensors(const std::filesystem::path& path,
                                       const TensorMap& weights) {
  std::vector<at::Tensor> hosts;
  std::vector<model::SafetensorsEntry> entries;
  hosts.reserve(weights.size());
  for (const auto& [name, tensor] : weights) {
    auto dtype = stored_dtype(tensor.scalar_type());
    if (!dtype) {
      return tensor_error(fmt::format("tensor `{}`: dtype {} is not stored in adapter files", name,
                                      dtype_name(tensor.scalar_type())));
    }
    auto host = guard_tensor([&] { return tensor.detach().to(at::kCPU).contiguous(); });
    if (!host) return std::unexpected(host.error());
    hosts.push_back(*host);
    const at::Tensor& h = hosts.back();
    std::vector<std::uint64_t> shape(h.sizes().begin(), h.sizes().end());
    entries.push_back(
        model::SafetensorsEntry{name,
                                *dtype,
                                std::move(shape),
                                {static_cast<const std::uint8_t*>(h.data_ptr()),
                                 static_cast<std::size_t>(h.numel() * h.element_size())}});
  }
  auto written = model::write_safetensors(path, entries);
  if (!written) return tensor_error(written.error());
  return sync_file(path);
}

namespace {

LoraResult<void> rename_into_place(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return io_error(fmt::format("cannot rename {} to {}: {}", from.string(), to.string(),
                                std::strerror(errno)));
  }
  return {};
}

}  // namespace

LoraResult<void> write_adapter_config(const std::filesystem::path& directory,
                                      const TensorMap& weights, const job::SavedAdapter& adapter) {
  if (auto made = make_private_dirs(directory); !made) return made;
  std::filesystem::path weights_tmp = directory / ".adapter.safetensors.tmp";
  std::filesystem::path config_tmp = directory / ".adapter_config.json.tmp";
  auto cleanup = [&] {
    std::error_code ignored;
    std::filesystem::remove(weights_tmp, ignored);
    std::filesystem::remove(config_tmp, ignored);
  };
  if (auto w = write_adapter_tensors(weights_tmp, weights); !w) {
    cleanup();
    return w;
  }
  std::string text = job::saved_adapter_json(adapter);
  if (auto w = write_bytes(config_tmp, text); !w) {
    cleanup();
    return w;
  }
  if (auto r = rename_into_place(weights_tmp, directory / kAdapterWeightsFile); !r) {
    cleanup();
    return r;
  }
  if (auto r = rename_into_place(config_tmp, directory / kAdapterConfigFile); !r) {
    cleanup();
    return r;
  }
  // The renames are durable once the directory entry is.
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

LoraResult<TensorMap> read_adapter_tensors(const std::filesystem::path& file) {
  auto opened = model::SafetensorsFile::open(file);
  if (!opened) return tensor_error(opened.error());
  std::vector<std::string> names;
  std::vector<std::vector<std::int64_t>> shapes;
  for (const auto& t : opened->header().tensors) {
    names.push_back(t.name);
    shapes.emplace_back(t.shape.begin(), t.shape.end());
  }
  auto store = safetensors_store({file});
  if (!store) return tensor_error(store.error());
  TensorMap out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto t = (*store)->get(names[i], shapes[i], std::nullopt, at::kFloat, at::kCPU);
    if (!t) return tensor_error(t.error());
    out.emplace(names[i], *t);
  }
  return out;
}

}  // namespace tavro::lora
