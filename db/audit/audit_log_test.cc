#include "db/audit/audit_log.h"

#include <chrono>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/mutable/mutable_statement.h"
#include "db/mutable/mutable_table.h"
#include "db/session/testing/session_test_support.h"
#include "db/trigger/topics.h"
#include "tests/support/assert_ok.h"

namespace tavro::audit {
namespace {

using namespace std::chrono;
using catalog::testing::Backend;
using catalog::testing::CatalogPlace;
using db::testing::kA;
using db::testing::kB;

const std::string kMasterHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

SearchAuditRecord record(std::uint8_t n) {
  SearchAuditRecord r;
  r.query_id = {0x01, 0x89, 0x0a, 0x5d, 0xac, 0x96, 0x77, 0x4b,
                0xbc, 0xce, 0xb3, 0x02, 0x09, 0x9a, 0x80, n};
  // Whatever tenant the caller names, the record is stored as its own.
  r.tenant_id = kB.to_string();
  r.model_id = "m\"1";
  r.model_version = "v1";
  r.query_lineage = nlohmann::ordered_json::parse(R"({"c":1.0,"b":{"x":0.1},"a":[2,1]})");
  r.top_k_result_ids = {"r1", "r2"};
  r.retrieval_scores = {0.1f, std::numeric_limits<float>::quiet_NaN()};
  r.executed_at = sys_days{2024y / May / 1} + 12h + 34min + seconds(n) + 999ms;
  return r;
}

class AuditLogTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    catalog_ = place_.open_migrated();
    keys_ =
        std::make_shared<EnvAuditKeySource>(env_from_map({{"TAVRO_AUDIT_MASTER_KEY", kMasterHex}}));
    auto session =
        db::Session::open(keys_, db::testing::test_config(dir_.path()), db::TenantBinding::make());
    ASSERT_OK(session);
    session_ = *session;
    ASSERT_OK(store::MutableTableStore::open(*session_, catalog_));
  }
  void TearDown() override { catalog_.close(); }

  AuditResult<void> append(std::optional<TenantId> t, std::vector<SearchAuditRecord> r) {
    return db::with_tenant_scope(t, [&] { return append_search_audit(*session_, std::move(r)); });
  }
  std::optional<SearchAuditRecord> fetch(std::optional<TenantId> t, std::uint8_t n) {
    auto r = db::with_tenant_scope(
        t, [&] { return fetch_audit_by_query_id(*session_, record(n).query_id); });
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::nullopt;
  }
  void sql(const std::string& text) { catalog::testing::exec(catalog_, text); }

  CatalogPlace place_{GetParam()};
  catalog::Catalog catalog_ = place_.open();
  ::tavro::testing::TempDir dir_;
  std::shared_ptr<const AuditKeySource> keys_;
  std::shared_ptr<db::Session> session_;
};

