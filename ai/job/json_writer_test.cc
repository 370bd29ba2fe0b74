#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ai/job/json_writer.h"

namespace tavro::job {
namespace {

using Layout = store::JsonWriter::Layout;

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
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    auto text = json_document(Layout::Compact,
                              [&](JsonObjectBuilder& o) { o.serialize_field("v", c.value); });
    EXPECT_EQ(text, std::string("{\"v\":") + c.written + "}") << c.value;
  }
}

TEST(JsonWriterForms, CompactEntriesAndEscapes) {
  auto text = json_document(Layout::Compact, [](JsonObjectBuilder& o) {
    o.serialize_field("schema_version", std::uint32_t{3});
    o.serialize_field("s", "tab\t quote\" back\\ \x01 / é");
    o.serialize_field("list", std::vector<double>{});
    o.serialize_field("map", std::map<std::string, std::uint64_t>{});
    o.serialize_field("none", std::optional<std::uint32_t>{});
  });
  EXPECT_EQ(text,
            "{\"schema_version\":3,\"s\":\"tab\\t quote\\\" back\\\\ \\u0001 / é\",\"list\":[],"
            "\"map\":{},\"none\":null}");
}

TEST(JsonWriterForms, PrettyLayout) {
  auto text = json_document(Layout::Pretty, [](JsonObjectBuilder& o) {
    o.serialize_field("lora_rank", std::uint64_t{8});
    o.serialize_field("lora_alpha", 16.0);
    o.serialize_field("head_layers", std::vector<std::string>{"a"});
    o.serialize_field("rank_pattern", std::map<std::string, std::uint64_t>{});
    o.serialize_object("target_scaler", [](JsonObjectBuilder& s) {
      s.serialize_field("mean", 0.5);
      s.serialize_field("std", 2.0);
    });
  });
  EXPECT_EQ(text,
            "{\n"
            "  \"lora_rank\": 8,\n"
            "  \"lora_alpha\": 16.0,\n"
            "  \"head_layers\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"rank_pattern\": {},\n"
            "  \"target_scaler\": {\n"
            "    \"mean\": 0.5,\n"
            "    \"std\": 2.0\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace tavro::job
