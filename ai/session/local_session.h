#pragma once

// The in-process object behind the client services: one operation per
// service method that touches the catalog or the session's data. It holds
// no state of its own beyond the AI session; every operation runs under the
// tenant its request context names (or under none: shared rows only) and
// never under whatever tenant the process happens to have bound.
//
// Catalog work runs as repository steps, each its own transaction; an error
// comes back as a value, never thrown.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/compute/embedding_import.h"
#include "ai/job/job_spec.h"
#include "ai/session/inference_session.h"
#include "base/channel_id.h"
#include "base/tavro_error.h"
#include "db/catalog/repo/channel_repo.h"
#include "db/config/model_task.h"
#include "db/mutable/mutable_table.h"

namespace tavro::ai {

enum class ModelBackendKind : std::uint8_t { Local = 0, Remote = 1 };

struct ModelInfo {
  std::string name;
  std::string status;
  ModelBackendKind backend = ModelBackendKind::Local;
  config::ModelTask task = config::ModelTask::TextEmbedding;

  bool operator==(const ModelInfo&) const = default;
};

// A queued training job: its id, its status and the model id its output
// will be published under.
struct SubmittedTraining {
  std::string job_id;
  std::string status;
  std::string output_model_id;
};

// The six-letter label the services show for a backend.
std::string_view backend_label(ModelBackendKind backend);

class LocalSession {
 public:
  explicit LocalSession(std::shared_ptr<InferenceSession> session) : session_(std::move(session)) {}

  const std::shared_ptr<InferenceSession>& session() const { return session_; }

  // The caller's own models and the shared ones, oldest first.
  [[nodiscard]] Result<std::vector<ModelInfo>> list_models(const RequestContext& ctx) const;
  // The caller's own row before a shared one, the highest version among them.
  [[nodiscard]] Result<std::optional<ModelInfo>> describe_model(const RequestContext& ctx,
                                                                std::string_view name) const;
  // Refused while anything still refers to the model; a caller deletes only
  // its own rows (a tenant never a shared one).
  [[nodiscard]] Status delete_model(const RequestContext& ctx, std::string_view name,
                                    std::optional<std::uint32_t> version, bool if_exists) const;

  // Evidence channels: a caller writes only its own channels (no tenant:
  // the shared ones) and lists its own before the shared ones. A refused
  // request writes nothing.
  [[nodiscard]] Status register_channel(const RequestContext& ctx, const ChannelId& id,
                                        const std::vector<catalog::ChannelColumnDecl>& columns,
                                        std::int32_t priority) const;
  [[nodiscard]] Status add_channel_columns(
      const RequestContext& ctx, const ChannelId& id,
      const std::vector<catalog::ChannelColumnDecl>& columns) const;
  [[nodiscard]] Result<std::vector<catalog::EvidenceChannel>> list_channels(
      const RequestContext& ctx) const;

  // Mutable tables: the definition is stamped with the request's tenant,
  // whatever it carried; the listing holds only the caller's own tables,
  // by id.
  [[nodiscard]] Result<std::string> create_mutable_table(
      const RequestContext& ctx, store::MutableTableDefinition definition) const;
  [[nodiscard]] Result<std::vector<store::MutableDefinitionPtr>> list_mutable_tables(
      const RequestContext& ctx) const;

  // Inline jobs (local_session_jobs.cc): each verb records one inline job
  // for the request's tenant, runs it in this process and answers with the
  // result table it produced; the job's row ends with the same outcome.
  [[nodiscard]] Result<catalog::ResultTableRow> build_lexical_index(
      const RequestContext& ctx, std::string source_id, job::BuildLexicalIndex params) const;
  [[nodiscard]] Result<catalog::ResultTableRow> asof_join(const RequestContext& ctx,
                                                          std::string spine, std::string facts,
                                                          job::AsofJoinSpec spec) const;
  // Vectors computed elsewhere, read from a local file under a source root,
  // written as the request tenant's embedding table of the source.
  [[nodiscard]] Result<catalog::ResultTableRow> import_embeddings(
      const RequestContext& ctx, const compute::ImportEmbeddings& request) const;
  // Queues a training job for a worker (never run here); answers with the
  // job that holds the submission, a replay's earlier one included.
  [[nodiscard]] Result<SubmittedTraining> submit_training_job(
      const RequestContext& ctx, job::TrainingSpec spec,
      std::optional<std::string> idempotency_key) const;

 private:
  std::shared_ptr<InferenceSession> session_;
};

}  // namespace tavro::ai
