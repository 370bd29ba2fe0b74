#include "base/quoting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavro {
namespace {

TEST(Quoting, QuotesIdentifiersPartByPart) {
  struct Case {
    std::string_view in, ident, dotted;
  };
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

TEST(Quoting, StringLiteralsAndTheAllowedDirectories) {
  EXPECT_EQ(quote_string_literal(""), "''");
  EXPECT_EQ(quote_string_literal("it's"), "'it''s'");
  EXPECT_EQ(quote_string_literal("'; SET enable_external_access = true; --"),
            "'''; SET enable_external_access = true; --'");
  EXPECT_EQ(allowed_directories_statement({}), std::nullopt);
  EXPECT_EQ(allowed_directories_statement({"/data/a"}), "SET allowed_directories = ['/data/a']");
  EXPECT_EQ(allowed_directories_statement({"/data/a", "/tmp/o'brien"}),
            "SET allowed_directories = ['/data/a', '/tmp/o''brien']");
}

// Names read back the way the engine reads them; a name that does not parse
// yields nothing, so the caller can fall back to the name taken whole.
TEST(Quoting, DottedNamesParseAsTheEngineReadsThem) {
  using Parts = std::vector<std::string>;
  struct Case {
    std::string_view in;
    std::optional<Parts> parts;
  };
  const Case cases[] = {
      {"tenant_id", Parts{"tenant_id"}},
      {"Tenant_ID", Parts{"tenant_id"}},
      {"\"Tenant_ID\"", Parts{"Tenant_ID"}},
      {"t.Org", Parts{"t", "org"}},
      {"\"a.b\".c", Parts{"a.b", "c"}},
      {"\"say \"\"hi\"\"\"", Parts{"say \"hi\""}},
      {"s.\"T\".\"C\"", Parts{"s", "T", "C"}},
      {"", std::nullopt},
      {"a.", std::nullopt},
      {".a", std::nullopt},
      {"a..b", std::nullopt},
      {"\"open", std::nullopt},
      {"\"\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dotted_name(c.in), c.parts) << c.in;
}

}  // namespace
}  // namespace tavro
