#pragma once

// A result-table name held by a building row: while a writer's lease holds
// it the name can be neither read, nor created, nor dropped. A reader, a
// creator and a dropper of the name all get the one answer below, which
// says who holds it and until when: after a crash and a prompt restart the
// dead writer's lease holds the name until it runs out, and the store then
// settles the table (start-up recovery, or the server's reconcile pass).

#include "base/tavro_error.h"
#include "db/catalog/repo/result_table_row.h"

namespace tavro::store {

// Unavailable: "result table `<name>`" and when the lease runs (or ran) out.
TavroError held_name_error(const catalog::ResultTableRow& row);

// The row holds its name under a writer's lease.
bool holds_name(const catalog::ResultTableRow& row);

}  // namespace tavro::store
