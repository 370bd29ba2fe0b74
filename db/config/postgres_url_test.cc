#include <gtest/gtest.h>

#include "db/config/postgres_url.h"

namespace tavro::config {
namespace {

using Params = std::map<PostgresParam, std::string>;
using P = PostgresParam;

TEST(PostgresUrl, ParsesAndRendersCanonically) {
  struct Case {
    std::string url;
    Params params;
    std::string canonical;
  };
  const Case cases[] = {
      {"postgres://localhost/app",
       {{P::Host, "localhost"}, {P::Dbname, "app"}},
       "postgres:///?host=localhost&dbname=app"},
      {"postgresql://[::1]:5433/app",
       {{P::Host, "::1"}, {P::Port, "5433"}, {P::Dbname, "app"}},
       "postgres:///?host=%3A%3A1&port=5433&dbname=app"},
      {"postgres://localhost:5432",
       {{P::Host, "localhost"}, {P::Port, "5432"}},
       "postgres:///?host=localhost&port=5432"},
      {"postgres://us%40r:pa:ss%2F@h/db",
       {{P::Host, "h"}, {P::User, "us@r"}, {P::Password, "pa:ss/"}, {P::Dbname, "db"}},
       "postgres:///?host=h&user=us%40r&password=pa%3Ass%2F&dbname=db"},
      {"postgres://h/path?dbname=other&&host=",
       {{P::Dbname, "other"}},
       "postgres:///?dbname=other"},
      {"postgres://h?ssl=true&application_name=my+app",
       {{P::Host, "h"}, {P::Sslmode, "require"}, {P::ApplicationName, "my+app"}},
       "postgres:///?host=h&sslmode=require&application_name=my%2Bapp"},
      {"postgres://h?options=-c%20search_path%3Dx",
       {{P::Host, "h"}, {P::Options, "-c search_path=x"}},
       "postgres:///?host=h&options=-c+search_path%3Dx"},
      {"postgres://", {}, "postgres:///?"},
  };
  for (const auto& c : cases) {
    auto r = PostgresUrl::parse(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ(r->params(), c.params) << c.url;
    auto canonical = PostgresUrl::to_canonical(c.url);
    ASSERT_TRUE(canonical) << c.url;
    EXPECT_EQ(canonical->expose(), c.canonical);
  }
}

TEST(PostgresUrl, RefusalsNeverQuoteTheUrl) {
  struct Case {
    std::string url;
    std::string refusal;
  };
  const Case cases[] = {
      {"POSTGRES://h/db", "a Postgres URL begins with postgresql:// or postgres://"},
      {"postgres:/h/db", "a Postgres URL begins with postgresql:// or postgres://"},
      {"postgres://[::1/db", "an unclosed `[` in the Postgres URL's host"},
      {"postgres://[::1]x/db", "a bracketed Postgres host is followed by `:port` or nothing"},
      {"postgres://10.0.0.5:abc/db", "the Postgres URL's port is not a port number"},
      {"postgres://h:99999/db", "the Postgres URL's port is not a port number"},
      {"postgres://a,b/db", "a Postgres URL names one host"},
      {"postgres://u:p%4@h/db", "a malformed percent-encoding in the Postgres URL"},
      {"postgres://u:p%zz@h/db", "a malformed percent-encoding in the Postgres URL"},
      {"postgres://u:%FF@h/db", "a Postgres URL part that does not decode to UTF-8"},
      // An overlong '/' and a lone surrogate are not UTF-8 either.
      {"postgres://u:%C0%AF@h/db", "a Postgres URL part that does not decode to UTF-8"},
      {"postgres://u:%ED%A0%80@h/db", "a Postgres URL part that does not decode to UTF-8"},
      {"postgres://h/db?ssl=false", "the Postgres URL parameter `ssl` is not supported"},
      {"postgres://h/db?ssl=TRUE", "the Postgres URL parameter `ssl` is not supported"},
      {"postgres://h/db?sslmode=Require", "the Postgres URL's sslmode is not one of libpq's"},
      {"postgres://h/db?pool_size=3", "the Postgres URL parameter `pool_size` is not supported"},
      {"postgres://h/db?x=1&verbose", "the Postgres URL parameter `x` is not supported"},
      {"postgres://h/db?verbose&x=1", "the Postgres URL parameter `verbose` has no value"},
  };
  for (const auto& c : cases) {
    auto r = PostgresUrl::parse(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.refusal) << c.url;
    auto canonical = PostgresUrl::to_canonical(c.url);
    ASSERT_FALSE(canonical);
    EXPECT_EQ(canonical.error(), c.refusal);
  }
}

TEST(PostgresUrl, ParameterNames) {
  EXPECT_EQ(postgres_param_from_name("application_name"), P::ApplicationName);
  EXPECT_EQ(postgres_param_from_name("Host"), std::nullopt);
  EXPECT_EQ(postgres_param_name(P::Sslrootcert), "sslrootcert");
}

}  // namespace
}  // namespace tavro::config
