#include "lora/seeded.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <unordered_map>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lora/adapter_files.h"
#include "lora/lora_linear.h"
#include "lora/seeded_var_map.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::lora {
namespace {

TEST(Seeded, ParameterSeedsAndFirstValues) {
  EXPECT_EQ(derive_param_seed(42, "lora_a"), 0xB52CB7622A053D55ull);
  EXPECT_EQ(derive_param_seed(42, "lora_b"), 0x1CEFF19C2F3039DAull);
  EXPECT_EQ(derive_param_seed(0, "lora_a"), 0xB16679EBDFD9EA58ull);
  auto g = gaussian_init_values(0xB52CB7622A053D55ull, 3);
  const float want_g[] = {-0.000342348f, -0.0167212f, -0.0147059f};
  auto u = uniform_init_values(0xB52CB7622A053D55ull, 3, 768);
  const float want_u[] = {0.0260462f, 0.0310331f, -0.0173558f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(g[i], want_g[i], 5e-6 * std::abs(want_g[i])) << i;
    EXPECT_NEAR(u[i], want_u[i], 5e-6 * std::abs(want_u[i])) << i;
  }
  // Value i depends on draws 2i+1 and 2i+2 only: a prefix is a prefix.
  auto longer = gaussian_init_values(0xB52CB7622A053D55ull, 1000);
  EXPECT_EQ(std::vector<float>(longer.begin(), longer.begin() + 3), g);
  for (float v : longer) EXPECT_TRUE(std::isfinite(v));
}

TEST(Seeded, LayerIds) {
  EXPECT_EQ(layer_id_for_name(""), 1553988978u);
  EXPECT_EQ(layer_id_for_name("attention.self.query"), 1291389507u);
  EXPECT_EQ(layer_id_for_name("query"), 1526439688u);
  EXPECT_EQ(DropoutStream(0, {}).layer_id(), 1553988978u);
  EXPECT_EQ(DropoutStream(0, {"attention", "self", "query"}).layer_id(), 1291389507u);
}

TEST(Seeded, CounterRunsTo32BitsAndStops) {
  DropoutStream stream(5, {"s"});
  stream.set_position(4294967295ull);
  auto last = stream.next(0.1f);
  ASSERT_OK(last);
  EXPECT_EQ(last->counter, 4294967295u);
  auto refused = stream.next(0.1f);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            fmt::format("LoRA tensor: dropout: forward counter 4294967296 for layer_id {} exceeds "
                        "u32::MAX — the Philox counter mapping reserves exactly 32 bits for the "
                        "forward index (tavro_kernels::philox)",
                        stream.layer_id()));
  EXPECT_EQ(stream.position(), 4294967296ull) << "a refused draw leaves the counter";
}

ParamBuilder builder_at(const std::shared_ptr<VarMap>& vars, std::vector<std::string> path,
                        at::ScalarType dtype = at::kFloat) {
  ParamBuilder b(var_map_store(vars), dtype, at::kCPU);
  for (auto& s : path) b = b.push(s);
  return b;
}

FrozenBase base(std::int64_t out, std::int64_t in) {
  return FrozenBase(PlainLinear{at::zeros({out, in}), std::nullopt});
}

const LoraInit kGaussian{4, false, true, true, 8.0, 0.1f, 42, 7};

// Builds two sites into one map in the given order and returns the map's
// tensors.
TensorMap build_two(bool reversed) {
  auto vars = std::make_shared<VarMap>();
  const std::vector<std::vector<std::string>> sites = {{"layer", "0", "query"},
                                                       {"layer", "1", "value"}};
  for (int i = 0; i < 2; ++i) {
    const auto& path = sites[reversed ? 1 - i : i];
    auto layer = LoraLinear::create(base(24, 16), kGaussian, *vars, builder_at(vars, path));
    EXPECT_TRUE(layer.has_value());
  }
  TensorMap out;
  for (auto& [k, v] : vars->all()) out.emplace(k, v.detach().clone());
  return out;
}

void expect_bit_equal(const TensorMap& a, const TensorMap& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [k, v] : a) {
    ASSERT_TRUE(b.count(k)) << k;
    EXPECT_TRUE(at::equal(v, b.at(k))) << k;
  }
}

