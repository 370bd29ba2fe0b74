#include "wire/error_detail.h"

#include "base/client_text.h"

#include <limits>

#include "google/rpc/status.pb.h"
#include "tavro/v1/error/error_detail.pb.h"

namespace tavro::wire {

namespace pb = tavro::v1::error;

namespace {

template <typename... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

void channel_detail(const ChannelCatalogError& e, pb::ChannelCatalogDetail& out) {
  std::visit(
      overloaded{
          [&](const ChannelCatalogError::AlreadyExists&) { out.set_already_exists(e.display()); },
          [&](const ChannelCatalogError::NotRegistered&) { out.set_not_registered(e.display()); },
          [&](const ChannelCatalogError::ColumnAlreadyDeclared& v) {
            auto* d = out.mutable_column_already_declared();
            d->set_channel(v.channel);
            d->set_column(v.column);
            d->set_ty(std::string(to_string(v.ty)));
          },
          [&](const ChannelCatalogError::ColumnConflict& v) {
            auto* d = out.mutable_column_conflict();
            d->set_channel(v.channel);
            d->set_column(v.column);
            d->set_existing(std::string(to_string(v.existing)));
            d->set_requested(std::string(to_string(v.requested)));
          },
          [&](const ChannelCatalogError::InvalidId&) { out.set_invalid_id(e.display()); },
          [&](const ChannelCatalogError::InvalidColumnType&) {
            out.set_invalid_column_type(e.display());
          },
      },
      e.payload());
}

void not_found_detail(const NotFoundTarget& t, pb::NotFoundDetail& out) {
  std::visit(overloaded{
                 [&](const NotFoundTarget::Source& v) { out.set_source(v.source_id); },
                 [&](const NotFoundTarget::Model& v) { out.set_model(v.model_id); },
                 [&](const NotFoundTarget::Job& v) { out.set_job(v.job_id); },
                 [&](const NotFoundTarget::ResultTable& v) { out.set_result_table(v.table); },
                 [&](const NotFoundTarget::ReadyIndex& v) {
                   auto* d = out.mutable_ready_index();
                   d->set_source_id(v.source_id);
                   d->set_index(v.index == ReadyIndexKind::Embedding ? "embedding" : "lexical");
                 },
             },
             t.payload);
}

// The detail wrapped in its Any and a google.rpc.Status, as gRPC carries it.
grpc::Status with_detail(grpc::StatusCode code, std::string message,
                         const google::protobuf::Message& detail, const char* type_url) {
  google::rpc::Status carrier;
  carrier.set_code(static_cast<int>(code));
  carrier.set_message(message);
  std::string bytes;
  // An encoding the wire cannot carry leaves the details list empty.
  if (detail.ByteSizeLong() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
      detail.SerializeToString(&bytes)) {
    auto* any = carrier.add_details();
    any->set_type_url(type_url);
    any->set_value(std::move(bytes));
  }
  return grpc::Status(code, std::move(message), carrier.SerializeAsString());
}

}  // namespace

void tavro_error_detail_from_error(const TavroError& error, pb::TavroErrorDetail& out) {
  using E = TavroError;
  // The detail travels to the client beside the status message, under the
  // same rule.
  auto msg = [](pb::MessageDetail* d, const std::string& text) {
    d->set_message(client_text(text));
  };
  auto table = [](pb::TableDetail* d, const std::string& t) { d->set_table(t); };
  std::visit(
      overloaded{
          [&](const E::Config& v) { msg(out.mutable_config(), v.text); },
          [&](const E::Catalog& v) { msg(out.mutable_catalog(), v.text); },
          [&](const E::Source& v) {
            out.mutable_source()->set_source_id(v.source_id);
            out.mutable_source()->set_message(v.message);
          },
          [&](const E::NotFound& v) { not_found_detail(v.target, *out.mutable_not_found()); },
          [&](const E::Model& v) {
            out.mutable_model()->set_model_id(v.model_id);
            out.mutable_model()->set_message(v.message);
          },
          [&](const E::ModelReferenced& v) {
            auto* d = out.mutable_model_referenced();
            d->set_model_id(v.model_id);
            for (const auto& r : v.referenced_by) d->add_referenced_by(r);
          },
          [&](const E::Inference& v) { msg(out.mutable_inference(), v.text); },
          [&](const E::FineTune& v) { msg(out.mutable_fine_tune(), v.text); },
          [&](const E::Eval& v) { msg(out.mutable_eval(), v.text); },
          [&](const E::Gpu& v) { msg(out.mutable_gpu(), v.text); },
          [&](const E::Backend& v) { msg(out.mutable_backend(), v.text); },
          [&](const E::Tenant& v) { msg(out.mutable_tenant(), v.text); },
          [&](const E::ChannelCatalog& v) {
            channel_detail(v.error, *out.mutable_channel_catalog());
          },
          [&](const E::ChannelAssembly& v) { msg(out.mutable_channel_assembly(), v.text); },
          [&](const E::Lexical& v) { msg(out.mutable_lexical(), v.text); },
          [&](const E::Schema& v) {
            auto* d = out.mutable_schema();
            d->set_table(v.table);
            d->set_column(v.column);
            d->set_expected(v.expected);
            d->set_actual(v.actual);
          },
          [&](const E::IncompatibleFormat& v) {
            auto* d = out.mutable_incompatible_format();
            d->set_artifact(v.artifact);
            d->set_found(v.found);
            d->set_supported(v.supported);
          },
          [&](const E::DependencyCycle& v) { table(out.mutable_dependency_cycle(), v.table); },
          [&](const E::NotRecomputable& v) { table(out.mutable_not_recomputable(), v.table); },
          [&](const E::MissingManifest& v) { table(out.mutable_missing_manifest(), v.table); },
          [&](const E::NoQueryEncoder& v) {
            out.mutable_no_query_encoder()->set_table(v.table);
            out.mutable_no_query_encoder()->set_producer(v.producer);
          },
          [&](const E::RowGone& v) { table(out.mutable_row_gone(), v.table); },
          [&](const E::TenantMismatch& v) { table(out.mutable_tenant_mismatch(), v.table); },
          [&](const E::LeaseLost& v) { table(out.mutable_lease_lost(), v.table); },
          [&](const E::CasFailed& v) {
            out.mutable_cas_failed()->set_table(v.table);
            out.mutable_cas_failed()->set_status(v.status);
          },
          [&](const E::ParentMoved& v) {
            auto* d = out.mutable_parent_moved();
            d->set_table(v.table);
            if (v.expected) d->set_expected(static_cast<std::uint64_t>(*v.expected));
            if (v.found) d->set_found(static_cast<std::uint64_t>(*v.found));
          },
          [&](const E::JobAttemptSuperseded& v) {
            out.mutable_job_attempt_superseded()->set_job_id(v.job_id);
          },
          [&](const E::JobCancelled& v) { out.mutable_job_cancelled()->set_job_id(v.job_id); },
          [&](const E::SourceBusy& v) {
            out.mutable_source_busy()->set_source_id(v.source_id);
            out.mutable_source_busy()->set_table(v.table);
          },
          [&](const E::InvalidKey& v) {
            out.mutable_invalid_key()->set_column(v.column);
            out.mutable_invalid_key()->set_null_count(v.null_count);
          },
          [&](const E::VersionUnavailable& v) {
            out.mutable_version_unavailable()->set_table(v.table);
            out.mutable_version_unavailable()->set_version(static_cast<std::uint64_t>(v.version));
          },
          [&](const E::NotRefreshable& v) {
            out.mutable_not_refreshable()->set_table(v.table);
            out.mutable_not_refreshable()->set_reason(std::string(to_string(v.reason)));
          },
          [&](const E::DefinitionDrift& v) {
            auto* d = out.mutable_definition_drift();
            d->set_table(v.table);
            d->set_recorded(v.recorded);
            d->set_current(v.current);
          },
          [&](const E::NonUniqueKey& v) {
            auto* d = out.mutable_non_unique_key();
            d->set_table(v.table);
            d->set_scan(std::string(to_string(v.scan)));
            for (const auto& [key, count] : v.keys) {
              auto* k = d->add_keys();
              k->set_key(key);
              k->set_count(count);
            }
            d->set_total(v.total);
          },
          [&](const E::AmbiguousAsofMatch& v) {
            out.mutable_ambiguous_asof_match()->set_instant(v.instant);
          },
          [&](const E::Unavailable& v) {
            out.mutable_unavailable()->set_resource(v.resource);
            out.mutable_unavailable()->set_reason(v.reason);
          },
          [&](const E::EmptyTrainingSet& v) {
            out.mutable_empty_training_set()->set_source_query(v.source_query);
          },
          [&](const E::ResourcesExhausted& v) {
            out.mutable_resources_exhausted()->set_limit_bytes(v.limit_bytes);
            out.mutable_resources_exhausted()->set_detail(v.detail);
          },
          [&](const E::MutableTable& v) {
            mutable_table_detail_from_error(v.error, *out.mutable_mutable_table());
          },
          // Wrapped lower-level failures reach the client as one text.
          [&](const auto&) { msg(out.mutable_internal(), error.display()); },
      },
      error.payload());
}

void audit_error_detail_from_error(const audit::AuditError& error, pb::AuditErrorDetail& out) {
  using A = audit::AuditError;
  std::visit(overloaded{
                 [&](const A::LengthMismatch& v) {
                   out.mutable_length_mismatch()->set_top_k_result_ids(v.ids);
                   out.mutable_length_mismatch()->set_retrieval_scores(v.scores);
                 },
                 [&](const A::LineageTooLarge& v) {
                   out.mutable_lineage_too_large()->set_size(v.size);
                   out.mutable_lineage_too_large()->set_max(v.bound);
                 },
                 [&](const A::NoTenant&) { out.set_no_tenant_binding(true); },
                 [&](const A::SignatureMismatch& v) { out.set_signature_invalid(v.query_id); },
                 [&](const A::MasterKeyUnavailable& v) { out.set_master_key(v.detail); },
                 [&](const A::Json& v) { out.set_json(v.message); },
                 [&](const A::Storage& v) { out.set_storage(v.text); },
                 [&](const A::Broker& v) { out.set_trigger_broker(v.text); },
                 [&](const A::DuplicateQueryId& v) { out.set_duplicate_query_id(v.query_id); },
             },
             error.payload());
}

void backend_error_detail_from_error(const BackendError& error, pb::BackendErrorDetail& out) {
  using B = BackendError;
  std::visit(
      overloaded{
          [&](const B::Execution& v) { out.set_execution(v.text); },
          [&](const B::Busy& v) { out.set_execution(v.text); },
          [&](const B::Constraint& v) {
            out.mutable_constraint()->set_table(v.table);
            out.mutable_constraint()->set_detail(v.detail);
          },
          [&](const B::DomainViolation& v) {
            out.mutable_constraint()->set_table(v.table);
            out.mutable_constraint()->set_detail(v.column ? *v.column + ": " + v.detail : v.detail);
          },
          [&](const B::Unavailable& v) { out.set_unavailable(v.text); },
          [&](const B::Retry& v) { out.set_retry(v.text); },
          [&](const B::Migration& v) { out.set_migration(v.text); },
          [&](const B::TypeConversion& v) {
            out.mutable_type_conversion()->set_column(v.column);
            out.mutable_type_conversion()->set_detail(v.detail);
          },
          [&](const B::TenantMismatch& v) {
            auto* d = out.mutable_tenant_mismatch();
            d->set_table(v.table);
            if (v.expected) d->set_expected(v.expected->to_string());
            if (v.got) d->set_got(v.got->to_string());
          },
          [&](const B::Driver&) { out.set_driver(error.display()); },
      },
      error.payload());
}

void mutable_table_detail_from_error(const MutableTableError& error, pb::MutableTableDetail& out) {
  using M = MutableTableError;
  std::visit(overloaded{
                 [&](const M::InvalidId& v) { out.set_invalid_id(v.text); },
                 [&](const M::Schema& v) { out.set_schema(v.text); },
                 [&](const M::MissingPrimaryKey& v) { out.set_missing_primary_key(v.column); },
                 [&](const M::ReservedColumn& v) { out.set_reserved_column(v.column); },
                 [&](const M::NotFound& v) { out.set_not_found(v.table); },
                 [&](const M::AlreadyExists& v) { out.set_already_exists(v.table); },
                 [&](const M::NoOrderColumn&) { out.set_no_order_column(true); },
                 [&](const M::WriteConflict& v) {
                   out.mutable_write_conflict()->set_table(v.table);
                   out.mutable_write_conflict()->set_rows(v.rows);
                 },
                 [&](const M::AmbiguousUpdate& v) {
                   out.mutable_ambiguous_update()->set_table(v.table);
                   out.mutable_ambiguous_update()->set_key(v.key);
                 },
                 // Only the backend error's text reaches this layer.
                 [&](const M::Backend& v) { out.mutable_backend()->set_execution(v.text); },
                 // A system table refused to client DML: the schema case, with
                 // the whole text.
                 [&](const M::SystemTable&) { out.set_schema(error.display()); },
                 // The unique key the backend enforces: its constraint case.
                 [&](const M::DuplicateKey& v) {
                   out.mutable_backend()->mutable_constraint()->set_table(v.table);
                   out.mutable_backend()->mutable_constraint()->set_detail(error.display());
                 },
             },
             error.payload());
}

void trigger_error_detail_from_error(const trigger::TriggerError& error,
                                     pb::TriggerErrorDetail& out) {
  using T = trigger::TriggerError;
  std::visit(overloaded{
                 [&](const T::TopicNotFound& v) { out.set_topic_not_found(v.text); },
                 [&](const T::SchemaConflict& v) {
                   out.mutable_schema_conflict()->set_topic(v.topic);
                   out.mutable_schema_conflict()->set_detail(v.detail);
                 },
                 [&](const T::UnsupportedSchemaType& v) {
                   out.mutable_unsupported_schema_type()->set_column(v.column);
                   out.mutable_unsupported_schema_type()->set_data_type(v.data_type);
                 },
                 [&](const T::BatchSchemaMismatch& v) { out.set_batch_schema_mismatch(v.text); },
                 [&](const T::PublishTenantMismatch& v) {
                   auto* d = out.mutable_publish_tenant_mismatch();
                   d->set_topic(v.topic);
                   if (v.topic_tenant) d->set_topic_tenant(v.topic_tenant->to_string());
                   if (v.publish_tenant) d->set_publish_tenant(v.publish_tenant->to_string());
                 },
                 [&](const T::PredicateParse& v) { out.set_predicate_parse(v.text); },
                 [&](const T::PredicateEval& v) { out.set_predicate_eval(v.text); },
                 [&](const T::PredicateUnsupported& v) { out.set_predicate_unsupported(v.text); },
                 [&](const T::BackingTable& v) {
                   mutable_table_detail_from_error(v.error, *out.mutable_backing_table());
                 },
                 [&](const T::Backend& v) {
                   backend_error_detail_from_error(v.error, *out.mutable_backend());
                 },
                 [&](const T::Driver& v) { out.set_driver(v.text); },
                 [&](const T::Catalog& v) { out.set_catalog(client_text(v.text)); },
             },
             error.payload());
}

grpc::Status status_with_trigger_error_detail(grpc::StatusCode code, std::string message,
                                              const trigger::TriggerError& error) {
  pb::TriggerErrorDetail detail;
  trigger_error_detail_from_error(error, detail);
  return with_detail(code, client_text(message), detail, kTriggerErrorDetailType);
}

grpc::Status status_with_tavro_error_detail(grpc::StatusCode code, std::string message,
                                            const TavroError& error) {
  pb::TavroErrorDetail detail;
  tavro_error_detail_from_error(error, detail);
  return with_detail(code, client_text(message), detail, kTavroErrorDetailType);
}

grpc::Status status_with_audit_error_detail(grpc::StatusCode code, std::string message,
                                            const audit::AuditError& error) {
  pb::AuditErrorDetail detail;
  audit_error_detail_from_error(error, detail);
  return with_detail(code, std::move(message), detail, kAuditErrorDetailType);
}

}  // namespace tavro::wire
