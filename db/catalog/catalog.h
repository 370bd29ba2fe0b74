#pragma once

// The catalog database, the folder's public header: the handle over the
// SQLite or Postgres backend, the transaction in which every repository
// operation runs, statement arguments, buffered rows and the conversion of
// driver errors.

#include "db/catalog/arguments.h"
#include "db/catalog/backend_result.h"
#include "db/catalog/catalog_time.h"
#include "db/catalog/dialect.h"
#include "db/catalog/driver_error.h"
#include "db/catalog/handle.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/rows.h"
#include "db/catalog/sqlite_file.h"
#include "db/catalog/tenant_guard.h"
#include "db/catalog/transaction.h"
