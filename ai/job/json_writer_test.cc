#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ai/job/json_writer.h"

namespace tavro::job {
namespace {

TEST(JsonWriterForms, FloatsAsWritten) {
  struct Case {
    double value;
    const char* written;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number(c.value), c.written) << c.value;
}

TEST(JsonWriterForms, CompactAndPrettyObjects) {
  JsonObjectWriter compact(JsonForm::Compact);
  compact.entry_u32("schema_version", 3);
  compact.entry_str("s", "tab\t quote\" back\\ \x01 / é");
  compact.entry_f64("nan", std::nan(""));
  auto& w = compact.entry("list");
  w.begin_array();
  w.end_array();
  auto& m = compact.entry("map");
  m.begin_object();
  m.end_object();
  EXPECT_EQ(compact.end(),
            "{\"schema_version\":3,\"s\":\"tab\\t quote\\\" back\\\\ \\u0001 / é\",\"nan\":null,"
            "\"list\":[],\"map\":{}}");
}

TEST(JsonWriterForms, PrettyLayout) {
  JsonObjectWriter pretty(JsonForm::Pretty);
  pretty.entry_str("adapter_type", "projection_head");
  pretty.entry_u64("lora_rank", 8);
  pretty.entry_f64("lora_alpha", 16);
  pretty.entry_bool("use_rslora", false);
  auto& w = pretty.entry("head_layers");
  w.begin_array();
  w.element();
  w.string("a");
  w.end_array();
  auto& e = pretty.entry("rank_pattern");
  e.begin_object();
  e.end_object();
  pretty.entry_null("layers_to_transform");
  EXPECT_EQ(pretty.end(),
            "{\n"
            "  \"adapter_type\": \"projection_head\",\n"
            "  \"lora_rank\": 8,\n"
            "  \"lora_alpha\": 16.0,\n"
            "  \"use_rslora\": false,\n"
            "  \"head_layers\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"rank_pattern\": {},\n"
            "  \"layers_to_transform\": null\n"
            "}");
}

}  // namespace
}  // namespace tavro::job
