#include "base/client_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

// The engine's own texts as they reach the error type, and what a client
// is shown of each.
TEST(ClientText, ShowsClientsNoStackTracePathOrEngineAdvice) {
  add_server_path("/srv/tavro/result_root/");
  add_server_path("/srv/tavro");
  add_server_path("/");
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"INTERNAL Error: Attempted to access index -1 within vector of size 3\nThis error "
       "signals an assertion failure within DuckDB. This usually occurs due to unexpected "
       "conditions or errors in the program's logic.\nFor more information, see "
       "https://duckdb.org/docs/stable/dev/internal_errors\n\nStack Trace:\n"
       "/srv/lib/libduckdb.so(+0x1d2f3a) [0x7f]\n/srv/lib/libduckdb.so(+0x1f) [0x7f]",
       "INTERNAL Error: Attempted to access index -1 within vector of size 3"},
      {"DuckDB error: boom\n\nStack Trace:\n/usr/lib/libduckdb.so(_ZN6duckdb) [0x1]",
       "DuckDB error: boom"},
      {"Catalog Error: Table with name duckdb_indexs does not exist!\nDid you mean "
       "\"main.duckdb_indexes\"?",
       "Catalog Error: Table with name duckdb_indexs does not exist!"},
      {"Catalog Error: Table with name setting does not exist!\nDid you mean "
       "\"pg_catalog.pg_settings\"?\n\nLINE 1: SELECT * FROM setting",
       "Catalog Error: Table with name setting does not exist!\n\nLINE 1: SELECT * FROM setting"},
      // The engine draws suggestions from every catalog, other tenants'
      // sources among them: none is shown.
      {"Catalog Error: Table with name a_pri does not exist!\nDid you mean "
       "\"a_plain.public.a_plain\"?",
       "Catalog Error: Table with name a_pri does not exist!"},
      {"Scalar Function with name lowr does not exist!\nDid you mean \"lower\"?\n\nLINE 1: x",
       "Scalar Function with name lowr does not exist!\n\nLINE 1: x"},
      {"Parser Error: Max expression depth limit of 1000 exceeded. Use \"SET "
       "max_expression_depth TO x\" to increase the maximum expression depth.",
       "Parser Error: Max expression depth limit of 1000 exceeded."},
      {"Binder Error: Pivot column limit of 100000 exceeded. Use SET pivot_limit=X to increase "
       "the limit.",
       "Binder Error: Pivot column limit of 100000 exceeded."},
      {"Out of Memory Error: failed to allocate\n\nPossible solutions:\n* Reducing the number "
       "of threads (SET threads=X)\n* Increasing the memory limit (SET memory_limit='...GB')\n",
       "Out of Memory Error: failed to allocate\n\nPossible solutions:"},
      // The client's own statement, quoted back, is not advice.
      {"Binder Error: column y not found\n\nLINE 1: UPDATE t SET y = 1",
       "Binder Error: column y not found\n\nLINE 1: UPDATE t SET y = 1"},
      {"IO Error: Cannot open file \"/srv/tavro/result_root/_global/t.parquet\": No such file",
       "IO Error: Cannot open file \"<server path>/_global/t.parquet\": No such file"},
      {"under /srv/tavro/staging and /srv/tavro", "under <server path>/staging and <server path>"},
      {"a/b is refused: only lowercase ASCII", "a/b is refused: only lowercase ASCII"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_text(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace tavro
