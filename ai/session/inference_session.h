#pragma once

// The process-wide AI session: one record, opened once at start-up, that ties
// the database session to the result store, the lease keeper and this
// process's instance row. Every operation of the AI layer reaches the
// catalog, the store and the engine through it. Nothing replaces a field
// after the open; the components have their own locks.
//
// The open settles what earlier runs left (unfinished tables, abandoned
// jobs, stale instances) before it announces this instance, so nothing is
// served over half-written state. Model runtime (hub settings, devices, the
// model cache) is attached later by its own call.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/catalog.h"
#include "db/catalog/lease.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/result_store.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/arrow/arrow.h"

namespace tavro::ai {

// Who a request runs for, carried as a value rather than read from
// thread-local state: a thread-local does not follow work onto the engine's
// worker threads, and a request that silently fell back to a process-wide
// binding would see whatever tenant that binding held at the time. Every
// operation of the AI layer takes one; "no tenant" means the caller sees
// shared rows only, never every tenant's.
struct RequestContext {
  std::optional<TenantId> tenant;

  static RequestContext for_tenant(TenantId t) { return RequestContext{std::move(t)}; }
  static RequestContext no_tenant() { return RequestContext{}; }
};

// Runs one operation under exactly the request's tenant (or under no
// tenant), whatever the session's binding or an enclosing scope says; the
// catalog work inside reads its tenant from this scope.
template <typename F>
decltype(auto) run_for_request(const RequestContext& ctx, F&& work) {
  db::TenantScope scope(ctx.tenant);
  return std::forward<F>(work)();
}

struct InferenceSessionOptions {
  std::shared_ptr<const config::TavroConfig> config;
  // Open and migrated.
  catalog::Catalog catalog;
  std::shared_ptr<db::Session> session;
};

class InferenceSession {
 public:
  [[nodiscard]] static Result<std::shared_ptr<InferenceSession>> open(
      InferenceSessionOptions options);

  ~InferenceSession();
  InferenceSession(const InferenceSession&) = delete;
  InferenceSession& operator=(const InferenceSession&) = delete;

  // Drops the instance hold and stops the keeper within one heartbeat;
  // later calls do nothing.
  void close();

  // Runs one statement of the system's own (not gated like a client's) for
  // the request's tenant, store statements through the result store, and
  // returns every batch in the order produced. The tenant is fixed on the
  // statement's own engine connection, so the engine's worker threads see
  // it too.
  [[nodiscard]] Result<std::vector<arrow::RecordBatch>> execute_statement(
      const RequestContext& ctx, std::string_view sql) const;

  const config::TavroConfig& config() const { return *config_; }
  const catalog::Catalog& catalog() const { return catalog_; }
  db::Session& db_session() const { return *db_session_; }
  const std::shared_ptr<db::Session>& db_session_handle() const { return db_session_; }
  const std::shared_ptr<store::ResultStore>& store() const { return store_; }
  const std::shared_ptr<catalog::LeaseKeeper>& lease_keeper() const { return keeper_; }
  const std::string& instance_id() const { return instance_id_; }

 private:
  InferenceSession(std::shared_ptr<const config::TavroConfig> config, catalog::Catalog catalog,
                   std::shared_ptr<db::Session> session)
      : config_(std::move(config)), catalog_(std::move(catalog)), db_session_(std::move(session)) {}

  std::shared_ptr<const config::TavroConfig> config_;
  catalog::Catalog catalog_;
  std::shared_ptr<db::Session> db_session_;
  std::shared_ptr<store::ResultStore> store_;
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::string instance_id_;
  std::unique_ptr<catalog::LeaseHoldGuard> instance_hold_;
  bool closed_ = false;
};

}  // namespace tavro::ai
