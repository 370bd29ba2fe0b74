// Test data shared by the columnar layer's tests: one batch with a column of
// every type the layer writes, with nulls in every nullable column. The Node
// interop script (ipc_interop.mjs) holds the same values.
#pragma once

#include <gtest/gtest.h>

#include "platform/arrow/arrow.h"

namespace tavro::arrow::testing {

template <typename T>
T ok(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().display();
    throw std::runtime_error(r.error().display());
  }
  return std::move(*r);
}

inline std::vector<std::optional<std::string>> strs(std::initializer_list<const char*> v) {
  std::vector<std::optional<std::string>> out;
  for (const char* s : v) out.push_back(s ? std::optional<std::string>(s) : std::nullopt);
  return out;
}

// Five rows; the fifth row of each column is distinct so that slicing shows.
inline RecordBatch sample_batch(bool with_views = true, bool with_empty_zone = true) {
  using std::nullopt;
  std::vector<FieldPtr> fields;
  std::vector<Array> cols;
  auto add = [&](std::string name, Array a, bool nullable = true) {
    fields.push_back(field(std::move(name), a.type(), nullable));
    cols.push_back(std::move(a));
  };
  add("bool", ok(make_bool_array({true, false, nullopt, true, false})));
  add("i8", ok(make_array<std::int8_t>(int8(), {-128, 0, nullopt, 127, 5})));
  add("i16", ok(make_array<std::int16_t>(int16(), {-32768, 1, nullopt, 32767, 6})));
  add("i32", ok(make_array<std::int32_t>(int32(), {-2147483647 - 1, 2, nullopt, 2147483647, 7})));
  add("i64", ok(make_array<std::int64_t>(int64(), {INT64_MIN, 3, nullopt, INT64_MAX, 8})));
  add("u8", ok(make_array<std::uint8_t>(uint8(), {0, 1, nullopt, 255, 9})));
  add("u16", ok(make_array<std::uint16_t>(uint16(), {0, 1, nullopt, 65535, 10})));
  add("u32", ok(make_array<std::uint32_t>(uint32(), {0, 1, nullopt, 4294967295u, 11})));
  add("u64", ok(make_array<std::uint64_t>(uint64(), {0, 1, nullopt, UINT64_MAX, 12})));
  // 1.0, -2.0, null, 0.5, 0.0 as half-precision bits.
  add("f16", ok(make_array<std::uint16_t>(float16(), {0x3C00, 0xC000, nullopt, 0x3800, 0})));
  add("f32", ok(make_array<float>(float32(), {1.5f, -0.25f, nullopt, 3.0e38f, 0.0f})));
  add("f64", ok(make_array<double>(float64(), {1.5, -1e300, nullopt, 2.5, 0.125})));
  add("utf8", ok(make_string_array(utf8(), strs({"a", "", nullptr, "h\xc3\xa9llo", "z"}))));
  add("large_utf8",
      ok(make_string_array(large_utf8(), strs({"b", "", nullptr, "long text", "y"}))));
  add("binary", ok(make_string_array(binary(), strs({"\x01\x02", "", nullptr, "\xff", "x"}))));
  add("large_binary",
      ok(make_string_array(large_binary(), strs({"\x03", "", nullptr, "\x7f\x01", "w"}))));
  add("fsb3",
      ok(make_string_array(fixed_size_binary(3), strs({"abc", "def", nullptr, "ghi", "jkl"}))));
  if (with_views) {
    add("utf8_view", ok(make_string_array(utf8_view(), strs({"short", "a string longer than twelve",
                                                             nullptr, "", "v"}))));
    add("binary_view",
        ok(make_string_array(binary_view(),
                             strs({"\x01", "binary value past twelve bytes", nullptr, "", "u"}))));
  }
  add("date32", ok(make_array<std::int32_t>(date32(), {0, 19000, nullopt, -1, 20000})));
  add("date64",
      ok(make_array<std::int64_t>(date64(), {0, 86400000, nullopt, 1700000000000, 172800000})));
  add("time32_ms",
      ok(make_array<std::int32_t>(time32(TimeUnit::Millisecond), {0, 1000, nullopt, 86399999, 5})));
  add("time64_us", ok(make_array<std::int64_t>(time64(TimeUnit::Microsecond),
                                               {0, 1000000, nullopt, 86399999999, 6})));
  add("ts_us", ok(make_array<std::int64_t>(timestamp(TimeUnit::Microsecond),
                                           {0, 1700000000123456, nullopt, -1, 7})));
  add("ts_ns_utc", ok(make_array<std::int64_t>(timestamp(TimeUnit::Nanosecond, "UTC"),
                                               {0, 1700000000123456789, nullopt, 1, 8})));
  if (with_empty_zone)
    add("ts_s_empty_tz", ok(make_array<std::int64_t>(timestamp(TimeUnit::Second, ""),
                                                     {0, 1700000000, nullopt, 2, 9})));
  add("ts_ms_offset", ok(make_array<std::int64_t>(timestamp(TimeUnit::Millisecond, "+01:00"),
                                                  {0, 1700000000123, nullopt, 3, 10})));
  add("duration_ms",
      ok(make_array<std::int64_t>(duration(TimeUnit::Millisecond), {0, 1500, nullopt, -7, 11})));
  add("interval_ym",
      ok(make_array<std::int32_t>(interval(IntervalUnit::YearMonth), {0, 13, nullopt, -2, 12})));
  {
    auto b = ok(make_builder(decimal128(10, 2)));
    auto d = ok(make_array<std::int64_t>(int64(), {12345, -1, nullopt, 0, 99}));
    // Decimal128 values from 64-bit integers, sign-extended.
    BufferBuilder bytes;
    for (std::int64_t i = 0; i < 5; ++i) {
      std::int64_t lo = d.is_null(i) ? 0 : d.value<std::int64_t>(i);
      std::int64_t hi = lo < 0 ? -1 : 0;
      bytes.append_value(lo);
      bytes.append_value(hi);
    }
    auto data = std::make_shared<ArrayData>();
    data->type = decimal128(10, 2);
    data->length = 5;
    data->buffers = {d.data()->buffers[0], bytes.finish()};
    data->null_count = 1;
    add("decimal", Array(data));
  }
  {
    auto b = ok(make_builder(list(field("item", int32()))));
    auto& lb = static_cast<ListBuilder&>(*b);
    auto& c = static_cast<PrimitiveBuilder<std::int32_t>&>(lb.child());
    c.append(1);
    c.append(2);
    lb.append();
    lb.append();
    lb.append_null();
    c.append(3);
    c.append_null();
    c.append(4);
    lb.append();
    c.append(5);
    lb.append();
    add("list_i32", ok(lb.finish()));
  }
  {
    std::vector<float> v{1, 2, 3, 4, 5, 6, 0, 0, 0, 7, 8, 9, 10, 11, 12};
    add("embedding", ok(make_embedding_array(3, v, {true, true, false, true, true})));
  }
  {
    auto a = ok(make_array<std::int32_t>(int32(), {1, 2, 3, nullopt, 5}));
    auto s = ok(make_string_array(utf8(), strs({"x", nullptr, "y", "w", "v"})));
    add("struct", ok(make_struct_array({field("a", int32()), field("s", utf8())}, {a, s},
                                       {true, true, false, true, true})));
  }
  {
    auto keys = ok(make_string_array(utf8(), strs({"k1", "k2", "k3", "k4"})));
    auto vals = ok(make_array<std::int32_t>(int32(), {10, nullopt, 30, 40}));
    auto entries_type = struct_({field("key", utf8(), false), field("value", int32())});
    auto entries = ok(make_struct_array(entries_type->children(), {keys, vals}));
    auto offsets = ok(make_array<std::int32_t>(int32(), {0, 2, 2, 2, 3, 4}));
    add("map", ok(make_list_array(map(field("entries", entries_type, false)), offsets, entries,
                                  {true, true, false, true, true})));
  }
  {
    auto dict = ok(make_string_array(utf8(), strs({"red", "green", "blue"})));
    auto idx = ok(make_array<std::int32_t>(int32(), {0, 2, nullopt, 1, 0}));
    add("dict", ok(make_dictionary_array(dictionary(int32(), utf8()), idx, dict)));
  }
  {
    auto ints = ok(make_array<std::int32_t>(int32(), {1, 0, 3, 0, 5}));
    auto texts = ok(make_string_array(utf8(), strs({"", "b", "", "d", ""})));
    auto t = union_({field("i", int32()), field("s", utf8())}, {0, 1}, UnionMode::Sparse);
    add("sparse_union", ok(make_union_array(t, {0, 1, 0, 1, 0}, {}, {ints, texts})));
  }
  {
    auto ints = ok(make_array<std::int32_t>(int32(), {1, 3}));
    auto texts = ok(make_string_array(utf8(), strs({"b", "d", "e"})));
    auto t = union_({field("i", int32()), field("s", utf8())}, {0, 1}, UnionMode::Dense);
    add("dense_union", ok(make_union_array(t, {0, 1, 0, 1, 1}, {0, 0, 1, 1, 2}, {ints, texts})));
  }
  {
    // A dictionary nested in a struct takes the next dictionary id.
    auto dict = ok(make_string_array(utf8(), strs({"n0", "n1"})));
    auto idx = ok(make_array<std::int8_t>(int8(), {1, 0, 1, nullopt, 0}));
    auto inner = ok(make_dictionary_array(dictionary(int8(), utf8()), idx, dict));
    add("struct_dict", ok(make_struct_array({field("d", inner.type())}, {inner})));
  }
  add("null", ok(make_null_array(null_type(), 5)));
  add("not_null_i64", ok(make_array<std::int64_t>(int64(), {1, 2, 3, 4, 5})), false);
  return ok(RecordBatch::make(schema(std::move(fields), {{"origin", "tavro"}}), std::move(cols)));
}

inline void expect_same(const RecordBatch& want, const RecordBatch& got) {
  for (std::size_t i = 0; i < std::min(want.num_columns(), got.num_columns()); ++i)
    EXPECT_TRUE(got.schema()->field(i)->equals(*want.schema()->field(i), true))
        << want.schema()->field(i)->to_string() << " vs " << got.schema()->field(i)->to_string();
  ASSERT_TRUE(got.schema()->equals(*want.schema(), true))
      << "want " << want.schema()->to_string() << "\n got " << got.schema()->to_string();
  ASSERT_EQ(got.num_rows(), want.num_rows());
  for (std::size_t c = 0; c < want.num_columns(); ++c) {
    for (std::int64_t i = 0; i < want.num_rows(); ++i) {
      EXPECT_EQ(got.column(c).is_null(i), want.column(c).is_null(i))
          << want.schema()->field(c)->name() << " row " << i;
      EXPECT_EQ(got.column(c).value_to_string(i), want.column(c).value_to_string(i))
          << want.schema()->field(c)->name() << " row " << i;
    }
    EXPECT_EQ(got.column(c).null_count(), want.column(c).null_count())
        << want.schema()->field(c)->name();
  }
}

}  // namespace tavro::arrow::testing
