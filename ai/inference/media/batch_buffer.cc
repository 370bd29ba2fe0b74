#include "ai/inference/media/batch_buffer.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "lora/tensor_util.h"

namespace tavro::inference::media {

Result<at::Tensor> buffer_tensor(std::unique_ptr<float[]> buffer, std::vector<std::int64_t> sizes,
                                 at::Device device, std::string_view what) {
  auto tensor = lora::guard_tensor([&] {
    at::Tensor t = at::from_blob(
        buffer.get(), sizes, [](void* p) { delete[] static_cast<float*>(p); },
        at::TensorOptions().dtype(at::kFloat));
    // The tensor owns the buffer from here on.
    buffer.release();
    return device.is_cpu() ? t : t.to(device);
  });
  if (!tensor) {
    return fail(TavroError(TavroError::Inference{
        fmt::format("Failed to create {} tensor: {}", what, tensor.error().display())}));
  }
  return std::move(*tensor);
}

}  // namespace tavro::inference::media
