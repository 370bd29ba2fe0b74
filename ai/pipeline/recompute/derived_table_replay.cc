#include "ai/pipeline/recompute/derived_table_replay.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "ai/job/spec_canonical.h"
#include "ai/model/model_source.h"
#include "base/overloaded.h"
#include "base/quoting.h"
#include "db/catalog/lease/job_status.h"
#include "db/catalog/repo/result_repo.h"
#include "db/store/artifact/freshness.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::pipeline::recompute {

namespace {

using PD = store::ProducingDescriptor;

// The hop cap a propagation request gets by default; a replay raises it to
// the recorded hop count so that the recorded hops run in full.
constexpr std::uint64_t kDefaultPropagationHopCap = 3;

Result<job::Modality> embedding_modality(const catalog::ResultTableRow& row, config::ModelTask t) {
  switch (t) {
    case config::ModelTask::TextEmbedding: return job::Modality::Text;
    case config::ModelTask::ImageEmbedding: return job::Modality::Image;
    case config::ModelTask::AudioEmbedding: return job::Modality::Audio;
    default: break;
  }
  return fail(TavroError::Inference{
      fmt::format("table '{}' records an embedding descriptor over the non-embedding task {}",
                  row.table_name, store::model_task_name(t))});
}

// Delta and compaction tables are regenerated whole from their source: the
// parent they were cut from is not replayed.
template <typename D>
Result<ReplayedTable> replay_embedding(const RecomputeEnv& env, const catalog::ResultTableRow& row,
                                       const D& d) {
  auto modality = embedding_modality(row, d.task);
  if (!modality) return fail(std::move(modality.error()));
  job::EmbeddingRequest request;
  request.source_id = d.source_id;
  request.model_id = d.model_id;
  request.columns = d.columns;
  request.key_column = d.key_column;
  request.modality = *modality;
  if (d.dimensions != 0) request.dimensions = d.dimensions;
  request.cache = job::CachePolicy::Bypass;
  return env.verbs->generate_embeddings(std::move(request));
}

job::PropagationOutput output_from_recorded(const store::PropagationOutput& recorded) {
  return std::visit(
      overloaded{
          [](const store::PropagationOutput::Final&) { return job::PropagationOutput{}; },
          [](const store::PropagationOutput::JumpingKnowledge&) {
            return job::PropagationOutput{job::PropagationOutput::Kind::JumpingKnowledge, {}};
          },
          [](const store::PropagationOutput::WeightedSum& w) {
            job::PropagationOutput out{job::PropagationOutput::Kind::WeightedSum, {}};
            for (auto bits : w.weight_bits) out.weights.push_back(std::bit_cast<double>(bits));
            return out;
          }},
      recorded.value);
}

Result<ReplayedTable> replay_propagation(const RecomputeEnv& env,
                                         const catalog::ResultTableRow& row,
                                         const PD::GraphPropagation& d) {
  job::PropagateRequest request;
  request.source_id = row.source_id;
  request.embedding_table = d.source_table;
  request.edge_source = d.edge_source;
  request.direction = d.direction;
  request.hops = d.hops;
  request.hop_cap = std::max(kDefaultPropagationHopCap, d.hops);
  request.weighting = d.weighting;
  request.alpha = std::bit_cast<double>(d.alpha_bits);
  request.output = output_from_recorded(d.output);
  return env.verbs->propagate_embeddings(
      job::Propagate{std::move(request), job::CachePolicy::Bypass});
}

Result<ReplayedTable> replay_structure(const RecomputeEnv& env, const catalog::ResultTableRow& row,
                                       const PD::GraphStructure& d) {
  job::StructureRequest request = structure_request_with_defaults(row.source_id, d.edge_source);
  request.direction = d.direction;
  request.weighting = d.weighting;
  request.seed = d.seed;
  request.dimensions = d.dimensions;
  request.sparsity = std::bit_cast<double>(d.sparsity_bits);
  request.beta = std::bit_cast<double>(d.beta_bits);
  request.weights.clear();
  for (auto bits : d.weight_bits) request.weights.push_back(std::bit_cast<double>(bits));
  request.key_column = row.key_column;
  const std::uint64_t needed = d.weight_bits.empty() ? 0 : d.weight_bits.size() - 1;
  request.hop_cap = std::max(request.hop_cap, needed);
  return env.verbs->generate_structure_embeddings(
      job::GraphStructure{std::move(request), job::CachePolicy::Bypass});
}

Result<ReplayedTable> replay_neighbor_graph(const RecomputeEnv& env,
                                            const catalog::ResultTableRow& row,
                                            const PD::NeighborGraph& d) {
  job::NeighborGraph spec;
  spec.source_id = row.source_id;
  spec.embedding_table = d.source_table;
  spec.params.k = d.k;
  if (d.min_similarity_bits)
    spec.params.min_similarity = std::bit_cast<float>(*d.min_similarity_bits);
  spec.params.mutual = d.mutual;
  spec.params.self_exclude = d.self_exclude;
  spec.params.exact = d.exact;
  spec.params.exact_max_rows = d.exact_max_rows;
  spec.params.resolve_keys = true;
  spec.cache = job::CachePolicy::Bypass;
  return env.verbs->build_neighbor_graph(std::move(spec));
}

Result<ReplayedTable> replay_asof_join(const RecomputeEnv& env, const PD::AsofJoin& d) {
  job::AsofJoinSpec spec;
  spec.left = {d.spine_by, d.spine_time};
  spec.right = {d.facts_by, d.facts_time};
  spec.direction = d.direction;
  spec.boundary = d.boundary;
  spec.tolerance = d.tolerance;
  if (d.tie_break_column)
    spec.tie_break = {job::AsofTieBreak::Kind::ByColumnDesc, *d.tie_break_column};
  spec.project = d.project;
  return env.verbs->asof_join(d.spine, d.facts, std::move(spec));
}

// The recorded model as the verb must be given it: the canonical text a
// table records shows a local path without its marker, which the verb would
// read as a hub id.
std::string model_reference(std::string_view recorded) {
  const auto source = model::ModelSource::classify(recorded);
  switch (source.kind()) {
    case model::ModelSource::Kind::Local: return "local:" + source.payload();
    case model::ModelSource::Kind::HuggingFace: return "hf://" + source.payload();
    case model::ModelSource::Kind::Remote: break;
  }
  return source.display();
}

// The run writes a table of its own; the replay answers with the newest
// ready table of the recorded source, task and model.
Result<ReplayedTable> replay_inference(const RecomputeEnv& env, const PD::Inference& d) {
  auto outcome =
      env.verbs->infer(job::Infer{d.source_id, model_reference(d.model_id), d.task,
                                  d.content_columns, d.key_column, job::CachePolicy::Bypass});
  if (!outcome) return fail(std::move(outcome.error()));
  auto tables = catalog::ResultRepo(env.catalog).list_dependents(d.source_id, d.task, d.model_id);
  if (!tables) return fail(std::move(tables.error()));
  for (auto t = tables->rbegin(); t != tables->rend(); ++t)
    if (t->status == "ready") return ReplayedTable{t->table_name, std::move(*outcome)};
  return fail(TavroError::other(
      fmt::format("recompute: no ready table found for source '{}' model '{}' after replay",
                  d.source_id, d.model_id)));
}

// How the replay reads a fine-tune's job: as WaitJob does, first after
// 100 ms, then twice as long after each read, up to once a second; never
// past the caller's deadline or stop. The job is not the call's: when the
// call ends first, the job keeps running and its row tells how it ended.
constexpr std::chrono::milliseconds kFirstJobPoll{100};
constexpr std::chrono::milliseconds kLongestJobPoll{1000};

Result<ReplayedTable> wait_for_training(const RecomputeEnv& env, const SubmittedJob& job) {
  auto delay = kFirstJobPoll;
  std::mutex mu;
  std::condition_variable_any wake;
  while (true) {
    auto state = env.verbs->read_job(job.job_id);
    if (!state) return fail(std::move(state.error()));
    const auto status = catalog::parse_job_status(state->status);
    if (!status)
      return fail(TavroError::FineTune{
          fmt::format("job '{}' records the unknown status '{}'", job.job_id, state->status)});
    switch (*status) {
      case catalog::JobStatus::Completed: return ReplayedTable{job.output, std::nullopt};
      case catalog::JobStatus::Failed:
        return fail(TavroError::FineTune{state->error.value_or("job failed")});
      case catalog::JobStatus::Cancelled: return fail(TavroError::JobCancelled{job.job_id});
      case catalog::JobStatus::Queued:
      case catalog::JobStatus::Running: break;
    }
    const auto call_ended = [&] {
      return env.stop.stop_requested() ||
             (env.deadline && std::chrono::steady_clock::now() >= *env.deadline);
    };
    const auto left_running = [&] {
      return fail(TavroError::FineTune{fmt::format(
          "fine-tune job '{}' had not ended when the recompute call did; it keeps running",
          job.job_id)});
    };
    if (call_ended()) return left_running();
    auto sleep = std::chrono::steady_clock::duration(delay);
    if (env.deadline) sleep = std::min(sleep, *env.deadline - std::chrono::steady_clock::now());
    {
      std::unique_lock lock(mu);
      (void)wake.wait_for(lock, env.stop, sleep, [] { return false; });
    }
    if (call_ended()) return left_running();
    delay = std::min(delay * 2, kLongestJobPoll);
  }
}

Result<ReplayedTable> replay_fine_tune(const RecomputeEnv& env, const catalog::ResultTableRow& row,
                                       const PD::FineTune& d) {
  auto spec = job::decode_spec_canonical(d.spec_canonical, d.spec_schema_version);
  if (!spec)
    return fail(TavroError::NotRecomputable{fmt::format(
        "{} (undecodable fine-tune spec_canonical: {})", row.table_name, spec.error().display())});
  auto submitted = env.verbs->submit_training_job(std::move(*spec));
  if (!submitted) return fail(std::move(submitted.error()));
  return wait_for_training(env, *submitted);
}

// A producer whose replay needs a pipeline this server does not run yet.
Result<ReplayedTable> replay_unavailable(const catalog::ResultTableRow& row,
                                         const store::ProducingDescriptor& d) {
  return fail(TavroError::other(
      fmt::format("recompute: table '{}' was produced by `{}`, which this server cannot replay yet",
                  row.table_name, d.producer())));
}

}  // namespace

