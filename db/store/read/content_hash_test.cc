// The row content hash: golden digests computed outside this code (Python's
// hashlib over the documented encoding), the refusals, and the SQL
// function as a client reaches it.

#include "db/store/read/content_hash.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "db/session/query_function.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/read/content_hash_function.h"

namespace tavro::store {
namespace {

using Texts = std::vector<std::optional<std::string>>;

constexpr const char* kAbc = "acebfd5f5895f7f2088aa16f0660e04f29e71c986b6e8853dcf132a0bf9e1784";
constexpr const char* kNull = "25c9dc5ed2f19148bb02cd4f454b0a09130385619ce8c2ae3439c108e119fb56";
constexpr const char* kEmptyText =
    "57127b2131b2aa311cc2014e6cad1eae9255409beff550983be406990f2487b3";
constexpr const char* kEmptyBinary =
    "bc14f5a98060936a0d5e7c5591f9e2a7f543bfd3ea30426d81d02417a26df11c";
constexpr const char* kAbThenC = "086990b52cb499a2eae8331a164142dd861edf4d75b5d27beb766b2be29604fe";
constexpr const char* kAThenBc = "48670d465694460ffeb6163c52a681807f9ed04e0dec2904aaba3bfd2b8eba41";
constexpr const char* kText42 = "d7792adbc673d3344b45d0b3f964ed293c520ab330f0b847aeca7161df8b9169";
constexpr const char* kBinary42 =
    "29d46be19034b96566c22ac8fd57184b152634e74b44c11af8e51dffb5a4b4e5";
constexpr const char* kANull = "2fa23fd059bc8cf4f152cbe9096a8c84ad1cab63b047e933fa0f7a52cd138b5f";
constexpr const char* kNullA = "ec2821ba4ad55c5dcd76eb7674abf7fc57fccebe6a8561af6ce44a652794cb17";
constexpr const char* kLong = "a8769d88fb4595b48e1a48e513e46eedddbe2c76670fa100e74c34bdbec2e6bb";

arrow::Array strings(arrow::DataTypePtr type, const Texts& values) {
  return *arrow::make_string_array(std::move(type), values);
}

std::vector<std::string> texts_of(const arrow::Array& a) {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < a.length(); ++i) out.emplace_back(a.bytes(i));
  return out;
}

TEST(ContentHashTest, RowsHashToTheirGoldenDigests) {
  const std::string long_text = "a long value past twelve";
  struct Case {
    std::string name;
    std::vector<arrow::Array> columns;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"null, empty and text differ",
       {strings(arrow::utf8(), {"abc", std::nullopt, ""})},
       {kAbc, kNull, kEmptyText}},
      {"an empty binary value is not an empty text",
       {strings(arrow::binary(), {""})},
       {kEmptyBinary}},
      {"length prefixes keep splits apart",
       {strings(arrow::utf8(), {"ab", "a"}), strings(arrow::utf8(), {"c", "bc"})},
       {kAbThenC, kAThenBc}},
      {"argument order matters",
       {strings(arrow::utf8(), {"a", std::nullopt}), strings(arrow::utf8(), {std::nullopt, "a"})},
       {kANull, kNullA}},
      {"every string family hashes alike", {strings(arrow::large_utf8(), {"abc"})}, {kAbc}},
      {"string view", {strings(arrow::utf8_view(), {"abc"})}, {kAbc}},
      {"a view value past the inline bytes", {strings(arrow::utf8_view(), {long_text})}, {kLong}},
      {"the same value in an offset column", {strings(arrow::utf8(), {long_text})}, {kLong}},
      {"text 42 is not binary 42", {strings(arrow::utf8(), {"42"})}, {kText42}},
      {"large binary", {strings(arrow::large_binary(), {"42"})}, {kBinary42}},
      {"binary view", {strings(arrow::binary_view(), {"42"})}, {kBinary42}},
      {"fixed-size binary is exactly its width",
       {strings(arrow::fixed_size_binary(2), {"42"})},
       {kBinary42}},
      {"an all-null column of any type hashes its nulls",
       {*arrow::make_array<std::int64_t>(arrow::int64(), {std::nullopt})},
       {kNull}},
      {"zero rows", {strings(arrow::utf8(), {})}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hashes = content_hash_column(c.columns);
    ASSERT_TRUE(hashes) << hashes.error().display();
    EXPECT_EQ(hashes->type()->id(), arrow::TypeId::Utf8);
    EXPECT_EQ(hashes->null_count(), 0);
    auto got = texts_of(*hashes);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ContentHashTest, ColumnsThatCannotBeHashedAreSchemaErrors) {
  struct Case {
    std::string name;
    std::vector<arrow::Array> columns;
    std::string display;
  };
  const Case cases[] = {
      {"no columns",
       {},
       "Schema error: table \"\" column \"_content_hash\": expected at least one content column, "
       "got "
       "none"},
      {"lengths differ",
       {strings(arrow::utf8(), {"a", "b"}), strings(arrow::utf8(), {"a"})},
       "Schema error: table \"\" column \"_content_hash\": expected 2 rows in every column, got 1 "
       "rows"},
      {"an unrendered column, at its first non-null value",
       {*arrow::make_array<std::int64_t>(arrow::int64(), {std::nullopt, 1})},
       "Schema error: table \"\" column \"_content_hash\": expected a string- or binary-family "
       "column "
       "(render other types to Utf8 first), got Int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hashes = content_hash_column(c.columns);
    ASSERT_FALSE(hashes);
    EXPECT_EQ(hashes.error().kind(), TavroError::Kind::Schema);
    EXPECT_EQ(hashes.error().display(), c.display);
  }
}

TEST(ContentHashTest, RenderingKeepsTextAndBinaryAndRendersEverythingElse) {
  const auto text = strings(arrow::utf8(), {"a", std::nullopt});
  auto same = render_text_column(text);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data(), text.data());  // shared, not copied
  const auto list_type = arrow::list(arrow::field("item", arrow::int32()));
  const auto lists = *arrow::make_list_array(
      list_type, *arrow::make_array<std::int32_t>(arrow::int32(), {0, 3, 3}),
      *arrow::make_array<std::int32_t>(arrow::int32(), {1, 2, std::nullopt}), {true, false});
  struct Case {
    std::string name;
    arrow::Array column;
    std::vector<std::optional<std::string>> rendered;
  };
  const Case cases[] = {
      {"integers",
       *arrow::make_array<std::int64_t>(arrow::int64(), {42, std::nullopt}),
       {"42", std::nullopt}},
      {"lists, nulls kept", lists, {"[1, 2, null]", std::nullopt}},
      {"timestamps",
       *arrow::make_array<std::int64_t>(arrow::timestamp(arrow::TimeUnit::Second), {0}),
       {"1970-01-01T00:00:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render_text_column(c.column);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->type()->id(), arrow::TypeId::Utf8);
    ASSERT_EQ(r->length(), static_cast<std::int64_t>(c.rendered.size()));
    for (std::int64_t i = 0; i < r->length(); ++i) {
      const auto& want = c.rendered[static_cast<std::size_t>(i)];
      EXPECT_EQ(r->is_null(i), !want.has_value()) << i;
      if (want) {
        EXPECT_EQ(r->bytes(i), *want) << i;
      }
    }
  }
  // A type with no text form is refused, never hashed as something else.
  const auto union_type =
      arrow::union_({arrow::field("a", arrow::int8())}, {5}, arrow::UnionMode::Sparse);
  auto u = arrow::make_union_array(union_type, {5}, {},
                                   {*arrow::make_array<std::int8_t>(arrow::int8(), {1})});
  ASSERT_TRUE(u) << u.error().display();
  auto refused = render_text_column(*u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TavroError::Kind::Inference);
  EXPECT_TRUE(refused.error().display().starts_with(
      "Inference error: text embedding input column has type " + union_type->to_string() +
      ", which cannot be cast to text: "))
      << refused.error().display();
}

TEST(ContentHashTest, OnlyLowercaseHexOfSixtyFourDigitsParses) {
  const std::string ok = kAbc;
  auto back = parse_content_hash(ok);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ((*back)[0], 0xac);
  EXPECT_EQ((*back)[31], 0x84);
  std::string again;
  for (auto b : *back) again += fmt::format("{:02x}", b);
  EXPECT_EQ(again, ok);

  std::string upper = ok;
  upper[1] = 'C';
  std::string non_hex = ok;
  non_hex[63] = 'g';
  for (const std::string& bad : {ok.substr(0, 63), ok + "0", upper, non_hex, std::string()}) {
    auto refused = parse_content_hash(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(
        refused.error().display(),
        fmt::format("Schema error: table \"\" column \"_content_hash\": expected 64 lowercase "
                    "hex characters, got {}",
                    bad));
  }
}

TEST(ContentHashTest, DomainSeparatedShaIsTheDigestOfTheConcatenation) {
  const std::string_view parts[] = {"s", std::string_view("\x03\0\0\0\0\0\0\0", 8), "abc"};
  auto d = sha256_with_domain(kContentHashDomain, parts);
  const ContentValue abc{ContentValue::Kind::Text, "abc"};
  EXPECT_EQ(d, content_digest(std::span(&abc, 1)));
  auto d2 = sha256_with_domain("other.domain", parts);
  EXPECT_NE(d, d2);
}

// What SQL hashes: each value as the Arrow layer renders it. The engine's
// own VARCHAR casts would give "2024-01-02 03:04:05.5", "1.0" and
// "[1, 2, NULL]" for the first three, whose digests differ.
TEST(ContentHashSqlTest, TheFunctionHashesTheArrowRenderingOfEveryValue) {
  ::tavro::testing::TempDir dir;
  auto session = db::testing::open_session(dir.path());
  ASSERT_TRUE(session);
  session->register_function(content_hash_function());
  auto conn = session->connect_client(std::nullopt);
  ASSERT_TRUE(conn) << conn.error().display();
  auto gate = session->check_client_statement("SELECT tavro_content_hash(1, 'a')");
  EXPECT_TRUE(gate) << gate.error().display();
  struct Case {
    std::string args;
    std::string expected;  // the digest, or "ERROR: " and the start of the refusal
  };
  const Case cases[] = {
      {"TIMESTAMP '2024-01-02 03:04:05.5'",  // "2024-01-02T03:04:05.500000"
       "610ef7a9fb1ef40f3f7bb7cd5140cbb88eb09359faa24083ced628eeea527fe8"},
      {"1.0::DOUBLE", "0ebaa1d2bf29a259d663da86336ce9e8005ef12efbe344e774a420ae3efcd6cf"},  // "1"
      {"[1, 2, NULL]",  // "[1, 2, null]"
       "702ad495806c603b8f7f64f2a4c7e196157131e1e61540138b8e03901c445ec2"},
      {"{'a': 1}", "812d4b87cfcfba466f4ce553f2188e6e21d2c783a51060298268f5f5d075f5b5"},  // "{a: 1}"
      {"1.50::DECIMAL(5, 2)", "20e3728418e4f39ecf4fd4989047f10a124bb70114abde8a531dc2bd87f39c18"},
      {"-0.05::DECIMAL(18, 2)", "137d2adcb760c1fd9dd976d7ba9246594970a33ffbf51063b3d65a9d2da1604e"},
      {"'abc'", kAbc},
      {"42", kText42},
      {"'42'", kText42},
      {"'42'::BLOB", kBinary42},
      {"NULL::VARCHAR", kNull},
      {"'a', NULL", kANull},
      {"", "ERROR: "},
  };
  for (const Case& c : cases) {
    const std::string sql = fmt::format("SELECT tavro_content_hash({})", c.args);
    SCOPED_TRACE(sql);
    const std::string got = db::testing::rows(**conn, sql);
    if (c.expected == "ERROR: ") {
      EXPECT_TRUE(got.starts_with("ERROR: ")) << got;
      EXPECT_NE(got.find("tavro_content_hash needs at least one content column"), std::string::npos)
          << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // One hash per row, none null, also over a column with nulls.
  EXPECT_EQ(db::testing::rows(**conn,
                              "SELECT count(*), count(h), count(DISTINCT h) FROM (SELECT "
                              "tavro_content_hash(CASE WHEN i % 2 = 0 THEN NULL ELSE i END, "
                              "'x') AS h FROM range(5000) t(i))"),
            "5000|5000|2501");
}

}  // namespace
}  // namespace tavro::store
