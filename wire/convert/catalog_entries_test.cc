#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/uuid_text.h"
#include "wire/convert/catalog_records.h"
#include "wire/convert/testing/refusal.h"

namespace tavro::wire {
namespace {

namespace pb = v1::catalog;

using testing::refusal;

TEST(CatalogEntries, SourceConnectionFormatsFollowTheWireTable) {
  using F = catalog::SourceFormat;
  struct Case {
    int format;
    std::optional<F> expected;
  };
  // The wire order is not the domain's: 4 is avro and 5 json_lines.
  const Case cases[] = {{0, std::nullopt}, {1, F::Parquet}, {2, F::Csv},
                        {3, F::Json},      {4, F::Avro},    {5, F::JsonLines}};
  for (const auto& c : cases) {
    pb::SourceConnection wire;
    wire.set_url("s3://b/k");
    wire.set_format(static_cast<pb::FileFormat>(c.format));
    auto out = source_connection_from_wire(wire);
    ASSERT_TRUE(out.has_value()) << c.format;
    EXPECT_EQ(out->format, c.expected) << c.format;
  }
  for (int skew : {6, 100, -1}) {
    pb::SourceConnection wire;
    wire.set_format(static_cast<pb::FileFormat>(skew));
    EXPECT_EQ(refusal(source_connection_from_wire(wire)),
              fmt::format("unknown FileFormat value {} \u2014 this looks like version skew (a "
                          "client sending a format this server's proto doesn't know)",
                          skew));
  }
  // An empty url is none; the tenant column keeps its presence; nothing
  // else comes from the wire.
  pb::SourceConnection bare;
  auto none = source_connection_from_wire(bare);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, catalog::SourceConnection{});
  bare.set_tenant_column("");
  EXPECT_EQ(source_connection_from_wire(bare)->tenant_column, std::string());
}

TEST(CatalogEntries, SourceKindsRoundTripAndRefuseUnset) {
  for (int n = 1; n <= 3; ++n) {
    auto kind = source_kind_from_wire(n);
    ASSERT_TRUE(kind.has_value()) << n;
    EXPECT_EQ(source_kind_to_wire(*kind), n);
  }
  EXPECT_EQ(source_kind_from_wire(3), catalog::SourceType::Mysql);
  for (int bad : {0, 4, -2})
    EXPECT_EQ(refusal(source_kind_from_wire(bad)), "source_kind must be specified");
}

TEST(CatalogEntries, ModelsAndSources) {
  auto remote = model_info_to_wire(
      {"m", "ready", ai::ModelBackendKind::Remote, config::ModelTask::TextEmbedding});
  EXPECT_EQ(remote.name(), "m");
  EXPECT_EQ(remote.backend(), "remote");
  EXPECT_EQ(remote.status(), "ready");
  EXPECT_EQ(remote.task(), v1::TASK_TEXT_EMBEDDING);
  auto local = model_info_to_wire(
      {"n", "ready", ai::ModelBackendKind::Local, config::ModelTask::Regression});
  EXPECT_EQ(local.backend().size(), 6u);
  EXPECT_EQ(local.task(), v1::TASK_REGRESSION);

  ai::SourceInfo info;
  info.source_id = "src";
  info.kind = catalog::SourceType::Postgres;
  auto empty = source_info_to_wire(info);
  EXPECT_EQ(empty.source_id(), "src");
  EXPECT_EQ(empty.source_kind(), pb::SOURCE_KIND_POSTGRES);
  EXPECT_EQ(empty.tables_size(), 0);
  for (const char* name : {"c", "a", "b"}) {
    catalog::ResultTableRow row;
    row.table_name = name;
    row.kind = catalog::ResultTableKind::Lexical;
    info.derived_tables.push_back(row);
  }
  auto three = source_info_to_wire(info);
  ASSERT_EQ(three.tables_size(), 3);
  EXPECT_EQ(three.tables(0).table_name(), "c");
  EXPECT_EQ(three.tables(2).table_name(), "b");
  EXPECT_EQ(three.tables(1).kind(), v1::RESULT_TABLE_KIND_LEXICAL);
}

TEST(CatalogEntries, TopicsCarryTheirSchemaAndTenantAsText) {
  trigger::Topic topic;
  topic.topic_id = *read_uuid("0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0").bytes;
  topic.name = "events";
  topic.schema = arrow::schema({arrow::field("x", arrow::int64(), false)});
  auto shared = topic_info_to_wire(topic);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->topic_id(), "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0");
  EXPECT_EQ(shared->name(), "events");
  EXPECT_EQ(shared->tenant_id(), "");
  auto batches = decode_ipc_batches("", shared->schema());
  ASSERT_TRUE(batches.has_value());
  EXPECT_TRUE(batches->empty());
  auto schema = schema_from_wire(shared->schema());
  ASSERT_TRUE(schema.has_value());
  EXPECT_TRUE((*schema)->equals(*topic.schema, true));