job::StructureRequest structure_request_with_defaults(std::string source_id,
                                                      job::EdgeSourceRef edge_source) {
  job::StructureRequest r;
  r.source_id = std::move(source_id);
  r.edge_source = std::move(edge_source);
  r.weights = {0.0, 0.0, 1.0, 1.0, 1.0};
  r.dimensions = 256;
  r.beta = 0.0;
  r.sparsity = 3.0;
  r.seed = 0;
  r.direction = job::EdgeDirection::Undirected;
  r.weighting = job::EdgeWeighting::Uniform;
  r.hop_cap = 8;
  return r;
}

Result<ReplayedTable> replay_descriptor(const store::ProducingDescriptor& descriptor,
                                        const RecomputeEnv& env,
                                        const catalog::ResultTableRow& row) {
  return std::visit(
      overloaded{[&](const PD::Statement& d) -> Result<ReplayedTable> {
                   // Verbatim, as the client who wrote it would run it now: the
                   // gate of today decides, under the caller's tenant.
                   const std::string sql = fmt::format("CREATE OR REPLACE TABLE {} AS {}",
                                                       quote_ident(row.table_name), d.query);
                   if (auto st = env.verbs->run_client_statement(sql); !st)
                     return fail(std::move(st.error()));
                   return ReplayedTable{row.table_name, std::nullopt};
                 },
                 [&](const PD::LexicalIndex& d) -> Result<ReplayedTable> {
                   return env.verbs->build_lexical_index(
                       d.source_id,
                       job::BuildLexicalIndex{d.text_columns, d.key_column, d.analyzer});
                 },
                 [&](const PD::Embedding& d) { return replay_embedding(env, row, d); },
                 [&](const PD::EmbeddingDelta& d) { return replay_embedding(env, row, d); },
                 [&](const PD::EmbeddingCompaction& d) { return replay_embedding(env, row, d); },
                 [&](const PD::NeighborGraph& d) { return replay_neighbor_graph(env, row, d); },
                 [&](const PD::GraphPropagation& d) { return replay_propagation(env, row, d); },
                 [&](const PD::GraphStructure& d) { return replay_structure(env, row, d); },
                 [&](const PD::AsofJoin& d) { return replay_asof_join(env, d); },
                 [&](const PD::Inference& d) { return replay_inference(env, d); },
                 [&](const PD::ContextSet& d) {
                   return env.verbs->materialize_context(d, row.key_column);
                 },
                 [&](const PD::FineTune& d) { return replay_fine_tune(env, row, d); },
                 [&](const PD::External&) -> Result<ReplayedTable> {
                   return fail(TavroError::NotRecomputable{row.table_name});
                 },
                 [&](const auto&) { return replay_unavailable(row, descriptor); }},
      descriptor.value);
}

