#include "server/status_mapping.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <variant>

#include "google/rpc/status.pb.h"
#include "platform/flight/flight_status.h"
#include "tavro/v1/error/error_detail.pb.h"

namespace tavro::server {
namespace {

using S = grpc::StatusCode;

// One case per kind of the error (and per inner kind of the two that wrap
// another error), with the code each must answer. The Flight SQL layer's
// own statuses carry the same codes, except that it tells the engine's
// errors apart.
TEST(StatusMapping, CodeByKind) {
  using E = TavroError;
  using CC = ChannelCatalogError;
  using MT = MutableTableError;
  struct Case {
    TavroError error;
    S code;
    std::optional<S> flight = std::nullopt;  // the Flight SQL layer's, where it differs
  };
  auto engine = [](const char* type) {
    return E::QueryEngine{std::make_shared<EngineError>(type, "x")};
  };
  const Case cases[] = {
      {E::config("x"), S::INVALID_ARGUMENT},
      {E::catalog("x"), S::INTERNAL},
      // A CREATE TABLE AS of a name already taken is the caller's conflict.
      {E::name_taken("result table 't' already exists"), S::ALREADY_EXISTS},
      // A key the caller sent that names no row is the caller's mistake.
      {E::names_nothing("no row with key 'k' in embedding table 't'"), S::NOT_FOUND},
      {E::Source{"s", "x"}, S::INVALID_ARGUMENT},
      {E::NotFound{{NotFoundTarget::Job{"j"}}}, S::NOT_FOUND},
      {E::Model{"m", "x"}, S::INVALID_ARGUMENT},
      {E::ModelReferenced{"m", {"t"}}, S::FAILED_PRECONDITION},
      {E::Inference{"x"}, S::INTERNAL},
      {E::FineTune{"x"}, S::INTERNAL},
      {E::Eval{"x"}, S::INVALID_ARGUMENT},
      {E::Gpu{"x"}, S::INTERNAL},
      {E::Backend{"x"}, S::INTERNAL},
      {E::io(5), S::INTERNAL},
      {E::backend(BackendError{BackendError::Execution{"x"}}), S::INTERNAL},
      {E::tenant("x"), S::INVALID_ARGUMENT},
      {E::Toml{std::make_shared<TomlError>("x")}, S::INTERNAL},
      {E::Json{std::make_shared<JsonError>("x")}, S::INTERNAL},
      // The engine's own errors; the Flight SQL layer by what went wrong.
      {engine("Parser"), S::INTERNAL, S::INVALID_ARGUMENT},
      {engine("Binder"), S::INTERNAL, S::INVALID_ARGUMENT},
      {engine("Catalog"), S::INTERNAL, S::INVALID_ARGUMENT},
      {engine("INTERRUPT"), S::INTERNAL, S::CANCELLED},
      {engine("Permission"), S::INTERNAL, S::PERMISSION_DENIED},
      {engine("INTERNAL"), S::INTERNAL},
      {engine("IO"), S::INTERNAL},
      {E::ChannelCatalog{CC::AlreadyExists{"c"}}, S::ALREADY_EXISTS},
      {E::ChannelCatalog{CC::NotRegistered{"c"}}, S::NOT_FOUND},
      {E::ChannelCatalog{CC::ColumnAlreadyDeclared{"c", "k", ChannelColumnType::Int32}},
       S::ALREADY_EXISTS},
      {E::ChannelCatalog{
           CC::ColumnConflict{"c", "k", ChannelColumnType::Int32, ChannelColumnType::Utf8}},
       S::FAILED_PRECONDITION},
      {E::ChannelCatalog{CC::InvalidId{"bad"}}, S::INVALID_ARGUMENT},
      {E::ChannelCatalog{CC::InvalidColumnType{"blob"}}, S::INVALID_ARGUMENT},
      {E::ChannelAssembly{"x"}, S::INTERNAL},
      {E::Lexical{"x"}, S::INTERNAL},
      {E::MutableTable{MT::InvalidId{"x"}}, S::INVALID_ARGUMENT},
      {E::MutableTable{MT::Schema{"x"}}, S::INVALID_ARGUMENT},
      {E::MutableTable{MT::MissingPrimaryKey{"id"}}, S::INVALID_ARGUMENT},
      {E::MutableTable{MT::ReservedColumn{"_tavro_x"}}, S::INVALID_ARGUMENT},
      {E::MutableTable{MT::NotFound{"t"}}, S::NOT_FOUND},
      {E::MutableTable{MT::AlreadyExists{"t"}}, S::ALREADY_EXISTS},
      {E::MutableTable{MT::NoOrderColumn{}}, S::INVALID_ARGUMENT},
      {E::MutableTable{MT::WriteConflict{"t", 3}}, S::ABORTED},
      {E::MutableTable{MT::AmbiguousUpdate{"t", "(1)"}}, S::INVALID_ARGUMENT},
      {E::MutableTable{MT::Backend{"gone"}}, S::INTERNAL},
      {E::MutableTable{MT::SystemTable{"_tavro_search_audit"}}, S::PERMISSION_DENIED},
      {E::MutableTable{MT::DuplicateKey{"items", "(1)"}}, S::ALREADY_EXISTS},
      {E::Storage{IoError::from_errno(5)}, S::INTERNAL},
      {E::Schema{"t", "c", "INTEGER", "VARCHAR"}, S::INVALID_ARGUMENT},
      {E::IncompatibleFormat{"manifest", "v9", "v1"}, S::INTERNAL},
      {E::DependencyCycle{"t"}, S::FAILED_PRECONDITION},
      {E::NotRecomputable{"t"}, S::FAILED_PRECONDITION},
      {E::MissingManifest{"t"}, S::NOT_FOUND},
      {E::NoQueryEncoder{"t", "p"}, S::INVALID_ARGUMENT},
      {E::RowGone{"t"}, S::NOT_FOUND},
      {E::TenantMismatch{"t"}, S::PERMISSION_DENIED},
      // Lost races: the client may run the statement again.
      {E::LeaseLost{"t"}, S::ABORTED},
      {E::CasFailed{"t", "building"}, S::ABORTED},
      {E::ParentMoved{"t", 3, 4}, S::ABORTED},
      {E::JobAttemptSuperseded{"j"}, S::ABORTED},
      {E::JobCancelled{"j"}, S::CANCELLED},
      {E::SourceBusy{"s", "t"}, S::FAILED_PRECONDITION},
      {E::InvalidKey{"k", 2}, S::INVALID_ARGUMENT},
      {E::VersionUnavailable{"t", 3}, S::NOT_FOUND},
      {E::NotRefreshable{"t", RefreshBlocker::NotReady}, S::FAILED_PRECONDITION},
      {E::DefinitionDrift{"t", "a", "b"}, S::FAILED_PRECONDITION},
      {E::NonUniqueKey{"t", KeyScan::Source, {{"a", 2}}, 2}, S::INVALID_ARGUMENT},
      {E::AmbiguousAsofMatch{"2024-01-01"}, S::INVALID_ARGUMENT},
      {E::Unavailable{"r", "why"}, S::UNAVAILABLE},
      {E::EmptyTrainingSet{"q"}, S::INVALID_ARGUMENT},
      {E::ResourcesExhausted{10, "pool"}, S::RESOURCE_EXHAUSTED},
      {E::other("x"), S::INTERNAL},
  };
  std::set<TavroError::Kind> covered;
  for (const auto& c : cases) {
    covered.insert(c.error.kind());
    auto status = tavro_error_to_status(c.error);
    EXPECT_EQ(status.error_code(), c.code) << c.error.debug();
    EXPECT_EQ(status.error_message(), c.error.display()) << c.error.debug();
    google::rpc::Status carrier;
    ASSERT_TRUE(carrier.ParseFromString(status.error_details())) << c.error.debug();
    EXPECT_EQ(carrier.code(), static_cast<int>(c.code));
    ASSERT_EQ(carrier.details_size(), 1);
    EXPECT_EQ(carrier.details(0).type_url(), "type.googleapis.com/tavro.v1.error.TavroErrorDetail");
    EXPECT_EQ(flight::to_status(c.error).error_code(), c.flight.value_or(c.code))
        << c.error.debug();
  }
  // Every kind an error can hold has its case (Trigger is a number no
  // error of this type carries).
  EXPECT_EQ(covered.size(), std::variant_size_v<TavroErrorKinds::Payload>);
}

TEST(StatusMapping, AuditCodes) {
  using A = audit::AuditError;
  struct Case {
    A error;
    S code;
  };
  const Case cases[] = {
      {A::LengthMismatch{1, 2}, S::INVALID_ARGUMENT},
      {A::LineageTooLarge{9, 8}, S::INVALID_ARGUMENT},
      {A::NoTenant{}, S::FAILED_PRECONDITION},
      {A::SignatureMismatch{"q"}, S::DATA_LOSS},
      {A::MasterKeyUnavailable{"x"}, S::FAILED_PRECONDITION},
      {A::Json{"x"}, S::INTERNAL},
      {A::Storage{"x"}, S::INTERNAL},
      {A::Broker{"x"}, S::INTERNAL},
      {A::DuplicateQueryId{"q"}, S::ALREADY_EXISTS},
  };
  for (const auto& c : cases) {
    auto status = audit_error_to_status(c.error);
    EXPECT_EQ(status.error_code(), c.code) << c.error.display();
    EXPECT_EQ(status.error_message(), c.error.display());
  }
}

// Every topic error kind: its code, the mapping's own message, and the
// detail case a client reads.
TEST(StatusMapping, TriggerCodesMessagesAndDetailCases) {
  using T = trigger::TriggerError;
  const auto a = *parse_tenant_id("6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f");
  struct Case {
    T error;
    S code;
    std::string message;
    int detail_case;
  };
  const Case cases[] = {
      {T::TopicNotFound{"0190-x"}, S::NOT_FOUND, "0190-x", 1},
      {T::SchemaConflict{"t", "col x"}, S::FAILED_PRECONDITION, "schema conflict on t: col x", 2},
      {T::UnsupportedSchemaType{"c", "Union"}, S::INVALID_ARGUMENT,
       "unsupported topic schema type for 'c': Union", 3},
      {T::BatchSchemaMismatch{"publish_scoped rejects an empty batch"}, S::INVALID_ARGUMENT,
       "publish_scoped rejects an empty batch", 4},
      {T::PublishTenantMismatch{"t", a, std::nullopt}, S::PERMISSION_DENIED,
       "publish tenant mismatch on topic 't': topic_tenant=Some(" + a.debug() +
           "), publish_tenant=None",
       5},
      {T::PredicateParse{"bad"}, S::INVALID_ARGUMENT, "predicate: bad", 6},
      {T::PredicateEval{"bad"}, S::INTERNAL, "predicate: bad", 7},
      {T::PredicateUnsupported{"bad"}, S::INVALID_ARGUMENT, "predicate: bad", 8},
      {T::BackingTable{MutableTableError{MutableTableError::NoOrderColumn{}}}, S::INTERNAL,
       "backing table: " + MutableTableError{MutableTableError::NoOrderColumn{}}.display(), 10},
      {T::Backend{BackendError{BackendError::Unavailable{"down"}}}, S::INTERNAL,
       "backend: " + BackendError{BackendError::Unavailable{"down"}}.display(), 11},
      {T::Driver{"gone"}, S::UNAVAILABLE, "broker: gone", 12},
      {T::Catalog{"bad row"}, S::INTERNAL, "catalog: bad row", 13},
  };
  std::set<std::size_t> covered;
  for (const auto& c : cases) {
    covered.insert(c.error.payload().index());
    auto status = trigger_error_to_status(c.error);
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
    google::rpc::Status carrier;
    ASSERT_TRUE(carrier.ParseFromString(status.error_details()));
    ASSERT_EQ(carrier.details_size(), 1);
    EXPECT_EQ(carrier.details(0).type_url(),
              "type.googleapis.com/tavro.v1.error.TriggerErrorDetail");
    v1::error::TriggerErrorDetail detail;
    ASSERT_TRUE(detail.ParseFromString(carrier.details(0).value()));
    EXPECT_EQ(detail.kind_case(), c.detail_case) << c.message;
  }
  EXPECT_EQ(covered.size(), std::variant_size_v<trigger::TriggerErrorKinds::Payload>);
}

TEST(StatusMapping, NotFoundFallbackBody) {
  auto e = not_found_fallback();
  EXPECT_EQ(e.status, 404u);
  EXPECT_EQ(e.body(), R"({"error":"Not found","code":"not_found"})");
}

}  // namespace
}  // namespace tavro::server
