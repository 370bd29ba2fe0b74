// The catalog service's answers about models, sources, topics and result
// tables, and the one inbound record among them, a source's connection.

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "wire/convert/catalog_records.h"

namespace tavro::wire {

namespace pb = v1::catalog;

pb::ModelInfo model_info_to_wire(const ai::ModelInfo& info) {
  pb::ModelInfo out;
  out.set_name(info.name);
  out.set_backend(std::string(ai::backend_label(info.backend)));
  out.set_task(static_cast<v1::Task>(task_to_wire(info.task)));
  out.set_status(info.status);
  return out;
}

WireResult<catalog::SourceType> source_kind_from_wire(int kind) {
  switch (kind) {
    case pb::SOURCE_KIND_FILE: return catalog::SourceType::File;
    case pb::SOURCE_KIND_POSTGRES: return catalog::SourceType::Postgres;
    case pb::SOURCE_KIND_MYSQL: return catalog::SourceType::Mysql;
    default:
      return std::unexpected(
          grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "source_kind must be specified"));
  }
}

int source_kind_to_wire(catalog::SourceType kind) {
  switch (kind) {
    case catalog::SourceType::File: return pb::SOURCE_KIND_FILE;
    case catalog::SourceType::Postgres: return pb::SOURCE_KIND_POSTGRES;
    case catalog::SourceType::Mysql: return pb::SOURCE_KIND_MYSQL;
  }
  return pb::SOURCE_KIND_UNSPECIFIED;
}

WireResult<catalog::SourceConnection> source_connection_from_wire(
    const pb::SourceConnection& wire) {
  catalog::SourceConnection out;
  if (!wire.url().empty()) out.url = wire.url();
  // The wire order is not the domain's: avro is 4 and json_lines 5.
  switch (wire.format()) {
    case pb::FILE_FORMAT_UNSPECIFIED: break;
    case pb::FILE_FORMAT_PARQUET: out.format = catalog::SourceFormat::Parquet; break;
    case pb::FILE_FORMAT_CSV: out.format = catalog::SourceFormat::Csv; break;
    case pb::FILE_FORMAT_JSON: out.format = catalog::SourceFormat::Json; break;
    case pb::FILE_FORMAT_AVRO: out.format = catalog::SourceFormat::Avro; break;
    case pb::FILE_FORMAT_JSON_LINES: out.format = catalog::SourceFormat::JsonLines; break;
    default:
      return std::unexpected(grpc::Status(
          grpc::StatusCode::INVALID_ARGUMENT,
          fmt::format("unknown FileFormat value {} \u2014 this looks like version skew (a client "
                      "sending a format this server's proto doesn't know)",
                      static_cast<int>(wire.format()))));
  }
  if (wire.has_tenant_column()) out.tenant_column = wire.tenant_column();
  return out;
}

pb::SourceInfo source_info_to_wire(ai::SourceInfo info) {
  pb::SourceInfo out;
  out.set_source_id(std::move(info.source_id));
  out.set_source_kind(static_cast<pb::SourceKind>(source_kind_to_wire(info.kind)));
  out.set_status("active");
  out.mutable_tables()->Reserve(static_cast<int>(info.derived_tables.size()));
  for (auto& table : info.derived_tables)
    *out.add_tables() = table_summary_to_wire(std::move(table));
  for (auto& name : info.source_tables) out.add_source_tables(std::move(name));
  return out;
}

WireResult<pb::TopicInfo> topic_info_to_wire(const trigger::Topic& topic) {
  auto schema = encode_ipc_batches(topic.schema, {});
  if (!schema) return std::unexpected(schema.error());
  pb::TopicInfo out;
  out.set_topic_id(uuid_text(topic.topic_id));
  out.set_name(topic.name);
  out.set_schema(std::move(*schema));
  if (topic.tenant) out.set_tenant_id(topic.tenant->to_string());
  return out;
}

pb::IndexSegment segment_row_to_wire(const catalog::SegmentRow& row) {
  pb::IndexSegment out;
  out.set_segment_id(row.segment_id);
  out.set_index_path(row.index_path);
  out.set_row_count(row.row_count);
  if (row.version) out.set_version(*row.version);
  return out;
}

