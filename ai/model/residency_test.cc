// The checkpoint headers as the residency estimate reads them: safetensors
// length and JSON checks, byte ranges, the 128-bit totals, and GGUF files
// written byte by byte with their worked figures.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ai/model/checkpoint.h"
#include "ai/model/model_files.h"
#include "ai/model/safetensors.h"
#include "ai/model/testing/gguf_writer.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::model {
namespace {

namespace fs = std::filesystem;
using testing::GgufBuilder;
using testing::GgufTestTensor;

// A safetensors file from a raw header text and data section.
fs::path write_raw(const tavro::testing::TempDir& dir, const std::string& name,
                   const std::string& header, std::uint64_t data_size,
                   std::optional<std::uint64_t> declared = std::nullopt) {
  std::string bytes(8, '\0');
  std::uint64_t n = declared.value_or(header.size());
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  bytes += header;
  bytes.append(data_size, '\0');
  return dir.write(name, bytes);
}

std::string message_of(const TavroError& e) {
  const auto* m = e.as<TavroError::Model>();
  return m != nullptr ? m->model_id + " | " + m->message : e.display();
}

TEST(SafetensorsEstimate, WorkedExampleCountsAtLeastFourBytesAnElement) {
  tavro::testing::TempDir dir;
  std::string header =
      R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F16","shape":[2,3],"data_offsets":[0,12]},)"
      R"("b":{"dtype":"U8","shape":[10],"data_offsets":[12,22]},)"
      R"("c":{"dtype":"F64","shape":[5],"data_offsets":[22,62]}})";
  // Byte ranges make the header longer than the unchecked form's 120
  // bytes; the counting is the same: 8 + N + 6 x 4 + 10 x 4 + 5 x 8.
  header.resize(200, ' ');
  auto p = write_raw(dir, "model.safetensors", header, 62);
  auto total = estimate_residency(false, {p}, nlohmann::json::object(), "m");
  ASSERT_OK(total);
  EXPECT_EQ(*total, 8u + 200u + 24u + 40u + 40u);
  // Two files are one estimate.
  auto twice = estimate_residency(false, {p, p}, nlohmann::json::object(), "m");
  ASSERT_OK(twice);
  EXPECT_EQ(*twice, 2 * (*total));
}

TEST(SafetensorsEstimate, RefusesMalformedHeadersWithTheirOwnMessage) {
  struct Case {
    std::string what;
    std::string header;
    std::uint64_t data;
    std::optional<std::uint64_t> declared;
    std::string expect;  // a piece of the message; empty: accepted
    std::uint64_t total = 0;
  };
  const std::vector<Case> cases = {
      {"length equals size - 8", "{}", 0, std::nullopt, "", 10},
      {"length one past the file", "{}", 0, 3, "safetensors header length 3 in", 0},
      {"trailing spaces", "{}    ", 0, std::nullopt, "", 14},
      {"trailing byte", "{} x", 0, std::nullopt, "failed to parse safetensors header JSON of", 0},
      {"empty header", "", 0, std::nullopt, "failed to parse safetensors header JSON of", 0},
      {"not an object", "[1]", 0, std::nullopt, "is not a JSON object", 0},
      {"metadata only", R"({"__metadata__":7})", 0, std::nullopt, "", 26},
      {"entry not object", R"({"t":1})", 0, std::nullopt, "'t' in", 0},
      {"no dtype", R"({"t":{"shape":[]}})", 0, std::nullopt, "missing a string 'dtype' field", 0},
      {"bad dtype before missing shape", R"({"t":{"dtype":"f16"}})", 0, std::nullopt,
       "has unsupported dtype 'f16'", 0},
      {"no shape", R"({"t":{"dtype":"F32"}})", 0, std::nullopt, "missing a 'shape' array field", 0},
      {"float dim", R"({"t":{"dtype":"F32","shape":[3.0],"data_offsets":[0,12]}})", 12,
       std::nullopt, "non-integer shape dimension", 0},
      {"negative dim", R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})", 0,
       std::nullopt, "non-integer shape dimension", 0},
      {"scalar counts one", R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", 4,
       std::nullopt, "", 0},
      {"zero dim counts nothing", R"({"t":{"dtype":"F64","shape":[0,9],"data_offsets":[0,0]}})", 0,
       std::nullopt, "", 0},
      {"no offsets", R"({"t":{"dtype":"F32","shape":[1]}})", 4, std::nullopt,
       "two-element 'data_offsets'", 0},
      {"range past data", R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 4,
       std::nullopt, "outside its data section of 4 bytes", 0},
      {"reversed range", R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[3,1]}})", 4,
       std::nullopt, "outside its data section", 0},
      {"range too small", R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 8,
       std::nullopt, "holding 4 bytes, but its shape and dtype need 8", 0},
      {"shape beyond 2^64 elements",
       R"({"t":{"dtype":"F32","shape":[4294967296,4294967296,2],"data_offsets":[0,8]}})", 8,
       std::nullopt, "need 147573952589676412928", 0},
  };
  for (const auto& c : cases) {
    tavro::testing::TempDir dir;
    auto p = write_raw(dir, "w.safetensors", c.header, c.data, c.declared);
    auto total = estimate_residency(false, {p}, nlohmann::json::object(), "acme/m");
    if (c.expect.empty()) {
      ASSERT_OK(total) << c.what;
      std::uint64_t want = c.total;
      if (c.what == "scalar counts one") want = 8 + c.header.size() + 4;
      if (c.what == "zero dim counts nothing") want = 8 + c.header.size();
      EXPECT_EQ(*total, want) << c.what;
    } else {
      ASSERT_FALSE(total.has_value()) << c.what;
      EXPECT_NE(message_of(total.error()).find(c.expect), std::string::npos)
          << c.what << ": " << message_of(total.error());
      EXPECT_EQ(total.error().as<TavroError::Model>()->model_id, "acme/m") << c.what;
    }
  }
}

