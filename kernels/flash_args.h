// Internal to kernels/: the flash-attention entry points beneath this folder build on it.
#pragma once

// The host half of the flash-attention path: the argument records the bridge
// reads (their layout is the bridge's ABI, pinned below by offsetof), the
// compiled-architecture gate, window and cumulative-offset preparation, the
// buffer-length and integer-range checks, and the per-device scratch slot.
// Nothing here touches a device: the entry points that upload offsets and
// launch the bridge build on these.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels/kernel_error.h"

namespace tavro::kernels {

// The forward pass's argument record: exactly 120 bytes.
struct FlashFwdArgs {
  std::uint64_t qkv;
  std::uint64_t o;
  std::uint64_t lse;
  std::uint64_t cu_seqlens;
  std::uint64_t stream;
  std::uint64_t qkv_len;
  std::uint64_t o_len;
  std::uint64_t lse_len;
  std::uint64_t cu_seqlens_len;
  std::int32_t struct_size;
  std::int32_t total_q;
  std::int32_t batch;
  std::int32_t num_heads;
  std::int32_t head_dim;
  std::int32_t max_seqlen;
  std::int32_t window_left;
  std::int32_t window_right;
  float softmax_scale;
  float p_dropout;
  std::int32_t dtype;
};

// The backward pass's argument record: exactly 192 bytes.
struct FlashBwdArgs {
  std::uint64_t qkv;
  std::uint64_t o;
  std::uint64_t lse;
  std::uint64_t d_o;
  std::uint64_t d_qkv;
  std::uint64_t softmax_d;
  std::uint64_t dq_accum;
  std::uint64_t cu_seqlens;
  std::uint64_t stream;
  std::uint64_t qkv_len;
  std::uint64_t o_len;
  std::uint64_t lse_len;
  std::uint64_t d_o_len;
  std::uint64_t d_qkv_len;
  std::uint64_t softmax_d_len;
  std::uint64_t dq_accum_len;
  std::uint64_t cu_seqlens_len;
  std::int32_t struct_size;
  std::int32_t total_q;
  std::int32_t batch;
  std::int32_t num_heads;
  std::int32_t head_dim;
  std::int32_t max_seqlen;
  std::int32_t window_left;
  std::int32_t window_right;
  float softmax_scale;
  float p_dropout;
  std::int32_t deterministic;
  std::int32_t dq_accum_splits;
  std::int32_t dtype;
};

inline constexpr std::size_t kFlashFwdArgsSize = 120;
inline constexpr std::size_t kFlashBwdArgsSize = 192;

// The SM list the flash kernels are compiled for, fixed at build time.
std::string_view flash_gencode_sms();
// (major, minor) pairs of that list, parsed once per process.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& validated_architectures();
// Admits a compute capability only when the kernels were compiled for it;
// negative attribute values count as 0.
[[nodiscard]] std::expected<void, FlashError> check_flash_compute_capability(std::int64_t major,
                                                                             std::int64_t minor);

// No radius: (-1, -1), unbounded; a radius r: (r, r).
[[nodiscard]] std::expected<std::pair<std::int32_t, std::int32_t>, FlashError> flash_window_arg(
    std::optional<std::uint32_t> radius);

// The cumulative offsets of a packed varlen batch, on the host: batch + 1
// int32 values, first 0, last total_q.
struct CuSeqlensHost {
  std::vector<std::int32_t> offsets;
  std::uint64_t total_q;
  std::uint64_t batch;
  std::uint64_t max_seqlen;
};
[[nodiscard]] std::expected<CuSeqlensHost, FlashError> build_cu_seqlens(
    const std::vector<std::uint64_t>& lengths);

[[nodiscard]] std::expected<void, FlashError> check_buffer_len(std::string_view name,
                                                               std::uint64_t held,
                                                               std::uint64_t needed);
[[nodiscard]] std::expected<std::int32_t, FlashError> check_fits_i32(std::string_view name,
                                                                     std::uint64_t value);

struct VarlenGeometry {
  std::uint64_t total_q;
  std::uint64_t batch;
  std::uint64_t num_heads;
  std::uint64_t max_seqlen;
  std::string display() const;
};
[[nodiscard]] std::expected<void, FlashError> check_varlen_geometry(const VarlenGeometry& g);

// Compares the bridge's record sizes with ours; `abi_status_text` is the
// bridge's text for its Abi status.
[[nodiscard]] std::expected<void, FlashError> check_flash_abi(std::uint64_t bridge_fwd_size,
                                                              std::uint64_t bridge_bwd_size,
                                                              std::string_view abi_status_text);

// The bridge's small random-state scratch, one per device: a device address
// is valid only on the device that allocated it. The first caller for a
// device publishes its slot; a failed creation is retried by the next call.
class FlashScratchSlots {
 public:
  using Create = std::function<std::optional<std::uint64_t>(int device)>;
  std::optional<std::uint64_t> get_or_create(int device, const Create& create);

 private:
  std::mutex mutex_;
  std::map<int, std::uint64_t> slots_;
};

}  // namespace tavro::kernels
