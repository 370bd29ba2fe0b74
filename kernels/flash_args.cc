#include "kernels/flash_args.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tavro::kernels {

// The bridge reads these records by byte offset: a field moved by a compiler
// or an edit must fail the build, not the kernels.
static_assert(sizeof(FlashFwdArgs) == kFlashFwdArgsSize);
static_assert(offsetof(FlashFwdArgs, cu_seqlens) == 24);
static_assert(offsetof(FlashFwdArgs, stream) == 32);
static_assert(offsetof(FlashFwdArgs, cu_seqlens_len) == 64);
static_assert(offsetof(FlashFwdArgs, struct_size) == 72);
static_assert(offsetof(FlashFwdArgs, max_seqlen) == 92);
static_assert(offsetof(FlashFwdArgs, window_left) == 96);
static_assert(offsetof(FlashFwdArgs, softmax_scale) == 104);
static_assert(offsetof(FlashFwdArgs, p_dropout) == 108);
static_assert(offsetof(FlashFwdArgs, dtype) == 112);
static_assert(sizeof(FlashBwdArgs) == kFlashBwdArgsSize);
static_assert(offsetof(FlashBwdArgs, softmax_d) == 40);
static_assert(offsetof(FlashBwdArgs, dq_accum) == 48);
static_assert(offsetof(FlashBwdArgs, cu_seqlens) == 56);
static_assert(offsetof(FlashBwdArgs, qkv_len) == 72);
static_assert(offsetof(FlashBwdArgs, cu_seqlens_len) == 128);
static_assert(offsetof(FlashBwdArgs, struct_size) == 136);
static_assert(offsetof(FlashBwdArgs, window_right) == 164);
static_assert(offsetof(FlashBwdArgs, softmax_scale) == 168);
static_assert(offsetof(FlashBwdArgs, deterministic) == 176);
static_assert(offsetof(FlashBwdArgs, dq_accum_splits) == 180);
static_assert(offsetof(FlashBwdArgs, dtype) == 184);

