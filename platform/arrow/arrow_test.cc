#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/arrow/arrow.h"
#include "platform/arrow/ipc.h"
#include "platform/arrow/testing/test_sample.h"
#include "tests/support/assert_ok.h"

namespace tavro::arrow {
namespace {

using testing::expect_same;
using testing::ok;
using testing::sample_batch;
using testing::strs;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ArrowTypes, DisplayTexts) {
  struct Case {
    DataTypePtr type;
    const char* text;
  } cases[] = {
      {int64(), "Int64"},
      {utf8(), "Utf8"},
      {large_utf8(), "LargeUtf8"},
      {utf8_view(), "Utf8View"},
      {timestamp(TimeUnit::Microsecond), "Timestamp(Microsecond, None)"},
      {timestamp(TimeUnit::Nanosecond, "UTC"), "Timestamp(Nanosecond, Some(\"UTC\"))"},
      {timestamp(TimeUnit::Second, ""), "Timestamp(Second, Some(\"\"))"},
      {embedding_type(384), "FixedSizeList(384 x Float32)"},
      {list(field("item", int32())), "List(Int32)"},
      {dictionary(int32(), utf8()), "Dictionary(Int32, Utf8)"},
      {decimal128(10, 2), "Decimal128(10, 2)"},
      {fixed_size_binary(16), "FixedSizeBinary(16)"},
      {duration(TimeUnit::Millisecond), "Duration(Millisecond)"},
      {interval(IntervalUnit::MonthDayNano), "Interval(MonthDayNano)"},
      {time64(TimeUnit::Nanosecond), "Time64(Nanosecond)"},
      {struct_({field("a", int32()), field("b", utf8(), false)}),
       "Struct(a: Int32, b: Utf8 not null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type->to_string(), c.text);
  // No zone and an empty zone are different types.
  EXPECT_FALSE(timestamp(TimeUnit::Second)->equals(*timestamp(TimeUnit::Second, "")));
}

TEST(ArrowArrays, ValueTexts) {
  auto batch = sample_batch();
  struct Case {
    const char* column;
    std::int64_t row;
    const char* text;
  } cases[] = {
      {"i64", 0, "-9223372036854775808"},
      {"u64", 3, "18446744073709551615"},
      {"f16", 1, "-2"},
      {"utf8", 3, "h\xc3\xa9llo"},
      {"binary", 0, "0102"},
      {"date32", 1, "2022-01-08"},
      {"date32", 3, "1969-12-31"},
      {"ts_us", 1, "2023-11-14T22:13:20.123456"},
      {"ts_ns_utc", 1, "2023-11-14T22:13:20.123456789Z"},
      {"time32_ms", 3, "23:59:59.999"},
      {"decimal", 0, "123.45"},
      {"decimal", 1, "-0.01"},
      {"list_i32", 3, "[3, null, 4]"},
      {"embedding", 3, "[7, 8, 9]"},
      {"struct", 3, "{a: null, s: w}"},
      {"map", 0, "[{key: k1, value: 10}, {key: k2, value: null}]"},
      {"dict", 1, "blue"},
      {"sparse_union", 1, "{s=b}"},
      {"dense_union", 4, "{s=e}"},
      {"utf8_view", 1, "a string longer than twelve"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(batch.column_by_name(c.column).value_to_string(c.row), c.text) << c.column;
}

TEST(ArrowIpc, RoundTripsEveryTypeWholeSlicedAndEmpty) {
  auto batch = sample_batch();
  std::vector<RecordBatch> batches{batch, batch.slice(1, 3), batch.slice(3, 2), batch.slice(2, 0)};
  auto stream = ok(ipc::encode_stream(batch.schema(), batches));
  auto back = ok(ipc::decode_stream(bytes_of(stream)));
  ASSERT_EQ(back.batches.size(), batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same(batches[i], back.batches[i]);
  }
}

TEST(ArrowIpc, FramingAndAlignment) {
  auto batch = sample_batch();
  auto stream = ok(ipc::encode_stream(batch.schema(), std::span(&batch, 1)));
  ASSERT_GE(stream.size(), 16u);
  std::uint32_t marker;
  std::memcpy(&marker, stream.data(), 4);
  EXPECT_EQ(marker, 0xFFFFFFFFu);
  EXPECT_EQ(stream.substr(stream.size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
  ipc::Encoder enc(batch.schema());
  auto msgs = ok(enc.batch_messages(batch));
  ASSERT_EQ(msgs.size(), 3u);  // the two dictionaries, then the batch
  for (const auto& m : msgs) EXPECT_EQ(m.body.size() % 64, 0u);
  // A batch with the same dictionary sends no dictionary message again.
  EXPECT_EQ(ok(enc.batch_messages(batch)).size(), 1u);
}

TEST(ArrowIpc, PerMessageDecoderMatchesStream) {
  auto batch = sample_batch();
  ipc::Encoder enc(batch.schema());
  ipc::Decoder dec;
  auto schema_msg = enc.schema_message();
  EXPECT_TRUE(schema_msg.body.empty());
  ASSERT_FALSE(ok(dec.consume(bytes_of(schema_msg.metadata), nullptr)).has_value());
  std::optional<RecordBatch> got;
  for (const auto& m : ok(enc.batch_messages(batch))) {
    // Bodies handed over unaligned (as gRPC may) are still read.
    std::string shifted = " " + m.body;
    auto body = Buffer::copy_of(shifted.data(), static_cast<std::int64_t>(shifted.size()))
                    ->slice(1, static_cast<std::int64_t>(m.body.size()));
    got = ok(dec.consume(bytes_of(m.metadata), body));
  }
  ASSERT_TRUE(got.has_value());
  expect_same(batch, *got);
}

TEST(ArrowIpc, DictionaryReplacementBetweenBatches) {
  auto type = dictionary(int8(), utf8());
  auto s = schema({field("d", type)});
  auto b1 = ok(RecordBatch::make(
      s, {ok(make_dictionary_array(type, ok(make_array<std::int8_t>(int8(), {0, 1})),
                                   ok(make_string_array(utf8(), strs({"a", "b"})))))}));
  auto b2 = ok(RecordBatch::make(
      s, {ok(make_dictionary_array(type, ok(make_array<std::int8_t>(int8(), {1, 0})),
                                   ok(make_string_array(utf8(), strs({"c", "d"})))))}));
  std::vector<RecordBatch> in{b1, b2};
  auto back = ok(ipc::decode_stream(bytes_of(ok(ipc::encode_stream(s, in)))));
  ASSERT_EQ(back.batches.size(), 2u);
  EXPECT_EQ(back.batches[0].column(0).value_to_string(0), "a");
  EXPECT_EQ(back.batches[1].column(0).value_to_string(0), "d");
}

TEST(ArrowIpc, NestedDictionariesKeepTheirIds) {
  auto dtype = dictionary(int16(), utf8());
  auto dict_col = [&](std::vector<std::optional<std::int16_t>> idx,
                      std::initializer_list<const char*> values) {
    return ok(make_dictionary_array(dtype, ok(make_array<std::int16_t>(int16(), idx)),
                                    ok(make_string_array(utf8(), strs(values)))));
  };
  auto top = dict_col({0, 1, 0}, {"a", "b"});
  auto inner = dict_col({1, std::nullopt, 0}, {"x", "y"});
  auto in_struct = ok(make_struct_array({field("d", dtype)}, {inner}));
  auto items = dict_col({2, 1, 0, 0}, {"p", "q", "r"});
  auto in_list = ok(make_list_array(list(field("item", dtype)),
                                    ok(make_array<std::int32_t>(int32(), {0, 2, 3, 4})), items));
  auto s =
      schema({field("top", dtype), field("st", in_struct.type()), field("ls", in_list.type())});
  auto batch = ok(RecordBatch::make(s, {top, in_struct, in_list}));
  std::vector<RecordBatch> in{batch, batch.slice(1, 2)};
  auto back = ok(ipc::decode_stream(bytes_of(ok(ipc::encode_stream(s, in)))));
  ASSERT_EQ(back.batches.size(), 2u);
  expect_same(batch, back.batches[0]);
  expect_same(batch.slice(1, 2), back.batches[1]);
  EXPECT_EQ(back.batches[0].column(2).value_to_string(0), "[r, q]");
}

TEST(ArrowIpc, BadInputGivesClearErrors) {
  auto batch = sample_batch();
  auto good = ok(ipc::encode_stream(batch.schema(), std::span(&batch, 1)));
  struct Case {
    const char* name;
    std::string bytes;
    const char* expect;
  };
  std::string wrong_magic = good;
  wrong_magic[8] ^= 0x55;
  wrong_magic[9] ^= 0x55;
  std::string huge_len = good;
  std::int32_t big = 0x7ffffff0;
  std::memcpy(huge_len.data() + 4, &big, 4);
  std::vector<Case> cases = {
      {"empty", "", "stream has no schema message"},
      {"truncated prefix", good.substr(0, 6), "truncated stream"},
      {"truncated metadata", good.substr(0, 40), "truncated stream"},
      {"truncated body", good.substr(0, good.size() - 200), "truncated stream"},
      {"bad flatbuffer", wrong_magic, "Ipc error"},
      {"huge metadata length", huge_len, "invalid message metadata length"},
      {"garbage", std::string(64, '\x7f'), "Ipc error"},
  };
  for (const auto& c : cases) {
    auto r = ipc::decode_stream(bytes_of(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().display().find(c.expect), std::string::npos)
        << c.name << ": " << r.error().display();
  }
}

TEST(ArrowIpc, OutOfBoundsOffsetsAndMismatchesAreRefused) {
  auto s = schema({field("s", utf8())});
  auto col = ok(make_string_array(utf8(), strs({"ab", "cd"})));
  auto batch = ok(RecordBatch::make(s, {col}));
  ipc::Encoder enc(s);
  auto msg = ok(enc.batch_messages(batch)).back();
  // With no nulls the validity buffer is empty, so the offsets start the
  // body: point the last offset far past the data.
  std::int32_t far = 1 << 20;
  msg.body.replace(8, 4, reinterpret_cast<const char*>(&far), 4);
  ipc::Decoder dec;
  ASSERT_TRUE(dec.consume(bytes_of(enc.schema_message().metadata), nullptr).has_value());
  auto body = Buffer::copy_of(msg.body.data(), static_cast<std::int64_t>(msg.body.size()));
  auto r = dec.consume(bytes_of(msg.metadata), body);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("past the end of the data buffer"), std::string::npos)
      << r.error().display();

  // A batch for another schema.
  auto other = ok(RecordBatch::make(schema({field("x", int64())}),
                                    {ok(make_array<std::int64_t>(int64(), {1}))}));
  auto w = ipc::StreamWriter(s).write(other);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().display().find("differs from the stream schema"), std::string::npos);

  // A record batch message whose body is shorter than it claims.
  ipc::Decoder dec2;
  ASSERT_TRUE(dec2.consume(bytes_of(enc.schema_message().metadata), nullptr).has_value());
  auto short_body = Buffer::copy_of(msg.body.data(), 8);
  auto r2 = dec2.consume(bytes_of(msg.metadata), short_body);
  ASSERT_FALSE(r2.has_value());
  EXPECT_NE(r2.error().display().find("message body is 8 bytes"), std::string::npos)
      << r2.error().display();
}

TEST(ArrowIpc, FlightSplitterCutsNearTarget) {
  std::vector<float> v(10000 * 64, 1.0f);
  auto col = ok(make_embedding_array(64, v));
  auto batch = ok(RecordBatch::make(schema({field("vector", col.type(), false)}), {col}));
  const std::int64_t target = 256 * 1024;
  auto parts = ipc::split_for_flight(batch, target);
  ASSERT_GT(parts.size(), 1u);
  std::int64_t rows = 0;
  ipc::Encoder enc(batch.schema());
  for (const auto& p : parts) {
    rows += p.num_rows();
    auto msgs = ok(enc.batch_messages(p));
    EXPECT_LE(static_cast<std::int64_t>(msgs.back().body.size()), target + 4096);
  }
  EXPECT_EQ(rows, batch.num_rows());
  EXPECT_EQ(ipc::split_for_flight(batch.slice(0, 10), target).size(), 1u);
}

TEST(ArrowCData, ExportImportRoundTripEveryType) {
  // The C format string has one spelling for "no zone" and "empty zone".
  auto batch = sample_batch(true, false);
  for (const auto& b : {batch, batch.slice(1, 3)}) {
    ArrowSchema cs{};
    ArrowArray ca{};
    ASSERT_TRUE(export_schema(*b.schema(), &cs).has_value());
    ASSERT_TRUE(export_record_batch(b, &ca).has_value());
    auto s = ok(import_schema(&cs));
    EXPECT_EQ(cs.release, nullptr);
    auto got = ok(import_record_batch(&ca, s));
    EXPECT_EQ(ca.release, nullptr);
    expect_same(b, got);
    // Zero copy: the imported values are the exported memory.
    EXPECT_EQ(got.column(4).values<std::int64_t>(), b.column(4).values<std::int64_t>());
  }
}

TEST(ArrowCData, FormatStrings) {
  struct Case {
    DataTypePtr type;
    const char* format;
  } cases[] = {
      {embedding_type(384), "+w:384"},
      {timestamp(TimeUnit::Microsecond, "UTC"), "tsu:UTC"},
      {timestamp(TimeUnit::Nanosecond), "tsn:"},
      {decimal256(40, 3), "d:40,3,256"},
      {utf8_view(), "vu"},
      {dictionary(int16(), utf8()), "s"},
      {union_({field("a", int8())}, {5}, UnionMode::Dense), "+ud:5"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(format_string(*c.type)), c.format);
}

TEST(ArrowCData, StreamExportImport) {
  auto batch = sample_batch(true, false);
  ArrowArrayStream st{};
  ASSERT_TRUE(export_stream(batch.schema(), {batch, batch.slice(2, 2)}, &st).has_value());
  auto got = ok(import_stream(&st));
  ASSERT_EQ(got.batches.size(), 2u);
  expect_same(batch.slice(2, 2), got.batches[1]);
}

TEST(ArrowCData, MalformedImportsAreRefused) {
  ArrowSchema s{};
  auto type = int32();
  ASSERT_TRUE(export_type(*type, &s).has_value());
  static const char* bad_format = "w:abc";
  const char* saved = s.format;
  s.format = bad_format;
  auto r = import_type(&s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("malformed format string 'w:abc'"), std::string::npos);
  (void)saved;

  auto col = ok(make_string_array(utf8(), strs({"a", "b"})));
  ArrowArray a{};
  ASSERT_TRUE(export_array(col, &a).has_value());
  auto wrong = import_array(&a, struct_({field("x", int32())}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().display().find("has 3 buffers, expected 1"), std::string::npos)
      << wrong.error().display();
}

TEST(ArrowCompute, SliceConcatFilterTake) {
  auto batch = sample_batch();
  auto mask = ok(make_bool_array({true, std::nullopt, false, true, true}));
  auto filtered = ok(filter_batch(batch, mask));
  auto idx = ok(make_array<std::int32_t>(int32(), {0, 3, 4}));
  auto taken = ok(take_batch(batch, idx));
  expect_same(taken, filtered);

  std::vector<RecordBatch> parts{batch.slice(0, 2), batch.slice(2, 3)};
  auto joined = ok(concatenate_batches(batch.schema(), parts));
  expect_same(batch, joined);

  auto with_null = ok(make_array<std::int64_t>(int64(), {4, std::nullopt}));
  auto t = ok(take(batch.column_by_name("list_i32"), with_null));
  EXPECT_EQ(t.value_to_string(0), "[5]");
  EXPECT_TRUE(t.is_null(1));

  auto oob = take(batch.column(0), ok(make_array<std::int64_t>(int64(), {5})));
  ASSERT_FALSE(oob.has_value());
  EXPECT_NE(oob.error().display().find("out of bounds"), std::string::npos);

  // Dictionaries that differ are merged on concatenation.
  auto type = dictionary(int32(), utf8());
  auto d1 = ok(make_dictionary_array(type, ok(make_array<std::int32_t>(int32(), {0})),
                                     ok(make_string_array(utf8(), strs({"a"})))));
  auto d2 = ok(make_dictionary_array(type, ok(make_array<std::int32_t>(int32(), {0})),
                                     ok(make_string_array(utf8(), strs({"b"})))));
  std::vector<Array> ds{d1, d2};
  auto dj = ok(concatenate(ds));
  EXPECT_EQ(dj.value_to_string(0), "a");
  EXPECT_EQ(dj.value_to_string(1), "b");
  EXPECT_EQ(null_counts(batch)[2], 1);
}

TEST(ArrowCompute, Casts) {
  auto batch = sample_batch();
  struct Case {
    const char* column;
    DataTypePtr to;
    std::int64_t row;
    const char* text;
  } cases[] = {
      {"i64", utf8(), 3, "9223372036854775807"},
      {"large_utf8", utf8(), 3, "long text"},
      {"utf8_view", large_utf8(), 1, "a string longer than twelve"},
      {"dict", utf8(), 1, "blue"},
      {"i8", float64(), 0, "-128"},
      {"ts_us", timestamp(TimeUnit::Millisecond), 1, "2023-11-14T22:13:20.123"},
      {"ts_us", date32(), 1, "2023-11-14"},
      {"date32", timestamp(TimeUnit::Second), 1, "2022-01-08T00:00:00"},
      {"bool", utf8(), 0, "true"},
      {"f64", utf8(), 0, "1.5"},
  };
  for (const auto& c : cases) {
    auto a = ok(cast(batch.column_by_name(c.column), c.to));
    EXPECT_TRUE(a.type()->equals(*c.to));
    EXPECT_EQ(a.value_to_string(c.row), c.text) << c.column;
    EXPECT_EQ(a.null_count(), batch.column_by_name(c.column).null_count()) << c.column;
  }
  auto texts = ok(make_string_array(utf8(), strs({"12", "-3", "x", "2024-01-02T03:04:05.5Z"})));
  auto ints = cast(texts.slice(0, 3), int32());
  ASSERT_FALSE(ints.has_value());
  EXPECT_NE(ints.error().display().find("Cannot cast string 'x' to value of Int32 type"),
            std::string::npos);
  auto safe = ok(safe_cast(texts.slice(0, 3), int32()));
  EXPECT_EQ(safe.value_to_string(1), "-3");
  EXPECT_TRUE(safe.is_null(2));
  auto ts = ok(cast(texts.slice(3, 1), timestamp(TimeUnit::Millisecond, "UTC")));
  EXPECT_EQ(ts.value<std::int64_t>(0), 1704164645500);
  auto overflow = cast(batch.column_by_name("i64").slice(3, 1), int32());
  ASSERT_FALSE(overflow.has_value());
  auto emb64 = ok(
      cast(batch.column_by_name("embedding"), fixed_size_list(field("item", float64(), false), 3)));
  EXPECT_EQ(emb64.value_to_string(4), "[10, 11, 12]");
  EXPECT_FALSE(cast(batch.column_by_name("list_i32"), utf8()).has_value());
}

TEST(ArrowCompute, RowEncodingOrdersLikeValues) {
  auto f = ok(make_array<double>(float64(), {-INFINITY, -1.5, -0.0, 0.0, 2.0, INFINITY, NAN}));
  auto i = ok(make_array<std::int32_t>(int32(), {std::nullopt, -5, 0, 7, INT32_MAX, INT32_MIN, 1}));
  std::vector<std::optional<std::string>> texts{"",           "a", std::string("a\0", 2), "ab", "b",
                                                std::nullopt, "ba"};
  auto s = ok(make_string_array(utf8(), texts));
  for (const Array& col : std::vector<Array>{f, i, s}) {
    std::vector<Array> cols{col};
    auto keys = ok(encode_rows(cols));
    std::vector<std::int64_t> order(static_cast<std::size_t>(col.length()));
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int64_t>(k);
    std::sort(order.begin(), order.end(), [&](auto a, auto b) {
      return keys.row(static_cast<std::size_t>(a)) < keys.row(static_cast<std::size_t>(b));
    });
    // Expected orders: floats as written (NaN above +inf), ints with null
    // first, strings byte-wise with null first.
    std::vector<std::int64_t> want;
    switch (col.type()->id()) {
      case TypeId::Float64: want = {0, 1, 2, 3, 4, 5, 6}; break;
      case TypeId::Int32: want = {0, 5, 1, 2, 6, 3, 4}; break;
      default: want = {5, 0, 1, 2, 3, 4, 6}; break;
    }
    EXPECT_EQ(order, want) << col.type()->to_string();
  }
  // Multi-column keys compare column by column.
  auto a = ok(make_array<std::int32_t>(int32(), {1, 1, 0}));
  auto b = ok(make_string_array(utf8(), strs({"b", "a", "z"})));
  std::vector<Array> cols{a, b};
  auto keys = ok(encode_rows(cols));
  EXPECT_LT(keys.row(2), keys.row(1));
  EXPECT_LT(keys.row(1), keys.row(0));
}

TEST(ArrowCompute, RestampChecksLayoutAndNulls) {
  // A FixedSizeList<Float32, 2> with a nullable, unnamed element field and a
  // null under row 1, which is itself null: fine. A null under a valid row
  // is not.
  auto child = ok(make_array<float>(float32(), {1, 2, std::nullopt, 0, 5, std::nullopt}));
  auto loose = fixed_size_list(field("", float32()), 2);
  auto d = std::make_shared<ArrayData>();
  d->type = loose;
  d->length = 3;
  d->buffers = {make_validity({true, false, true}, &d->null_count)};
  d->children = {child.data()};
  Array a(d);
  auto strict = embedding_type(2);
  auto r = restamp(a.slice(0, 2), strict);
  ASSERT_OK(r);
  EXPECT_TRUE(r->type()->equals(*strict));
  EXPECT_EQ(r->value_to_string(0), "[1, 2]");
  auto bad = restamp(a, strict);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("declared non-null but holds 1 nulls"), std::string::npos)
      << bad.error().display();
  auto other = restamp(a, embedding_type(3));
  ASSERT_FALSE(other.has_value());
  auto tz = restamp(ok(make_array<std::int64_t>(timestamp(TimeUnit::Microsecond, "Etc/UTC"), {1})),
                    timestamp(TimeUnit::Microsecond, "UTC"));
  ASSERT_TRUE(tz.has_value());
  EXPECT_FALSE(restamp(ok(make_array<std::int64_t>(timestamp(TimeUnit::Microsecond), {1})),
                       timestamp(TimeUnit::Millisecond))
                   .has_value());
}

TEST(ArrowBatch, MakeChecksColumnsAgainstSchema) {
  auto s = schema({field("a", int64(), false)});
  auto with_null = ok(make_array<std::int64_t>(int64(), {1, std::nullopt}));
  auto r = RecordBatch::make(s, {with_null});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("declared as non-nullable"), std::string::npos);
  auto wrong = RecordBatch::make(s, {ok(make_string_array(utf8(), strs({"x"})))});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().display().find("expected Int64 but found Utf8"), std::string::npos);
}

}  // namespace
}  // namespace tavro::arrow
