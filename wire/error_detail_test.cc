#include "wire/error_detail.h"

#include <gtest/gtest.h>

#include "google/rpc/status.pb.h"
#include "tavro/v1/error/error_detail.pb.h"

namespace tavro::wire {
namespace {

namespace pb = tavro::v1::error;

// The detail a status carries, decoded the way a client would.
pb::TavroErrorDetail carried(const grpc::Status& status) {
  google::rpc::Status carrier;
  EXPECT_TRUE(carrier.ParseFromString(status.error_details()));
  EXPECT_EQ(carrier.code(), status.error_code());
  EXPECT_EQ(carrier.message(), status.error_message());
  EXPECT_EQ(carrier.details_size(), 1);
  EXPECT_EQ(carrier.details(0).type_url(), "type.googleapis.com/tavro.v1.error.TavroErrorDetail");
  pb::TavroErrorDetail detail;
  EXPECT_TRUE(detail.ParseFromString(carrier.details(0).value()));
  return detail;
}

TEST(ErrorDetail, CaseByKind) {
  struct Case {
    TavroError error;
    int tag;
  };
  const Case cases[] = {
      {TavroError::config("bad key"), 6},
      {TavroError::io(2, "reading x"), 9},
      {TavroError::other("whatever"), 9},
      {TavroError::Unavailable{"catalog", "down"}, 30},
      {TavroError::NotFound{{NotFoundTarget::ReadyIndex{"s1", ReadyIndexKind::Lexical}}}, 49},
      {TavroError::ParentMoved{"t", 0, std::nullopt}, 39},
      {TavroError::NonUniqueKey{"t", KeyScan::Parent, {{"a", 2}, {"b", 3}}, 5}, 36},
      {TavroError::MutableTable{MutableTableError{MutableTableError::NotFound{"notes"}}}, 14},
  };
  for (const auto& c : cases) {
    auto status =
        status_with_tavro_error_detail(grpc::StatusCode::INTERNAL, c.error.display(), c.error);
    auto d = carried(status);
    EXPECT_EQ(d.kind_case(), c.tag) << c.error.debug();
  }
}

TEST(ErrorDetail, FieldsOfTheCarriedMessages) {
  auto cfg = carried(
      status_with_tavro_error_detail(grpc::StatusCode::INVALID_ARGUMENT, "m",
                                     TavroError::config("lease.duration_secs must be > 0")));
  EXPECT_EQ(cfg.config().message(), "lease.duration_secs must be > 0");

  // The whole display text for the wrapped kinds.
  TavroError io = TavroError::io(2, "reading x");
  EXPECT_EQ(carried(status_with_tavro_error_detail(grpc::StatusCode::INTERNAL, "m", io))
                .internal()
                .message(),
            io.display());

  // An optional number present with 0 is written; an absent one is not.
  auto moved = carried(status_with_tavro_error_detail(
      grpc::StatusCode::ABORTED, "m", TavroError::ParentMoved{"t", 0, std::nullopt}));
  EXPECT_TRUE(moved.parent_moved().has_expected());
  EXPECT_EQ(moved.parent_moved().expected(), 0u);
  EXPECT_FALSE(moved.parent_moved().has_found());

  auto nu = carried(status_with_tavro_error_detail(
      grpc::StatusCode::INVALID_ARGUMENT, "m",
      TavroError::NonUniqueKey{"t", KeyScan::Parent, {{"a", 2}, {"b", 3}}, 5}));
  EXPECT_EQ(nu.non_unique_key().scan(), "parent");
  ASSERT_EQ(nu.non_unique_key().keys_size(), 2);
  EXPECT_EQ(nu.non_unique_key().keys(1).key(), "b");
  EXPECT_EQ(nu.non_unique_key().keys(1).count(), 3u);
  EXPECT_EQ(nu.non_unique_key().total(), 5u);

  auto idx = carried(status_with_tavro_error_detail(
      grpc::StatusCode::NOT_FOUND, "m",
      TavroError::NotFound{{NotFoundTarget::ReadyIndex{"s1", ReadyIndexKind::Lexical}}}));
  EXPECT_EQ(idx.not_found().ready_index().source_id(), "s1");
  EXPECT_EQ(idx.not_found().ready_index().index(), "lexical");

  // A mutable table's own error keeps its case.
  auto mt = carried(status_with_tavro_error_detail(
      grpc::StatusCode::NOT_FOUND, "m",
      TavroError::MutableTable{MutableTableError{MutableTableError::NotFound{"notes"}}}));
  EXPECT_EQ(mt.mutable_table().not_found(), "notes");
}

TEST(ErrorDetail, AuditDetails) {
  auto status = status_with_audit_error_detail(grpc::StatusCode::FAILED_PRECONDITION, "no tenant",
                                               audit::AuditError(audit::AuditError::NoTenant{}));
  google::rpc::Status carrier;
  ASSERT_TRUE(carrier.ParseFromString(status.error_details()));
  ASSERT_EQ(carrier.details_size(), 1);
  EXPECT_EQ(carrier.details(0).type_url(), "type.googleapis.com/tavro.v1.error.AuditErrorDetail");
  pb::AuditErrorDetail d;
  ASSERT_TRUE(d.ParseFromString(carrier.details(0).value()));
  EXPECT_TRUE(d.no_tenant_binding());

  auto lm =
      status_with_audit_error_detail(grpc::StatusCode::INVALID_ARGUMENT, "x",
                                     audit::AuditError(audit::AuditError::LengthMismatch{3, 2}));
  ASSERT_TRUE(carrier.ParseFromString(lm.error_details()));
  ASSERT_TRUE(d.ParseFromString(carrier.details(0).value()));
  EXPECT_EQ(d.length_mismatch().top_k_result_ids(), 3u);
  EXPECT_EQ(d.length_mismatch().retrieval_scores(), 2u);
}

pb::TriggerErrorDetail trigger_detail(const trigger::TriggerError& error) {
  auto status = status_with_trigger_error_detail(grpc::StatusCode::INTERNAL, "m", error);
  google::rpc::Status carrier;
  EXPECT_TRUE(carrier.ParseFromString(status.error_details()));
  EXPECT_EQ(carrier.details_size(), 1);
  pb::TriggerErrorDetail d;
  EXPECT_TRUE(d.ParseFromString(carrier.details(0).value()));
  return d;
}

TEST(ErrorDetail, TriggerDetails) {
  using T = trigger::TriggerError;
  const auto b = *parse_tenant_id("7a2b3c4d-5e6f-4a7b-9c8d-1e2f3a4b5c6d");
  // No topic tenant: an empty text.
  auto mismatch = trigger_detail(T::PublishTenantMismatch{"t", std::nullopt, b});
  EXPECT_EQ(mismatch.publish_tenant_mismatch().topic(), "t");
  EXPECT_EQ(mismatch.publish_tenant_mismatch().topic_tenant(), "");
  EXPECT_EQ(mismatch.publish_tenant_mismatch().publish_tenant(), b.to_string());

  auto backing =
      trigger_detail(T::BackingTable{MutableTableError{MutableTableError::NoOrderColumn{}}});
  EXPECT_TRUE(backing.backing_table().no_order_column());
  EXPECT_EQ(backing.backing_table().kind_case(), 7);

  // Busy shares the execution case; a domain violation reads as a constraint.
  auto busy = trigger_detail(T::Backend{BackendError{BackendError::Busy{"locked"}}});
  EXPECT_EQ(busy.backend().kind_case(), 1);
  EXPECT_EQ(busy.backend().execution(), "locked");
  auto domain =
      trigger_detail(T::Backend{BackendError{BackendError::DomainViolation{"t", "c", "too big"}}});
  EXPECT_EQ(domain.backend().constraint().table(), "t");
  EXPECT_EQ(domain.backend().constraint().detail(), "c: too big");
  auto conflict = trigger_detail(T::SchemaConflict{"t", "col x"});
  EXPECT_EQ(conflict.schema_conflict().detail(), "col x");
}

}  // namespace
}  // namespace tavro::wire
