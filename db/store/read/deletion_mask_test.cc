// Deletion-mask objects read back into sets, and what a set hides.

#include "db/store/read/deletion_mask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "db/store/testing/store_test_env.h"
#include "platform/engine/engine.h"
#include "tests/support/temp_dir.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::optional<std::string>>;
using Versions = std::vector<std::optional<std::int64_t>>;

arrow::Array utf8s(const Ids& v, arrow::DataTypePtr type = arrow::utf8()) {
  return *arrow::make_string_array(std::move(type), v);
}
arrow::Array int64s(const Versions& v) {
  return *arrow::make_array<std::int64_t>(arrow::int64(), v);
}

// One batch of columns; every field nullable so a case can hold nulls.
struct Columns {
  std::vector<std::pair<std::string, arrow::Array>> columns;
};

class DeletionMaskReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = *engine::Engine::open({});
    parquet_.engine = engine_;
    temp_.emplace("mask");
    root_ = "file://" + temp_->path().string();
    registry_ = testing::registry_for(root_);
  }

  storage::ObjectStoreHandle handle(const std::string& name) const {
    auto url = storage::StorageUrl::parse(root_ + "/" + name).value();
    return storage::ObjectStoreHandle::resolve(*registry_, url).value();
  }

  // Writes the batches (all of the first batch's schema) as one object.
  storage::ObjectStoreHandle write(const std::string& name, const std::vector<Columns>& batches,
                                   arrow::SchemaPtr schema = nullptr) {
    if (!schema) {
      std::vector<arrow::FieldPtr> fields;
      for (const auto& [n, a] : batches.at(0).columns) fields.push_back(arrow::field(n, a.type()));
      schema = arrow::schema(std::move(fields));
    }
    auto h = handle(name);
    auto w = storage::StorageWriter::open(parquet_, h, schema);
    EXPECT_TRUE(w);
    for (const auto& b : batches) {
      std::vector<arrow::Array> arrays;
      for (const auto& [n, a] : b.columns) arrays.push_back(a);
      auto batch = arrow::RecordBatch::make(schema, std::move(arrays));
      EXPECT_TRUE(batch) << batch.error().display();
      EXPECT_TRUE((*w)->write(*batch));
    }
    EXPECT_TRUE((*w)->close());
    return h;
  }

  std::shared_ptr<engine::Engine> engine_;
  storage::ParquetContext parquet_;
  std::optional<::tavro::testing::TempDir> temp_;
  std::string root_;
  std::shared_ptr<storage::StorageRegistry> registry_;
};

std::map<std::string, std::int64_t> entries_of(const DeletionMaskSet& set) {
  return {set.begin(), set.end()};
}