TEST_P(AuditLogTest, StoredRecordsVerifyAndAnyChangedByteFails) {
  ASSERT_OK(append(kA, {record(1), record(2)}));
  auto got = fetch(kA, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tenant_id, kA.to_string());
  EXPECT_EQ(got->model_id, "m\"1");
  EXPECT_EQ(got->executed_at, record(1).executed_at);
  EXPECT_EQ(got->top_k_result_ids, record(1).top_k_result_ids);
  EXPECT_EQ(catalog::testing::scalar_text(
                catalog_, "SELECT retrieval_scores FROM \"_tavro_search_audit\" LIMIT 1"),
            "[0.1,null]");
  ASSERT_EQ(got->verify(kA.to_string(), *keys_), true);
  EXPECT_EQ(got->verify(kB.to_string(), *keys_), false);

  // One changed byte in any signed column, or in the signature itself.
  const std::string where = fmt::format(" WHERE query_id = '{}'", uuid_text(record(1).query_id));
  struct Tamper {
    std::string set;
  };
  std::vector<Tamper> tampers = {
      {"model_id = 'm\"2'"},
      {"model_version = 'v2'"},
      {"query_lineage = '{\"c\":1.0,\"b\":{\"x\":0.2},\"a\":[2,1]}'"},
      {"top_k_result_ids = '[\"r1\",\"r3\"]'"},
      {"retrieval_scores = '[0.2,null]'"},
      {"executed_at = executed_at + 1000000"},
      {"signature = 'f' || substr(signature, 2)"},
  };
  for (const auto& t : tampers) {
    std::string original = *catalog::testing::scalar_text(
        catalog_, "SELECT signature FROM \"_tavro_search_audit\"" + where);
    sql("CREATE TABLE saved AS SELECT * FROM \"_tavro_search_audit\"" + where);
    sql("UPDATE \"_tavro_search_audit\" SET " + t.set + where);
    auto changed = fetch(kA, 1);
    ASSERT_TRUE(changed) << t.set;
    EXPECT_EQ(changed->verify(kA.to_string(), *keys_), false) << t.set;
    sql("DELETE FROM \"_tavro_search_audit\"" + where);
    sql("INSERT INTO \"_tavro_search_audit\" SELECT * FROM saved");
    sql("DROP TABLE saved");
    EXPECT_EQ(fetch(kA, 1)->verify(kA.to_string(), *keys_), true) << original;
  }
}

TEST_P(AuditLogTest, EachTenantReadsItsOwnRecordsFromTheSystemsTable) {
  ASSERT_OK(append(kA, {record(1)}));
  ASSERT_OK(append(kB, {record(2), record(3)}));
  // The table is the system's own, not the first appender's.
  EXPECT_EQ(catalog::testing::scalar_text(
                catalog_,
                "SELECT COALESCE(tenant_id, 'none') AS t FROM mutable_tables WHERE id = "
                "'_tavro_search_audit'"),
            "none");
  EXPECT_TRUE(fetch(kA, 1));
  EXPECT_FALSE(fetch(kB, 1));
  EXPECT_FALSE(fetch(kA, 2));
  auto recent = db::with_tenant_scope(kB, [&] { return fetch_recent_audit(*session_, 10); });
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].query_id, record(3).query_id);  // newest first
  EXPECT_EQ((*recent)[0].verify(kB.to_string(), *keys_), true);
  auto none = db::with_tenant_scope(kB, [&] { return fetch_recent_audit(*session_, 0); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Clients cannot rewrite the log through SQL.
  auto conn = session_->connect_client(kA);
  ASSERT_OK(conn);
  for (const char* text : {"DELETE FROM mutable.public._tavro_search_audit",
                           "TRUNCATE mutable.public._tavro_search_audit",
                           "UPDATE mutable.public._tavro_search_audit SET model_id = 'x'"}) {
    auto r = store::run_mutable_statement(*session_, **conn, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), TavroError::Kind::MutableTable) << text;
  }
  EXPECT_TRUE(fetch(kA, 1));
}

TEST_P(AuditLogTest, RefusedAppendsStoreNothing) {
  ASSERT_OK(append(kA, {record(5)}));
  auto lineage_bound = [] { return max_lineage_bytes(); }();
  auto big = record(2);
  big.query_lineage = nlohmann::ordered_json{{"q", std::string(lineage_bound, 'x')}};
  auto too_large = append(kA, {record(1), big});
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().is<AuditError::LineageTooLarge>());
  auto no_tenant = append(std::nullopt, {record(1)});
  ASSERT_FALSE(no_tenant);
  EXPECT_TRUE(no_tenant.error().is<AuditError::NoTenant>());
  EXPECT_OK(append(std::nullopt, {}));
  EXPECT_FALSE(fetch(kA, 1));
  EXPECT_TRUE(fetch(kA, 5));
}

