// Golden evaluation sets: the schema checks, the column readers and the
// three set readers, over small batches built in the test.

#include "ai/eval/golden_set.h"

#include <gtest/gtest.h>

#include "tests/support/assert_ok.h"

namespace tavro::eval {
namespace {

using arrow::RecordBatch;

arrow::FieldPtr nullable(std::string name, arrow::DataTypePtr type) {
  return arrow::field(std::move(name), std::move(type), true);
}

arrow::Array strings(const std::vector<std::string>& values,
                     arrow::DataTypePtr type = arrow::utf8()) {
  std::vector<std::optional<std::string>> v(values.begin(), values.end());
  auto a = arrow::make_string_array(std::move(type), v);
  EXPECT_TRUE(a) << a.error().display();
  return *a;
}

template <typename T>
arrow::Array numbers(arrow::DataTypePtr type, const std::vector<T>& values) {
  std::vector<std::optional<T>> v(values.begin(), values.end());
  auto a = arrow::make_array<T>(std::move(type), v);
  EXPECT_TRUE(a) << a.error().display();
  return *a;
}

RecordBatch batch(std::vector<std::pair<std::string, arrow::Array>> columns) {
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::Array> arrays;
  for (auto& [name, a] : columns) {
    fields.push_back(nullable(name, a.type()));
    arrays.push_back(std::move(a));
  }
  auto b = RecordBatch::make(arrow::schema(std::move(fields)), std::move(arrays));
  EXPECT_TRUE(b) << b.error().display();
  return *b;
}

std::string eval_text(const TavroError& e) {
  EXPECT_EQ(e.kind(), TavroError::Kind::Eval);
  return e.display();
}

TEST(GoldenSet, SchemaChecksAcceptTextCompatibleColumnsAndNameWhatIsWrong) {
  auto schema =
      arrow::schema({nullable("query_id", arrow::int16()), nullable("text", arrow::utf8()),
                     nullable("score", arrow::float64()), nullable("when", arrow::date32()),
                     nullable("start", arrow::uint32()), nullable("flag", arrow::boolean())});
  struct Case {
    std::string column;
    arrow::DataTypePtr expected;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"query_id", arrow::utf8(), ""},
      {"score", arrow::utf8(), ""},
      {"score", arrow::float64(), ""},
      {"when", arrow::utf8(),
       "Eval error: Golden dataset column 'when' has type Date32, expected Utf8"},
      {"text", arrow::int64(),
       "Eval error: Golden dataset column 'text' has type Utf8, expected Int64"},
      {"missing", arrow::utf8(), "Eval error: Golden dataset missing required column 'missing'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " as " + c.expected->to_string());
    auto st = require_golden_column(*schema, c.column, *c.expected);
    if (c.error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(eval_text(st.error()), c.error);
    }
  }
  EXPECT_OK(require_golden_integer_column(*schema, "start"));
  EXPECT_OK(require_golden_integer_column(*schema, "query_id"));
  auto flag = require_golden_integer_column(*schema, "flag");
  ASSERT_FALSE(flag);
  EXPECT_EQ(eval_text(flag.error()),
            "Eval error: Golden dataset column 'flag' has type Boolean, expected an integer type");
  auto absent = require_golden_integer_column(*schema, "end");
  ASSERT_FALSE(absent);
  EXPECT_EQ(eval_text(absent.error()), "Eval error: Golden dataset missing required column 'end'");
}

TEST(GoldenSet, ColumnTextReadsStringsIntegersAndShortestFloats) {
  auto b = batch({{"s", strings({"a", ""})},
                  {"v", strings({"x", "y"}, arrow::utf8_view())},
                  {"i", numbers<std::int64_t>(arrow::int64(), {-7, 12})},
                  {"j", numbers<std::int32_t>(arrow::int32(), {3, -1})},
                  {"f", numbers<double>(arrow::float64(), {3.0, 0.1})},
                  {"big", numbers<double>(arrow::float64(), {1e21, -2.5})},
                  {"h", numbers<std::int16_t>(arrow::int16(), {1, 2})}});
  struct Case {
    std::string column;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"s", {"a", ""}},   {"v", {"x", "y"}},   {"i", {"-7", "12"}},
      {"j", {"3", "-1"}}, {"f", {"3", "0.1"}}, {"big", {"1000000000000000000000", "-2.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto got = column_value_text(b, c.column);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  // Int16 passes the schema check but is not read.
  auto h = column_value_text(b, "h");
  ASSERT_FALSE(h);
  EXPECT_EQ(eval_text(h.error()),
            "Eval error: Column 'h' has unsupported type Int16 (expected string or numeric)");
  auto gone = column_value_text(b, "nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(eval_text(gone.error()), "Eval error: Column 'nope' not found in batch");

  auto n = numeric_column_values(b, "j");
  ASSERT_OK(n);
  EXPECT_EQ(*n, (std::vector<double>{3.0, -1.0}));
  auto not_numeric = numeric_column_values(b, "s");
  ASSERT_FALSE(not_numeric);
  EXPECT_EQ(eval_text(not_numeric.error()),
            "Eval error: Column 's' has unsupported type Utf8 (expected a numeric type)");
}

TEST(GoldenSet, SpanOffsetsRefuseTheFirstNegativeValueByRow) {
  auto b = batch({{"start", numbers<std::int32_t>(arrow::int32(), {0, 4, -1, -3})},
                  {"end", numbers<std::uint8_t>(arrow::uint8(), {2, 9, 1, 1})},
                  {"label", strings({"a", "b", "c", "d"})}});
  auto end = span_offset_values(b, "end");
  ASSERT_OK(end);
  EXPECT_EQ(*end, (std::vector<std::uint64_t>{2, 9, 1, 1}));
  auto start = span_offset_values(b, "start");
  ASSERT_FALSE(start);
  EXPECT_EQ(eval_text(start.error()),
            "Eval error: Golden dataset column 'start' has negative value -1 at row 2; span "
            "offsets must be non-negative");
  auto text = span_offset_values(b, "label");
  ASSERT_FALSE(text);
  EXPECT_EQ(eval_text(text.error()),
            "Eval error: Column 'label' has type Utf8, expected an integer type");
  auto bytes = binary_column_values(b.column(2));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(eval_text(bytes.error()), "Eval error: Column has type Utf8, expected Binary");
}

TEST(GoldenSet, RetrievalQueriesComeInByteOrderWithTheirFirstInput) {
  // Two batches: q2 shows up again in the second one with another text.
  auto first = batch({{"query_id", strings({"q2", "q10", "q2"})},
                      {"query_text", strings({"two", "ten", "two again"})},
                      {"relevant_id", strings({"d1", "d5", "d1"})},
                      {"relevance_grade", numbers<std::int32_t>(arrow::int32(), {3, 1, 2})}});
  auto second = batch({{"query_id", strings({"q2"})},
                       {"query_text", strings({"later"})},
                       {"relevant_id", strings({"d7"})},
                       {"relevance_grade", numbers<std::int32_t>(arrow::int32(), {5})}});
  auto graded = read_retrieval_golden({first, second}, true, GoldenModality::Text);
  ASSERT_OK(graded);
  using Text = GoldenQueryInput::Text;
  const std::vector<GoldenQuery> want = {
      {"q10", {Text{"ten"}}, {{"d5", 1}}},
      {"q2", {Text{"two"}}, {{"d1", 3}, {"d1", 2}, {"d7", 5}}},
  };
  EXPECT_EQ(*graded, want);
  auto plain = read_retrieval_golden({first}, false, GoldenModality::Text);
  ASSERT_OK(plain);
  EXPECT_EQ((*plain)[1].relevant,
            (std::vector<std::pair<std::string, std::int32_t>>{{"d1", 1}, {"d1", 1}}));

  // A 64-bit grade column is ignored; an image set reads the bytes.
  auto image = batch({{"query_id", numbers<double>(arrow::float64(), {3.0})},
                      {"query_image", strings({std::string("\x89PNG\0", 5)}, arrow::binary())},
                      {"relevant_id", strings({"d"})},
                      {"relevance_grade", numbers<std::int64_t>(arrow::int64(), {4})}});
  auto images = read_retrieval_golden({image}, true, GoldenModality::Image);
  ASSERT_OK(images);
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].query_id, "3");
  EXPECT_EQ((*images)[0].input,
            GoldenQueryInput{GoldenQueryInput::Image{std::string("\x89PNG\0", 5)}});
  EXPECT_EQ((*images)[0].relevant, (std::vector<std::pair<std::string, std::int32_t>>{{"d", 1}}));
  auto audio = read_retrieval_golden({image}, true, GoldenModality::Audio);
  ASSERT_FALSE(audio);
  EXPECT_EQ(eval_text(audio.error()), "Eval error: Column 'query_audio' not found in batch");
  auto none = read_retrieval_golden({}, true, GoldenModality::Text);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST(GoldenSet, LabelsKeepTheLastRowAndSpansKeepRowOrder) {
  auto labels = batch({{"id", numbers<std::int64_t>(arrow::int64(), {1, 2, 1})},
                       {"label", strings({"cat", "dog", "bird"})}});
  auto map = read_label_golden({labels});
  ASSERT_OK(map);
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"1", "bird"}, {"2", "dog"}}));

  auto spans = batch({{"id", strings({"r", "s", "r"})},
                      {"label", strings({"PER", "ORG", "LOC"})},
                      {"start", numbers<std::int64_t>(arrow::int64(), {5, 0, 1})},
                      {"end", numbers<std::uint32_t>(arrow::uint32(), {9, 3, 2})}});
  auto ner = read_ner_golden({spans});
  ASSERT_OK(ner);
  const std::map<std::string, std::vector<numerics::Entity>> want = {
      {"r", {{"PER", 5, 9, "", 0}, {"LOC", 1, 2, "", 0}}},
      {"s", {{"ORG", 0, 3, "", 0}}},
  };
  EXPECT_EQ(*ner, want);
}

}  // namespace
}  // namespace tavro::eval
