#pragma once

// Leases, the folder's public header for them: lease time rules, the job,
// instance and worker rows of this process, the lease keeper thread and the
// RELEASE sweeps.

#include "db/catalog/catalog.h"
#include "db/catalog/job_status.h"
#include "db/catalog/jobs_repo.h"
#include "db/catalog/lease_keeper.h"
#include "db/catalog/lease_time.h"
#include "db/catalog/release.h"
#include "db/catalog/worker_registration.h"
