#include "base/quoting.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(Quoting, QuotesIdentifiersPartByPart) {
  struct Case { std::string_view in, ident, dotted; };
  const Case cases[] = {
      {"", "\"\"", "\"\""},
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b", "\"a\"\"b\"", "\"a\"\"b\""},
      {"a.b", "\"a.b\"", "\"a\".\"b\""},
      {"a.", "\"a.\"", "\"a\".\"\""},
      {".a..b", "\".a..b\"", "\"\".\"a\".\"\".\"b\""},
      {"x\"; DROP TABLE t; --", "\"x\"\"; DROP TABLE t; --\"", "\"x\"\"; DROP TABLE t; --\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_ident(c.in), c.ident) << c.in;
    EXPECT_EQ(quote_dotted_name(c.in), c.dotted) << c.in;
  }
  EXPECT_EQ(quote_ident("a\"b").size(), 3u + 3u);
  EXPECT_EQ(quoted_table_reference("c", "t\"x"), "\"c\".public.\"t\"\"x\"");
}

}  // namespace
}  // namespace tavro