WireResult<std::string> materialization_manifest_to_wire(
    const store::MaterializationManifest& manifest) {
  auto text = manifest.serialize();
  if (!text)
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL,
                     fmt::format("materialization manifest encode: {}", text.error().display())));
  try {
    return nlohmann::ordered_json::parse(*text).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(grpc::Status(
        grpc::StatusCode::INTERNAL, fmt::format("materialization manifest encode: {}", e.what())));
  }
}

pb::VerifyMaterializationResponse materialization_verdict_to_wire(
    ai::MaterializationVerdict verdict) {
  pb::VerifyMaterializationResponse out;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ai::MaterializationVerdict::Verified>) {
          out.mutable_verified();
        } else if constexpr (std::is_same_v<V, ai::MaterializationVerdict::Drift>) {
          out.mutable_mismatch()->set_expected(std::move(v.expected));
          out.mutable_mismatch()->set_found(std::move(v.found));
        } else if constexpr (std::is_same_v<V, ai::MaterializationVerdict::Unpinned>) {
          for (auto& input : v.inputs) out.mutable_unpinned_inputs()->add_sources(std::move(input));
        } else {
          out.mutable_not_materialized();
        }
      },
      verdict.value);
  return out;
}

namespace {

void stale_reasons_to_wire(std::vector<store::StaleReason> reasons,
                           google::protobuf::RepeatedPtrField<pb::StaleReason>& out) {
  out.Reserve(static_cast<int>(reasons.size()));
  for (auto& reason : reasons) {
    auto* r = out.Add();
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, store::StaleReason::DefinitionChanged>) {
            r->mutable_definition_changed()->set_recorded(std::move(v.recorded));
            r->mutable_definition_changed()->set_current(std::move(v.current));
          } else if constexpr (std::is_same_v<V, store::StaleReason::InputGone>) {
            r->mutable_input_missing()->set_source(std::move(v.source));
          } else {
            auto* c = r->mutable_input_changed();
            c->set_source(std::move(v.source));
            c->set_recorded_anchor(std::move(v.recorded));
            c->set_current_anchor(std::move(v.current));
          }
        },
        reason.value);
  }
}

template <typename List>
void strings_to_wire(std::vector<std::string> values, List& out) {
  for (auto& v : values) out.Add(std::move(v));
}

}  // namespace

pb::StalenessResponse staleness_to_wire(store::Staleness staleness) {
  pb::StalenessResponse out;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, store::Staleness::Untracked>) {
          out.mutable_untracked();
        } else if constexpr (std::is_same_v<V, store::Staleness::Fresh>) {
          out.mutable_fresh();
        } else if constexpr (std::is_same_v<V, store::Staleness::Stale>) {
          stale_reasons_to_wire(std::move(v.reasons), *out.mutable_stale()->mutable_reasons());
        } else {
          auto* i = out.mutable_indeterminate();
          for (auto& input : v.unchecked_inputs) i->add_unchecked_inputs(std::move(input));
          stale_reasons_to_wire(std::move(v.reasons), *i->mutable_reasons());
        }
      },
      staleness.value);
  return out;
}

pb::ReconcileResponse reconcile_report_to_wire(store::ReconcileReport report) {
  pb::ReconcileResponse out;
  out.set_scope(std::move(report.scope));
  out.set_apply(report.apply);
  strings_to_wire(std::move(report.damaged_tables), *out.mutable_table_findings());
  strings_to_wire(std::move(report.reclaimed), *out.mutable_orphans());
  strings_to_wire(std::move(report.deferred), *out.mutable_left_for_next_pass());
  strings_to_wire(std::move(report.unrecognized), *out.mutable_artifact_key_findings());
  out.set_orphan_bytes(report.reclaimed_bytes);
  out.set_orphans_count(report.reclaimed_count);
  out.set_left_for_next_pass_count(report.deferred_count);
  out.set_artifact_key_findings_count(report.unrecognized_count);
  strings_to_wire(std::move(report.damaged_artifacts), *out.mutable_damaged());
  out.set_damaged_count(report.damaged_artifacts_count);
  out.set_truncated(report.truncated);
  out.set_table_findings_count(report.damaged_tables_count);
  strings_to_wire(std::move(report.set_aside_artifacts), *out.mutable_artifact_file_findings());
  out.set_artifact_file_findings_count(report.set_aside_artifacts_count);
  return out;
}

}  // namespace tavro::wire
