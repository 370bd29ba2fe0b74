#pragma once

// Which tenant a piece of work runs for.
//
// A request carries its tenant in one of two ways, never through state shared
// with other requests: a TenantScope on the thread that runs it, or the
// TenantBinding of its own query connection. Work handed to another thread
// takes its tenancy along explicitly (TaskTenancy::current() on the sending
// side, TaskTenancy::Enter or carry_tenancy() on the receiving side); a thread
// that received nothing runs with no tenant, so it sees only rows that belong
// to no tenant, never another request's.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/tenant_id.h"

namespace tavro::db {

// A shared, lock-protected cell holding an optional tenant. Holders of one
// binding see each other's changes; reads copy the value out.
class TenantBinding {
 public:
  static std::shared_ptr<TenantBinding> make(std::optional<TenantId> tenant = std::nullopt);

  void set(std::optional<TenantId> tenant);
  std::optional<TenantId> get() const;
  // "TenantBinding(None)" or "TenantBinding(Some(TenantId(<uuid>)))".
  std::string debug() const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<TenantId> tenant_;
};

// The tenancy of the running task: its tenant scope (not set, set to no
// tenant, set to a tenant) and whether it runs unscoped. Copy it to hand work
// to another thread.
struct TaskTenancy {
  // nullopt: not inside any tenant scope.
  std::optional<std::optional<TenantId>> scope;
  bool unscoped = false;

  static TaskTenancy current();

  // Installs a captured tenancy on this thread for the lifetime of the object
  // and restores what was there before.
  class Enter;
};

class TaskTenancy::Enter {
 public:
  explicit Enter(const TaskTenancy& tenancy);
  ~Enter();
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;

 private:
  TaskTenancy saved_;
};

// Runs the enclosed work for a tenant (or for no tenant) whatever the
// binding says. An inner scope hides an outer one until it ends.
class TenantScope {
 public:
  explicit TenantScope(std::optional<TenantId> tenant);
  ~TenantScope();
  TenantScope(const TenantScope&) = delete;
  TenantScope& operator=(const TenantScope&) = delete;

 private:
  std::optional<std::optional<TenantId>> saved_;
};

// Marks the enclosed work as running across all tenants (maintenance work).
class UnscopedSection {
 public:
  UnscopedSection();
  ~UnscopedSection();
  UnscopedSection(const UnscopedSection&) = delete;
  UnscopedSection& operator=(const UnscopedSection&) = delete;

 private:
  bool saved_;
};

// The tenant the current task runs for: its tenant scope when it is inside
// one (which may say no tenant), else what the binding holds now.
std::optional<TenantId> current_tenant(const TenantBinding& binding);
// For holders whose binding is optional: without a binding the answer is no
// tenant, whatever the task's scope says.
std::optional<TenantId> current_tenant(const std::shared_ptr<TenantBinding>& binding);

bool is_unscoped();

template <typename F>
decltype(auto) with_tenant_scope(std::optional<TenantId> tenant, F&& work) {
  TenantScope scope(tenant);
  return std::forward<F>(work)();
}

template <typename F>
decltype(auto) run_unscoped(F&& work) {
  UnscopedSection section;
  return std::forward<F>(work)();
}

// Wraps work so that it runs with the tenancy of the calling task, on
// whichever thread finally calls it.
template <typename F>
auto carry_tenancy(F work) {
  return [tenancy = TaskTenancy::current(),
          work = std::move(work)](auto&&... args) mutable -> decltype(auto) {
    TaskTenancy::Enter enter(tenancy);
    return work(std::forward<decltype(args)>(args)...);
  };
}

// Which column of each outside source holds the tenant. An entry without a
// column means the source has no tenant column; entries are replaced, never
// removed.
class SourceTenantColumns {
 public:
  static std::shared_ptr<SourceTenantColumns> make();

  void set(std::string_view source, std::optional<std::string> column);
  std::optional<std::string> get(std::string_view source) const;
  std::string debug() const;

 private:
  mutable std::shared_mutex mu_;
  // Ordered by name: lookups cost the same whatever names clients choose.
  std::map<std::string, std::optional<std::string>, std::less<>> columns_;
};

}  // namespace tavro::db