TEST_P(AuditLogTest, StoredRecordsArePublishedOnTheAuditTopic) {
  auto mutable_store = store::MutableTableStore::of(*session_);
  ASSERT_TRUE(mutable_store);
  auto source = store::MutableTableSource::make(catalog_, mutable_store->dialect(), 8);
  auto services = trigger::open_topic_services(trigger::make_in_memory_broker(), source);
  ASSERT_OK(services);
  auto shared = std::make_shared<trigger::TopicServices>(std::move(*services));
  session_->set_topic_services(shared);
  ASSERT_OK(append(kA, {record(1), record(2)}));
  ASSERT_OK(append(kA, {record(3)}));
  auto topic = trigger::find_topic(catalog_, trigger::kAuditTopicName, kA);
  ASSERT_TRUE(topic && *topic);
  EXPECT_EQ((*topic)->tenant, kA);
  auto events = trigger::replay_topic_list(source, **topic, kA, 0, nullptr);
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), 2u);
  const auto& first = (*events)[0].event.batch;
  ASSERT_EQ(first.num_rows(), 2);
  auto stored = fetch(kA, 1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(
      first.column(0).bytes(0),
      fmt::format("{{\"query_id\":\"01890a5d-ac96-774b-bcce-b302099a8001\",\"tenant_id\":\"{}\","
                  "\"model_id\":\"m\\\"1\",\"model_version\":\"v1\",\"query_lineage\":"
                  "{{\"c\":1.0,\"b\":{{\"x\":0.1}},\"a\":[2,1]}},\"top_k_result_ids\":[\"r1\","
                  "\"r2\"],\"retrieval_scores\":[0.1,null],\"executed_at\":"
                  "\"2024-05-01T12:34:01.999Z\",\"signature\":\"{}\"}}",
                  kA.to_string(), stored->signature));
  // B's records go to B's own audit topic; A's stay A's.
  ASSERT_OK(append(kB, {record(4)}));
  auto b_topic = trigger::find_topic(catalog_, trigger::kAuditTopicName, kB);
  ASSERT_TRUE(b_topic && *b_topic);
  EXPECT_NE((*b_topic)->topic_id, (*topic)->topic_id);
  EXPECT_EQ(trigger::replay_topic_list(source, **topic, kA, 0, nullptr)->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Both, AuditLogTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST(AuditRows, DecodeReadsStoredFormsAndRefusesWrongColumns) {
  auto text = [](std::vector<std::optional<std::string>> v) {
    return *arrow::make_string_array(arrow::utf8(), v);
  };
  auto batch = [&](std::string id, arrow::Array at) {
    std::vector<arrow::FieldPtr> fields = audit_table_schema()->fields();
    fields[6] = arrow::field("executed_at", at.type(), false);
    return *arrow::RecordBatch::make(
        arrow::schema(fields), {text({id}), text({"m"}), text({"v"}), text({"{}"}), text({"[]"}),
                                text({"[0.1,null]"}), at, text({"s"})});
  };
  auto micros = [](std::int64_t v) {
    return *arrow::make_array<std::int64_t>(arrow::int64(), {v});
  };
  auto decoded =
      decode_audit_rows({batch("01890A5DAC96774BBCCEB302099A8057", micros(-1))}, std::nullopt);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ(uuid_text((*decoded)[0].query_id), "01890a5d-ac96-774b-bcce-b302099a8057");
  EXPECT_EQ((*decoded)[0].executed_at.time_since_epoch(), -1000ns);
  EXPECT_FALSE((*decoded)[0].tenant_id);
  EXPECT_TRUE(std::isnan((*decoded)[0].retrieval_scores[1]));

  auto as_text =
      decode_audit_rows({batch("01890a5d-ac96-774b-bcce-b302099a8057", text({"1"}))}, std::nullopt);
  ASSERT_FALSE(as_text);
  EXPECT_EQ(
      as_text.error().display(),
      AuditError(AuditError::Storage{"column 'executed_at' is not an Int64 array"}).display());
  EXPECT_FALSE(decode_audit_rows({batch("not-a-uuid", micros(0))}, std::nullopt));
  EXPECT_EQ(audit_table_ref(), "mutable.public.\"_tavro_search_audit\"");
}

}  // namespace
}  // namespace tavro::audit