TEST(Seeded, ValuesFollowNamesNotBuildOrder) {
  TensorMap forward = build_two(false);
  expect_bit_equal(forward, build_two(true));
  // The first element of a site's lora_a is the first Gaussian value of its
  // name's seed.
  auto want = gaussian_init_values(derive_param_seed(42, "layer.0.query.lora_a"), 1)[0];
  EXPECT_EQ(forward.at("layer.0.query.lora_a").view({-1})[0].item<float>(), want);
}

// The child half of the two-process check writes its tensors and leaves.
TEST(SeededChild, WriteTensors) {
  const char* out = std::getenv("TAVRO_SEEDED_CHILD_OUT");
  if (!out) return;  // only meaningful as Seeded.ValuesAreEqualAcrossProcesses's child
  ASSERT_OK(write_adapter_tensors(out, build_two(true)));
}

TEST(Seeded, ValuesAreEqualAcrossProcesses) {
  testing::TempDir dir("seeded");
  auto file = dir.path() / "child.safetensors";
  std::string command = fmt::format(
      "TAVRO_SEEDED_CHILD_OUT={} {} --gtest_filter=SeededChild.WriteTensors > /dev/null",
      file.string(), std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto child = read_adapter_tensors(file);
  ASSERT_OK(child);
  expect_bit_equal(build_two(false), *child);
}

TEST(Seeded, RegistrationCollisionsAndForeignBuilders) {
  auto vars = std::make_shared<VarMap>();
  auto first = LoraLinear::create(base(8, 8), kGaussian, *vars, builder_at(vars, {"enc", "q"}));
  ASSERT_OK(first);
  auto second = LoraLinear::create(base(8, 8), kGaussian, *vars, builder_at(vars, {"enc", "q"}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(),
            "Configuration: LoRA adapter key collision: `enc.q.lora_a` / `enc.q.lora_b` were "
            "already registered in this variable map before this site was built. Two sites "
            "cannot share an adapter key — the second would alias the first's variables instead "
            "of getting its own. Give each site a distinct parameter-builder prefix.");

  // Through a builder over another store (saved weights) the stored values
  // stand and nothing is registered.
  auto saved = std::make_shared<VarMap>();
  ASSERT_TRUE(saved->insert("enc.q.lora_a", at::full({4, 8}, 0.5)));
  ASSERT_TRUE(saved->insert("enc.q.lora_b", at::full({8, 4}, 0.25)));
  auto fresh = std::make_shared<VarMap>();
  auto loaded = LoraLinear::create(base(8, 8), kGaussian, *fresh, builder_at(saved, {"enc", "q"}));
  ASSERT_OK(loaded);
  EXPECT_TRUE(at::equal(loaded->lora_a(), at::full({4, 8}, 0.5)));
  EXPECT_EQ(fresh->size(), 0u);

  // Zeros-B initialisation: B is zero, A uniform from its own name.
  auto zeros_b = std::make_shared<VarMap>();
  LoraInit uniform = kGaussian;
  uniform.gaussian = false;
  auto z = LoraLinear::create(base(8, 16), uniform, *zeros_b, builder_at(zeros_b, {"u"}));
  ASSERT_OK(z);
  EXPECT_EQ(z->lora_b().abs().sum().item<float>(), 0.0f);
  EXPECT_EQ(z->lora_a().view({-1})[0].item<float>(),
            uniform_init_values(derive_param_seed(42, "u.lora_a"), 1, 16)[0]);

  // Drawn values are f32: a builder of another dtype leaves variables the
  // overwrite refuses.
  auto f16 = std::make_shared<VarMap>();
  auto refused = LoraLinear::create(base(8, 8), kGaussian, *f16, builder_at(f16, {"h"}, at::kHalf));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Configuration: seeded init set h.lora_a: cannot overwrite a F16 variable of shape "
            "[4, 8] with a F32 value of shape [4, 8]");
  EXPECT_EQ(set_seeded_var(*f16, "absent", at::zeros({1})).error().display(),
            "Configuration: seeded init: absent not registered in the variable map");
}

TEST(Seeded, LayerIdCollisionGuard) {
  EXPECT_OK(layer_id_collision_guard({}));
  // A key and the same key with ".dropout" name one site.
  EXPECT_OK(layer_id_collision_guard({{"enc.q", 1}, {"enc.q.dropout", 2}}));
  EXPECT_OK(layer_id_collision_guard({{".dropout", 1}, {"", 2}}));
  // Find two names whose ids collide (a birthday search over 32 bits).
  std::unordered_map<std::uint32_t, std::string> seen;
  std::string a, b;
  for (int i = 0; a.empty(); ++i) {
    std::string name = fmt::format("site.{}", i);
    auto [it, fresh] = seen.emplace(layer_id_for_name(name), name);
    if (!fresh) {
      a = it->second;
      b = name;
    }
  }
  auto refused = layer_id_collision_guard({{a + ".dropout", 0}, {b + ".dropout", 0}});
  ASSERT_FALSE(refused.has_value());
  std::string first = std::min(a, b), second = std::max(a, b);
  EXPECT_EQ(refused.error().display(),
            fmt::format("Fine-tune error: layer_id collision guard: layer_id collision: '{}' and "
                        "'{}' both hash to layer_id {} — their dropout masks would silently "
                        "correlate (identical draws at every forward, forever) if left "
                        "unrefused; rename one site, or extend layer_id_for_name's mixing",
                        first, second, layer_id_for_name(a)));
}

TEST(SeededVarMap, ValuesFollowSeedAndName) {
  auto draw = [](std::vector<std::string> order) {
    auto vars = std::make_shared<VarMap>();
    ParamBuilder b(std::make_shared<SeededVarMap>(vars, 99), at::kFloat, at::kCPU);
    for (const auto& name : order) {
      auto t = b.get_with_init(name, {4, 3}, VariableInit::randn(0.5, 2.0));
      EXPECT_TRUE(t.has_value());
    }
    TensorMap out;
    for (auto& [k, v] : vars->all()) out.emplace(k, v.detach().clone());
    return out;
  };
  expect_bit_equal(draw({"w1", "w2", "w3"}), draw({"w3", "w1", "w2"}));

  auto vars = std::make_shared<VarMap>();
  auto store = std::make_shared<SeededVarMap>(vars, 0);
  ParamBuilder b(store, at::kFloat, at::kCPU);
  auto first = b.get_with_init("w", {2, 3}, VariableInit::uniform(-1, 1));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->requires_grad());
  auto again = b.get_with_init("w", {2, 3}, VariableInit::constant(7));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data_ptr(), first->data_ptr()) << "a held name is returned as it is";
  auto mismatch = b.get_with_init("w", {3, 2}, VariableInit::constant(7));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "shape mismatch for 'w': requested [3, 2], held [2, 3]");
  auto unchecked = b.get("missing", {1});
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_EQ(unchecked.error(),
            "a seeded parameter is created from its shape and init; 'missing' names neither");
  auto zero_std = b.get_with_init("z", {5}, VariableInit::randn(1.25, 0.0));
  ASSERT_TRUE(zero_std.has_value());
  EXPECT_TRUE(at::equal(*zero_std, at::full({5}, 1.25)));
  // A scalar has one element and fan 1 either way: Kaiming normal with gain 1
  // is a standard normal deviate.
  auto scalar =
      seeded_values(0, "", {},
                    VariableInit::kaiming(VariableInit::Dist::Normal, VariableInit::Fan::FanOut,
                                          VariableInit::NonLinearity::Linear));
  auto randn = seeded_values(0, "", {}, VariableInit::randn(0, 1));
  ASSERT_TRUE(scalar.has_value() && randn.has_value());
  EXPECT_EQ(*scalar, *randn);
  EXPECT_EQ(name_seed(0, ""), mix64(0xCBF29CE484222325ull + kGolden));
  auto huge = b.get_with_init("huge", {1 << 20, 1 << 20}, VariableInit::constant(0));
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().find("beyond one host buffer"), std::string::npos);
}

}  // namespace
}  // namespace tavro::lora
