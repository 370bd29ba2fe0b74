#pragma once

// The batch buffer of the media front ends: one zero-filled f32 buffer cut
// into one slice per item, each slice filled by its own task across the
// worker threads (so no lock is taken), then handed to the tensor library
// whole as the tensor's data, never copied on the CPU.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/tavro_error.h"

namespace tavro::inference::media {

// Runs `work(i)` for every item 0 .. n - 1, one item per task, on up to
// `threads` threads (0: one per core); returns when every item is done.
template <typename Work>
void for_each_item(std::size_t n, unsigned threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i);
  };
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min<std::size_t>(threads, n);
  if (workers <= 1) {
    drain();
    return;
  }
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (std::size_t t = 0; t < workers; ++t) pool.emplace_back(drain);
}

// The buffer as a tensor of `sizes` on `device`; a failure of the tensor
// library is "Failed to create {what} tensor: {}".
[[nodiscard]] Result<at::Tensor> buffer_tensor(std::unique_ptr<float[]> buffer,
                                               std::vector<std::int64_t> sizes, at::Device device,
                                               std::string_view what);

// Item i fills slice i of n slices of `per_item` values by `fill(i,
// slice)`; the error of the first failing item in order is returned.
template <typename Fill>
Result<at::Tensor> fill_batch_tensor(std::size_t n, std::size_t per_item, unsigned threads,
                                     std::vector<std::int64_t> sizes, at::Device device,
                                     std::string_view what, const Fill& fill) {
  std::unique_ptr<float[]> buffer(new float[per_item * n]());
  std::vector<Status> outcomes(n);
  for_each_item(n, threads, [&](std::size_t i) {
    outcomes[i] = fill(i, std::span<float>(buffer.get() + i * per_item, per_item));
  });
  for (auto& o : outcomes) {
    if (!o) return fail(std::move(o.error()));
  }
  return buffer_tensor(std::move(buffer), std::move(sizes), device, what);
}

}  // namespace tavro::inference::media
