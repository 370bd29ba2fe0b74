#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/arrow/ipc.h"
#include "platform/arrow/testing/test_sample.h"

namespace tavro::arrow {
namespace {

using testing::expect_same;
using testing::ok;
using testing::sample_batch;

namespace fs = std::filesystem;

fs::path scratch_dir(const std::string& name) {
  auto dir = fs::path(::testing::TempDir()) /
             ("tavro_arrow_interop_" + name + "_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

int run_node(const std::vector<std::string>& args) {
  std::string cmd = std::string(TAVRO_NODE) + " " + TAVRO_INTEROP_SCRIPT;
  for (const auto& a : args) cmd += " '" + a + "'";
  return std::system(cmd.c_str());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Our writer -> the JS reader (which checks every value and the slices) ->
// the JS writer -> our reader, which must get the original batches back.
TEST(ArrowInterop, EveryTypeThroughJavaScript) {
  auto dir = scratch_dir("every_type");
  auto batch = sample_batch();
  std::vector<RecordBatch> batches{batch, batch.slice(1, 3), batch.slice(0, 0)};
  {
    std::ofstream out(dir / "ours.arrows", std::ios::binary);
    out << ok(ipc::encode_stream(batch.schema(), batches));
  }
  ASSERT_EQ(run_node({"check", (dir / "ours.arrows").string(), (dir / "theirs.arrows").string()}),
            0);
  auto back = ok(ipc::decode_stream(bytes_of(read_file(dir / "theirs.arrows"))));
  ASSERT_EQ(back.batches.size(), batches.size());
  // The JS writer drops an empty time zone (the script checked that it read
  // one); every other type and value must come back as sent.
  auto fields = batch.schema()->fields();
  int tz = batch.schema()->index_of("ts_s_empty_tz");
  ASSERT_GE(tz, 0);
  fields[static_cast<std::size_t>(tz)] =
      fields[static_cast<std::size_t>(tz)]->with_type(timestamp(TimeUnit::Second));
  auto want_schema = schema(fields, batch.schema()->metadata());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE(i);
    auto cols = batches[i].columns();
    auto d = std::make_shared<ArrayData>(*cols[static_cast<std::size_t>(tz)].data());
    d->type = timestamp(TimeUnit::Second);
    cols[static_cast<std::size_t>(tz)] = Array(d);
    expect_same(ok(RecordBatch::make(want_schema, cols, batches[i].num_rows())), back.batches[i]);
  }
  fs::remove_all(dir);
}

// A stream built entirely by the JS builders.
TEST(ArrowInterop, ReadsStreamBuiltByJavaScript) {
  auto dir = scratch_dir("js_built");
  ASSERT_EQ(run_node({"make", (dir / "js.arrows").string()}), 0);
  auto got = ok(ipc::decode_stream(bytes_of(read_file(dir / "js.arrows"))));
  ASSERT_EQ(got.batches.size(), 1u);
  const auto& b = got.batches[0];
  EXPECT_EQ(b.schema()->to_string(),
            "id: Int64, name: Utf8, tag: Dictionary(Int32, Utf8), at: Timestamp(Microsecond, "
            "Some(\"UTC\")), "
            "vec: FixedSizeList(2 x Float32), xs: List(Int32), s: Struct(k: Int32)");
  struct Case {
    const char* column;
    std::vector<const char*> values;  // nullptr for null
  } cases[] = {
      {"id", {"1", "2", nullptr, "4"}},
      {"name", {"one", nullptr, "three", "four"}},
      {"tag", {"x", "y", "x", nullptr}},
      {"at",
       {"1970-01-01T00:00:00Z", "2023-11-14T22:13:20.123000Z", nullptr,
        "1969-12-31T23:59:59.999000Z"}},
      {"vec", {"[1, 2]", "[3, 4]", nullptr, "[5, 6]"}},
      {"xs", {"[1, 2, 3]", "[]", nullptr, "[4]"}},
      {"s", {"{k: 1}", "{k: null}", nullptr, "{k: 4}"}},
  };
  for (const auto& c : cases) {
    Array col = b.column_by_name(c.column);
    ASSERT_TRUE(col) << c.column;
    ASSERT_EQ(col.length(), static_cast<std::int64_t>(c.values.size()));
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      auto row = static_cast<std::int64_t>(i);
      if (c.values[i] == nullptr) {
        EXPECT_TRUE(col.is_null(row)) << c.column << " row " << i;
      } else {
        EXPECT_EQ(col.value_to_string(row), c.values[i]) << c.column << " row " << i;
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavro::arrow
