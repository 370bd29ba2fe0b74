#include "db/tenancy/tenant_scope.h"

#include <fmt/format.h>

#include <mutex>

namespace tavro::db {
namespace {

// The task's tenancy lives on its thread; moving work to another thread takes
// it along explicitly (TaskTenancy), so nothing here is shared between tasks.
thread_local std::optional<std::optional<TenantId>> t_scope;
thread_local bool t_unscoped = false;

std::string render_tenant(const std::optional<TenantId>& tenant) {
  return tenant ? fmt::format("Some({})", tenant->debug()) : "None";
}

}  // namespace

std::shared_ptr<TenantBinding> TenantBinding::make(std::optional<TenantId> tenant) {
  auto binding = std::make_shared<TenantBinding>();
  if (tenant) binding->set(tenant);
  return binding;
}

void TenantBinding::set(std::optional<TenantId> tenant) {
  std::unique_lock lock(mu_);
  tenant_ = tenant;
}

std::optional<TenantId> TenantBinding::get() const {
  std::shared_lock lock(mu_);
  return tenant_;
}

std::string TenantBinding::debug() const {
  return fmt::format("TenantBinding({})", render_tenant(get()));
}

TaskTenancy TaskTenancy::current() {
  return TaskTenancy{t_scope, t_unscoped};
}

TaskTenancy::Enter::Enter(const TaskTenancy& tenancy) : saved_(current()) {
  t_scope = tenancy.scope;
  t_unscoped = tenancy.unscoped;
}

TaskTenancy::Enter::~Enter() {
  t_scope = saved_.scope;
  t_unscoped = saved_.unscoped;
}

TenantScope::TenantScope(std::optional<TenantId> tenant) : saved_(t_scope) {
  t_scope = tenant;
}
TenantScope::~TenantScope() {
  t_scope = saved_;
}

UnscopedSection::UnscopedSection() : saved_(t_unscoped) {
  t_unscoped = true;
}
UnscopedSection::~UnscopedSection() {
  t_unscoped = saved_;
}

std::optional<TenantId> current_tenant(const TenantBinding& binding) {
  if (t_scope) return *t_scope;
  return binding.get();
}

std::optional<TenantId> current_tenant(const std::shared_ptr<TenantBinding>& binding) {
  if (!binding) return std::nullopt;
  return current_tenant(*binding);
}

bool is_unscoped() {
  return t_unscoped;
}

std::shared_ptr<SourceTenantColumns> SourceTenantColumns::make() {
  return std::make_shared<SourceTenantColumns>();
}

void SourceTenantColumns::set(std::string_view source, std::optional<std::string> column) {
  std::unique_lock lock(mu_);
  columns_.insert_or_assign(std::string(source), std::move(column));
}

std::optional<std::string> SourceTenantColumns::get(std::string_view source) const {
  std::shared_lock lock(mu_);
  auto it = columns_.find(source);
  if (it == columns_.end()) return std::nullopt;
  return it->second;
}

std::string SourceTenantColumns::debug() const {
  std::shared_lock lock(mu_);
  std::string out = "SourceTenantColumns {";
  bool first = true;
  for (const auto& [source, column] : columns_) {
    out += fmt::format("{}\"{}\": {}", first ? " " : ", ", source,
                       column ? fmt::format("Some(\"{}\")", *column) : "None");
    first = false;
  }
  out += first ? "}" : " }";
  return out;
}

}  // namespace tavro::db