TEST(SafetensorsEstimate, ShortFileAndMissingFile) {
  tavro::testing::TempDir dir;
  auto p = dir.write("short.safetensors", "abc");
  auto total = estimate_residency(false, {p}, {}, "m");
  ASSERT_FALSE(total);
  EXPECT_NE(message_of(total.error()).find("failed to read safetensors header length prefix of"),
            std::string::npos);
  auto gone = estimate_residency(false, {dir.path() / "none.safetensors"}, {}, "m");
  ASSERT_FALSE(gone);
  EXPECT_NE(message_of(gone.error()).find("failed to open"), std::string::npos);
}

TEST(SafetensorsFile, WriterAndReaderAgree) {
  tavro::testing::TempDir dir;
  std::vector<float> a{1, 2, 3, 4, 5, 6};
  std::vector<std::uint8_t> b{9, 8, 7};
  auto bytes = [](const auto& v) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()),
                                         v.size() * sizeof(v[0]));
  };
  std::vector<SafetensorsEntry> entries{{"z.weight", SafetensorsDtype::F32, {2, 3}, bytes(a)},
                                        {"a.bias", SafetensorsDtype::U8, {3}, bytes(b)}};
  auto p = dir.path() / "x.safetensors";
  ASSERT_TRUE(write_safetensors(p, entries).has_value());
  auto f = SafetensorsFile::open(p);
  ASSERT_TRUE(f.has_value()) << f.error();
  ASSERT_EQ(f->header().tensors.size(), 2u);
  EXPECT_EQ(f->header().tensors[0].name, "a.bias");
  const auto* z = f->find("z.weight");
  ASSERT_NE(z, nullptr);
  auto data = f->data(*z);
  ASSERT_EQ(data.size(), 24u);
  EXPECT_EQ(std::memcmp(data.data(), a.data(), 24), 0);
  // A byte count that does not match the shape is refused, nothing written.
  std::vector<SafetensorsEntry> bad{{"t", SafetensorsDtype::F32, {4}, bytes(b)}};
  EXPECT_FALSE(write_safetensors(dir.path() / "bad.safetensors", bad).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "bad.safetensors"));
}

