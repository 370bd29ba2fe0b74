#include "base/channel_id.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(ChannelIdRules, RefusalsNameTheIdAndTheFirstBrokenRule) {
  struct Case {
    std::string in;
    const char* reason;
  };
  const Case cases[] = {
      {std::string(64, 'a'), nullptr},
      {"claims_2", nullptr},
      {"", "must not be empty"},
      {std::string(65, 'A'), "must be at most 64 characters"},
      {"1abc", "must start with a lowercase ASCII letter"},
      {"\xc3\xa9t", "must start with a lowercase ASCII letter"},
      {"abC", "must be [a-z0-9_]"},
      {"ab-c", "must be [a-z0-9_]"},
      {"a\xc3\xa9", "must be [a-z0-9_]"},
  };
  for (const auto& c : cases) {
    auto st = ChannelId::parse(c.in);
    if (!c.reason) {
      EXPECT_TRUE(st.has_value()) << c.in;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.in;
    const auto* cc = st.error().as<TavroError::ChannelCatalog>();
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(cc->error.is<ChannelCatalogError::InvalidId>());
    EXPECT_EQ(st.error().display(),
              "Channel catalog error: invalid channel id '" + c.in + "': " + c.reason);
    EXPECT_EQ(st.error().kind(), TavroError::Kind::ChannelCatalog);
    EXPECT_EQ(st.error().source(), &cc->error);
  }
  ASSERT_TRUE(ChannelId::from_text("claims").has_value());
  EXPECT_EQ(ChannelId::from_text("claims")->text(), "claims");
}

TEST(ChannelCatalogErrorTexts, ColumnTypesShowByName) {
  TavroError conflict = TavroError::ChannelCatalog{ChannelCatalogError::ColumnConflict{
      "claims", "score", ChannelColumnType::Float32, ChannelColumnType::Int64}};
  EXPECT_EQ(conflict.display(),
            "Channel catalog error: channel 'claims': column 'score' was declared Float32, cannot "
            "redeclare as Int64");
  TavroError declared = TavroError::ChannelCatalog{
      ChannelCatalogError::ColumnAlreadyDeclared{"claims", "score", ChannelColumnType::Float32}};
  EXPECT_EQ(declared.display(),
            "Channel catalog error: channel 'claims': column 'score' already declared");
}

}  // namespace
}  // namespace tavro