  auto tenant = parse_tenant_id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  ASSERT_TRUE(tenant.has_value());
  topic.tenant = *tenant;
  EXPECT_EQ(topic_info_to_wire(topic)->tenant_id(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
}

TEST(CatalogEntries, StalenessKeepsVariantsAndReasonsInOrder) {
  using R = store::StaleReason;
  std::vector<R> reasons = {R{R::InputChanged{"s", "a1", "a2"}}, R{R::InputGone{"g"}},
                            R{R::DefinitionChanged{"d1", "d2"}}};
  auto stale = staleness_to_wire(store::Staleness{store::Staleness::Stale{reasons}});
  ASSERT_TRUE(stale.has_stale());
  ASSERT_EQ(stale.stale().reasons_size(), 3);
  EXPECT_EQ(stale.stale().reasons(0).input_changed().source(), "s");
  EXPECT_EQ(stale.stale().reasons(0).input_changed().recorded_anchor(), "a1");
  EXPECT_EQ(stale.stale().reasons(0).input_changed().current_anchor(), "a2");
  EXPECT_EQ(stale.stale().reasons(1).input_missing().source(), "g");
  EXPECT_EQ(stale.stale().reasons(2).definition_changed().recorded(), "d1");
  EXPECT_EQ(stale.stale().reasons(2).definition_changed().current(), "d2");

  auto open = staleness_to_wire(
      store::Staleness{store::Staleness::Indeterminate{{"u1", "u2"}, {R{R::InputGone{"g"}}}}});
  ASSERT_TRUE(open.has_indeterminate());
  EXPECT_EQ(open.indeterminate().unchecked_inputs_size(), 2);
  EXPECT_EQ(open.indeterminate().reasons(0).input_missing().source(), "g");
  EXPECT_TRUE(staleness_to_wire(store::Staleness{store::Staleness::Fresh{}}).has_fresh());
  EXPECT_TRUE(staleness_to_wire(store::Staleness{store::Staleness::Untracked{}}).has_untracked());
}

// Every list and count distinct, so that a swapped pair shows.
TEST(CatalogEntries, ReconcileReportAndSegmentsKeepEachFieldInItsPlace) {
  store::ReconcileReport r;
  r.scope = "tenant";
  r.apply = true;
  r.truncated = true;
  r.damaged_tables = {"t"};
  r.reclaimed = {"o1", "o2"};
  r.deferred = {"l"};
  r.unrecognized = {"k"};
  r.damaged_artifacts = {"d"};
  r.set_aside_artifacts = {"f"};
  r.damaged_tables_count = 1;
  r.reclaimed_count = 2;
  r.deferred_count = 3;
  r.unrecognized_count = 4;
  r.damaged_artifacts_count = 5;
  r.set_aside_artifacts_count = 6;
  r.reclaimed_bytes = 7;
  auto w = reconcile_report_to_wire(r);
  EXPECT_EQ(w.scope(), "tenant");
  EXPECT_TRUE(w.apply());
  EXPECT_TRUE(w.truncated());
  EXPECT_EQ(w.table_findings(0), "t");
  ASSERT_EQ(w.orphans_size(), 2);
  EXPECT_EQ(w.orphans(1), "o2");
  EXPECT_EQ(w.left_for_next_pass(0), "l");
  EXPECT_EQ(w.artifact_key_findings(0), "k");
  EXPECT_EQ(w.damaged(0), "d");
  EXPECT_EQ(w.artifact_file_findings(0), "f");
  const std::uint64_t counts[] = {w.table_findings_count(),
                                  w.orphans_count(),
                                  w.left_for_next_pass_count(),
                                  w.artifact_key_findings_count(),
                                  w.damaged_count(),
                                  w.artifact_file_findings_count(),
                                  w.orphan_bytes()};
  for (std::uint64_t i = 0; i < 7; ++i) EXPECT_EQ(counts[i], i + 1);

  catalog::SegmentRow row{3, "idx/3", 40, std::nullopt};
  auto unversioned = segment_row_to_wire(row);
  EXPECT_EQ(unversioned.segment_id(), 3);
  EXPECT_EQ(unversioned.index_path(), "idx/3");
  EXPECT_EQ(unversioned.row_count(), 40);
  EXPECT_FALSE(unversioned.has_version());
  EXPECT_EQ(row.index_path, "idx/3");
  row.version = 0;
  EXPECT_TRUE(segment_row_to_wire(row).has_version());
}

TEST(CatalogEntries, MaterializationVerdicts) {
  using V = ai::MaterializationVerdict;
  auto drift = materialization_verdict_to_wire(V{V::Drift{"e", "f"}});
  EXPECT_EQ(drift.mismatch().expected(), "e");
  EXPECT_EQ(drift.mismatch().found(), "f");
  auto unpinned = materialization_verdict_to_wire(V{V::Unpinned{{"a", "b"}}});
  ASSERT_EQ(unpinned.unpinned_inputs().sources_size(), 2);
  EXPECT_EQ(unpinned.unpinned_inputs().sources(1), "b");
  EXPECT_TRUE(materialization_verdict_to_wire(V{V::Verified{}}).has_verified());
  EXPECT_TRUE(materialization_verdict_to_wire(V{V::NoManifest{}}).has_not_materialized());
}

}  // namespace
}  // namespace tavro::wire
