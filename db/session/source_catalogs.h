#pragma once

// Outside sources as catalogs of the query engine: a registered source is
// the catalog named by its id, with the one schema "public". The engine
// cannot be asked to treat every unknown catalog name as a source, so each
// client statement's catalog names are handed to the sources before the
// statement is planned, and the sources ready those the statement's tenant
// may see. The sources themselves live above this folder (db/source); the
// session holds them through the small interface below.
//
// A source of another tenant is, to a caller, no source at all: it is not
// readied, not listed, and naming it fails exactly as naming an id that no
// source has.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/session/mutable_tables.h"

namespace tavro::db {

// The URL scheme through which the engine reads a file source's objects
// ("tavro-source://<key>/<path>"); the engine may read below it.
inline constexpr std::string_view kSourceFileScheme = "tavro-source";

class SourceCatalogs {
 public:
  virtual ~SourceCatalogs() = default;
  // Before a statement that names these catalogs is planned: readies every
  // one that is a source the tenancy may see. A name that is neither one of
  // the engine's own catalogs nor such a source fails with NotFound "source
  // `{}` not found".
  [[nodiscard]] virtual Status prepare(const std::vector<std::string>& catalogs,
                                       const MutableScanTenancy& tenancy) = 0;
  // The readied source catalogs the tenancy may not see, which catalog
  // listings leave out.
  virtual std::vector<std::string> hidden_from(const MutableScanTenancy& tenancy) const = 0;
  // Whether a table function appears in plans only because a source's table
  // expands into it: clients cannot name it, but their plans may hold it.
  virtual bool expands_into(std::string_view function) const = 0;
};

// Where the session keeps its sources once they are installed (after the
// session opened; null until then).
class SourceCatalogSlot {
 public:
  static std::shared_ptr<SourceCatalogSlot> make() { return std::make_shared<SourceCatalogSlot>(); }
  void set(std::shared_ptr<SourceCatalogs> sources) {
    std::lock_guard lock(mu_);
    sources_ = std::move(sources);
  }
  std::shared_ptr<SourceCatalogs> get() const {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SourceCatalogs> sources_;
};

}  // namespace tavro::db
