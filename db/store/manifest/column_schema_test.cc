#include "db/store/manifest/column_schema.h"
#include "tests/support/assert_ok.h"

#include <gtest/gtest.h>

namespace tavro::store {
namespace {

std::string table_error(std::string_view text) {
  auto got = decode_table_schema(text);
  return got ? "<read>" : got.error().display();
}

TEST(ColumnSchema, TableForm) {
  auto schema = decode_table_schema(
      R"({"extra":1,"fields":[{"name":"id","type":"Int64","nullable":false,"unit":"Second","tz":"UTC"},
          {"name":"created","type":"Timestamp","unit":"Microsecond","tz":"UTC","nullable":false},
          {"name":"local","type":"Timestamp","unit":"Second","tz":null,"nullable":true},
          ["payload","Utf8",true],["id","Binary",true]]})");
  ASSERT_OK(schema);
  ASSERT_EQ((*schema)->num_fields(), 5u);
  EXPECT_TRUE((*schema)->field(0)->type()->equals(*arrow::int64()));
  EXPECT_FALSE((*schema)->field(0)->nullable());
  EXPECT_TRUE(
      (*schema)->field(1)->type()->equals(*arrow::timestamp(arrow::TimeUnit::Microsecond, "UTC")));
  EXPECT_TRUE((*schema)->field(2)->type()->equals(*arrow::timestamp(arrow::TimeUnit::Second)));
  EXPECT_EQ((*schema)->field(4)->name(), "id");
  EXPECT_EQ(decode_table_schema(R"({"fields":[]})").value()->num_fields(), 0u);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "Catalog error: schema_json: missing field `fields`"},
      {R"({"fields":[],"fields":[]})", "Catalog error: schema_json: duplicate field `fields`"},
      {R"({"fields":[{"name":"a","type":"utf8","nullable":true}]})",
       "Catalog error: schema_json: unsupported column type: utf8"},
      {R"({"fields":[{"name":"t","type":"Timestamp","unit":null,"nullable":true}]})",
       "Catalog error: schema_json: Timestamp column 't' missing unit"},
      {R"({"fields":[{"name":"t","type":"Timestamp","unit":"Microseconds","nullable":true}]})",
       "Catalog error: schema_json: unsupported timestamp unit: Microseconds"},
      {R"({"fields":[{"name":"a","type":"Utf8","nullable":"true"}]})",
       "Catalog error: schema_json: invalid type: string \"true\", expected a boolean"},
      {R"({"fields":[{"name":"a","type":"Utf8"}]})",
       "Catalog error: schema_json: missing field `nullable`"},
      {R"({"fields":[["a","Utf8"]]})",
       "Catalog error: schema_json: invalid length 2, expected struct WireField with 5 elements"},
      {R"({"fields":[3]})",
       "Catalog error: schema_json: invalid type: integer `3`, expected struct WireField"},
      {R"("x")", "Catalog error: schema_json: invalid type: string \"x\", expected struct Wire"},
      {R"([])",
       "Catalog error: schema_json: invalid length 0, expected struct Wire with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(table_error(c.text), c.error) << c.text;
  EXPECT_TRUE(table_error(R"({"fields":[]} x)").starts_with("Catalog error: schema_json: "))
      << table_error(R"({"fields":[]} x)");
}

TEST(ColumnSchema, TopicForm) {
  auto schema = decode_topic_schema(
      R"({"fields":[{"name":"a","type":"Utf8","nullable":true,"unit":"x","tz":5}]})");
  ASSERT_OK(schema);
  EXPECT_EQ((*schema)->num_fields(), 1u);
  EXPECT_EQ(decode_topic_schema(R"({"fields":[{"name":"t","type":"Timestamp","nullable":true}]})")
                .error()
                .display(),
            "Catalog error: unsupported topic schema type: Timestamp");
  EXPECT_EQ(decode_topic_schema(R"({"fields":[["a","Utf8",true,"Second"]]})").error().display(),
            "Catalog error: schema_json parse: trailing characters");
  EXPECT_TRUE(decode_topic_schema("{").error().display().starts_with(
      "Catalog error: schema_json parse: parse error at line 1"));
}

}  // namespace
}  // namespace tavro::store