// Objects whose every batch passes: the set they read into.
TEST_F(DeletionMaskReadTest, WellFormedObjectsReadIntoTheirEntries) {
  struct Case {
    std::string name;
    std::vector<Columns> batches;
    std::map<std::string, std::int64_t> expected;
  };
  const Case cases[] = {
      {"only empty batches",
       {{{{"_row_id", utf8s({})}, {"_dead_through_version", int64s({})}}}},
       {}},
      {"one id twice, larger last",
       {{{{"_row_id", utf8s({"a", "b"})}, {"_dead_through_version", int64s({2, 0})}}},
        {{{"_row_id", utf8s({"a"})}, {"_dead_through_version", int64s({5})}}}},
       {{"a", 5}, {"b", 0}}},
      {"one id twice, larger first",
       {{{{"_row_id", utf8s({"a"})}, {"_dead_through_version", int64s({5})}}},
        {{{"_row_id", utf8s({"a"})}, {"_dead_through_version", int64s({2})}}}},
       {{"a", 5}}},
      {"columns found by name, extra ignored",
       {{{{"extra", int64s({9})},
          {"_dead_through_version", int64s({3})},
          {"_row_id", utf8s({"x"})}}}},
       {{"x", 3}}},
      {"Int64 ids become decimal text",
       {{{{"_row_id", int64s({7, -12})}, {"_dead_through_version", int64s({1, 1})}}}},
       {{"7", 1}, {"-12", 1}}},
      {"LargeUtf8 ids",
       {{{{"_row_id", utf8s({"l"}, arrow::large_utf8())}, {"_dead_through_version", int64s({4})}}}},
       {{"l", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = write("ok.deletes.parquet", c.batches);
    auto set = read_deletion_masks("t", h, parquet_);
    ASSERT_TRUE(set) << set.error().display();
    EXPECT_EQ(entries_of(*set), c.expected);
    EXPECT_EQ(set->size(), c.expected.size());
  }
}

// Each malformed object: the format error names the table and column,
// with what was found and what this build reads.
TEST_F(DeletionMaskReadTest, MalformedObjectsAreRefusedWithTheirFormatError) {
  struct Case {
    std::string name;
    Columns batch;
    std::string artifact, found, supported;
  };
  const auto list_type = arrow::list(arrow::field("item", arrow::int32()));
  const auto one_list =
      *arrow::make_list_array(list_type, *arrow::make_array<std::int32_t>(arrow::int32(), {0, 1}),
                              *arrow::make_array<std::int32_t>(arrow::int32(), {3}));
  const Case cases[] = {
      {"no _row_id", {{{"_dead_through_version", int64s({1})}}}, "t._row_id", "missing", "Utf8"},
      {"_row_id not castable to text",
       {{{"_row_id", one_list}, {"_dead_through_version", int64s({1})}}},
       "t._row_id",
       list_type->to_string(),
       "Utf8"},
      {"no _dead_through_version",
       {{{"_row_id", utf8s({"a"})}}},
       "t._dead_through_version",
       "missing",
       "Int64"},
      {"_dead_through_version not Int64",
       {{{"_row_id", utf8s({"a"})},
         {"_dead_through_version", *arrow::make_array<std::int32_t>(arrow::int32(), {1})}}},
       "t._dead_through_version",
       "Int32",
       "Int64"},
      {"null id",
       {{{"_row_id", utf8s({"a", std::nullopt})}, {"_dead_through_version", int64s({1, 1})}}},
       "t._row_id",
       "null",
       "non-null"},
      {"null version is reported on the id column",
       {{{"_row_id", utf8s({"a", "b"})}, {"_dead_through_version", int64s({1, std::nullopt})}}},
       "t._row_id",
       "null",
       "non-null"},
      {"id bytes that are not UTF-8",
       {{{"_row_id", utf8s({"ok", std::string("\xff\xfe", 2)}, arrow::binary())},
         {"_dead_through_version", int64s({1, 1})}}},
       "t._row_id",
       "null",
       "non-null"},
      {"negative version",
       {{{"_row_id", utf8s({"a", "b"})}, {"_dead_through_version", int64s({0, -1})}}},
       "t._dead_through_version",
       "-1",
       ">= 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = write("bad.deletes.parquet", {c.batch});
    auto set = read_deletion_masks("t", h, parquet_);
    ASSERT_FALSE(set);
    const auto* e = set.error().as<TavroError::IncompatibleFormat>();
    ASSERT_TRUE(e) << set.error().display();
    EXPECT_EQ(e->artifact, c.artifact);
    EXPECT_EQ(e->found, c.found);
    EXPECT_EQ(e->supported, c.supported);
    EXPECT_EQ(set.error().display(),
              fmt::format("incompatible {} format: found {}, this build supports {}", c.artifact,
                          c.found, c.supported));
  }
}

TEST_F(DeletionMaskReadTest, AMissingOrDamagedObjectIsAStorageLayoutError) {
  std::ofstream(temp_->path() / "junk.deletes.parquet") << "not a parquet object";
  for (const std::string name : {"absent.deletes.parquet", "junk.deletes.parquet"}) {
    SCOPED_TRACE(name);
    auto set = read_deletion_masks("t", handle(name), parquet_);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), TavroError::Kind::Storage);
    const std::string text = set.error().display();
    EXPECT_NE(text.find("layout error at '"), std::string::npos) << text;
    EXPECT_NE(text.find(name), std::string::npos) << text;
    EXPECT_NE(text.find("Parquet "), std::string::npos) << text;
  }
}

TEST(DeletionMaskSetTest, HidesRowsOfFragmentsUpToTheDeadThroughVersion) {
  DeletionMaskSet set;
  EXPECT_FALSE(set.hides("A", 0));  // an empty set hides nothing
  set.record("A", 4);
  set.record("B", 0);
  set.record("A", 2);  // the larger stays
  struct Case {
    std::string id;
    std::int64_t fragment_version;
    bool hidden;
  } const cases[] = {
      {"A", 4, true},  {"A", 1, true},  {"A", 5, false}, {"B", 0, true},
      {"B", 1, false}, {"C", 0, false}, {"", 0, false},  {"a", 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(set.hides(c.id, c.fragment_version), c.hidden)
        << c.id << " at " << c.fragment_version;
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.dead_through("A"), 4);
  EXPECT_EQ(set.dead_through("C"), std::nullopt);
}

// Ids come from users: the hash of an id must depend on a key nobody else
// knows, drawn afresh each time.
TEST(DeletionMaskSetTest, EachHashKeyIsDrawnAfresh) {
  const KeyedHash a = KeyedHash::fresh(), b = KeyedHash::fresh();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  EXPECT_NE(a("row-1"), b("row-1"));
  EXPECT_EQ(a("row-1"), a(std::string("row-1")));
  EXPECT_NE(a("row-1"), a("row-2"));
}

TEST(DeletionMaskSetTest, TheSchemaIsTwoNonNullColumnsWithoutMetadata) {
  const auto& s = *deletion_mask_schema();
  ASSERT_EQ(s.num_fields(), 2u);
  EXPECT_EQ(s.field(0)->to_string(), "_row_id: Utf8 not null");
  EXPECT_EQ(s.field(1)->to_string(), "_dead_through_version: Int64 not null");
  EXPECT_TRUE(s.metadata().empty());
}

}  // namespace
}  // namespace tavro::store
