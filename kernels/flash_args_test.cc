#include "kernels/flash_args.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::kernels {
namespace {

TEST(FlashGate, CompiledArchitecturesOnly) {
  EXPECT_EQ(validated_architectures(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8, 0}, {8, 6}, {8, 9}, {9, 0}}));
  struct Case {
    std::int64_t major, minor;
    bool admitted;
  };
  const Case cases[] = {{8, 0, true},  {8, 6, true},  {8, 9, true},   {9, 0, true},
                        {8, 7, false}, {7, 5, false}, {10, 0, false}, {-1, -1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(check_flash_compute_capability(c.major, c.minor).has_value(), c.admitted)
        << c.major << "." << c.minor;
  }
  std::string text = check_flash_compute_capability(7, 5).error().display();
  EXPECT_EQ(text.rfind("flash-attn: device compute capability (7, 5)", 0), 0u) << text;
  EXPECT_NE(text.find("[(8, 0), (8, 6), (8, 9), (9, 0)] (compiled -gencode sm list: 80,86,89,90)"),
            std::string::npos);
}

TEST(FlashArgs, WindowsOffsetsAndBufferChecks) {
  EXPECT_EQ(flash_window_arg(std::nullopt).value(),
            (std::pair<std::int32_t, std::int32_t>{-1, -1}));
  EXPECT_EQ(flash_window_arg(0).value(), (std::pair<std::int32_t, std::int32_t>{0, 0}));
  EXPECT_EQ(flash_window_arg(2147483648u).error().display(),
            "flash-attn: window radius 2147483648 exceeds i32::MAX");

  auto one = build_cu_seqlens({5});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->offsets, (std::vector<std::int32_t>{0, 5}));
  auto three = build_cu_seqlens({3, 7, 2});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->offsets, (std::vector<std::int32_t>{0, 3, 10, 12}));
  EXPECT_EQ(three->total_q, 12u);
  EXPECT_EQ(three->batch, 3u);
  EXPECT_EQ(three->max_seqlen, 7u);

  struct Bad {
    std::vector<std::uint64_t> lengths;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {{}, "flash-attn: cu_seqlens: batch must be non-empty (at least one sequence length)"},
      {{4, 0, 4},
       "flash-attn: cu_seqlens: sequence 1 has length 0 — every sequence must be non-empty"},
      {{2147483648ull}, "flash-attn: cu_seqlens: sequence 0 length 2147483648 exceeds i32::MAX"},
      {{1073741824ull, 1073741824ull},
       "flash-attn: cu_seqlens: total_q 2147483648 exceeds i32::MAX"},
  };
  for (const auto& b : bad) EXPECT_EQ(build_cu_seqlens(b.lengths).error().display(), b.text);

  EXPECT_TRUE(check_buffer_len("qkv", 10, 10));
  EXPECT_EQ(check_buffer_len("softmax_d", 10, 12).error().display(),
            "flash-attn: softmax_d: buffer holds 10 elements, the shape needs exactly 12");
  EXPECT_EQ(check_varlen_geometry({12, 3, 0, 7}).error().display(),
            "flash-attn: every dimension must be > 0: VarlenGeometry { total_q: 12, batch: 3, "
            "num_heads: 0, max_seqlen: 7 }");
  EXPECT_EQ(check_varlen_geometry({5, 1, 1, 6}).error().display(),
            "flash-attn: max_seqlen (6) exceeds total_q (5)");
  EXPECT_FALSE(check_varlen_geometry({1u << 23, 1, 4, 1}));
  EXPECT_TRUE(check_varlen_geometry({12, 3, 12, 7}));
}

TEST(FlashArgs, AbiHandshake) {
  EXPECT_TRUE(check_flash_abi(120, 192, "x"));
  std::string text = check_flash_abi(120, 200, "args struct size mismatch").error().display();
  EXPECT_EQ(text,
            "flash-attn wrapper refused (Abi, code 11): args struct size mismatch (forward: bridge "
            "120 bytes, ours 120; backward: bridge 200 bytes, ours 192)");
}

// A device address is meaningful only on its own device: each device gets
// its own scratch, a failed creation is retried, and racing first callers
// publish one slot.
TEST(FlashScratch, OneSlotPerDevice) {
  FlashScratchSlots slots;
  int creations = 0;
  auto create = [&](int device) -> std::optional<std::uint64_t> {
    ++creations;
    return 0x1000u + static_cast<std::uint64_t>(device);
  };
  EXPECT_EQ(slots.get_or_create(0, create), 0x1000u);
  EXPECT_EQ(slots.get_or_create(1, create), 0x1001u);
  EXPECT_EQ(slots.get_or_create(0, create), 0x1000u);
  EXPECT_EQ(creations, 2);

  bool fail_once = true;
  auto flaky = [&](int) -> std::optional<std::uint64_t> {
    if (std::exchange(fail_once, false)) return std::nullopt;
    return 0x2000u;
  };
  EXPECT_EQ(slots.get_or_create(2, flaky), std::nullopt);
  EXPECT_EQ(slots.get_or_create(2, flaky), 0x2000u);

  FlashScratchSlots raced;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      raced.get_or_create(3, [&](int) -> std::optional<std::uint64_t> {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 0x3000u + static_cast<std::uint64_t>(made.fetch_add(1));
      });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 1);
}

}  // namespace
}  // namespace tavro::kernels