nlohmann::json bert_config(std::optional<int> layers) {
  nlohmann::json c{{"model_type", "bert"}};
  if (layers) c["num_hidden_layers"] = *layers;
  return c;
}

TEST(GgufEstimate, WorkedFigures) {
  tavro::testing::TempDir dir;
  auto p = dir.path() / "model.gguf";
  const std::string kept = "encoder.layer.0.attention.self.query.weight";
  GgufBuilder().tensor({kept, {4096, 4096}, 12, {}}).write(p);
  auto in_set = estimate_residency(true, {p}, bert_config(1), "m");
  ASSERT_OK(in_set);
  EXPECT_EQ(*in_set, 9437472u);
  // Outside the kept set (no text family): 4n, and a peak of 8n + Q.
  auto outside = estimate_residency(true, {p}, nlohmann::json{{"model_type", "clip"}}, "m");
  ASSERT_OK(outside);
  EXPECT_EQ(*outside, 67108864u + 143654912u);

  auto f16 = dir.path() / "f16.gguf";
  GgufBuilder().tensor({"emb", {768, 768}, 1, {}}).write(f16);
  auto dense = estimate_residency(true, {f16}, bert_config(12), "m");
  ASSERT_OK(dense);
  EXPECT_EQ(*dense, 8257536u);

  auto empty = dir.path() / "empty.gguf";
  GgufBuilder().write(empty);
  auto none = estimate_residency(true, {empty}, bert_config(2), "m");
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0u);
}

TEST(GgufEstimate, RefusalsNameTheFault) {
  struct Case {
    std::string what;
    GgufTestTensor tensor;
    nlohmann::json config;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"partial block",
       {"t", {33}, 8, {}},
       bert_config(1),
       "element count 33 is not a multiple of its dtype's block size 32 in"},
      {"q8_1", {"t", {32}, 9, {}}, bert_config(1), "has unsupported dtype Q8_1 — expected"},
      {"q8k", {"t", {256}, 15, {}}, bert_config(1), "has unsupported dtype Q8K"},
      {"bert without layers",
       {"t", {4}, 0, {}},
       bert_config(std::nullopt),
       "requires num_hidden_layers (or num_layers) in config.json for a Bert backbone"},
  };
  for (const auto& c : cases) {
    tavro::testing::TempDir dir;
    auto p = dir.path() / "model.gguf";
    GgufBuilder().tensor(c.tensor).write(p);
    auto r = estimate_residency(true, {p}, c.config, "acme/q");
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(message_of(r.error()).find(c.expect), std::string::npos)
        << c.what << ": " << message_of(r.error());
  }
  // A model type outside the text families needs no layer count.
  tavro::testing::TempDir dir;
  auto p = dir.path() / "model.gguf";
  GgufBuilder().tensor({"t", {4}, 0, {}}).write(p);
  EXPECT_OK(estimate_residency(true, {p}, nlohmann::json{{"model_type", "t5"}}, "m"));
  // A hostile layer count costs nothing: it adds no name the file holds.
  EXPECT_OK(estimate_residency(true, {p}, bert_config(2000000000), "m"));
}

