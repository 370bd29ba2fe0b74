// Metadata answers read straight from their message source, over a real
// in-memory engine.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/flight/ipc_bridge.h"
#include "platform/flight/metadata.h"
#include "platform/flight/testing/flight_message_testing.h"
#include "tests/support/assert_ok.h"

namespace tavro::flight {
namespace {

// Rows of the answer, read back through the IPC decoder.
std::int64_t count_rows(MessageSource& source) {
  FlightDataReader reader;
  std::int64_t rows = 0;
  for (;;) {
    std::vector<FlightMessage> out;
    auto more = source.next(out);
    EXPECT_TRUE(more) << more.error().error_message();
    if (!more) return -1;
    for (const auto& m : out) {
      auto data = testing::parse_wire(m);
      EXPECT_TRUE(data) << "a message that protobuf cannot parse";
      if (!data) return -1;
      auto batch = reader.read(*data);
      EXPECT_OK(batch);
      if (batch && *batch) rows += (*batch)->num_rows();
    }
    if (!*more) return rows;
  }
}

// The listing streams out of a query on the call's connection while each
// table's schema is looked up on that same connection: the lookups must not
// cut the listing short once it spans more than one engine batch.
TEST(MetadataTest, TablesWithSchemaListEveryTable) {
  auto engine = engine::Engine::open({});
  ASSERT_OK(engine);
  auto conn = (*engine)->connect();
  ASSERT_TRUE(conn);
  constexpr int kTables = 70000;
  // More tables than one batch of the listing holds (65536 rows).
  std::string ddl;
  for (int i = 0; i < kTables; ++i) ddl += fmt::format("CREATE TABLE t{}(x INTEGER);", i);
  ASSERT_TRUE((*conn)->execute(ddl));

  sql::CommandGetTables command;
  command.set_include_schema(true);
  auto source =
      metadata_source(Command(command), std::shared_ptr<engine::Connection>(std::move(*conn)),
                      ServerIdentity{"test", "0"});
  ASSERT_TRUE(source) << source.error().error_message();
  EXPECT_EQ(count_rows(**source), kTables);
}

}  // namespace
}  // namespace tavro::flight
