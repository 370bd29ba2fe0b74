// What the providers of result tables show of themselves and which
// fragments their mask can touch.

#include "db/store/read/table_providers.h"

#include <gtest/gtest.h>

#include "db/store/read/deletion_mask.h"

namespace tavro::store {
namespace {

MaskedTableProvider provider(std::string table, std::size_t fragments,
                             const std::vector<std::pair<std::string, std::int64_t>>& entries) {
  auto mask = std::make_shared<DeletionMaskSet>();
  for (const auto& [id, through] : entries) mask->record(id, through);
  MaskedTableProvider p;
  p.table = std::move(table);
  for (std::size_t i = 0; i < fragments; ++i)
    p.fragments.push_back(FragmentScan{"f", static_cast<std::int64_t>(i + 1)});
  p.mask = std::move(mask);
  p.schema = embedding_scan_schema(2);
  return p;
}

TEST(TableProviders, DebugTextNamesTheTableAndCountsOnly) {
  std::vector<std::pair<std::string, std::int64_t>> ten;
  for (int i = 0; i < 10; ++i) ten.emplace_back("id" + std::to_string(i), 1);
  struct Case {
    MaskedTableProvider provider;
    const char* text;
  };
  for (const Case& c : {
           Case{provider("t", 3, ten),
                "MaskedTableProvider { table: \"t\", fragments: 3, mask_entries: 10 }"},
           Case{provider("clean", 1, {}),
                "MaskedTableProvider { table: \"clean\", fragments: 1, mask_entries: 0 }"},
           Case{provider("a\"b\\c", 2, {{"x", 1}}),
                "MaskedTableProvider { table: \"a\\\"b\\\\c\", fragments: 2, mask_entries: 1 }"},
       }) {
    EXPECT_EQ(c.provider.debug(), c.text);
  }
}

TEST(TableProviders, AFragmentIsMaskedOnlyUpToTheLargestDeadThroughVersion) {
  const auto p = provider("t", 3, {{"a", 1}, {"b", 2}});
  const auto empty = provider("t", 3, {});
  struct Case {
    std::int64_t fragment_version;
    bool masked;
  };
  for (const Case& c : {Case{1, true}, Case{2, true}, Case{3, false}}) {
    EXPECT_EQ(p.mask_affects(c.fragment_version), c.masked) << c.fragment_version;
    EXPECT_FALSE(empty.mask_affects(c.fragment_version));
  }
}

}  // namespace
}  // namespace tavro::store
