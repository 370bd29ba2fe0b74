#include "server/status_mapping.h"

#include <gtest/gtest.h>

#include "google/rpc/status.pb.h"
#include "tavro/v1/error/error_detail.pb.h"

namespace tavro::server {
namespace {

using S = grpc::StatusCode;

TEST(StatusMapping, CodeByKind) {
  struct Case {
    TavroError error;
    S code;
  };
  const Case cases[] = {
      {TavroError::config("x"), S::INVALID_ARGUMENT},
      {TavroError::catalog("x"), S::INTERNAL},
      {TavroError::NotFound{{NotFoundTarget::Job{"j"}}}, S::NOT_FOUND},
      {TavroError::ModelReferenced{"m", {"t"}}, S::FAILED_PRECONDITION},
      {TavroError::io(5), S::INTERNAL},
      {TavroError::tenant("x"), S::INVALID_ARGUMENT},
      {TavroError::RowGone{"t"}, S::NOT_FOUND},
      {TavroError::VersionUnavailable{"t", 3}, S::NOT_FOUND},
      {TavroError::TenantMismatch{"t"}, S::PERMISSION_DENIED},
      {TavroError::LeaseLost{"t"}, S::ABORTED},
      {TavroError::CasFailed{"t", "building"}, S::ABORTED},
      {TavroError::JobCancelled{"j"}, S::CANCELLED},
      {TavroError::SourceBusy{"s", "t"}, S::FAILED_PRECONDITION},
      {TavroError::Unavailable{"r", "why"}, S::UNAVAILABLE},
      {TavroError::ResourcesExhausted{10, "pool"}, S::RESOURCE_EXHAUSTED},
      {TavroError::EmptyTrainingSet{"q"}, S::INVALID_ARGUMENT},
      {TavroError::other("x"), S::INTERNAL},
      {TavroError::ChannelCatalog{ChannelCatalogError::AlreadyExists{"c"}}, S::ALREADY_EXISTS},
      {TavroError::ChannelCatalog{ChannelCatalogError::NotRegistered{"c"}}, S::NOT_FOUND},
      {TavroError::ChannelCatalog{
           ChannelCatalogError::ColumnAlreadyDeclared{"c", "k", ChannelColumnType::Int32}},
       S::ALREADY_EXISTS},
      {TavroError::ChannelCatalog{ChannelCatalogError::ColumnConflict{
           "c", "k", ChannelColumnType::Int32, ChannelColumnType::Utf8}},
       S::FAILED_PRECONDITION},
      {TavroError::ChannelCatalog{ChannelCatalogError::InvalidId{"bad"}}, S::INVALID_ARGUMENT},
      {TavroError::MutableTable{MutableTableError::WriteConflict{"t", 3}}, S::ABORTED},
      {TavroError::MutableTable{MutableTableError::AmbiguousUpdate{"t", "(1)"}},
       S::INVALID_ARGUMENT},
      {TavroError::MutableTable{MutableTableError::NotFound{"t"}}, S::NOT_FOUND},
      {TavroError::MutableTable{MutableTableError::AlreadyExists{"t"}}, S::ALREADY_EXISTS},
      {TavroError::MutableTable{MutableTableError::Backend{"gone"}}, S::INTERNAL},
      {TavroError::MutableTable{MutableTableError::SystemTable{"_tavro_search_audit"}},
       S::PERMISSION_DENIED},
  };
  for (const auto& c : cases) {
    auto status = tavro_error_to_status(c.error);
    EXPECT_EQ(status.error_code(), c.code) << c.error.debug();
    EXPECT_EQ(status.error_message(), c.error.display()) << c.error.debug();
    google::rpc::Status carrier;
    ASSERT_TRUE(carrier.ParseFromString(status.error_details())) << c.error.debug();
    EXPECT_EQ(carrier.code(), static_cast<int>(c.code));
    ASSERT_EQ(carrier.details_size(), 1);
    EXPECT_EQ(carrier.details(0).type_url(), "type.googleapis.com/tavro.v1.error.TavroErrorDetail");
  }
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
  };
  for (const auto& c : cases) {
    auto status = audit_error_to_status(c.error);
    EXPECT_EQ(status.error_code(), c.code) << c.error.display();
    EXPECT_EQ(status.error_message(), c.error.display());
  }
}

TEST(StatusMapping, NotFoundFallbackBody) {
  auto e = not_found_fallback();
  EXPECT_EQ(e.status, 404u);
  EXPECT_EQ(e.body(), R"({"error":"Not found","code":"not_found"})");
}

}  // namespace
}  // namespace tavro::server
