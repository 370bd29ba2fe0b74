#pragma once

// Leases, the folder's public header for them: lease time rules, the job,
// instance and worker rows of this process, the lease keeper thread and the
// RELEASE sweeps.

#include "db/catalog/catalog.h"
#include "db/catalog/lease/job_status.h"
#include "db/catalog/lease/lease_keeper.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/lease/release.h"
#include "db/catalog/lease/worker_registration.h"
#include "db/catalog/repo/jobs_repo.h"
