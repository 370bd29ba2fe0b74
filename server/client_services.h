#pragma once

// Internal to server/: the tavro.v1 client services on the router. Each
// handler runs in one frame: a span named after the method that records the
// caller's tenant, the method's own request checks (InvalidArgument, no
// details, before any catalog work), one operation of the local session
// under exactly the caller's tenant (none: shared rows only, never a
// process-wide binding), and the operation's error as a status with its
// typed detail. A tenant named in a request body is never used.
//
// With [server.auth] set, a caller that names no live session may read
// but not change anything (PermissionDenied), so an anonymous client cannot
// write the shared rows every tenant reads; without it (a single-user
// server) nothing is refused for want of a session.

#include <memory>
#include <optional>
#include <string>

#include "ai/session/local_session.h"
#include "server/server_metrics.h"
#include "server/service_router.h"
#include "server/service_tiers.h"
#include "server/session_store.h"
#include "server/tenant_auth.h"

namespace tavro::server {

struct ClientServices {
  std::shared_ptr<SessionStore> sessions;
  ServiceSet tiers;
  std::shared_ptr<ai::LocalSession> local;
  // "postgres" or "in_memory".
  std::string broker_kind;
  // None: tenancy is not authenticated.
  std::optional<TenantAuth> auth;
  // Where the handlers count what they do; null counts nothing.
  std::shared_ptr<ServerMetrics> metrics;
};

// CatalogService: the session tenant, server info, models, evidence
// channels and mutable tables.
void mount_catalog_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services);
// JobService: JobStatus, ListJobs, CancelJob, ListWorkers, PruneJobs and the
// WaitJob stream.
void mount_job_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services);
// AuditService: the caller's tenant's signed search-audit log.
void mount_audit_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services);
// EmbeddingService: Search (by a client's vector) and LexicalSearch.
void mount_search_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services);
// EmbeddingService: ImportEmbeddings, CompactEmbeddings and ExpireVersions.
void mount_embedding_table_handlers(ServiceRouter& router,
                                    std::shared_ptr<const ClientServices> services);
// PipelineService: BuildLexicalIndex, AsofJoin and the graph methods, each
// run as an inline job.
void mount_pipeline_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services);
// CatalogService: table descriptions, lineage, index segments,
// materialization checks and staleness.
void mount_table_handlers(ServiceRouter& router, std::shared_ptr<const ClientServices> services);
// EvalService: EvalPerQuery.
void mount_eval_handlers(ServiceRouter& router, std::shared_ptr<const ClientServices> services);

// InferenceService: Infer (Predict keeps the router's answer).
void mount_inference_handlers(ServiceRouter& router,
                              std::shared_ptr<const ClientServices> services);

// CatalogService: RegisterTopic, DropTopic and ListTopics.
void mount_topic_methods(ServiceRouter& router, std::shared_ptr<const ClientServices> services);
// TriggerService: Publish and the Subscribe stream.
void mount_trigger_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services);

}  // namespace tavro::server