Result<RecomputedTable> recompute_one_table(const RecomputeEnv& env,
                                            const catalog::ResultTableRow& row) {
  auto& registry = env.store->registry();
  Result<store::ProducingDescriptor> descriptor = [&]() -> Result<store::ProducingDescriptor> {
    auto current = env.store->load_current_manifest(row);
    if (!current) {
      if (current.error().kind() != TavroError::Kind::VersionUnavailable)
        return fail(std::move(current.error()));
      return store::materialized_descriptor_of(registry, row);
    }
    return store::recorded_descriptor_of(registry, *current);
  }();
  if (!descriptor) return fail(std::move(descriptor.error()));
  auto replayed = replay_descriptor(*descriptor, env, row);
  if (!replayed) return fail(std::move(replayed.error()));
  return RecomputedTable{std::move(replayed->outcome), row.table_name,
                         std::move(replayed->produced)};
}

Result<store::InputAnchor> reresolve_input_anchor(const RecomputeEnv& env,
                                                  const catalog::ResultTableRow& row,
                                                  const store::InputAnchor& anchor) {
  using K = store::AnchorKind;
  switch (anchor.kind) {
    case K::UnpinnedAtInstant: return anchor;
    case K::SourceVersion:
      return fail(TavroError::NotRecomputable{fmt::format(
          "{} (pinned input anchor '{}' is an external source_version this engine cannot "
          "re-resolve)",
          row.table_name, anchor.source)});
    case K::ResultDigest:
    case K::MutableVersion: break;
  }
  db::TenantScope scope(env.tenant);
  auto found = catalog::ResultRepo(env.catalog).find_table(anchor.source);
  if (!found) return fail(std::move(found.error()));
  if (!*found)
    return fail(TavroError::NotRecomputable{
        fmt::format("{} (pinned input anchor '{}' no longer resolves: the relation is gone)",
                    row.table_name, anchor.source)});
  auto current = env.store->load_current_manifest(**found);
  if (!current) return fail(std::move(current.error()));
  return store::InputAnchor::result_digest(anchor.source, store::current_anchor_text(*current));
}

}  // namespace tavro::pipeline::recompute
