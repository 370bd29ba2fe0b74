#pragma once

// The catalog as every repository holds it: the shared handle and the tenant
// its operations run for.

#include <memory>
#include <optional>

#include "db/catalog/catalog.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::catalog {

class TenantCatalog {
 public:
  // binding may be null: such a catalog works for no tenant.
  TenantCatalog(Catalog catalog, std::shared_ptr<db::TenantBinding> binding);
  // The same backend, bound to the given tenant (or to none) through a
  // binding of its own, so later changes of this one's binding never reach it.
  TenantCatalog for_tenant(std::optional<TenantId> tenant) const;
  // No binding: no tenant, whatever the task's scope says. Otherwise the
  // task's tenant scope when it runs inside one, else the binding's value now.
  std::optional<TenantId> current_tenant() const;

  const Catalog& catalog() const { return *catalog_; }
  const std::shared_ptr<db::TenantBinding>& binding() const { return binding_; }

 private:
  std::shared_ptr<const Catalog> catalog_;
  std::shared_ptr<db::TenantBinding> binding_;
};

}  // namespace tavro::catalog