namespace {

constexpr std::uint64_t kI32Max = 2147483647u;

FlashError message(std::string text) {
  return FlashError::Message{std::move(text)};
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

std::pair<std::uint32_t, std::uint32_t> parse_gencode_token(std::string_view token) {
  bool digits = token.size() >= 2;
  for (char c : token) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    fatal(fmt::format(
        "tavro-kernels admission: TAVRO_FLASH_GENCODE_SMS token \"{}\" is not at least two ASCII "
        "digits — build and admission have drifted",
        token));
  }
  std::string_view major_digits = token.substr(0, token.size() - 1);
  std::uint64_t major = 0;
  for (char c : major_digits) {
    if (major > (std::numeric_limits<std::uint32_t>::max() - 9) / 10) {
      fatal(fmt::format(
          "tavro-kernels admission: TAVRO_FLASH_GENCODE_SMS token \"{}\" has a major version {} "
          "that overflows",
          token, major_digits));
    }
    major = major * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return {static_cast<std::uint32_t>(major), static_cast<std::uint32_t>(token.back() - '0')};
}

}  // namespace

std::string_view flash_gencode_sms() {
  return TAVRO_FLASH_GENCODE_SMS;
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>>& validated_architectures() {
  static const std::vector<std::pair<std::uint32_t, std::uint32_t>> list = [] {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    std::string_view text = flash_gencode_sms();
    std::size_t pos = 0;
    while (true) {
      std::size_t comma = text.find(',', pos);
      out.push_back(
          parse_gencode_token(text.substr(pos, comma == text.npos ? text.npos : comma - pos)));
      if (comma == text.npos) break;
      pos = comma + 1;
    }
    return out;
  }();
  return list;
}

std::expected<void, FlashError> check_flash_compute_capability(std::int64_t major,
                                                               std::int64_t minor) {
  auto ma = static_cast<std::uint64_t>(major < 0 ? 0 : major);
  auto mi = static_cast<std::uint64_t>(minor < 0 ? 0 : minor);
  for (const auto& [a, b] : validated_architectures()) {
    if (a == ma && b == mi) return {};
  }
  return std::unexpected(FlashError(FlashError::UnvalidatedCapability{
      validated_architectures(), std::string(flash_gencode_sms()), {ma, mi}}));
}

std::expected<std::pair<std::int32_t, std::int32_t>, FlashError> flash_window_arg(
    std::optional<std::uint32_t> radius) {
  if (!radius) return std::pair{-1, -1};
  if (*radius > kI32Max) {
    return std::unexpected(message(fmt::format("window radius {} exceeds i32::MAX", *radius)));
  }
  auto r = static_cast<std::int32_t>(*radius);
  return std::pair{r, r};
}

std::expected<CuSeqlensHost, FlashError> build_cu_seqlens(
    const std::vector<std::uint64_t>& lengths) {
  if (lengths.empty()) {
    return std::unexpected(
        message("cu_seqlens: batch must be non-empty (at least one sequence length)"));
  }
  std::vector<std::uint64_t> offsets{0};
  std::uint64_t total = 0, longest = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::uint64_t len = lengths[i];
    if (len == 0) {
      return std::unexpected(message(fmt::format(
          "cu_seqlens: sequence {} has length 0 — every sequence must be non-empty", i)));
    }
    if (len > kI32Max) {
      return std::unexpected(
          message(fmt::format("cu_seqlens: sequence {} length {} exceeds i32::MAX", i, len)));
    }
    // Each length is below 2^31, so the 64-bit sum cannot wrap over any
    // list that fits in memory.
    total += len;
    longest = std::max(longest, len);
    offsets.push_back(total);
  }
  if (total > kI32Max) {
    return std::unexpected(message(fmt::format("cu_seqlens: total_q {} exceeds i32::MAX", total)));
  }
  std::uint64_t batch = lengths.size();
  if (auto b = check_fits_i32("batch", batch); !b) return std::unexpected(b.error());
  if (auto b = check_fits_i32("cu_seqlens_len", batch + 1); !b) return std::unexpected(b.error());
  CuSeqlensHost out{{}, total, batch, longest};
  out.offsets.reserve(offsets.size());
  for (auto o : offsets) out.offsets.push_back(static_cast<std::int32_t>(o));
  return out;
}

std::expected<void, FlashError> check_buffer_len(std::string_view name, std::uint64_t held,
                                                 std::uint64_t needed) {
  if (held == needed) return {};
  return std::unexpected(message(
      fmt::format("{}: buffer holds {} elements, the shape needs exactly {}", name, held, needed)));
}

std::expected<std::int32_t, FlashError> check_fits_i32(std::string_view name, std::uint64_t value) {
  if (value > kI32Max) {
    return std::unexpected(message(fmt::format("{} = {} exceeds i32::MAX", name, value)));
  }
  return static_cast<std::int32_t>(value);
}

std::string VarlenGeometry::display() const {
  return fmt::format("VarlenGeometry {{ total_q: {}, batch: {}, num_heads: {}, max_seqlen: {} }}",
                     total_q, batch, num_heads, max_seqlen);
}

std::expected<void, FlashError> check_varlen_geometry(const VarlenGeometry& g) {
  if (g.total_q == 0 || g.batch == 0 || g.num_heads == 0 || g.max_seqlen == 0) {
    return std::unexpected(message(fmt::format("every dimension must be > 0: {}", g.display())));
  }
  if (g.max_seqlen > g.total_q) {
    return std::unexpected(
        message(fmt::format("max_seqlen ({}) exceeds total_q ({})", g.max_seqlen, g.total_q)));
  }
  using U128 = unsigned __int128;
  constexpr U128 kBudget = U128{1} << 25;
  U128 padded = static_cast<U128>(g.num_heads) *
                (static_cast<U128>(g.total_q) + static_cast<U128>(128) * g.batch);
  U128 packed = static_cast<U128>(3) * g.total_q * g.num_heads;
  if (padded >= kBudget || packed >= kBudget) {
    return std::unexpected(message(
        fmt::format("shape offsets exceed the kernels' int32 index budget: {}", g.display())));
  }
  return {};
}

std::expected<void, FlashError> check_flash_abi(std::uint64_t bridge_fwd_size,
                                                std::uint64_t bridge_bwd_size,
                                                std::string_view abi_status_text) {
  if (bridge_fwd_size == kFlashFwdArgsSize && bridge_bwd_size == kFlashBwdArgsSize) return {};
  return std::unexpected(FlashError(FlashError::WrapperRefused{
      fmt::format("{} (forward: bridge {} bytes, ours {}; backward: bridge {} bytes, ours {})",
                  abi_status_text, bridge_fwd_size, kFlashFwdArgsSize, bridge_bwd_size,
                  kFlashBwdArgsSize),
      FlashStatus::Abi, static_cast<std::int32_t>(FlashStatus::Abi)}));
}

std::optional<std::uint64_t> FlashScratchSlots::get_or_create(int device, const Create& create) {
  // Held across creation so concurrent first callers publish one slot.
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(device); it != slots_.end()) return it->second;
  std::optional<std::uint64_t> made = create(device);
  if (made) slots_.emplace(device, *made);
  return made;
}

}  // namespace tavro::kernels
