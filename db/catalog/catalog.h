#pragma once

// The catalog database, the folder's public header: the handle over the
// SQLite or Postgres backend, the transaction in which every repository
// operation runs, statement arguments, buffered rows and the conversion of
// driver errors.

#include "db/catalog/backend/arguments.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/catalog_time.h"
#include "db/catalog/backend/dialect.h"
#include "db/catalog/backend/driver_error.h"
#include "db/catalog/backend/handle.h"
#include "db/catalog/backend/rows.h"
#include "db/catalog/backend/sqlite_file.h"
#include "db/catalog/backend/transaction.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/repo/tenant_guard.h"