TEST(GgufHeaderReader, RefusesWhatAHeaderCannotHold) {
  auto base = GgufBuilder().meta_string("general.architecture", "bert");
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string expect;
  };
  auto good = GgufBuilder().meta_u32("general.alignment", 64).tensor({"t", {4, 2}, 0, {}}).bytes();
  auto set_u64 = [](std::vector<std::uint8_t> b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  std::vector<Case> cases = {
      {"bad magic", std::vector<std::uint8_t>{'G', 'G', 'U', 'X', 3, 0, 0, 0}, "bad magic"},
      {"version 1", GgufBuilder().version(1).bytes(), "unsupported GGUF version 1"},
      {"tensor count", set_u64(GgufBuilder().bytes(), 8, 1ull << 40), "tensor count"},
      {"metadata count", set_u64(GgufBuilder().bytes(), 16, 1ull << 40), "metadata count"},
      {"string length", set_u64(base.bytes(), 24, 1ull << 62), "string length"},
      {"string past end", set_u64(base.bytes(), 24, 100000), "past the end"},
      {"five dims", GgufBuilder().tensor({"t", {1, 1, 1, 1, 1}, 0, {}}).bytes(), "5 dimensions"},
      {"unknown type", GgufBuilder().tensor({"t", {1}, 0, {}}).bytes(), "unknown GGML type 77"},
      {"truncated data", good, "beyond the file's data section"},
      {"truncated header", std::vector<std::uint8_t>(good.begin(), good.begin() + 30), "ends"},
  };
  // The type id sits after the name (8 + 1), n_dims (4) and one dim (8).
  {
    auto& b = cases[7].bytes;
    std::size_t at = 24 + 8 + 1 + 4 + 8;
    b[at] = 77;
  }
  cases[8].bytes.resize(cases[8].bytes.size() - 40);  // past the padding, into the tensor
  for (const auto& c : cases) {
    GgufMemorySource src(c.bytes);
    auto h = parse_gguf_header(src);
    ASSERT_FALSE(h.has_value()) << c.what;
    EXPECT_NE(h.error().find(c.expect), std::string::npos) << c.what << ": " << h.error();
  }
  GgufMemorySource src(good);
  auto h = parse_gguf_header(src);
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_EQ(h->alignment, 64u);
  ASSERT_EQ(h->tensors.size(), 1u);
  EXPECT_EQ(h->tensors[0].bytes, 32u);
  EXPECT_EQ(h->data_offset % 64, 0u);
}

TEST(GgufCheckpoint, ValidationNamesMissingLayerTensors) {
  // A 12-layer BERT lacking only layer 3's output dense bias.
  GgufBuilder b;
  std::set<std::string> names{"bert.embeddings.word_embeddings.weight"};
  b.tensor({"bert.embeddings.word_embeddings.weight", {4}, 0, {}});
  for (const auto& r : required_layer_tensors(EncoderFamily::Bert, names, 12)) {
    b.tensor({r.module_path + ".weight", {32}, 2, {}});
    if (r.module_path != "bert.encoder.layer.3.output.dense") {
      b.tensor({r.module_path + ".bias", {4}, 0, {}});
    }
  }
  auto bytes = b.bytes();
  GgufMemorySource src(bytes);
  auto h = parse_gguf_header(src);
  ASSERT_TRUE(h.has_value()) << h.error();
  auto v = validate_gguf_checkpoint(*h, EncoderFamily::Bert, 12, "/m/model.gguf", "m");
  ASSERT_FALSE(v);
  EXPECT_EQ(message_of(v.error()),
            "m | GGUF checkpoint /m/model.gguf is missing 1 required tensor(s) for a Bert backbone "
            "with 12 layers: bert.encoder.layer.3.output.dense.bias");
  // ModernBERT asks for no bias; zero layers ask for nothing.
  auto modern = required_layer_tensors(EncoderFamily::ModernBert, {}, 1);
  ASSERT_EQ(modern.size(), 4u);
  EXPECT_EQ(modern[0], (RequiredLinear{"model.layers.0.attn.Wqkv", false}));
  EXPECT_TRUE(required_layer_tensors(EncoderFamily::Bert, {}, 0).empty());
  EXPECT_EQ(required_layer_tensors(EncoderFamily::Bert, {}, 1)[0].module_path,
            "encoder.layer.0.attention.self.query");
  // A refused type anywhere fails before the layer check.
  auto q8k = GgufBuilder().tensor({"head", {256}, 15, {}}).bytes();
  GgufMemorySource src2(q8k);
  auto h2 = parse_gguf_header(src2);
  ASSERT_TRUE(h2.has_value());
  auto v2 = validate_gguf_checkpoint(*h2, EncoderFamily::Bert, 0, "x.gguf", "m");
  ASSERT_FALSE(v2);
  EXPECT_NE(message_of(v2.error()).find("GGUF tensor 'head' in x.gguf has unsupported dtype Q8K"),
            std::string::npos);
}

}  // namespace
}  // namespace tavro::model
