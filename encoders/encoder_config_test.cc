#include "encoders/encoder_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavro::encoders {
namespace {

namespace json = store::json;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

constexpr std::string_view kBertRequired =
    R"("hidden_size": 768, "num_hidden_layers": 12, "num_attention_heads": 12,
       "intermediate_size": 3072, "vocab_size": 30522, "max_position_embeddings": 512)";

TEST(EncoderConfig, BertDefaultsAndKinds) {
  auto c = BertConfig::from_json(parse(fmt::format("{{{}}}", kBertRequired)));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->hidden_size, 768u);
  EXPECT_EQ(c->max_position_embeddings, 512u);
  EXPECT_EQ(c->type_vocab_size, 2u);
  EXPECT_EQ(c->layer_norm_eps, 1e-12);
  EXPECT_FALSE(c->model_type.has_value());

  auto full = BertConfig::from_json(parse(fmt::format(
      R"({{{}, "layer_norm_eps": 1, "model_type": "roberta", "hidden_act": "relu",
           "hidden_size": 1024}})",
      kBertRequired)));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->layer_norm_eps, 1.0);
  EXPECT_EQ(full->model_type, "roberta");
  EXPECT_EQ(full->hidden_size, 1024u);  // a repeated key keeps the last value
  auto null_type =
      BertConfig::from_json(parse(fmt::format(R"({{{}, "model_type": null}})", kBertRequired)));
  ASSERT_TRUE(null_type.has_value());
  EXPECT_FALSE(null_type->model_type.has_value());
}

TEST(EncoderConfig, RefusalTexts) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"hidden_size": 768, "num_hidden_layers": 12, "num_attention_heads": 12,
           "intermediate_size": 3072})",
       "missing field `vocab_size`"},
      {R"({"num_hidden_layers": 12})", "missing field `hidden_size`"},
      {fmt::format(R"({{{}, "type_vocab_size": null}})", kBertRequired),
       "invalid type: unit value, expected usize"},
      {R"({"hidden_size": 768.0})", "invalid type: floating point `768.0`, expected usize"},
      {R"({"hidden_size": -1})", "invalid value: integer `-1`, expected usize"},
      {fmt::format(R"({{{}, "layer_norm_eps": "small"}})", kBertRequired),
       "invalid type: string \"small\", expected f64"},
      {fmt::format(R"({{{}, "model_type": 3}})", kBertRequired),
       "invalid type: integer `3`, expected a string"},
      {R"([768, 12, 12])", "invalid length 3, expected struct BertConfig with 9 elements"},
      {R"([768, 12, 12, 3072, 30522, 512, 2, 1e-12, null, 7])",
       "invalid length 10, expected fewer elements in array"},
      {R"("bert")", "invalid type: string \"bert\", expected struct BertConfig"},
  };
  for (const Case& c : cases) {
    auto got = BertConfig::from_json(parse(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
  auto modern = ModernBertConfig::from_json(parse("[1, 2]"));
  ASSERT_FALSE(modern.has_value());
  EXPECT_EQ(modern.error(), "invalid length 2, expected struct ModernBertConfig with 12 elements");
  auto distil = DistilBertConfig::from_json(parse("true"));
  ASSERT_FALSE(distil.has_value());
  EXPECT_EQ(distil.error(), "invalid type: boolean `true`, expected struct DistilBertConfig");
}

TEST(EncoderConfig, PositionalForm) {
  auto six = BertConfig::from_json(parse("[768, 12, 12, 3072, 30522, 512]"));
  ASSERT_TRUE(six.has_value()) << six.error();
  EXPECT_EQ(six->vocab_size, 30522u);
  EXPECT_EQ(six->type_vocab_size, 2u);
  EXPECT_EQ(six->layer_norm_eps, 1e-12);
  auto nine = BertConfig::from_json(parse(R"([768, 12, 12, 3072, 30522, 512, 1, 1e-6, "bert"])"));
  ASSERT_TRUE(nine.has_value()) << nine.error();
  EXPECT_EQ(nine->type_vocab_size, 1u);
  EXPECT_EQ(nine->layer_norm_eps, 1e-6);
  EXPECT_EQ(nine->model_type, "bert");
}

TEST(EncoderConfig, ModernAndDistilDefaults) {
  auto m = ModernBertConfig::from_json(parse(
      R"({"hidden_size": 768, "num_hidden_layers": 22, "num_attention_heads": 12,
          "intermediate_size": 1152, "vocab_size": 50368, "max_position_embeddings": 8192,
          "model_type": "modernbert", "global_rope_theta": 160000})"));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->layer_norm_eps, 1e-5);
  EXPECT_EQ(m->global_rope_theta, 160000.0);
  EXPECT_EQ(m->local_rope_theta, 10000.0);
  EXPECT_EQ(m->local_attention, 128u);
  EXPECT_EQ(m->global_attn_every_n_layers, 3u);
  EXPECT_EQ(m->attention_dropout, 0.0);
  auto d = DistilBertConfig::from_json(parse(
      R"({"dim": 768, "n_layers": 6, "n_heads": 12, "hidden_dim": 3072, "vocab_size": 30522,
          "max_position_embeddings": 512, "dropout": 0.1, "activation": "gelu"})"));
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->n_layers, 6u);
  EXPECT_EQ(d->layer_norm_eps, 1e-12);
}

TEST(EncoderConfig, ActivationCheck) {
  EXPECT_TRUE(check_gelu_activation(parse(R"({"hidden_act": "gelu"})")).has_value());
  EXPECT_TRUE(check_gelu_activation(parse(R"({"dim": 3})")).has_value());
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"hidden_act": "relu"})", "hidden_act to string \"relu\""},
      {R"({"activation": "gelu_new"})", "activation to string \"gelu_new\""},
      {R"({"hidden_activation": null})", "hidden_activation to unit value"},
  };
  for (const auto& [text, names] : refused) {
    auto got = check_gelu_activation(parse(text));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_NE(got.error().find(names), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace tavro::encoders
