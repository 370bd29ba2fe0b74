#pragma once

// Test-only: replay verbs that refuse every call, for tests that stand in
// for the one or two verbs their replays reach and count what reaches them.

#include "ai/pipeline/recompute/replay_verbs.h"

namespace tavro::pipeline::recompute::testing {

class RefusingVerbs : public ReplayVerbs {
 public:
  Status run_client_statement(std::string_view) const override { return refused(); }
  Result<ReplayedTable> build_lexical_index(std::string, job::BuildLexicalIndex) const override {
    return refused();
  }
  Result<ReplayedTable> generate_embeddings(job::EmbeddingRequest) const override {
    return refused();
  }
  Result<ReplayedTable> build_neighbor_graph(job::NeighborGraph) const override {
    return refused();
  }
  Result<ReplayedTable> propagate_embeddings(job::Propagate) const override { return refused(); }
  Result<ReplayedTable> generate_structure_embeddings(job::GraphStructure) const override {
    return refused();
  }
  Result<ReplayedTable> asof_join(std::string, std::string, job::AsofJoinSpec) const override {
    return refused();
  }
  Result<job::CacheOutcome> infer(job::Infer) const override { return refused(); }
  Result<ReplayedTable> materialize_context(const store::ProducingDescriptor::ContextSet&,
                                            std::optional<std::string>) const override {
    return refused();
  }
  Result<SubmittedJob> submit_training_job(job::TrainingSpec) const override { return refused(); }
  Result<JobState> read_job(std::string_view) const override { return refused(); }

 protected:
  static std::unexpected<TavroError> refused() {
    return fail(TavroError::other("not replayed in this test"));
  }
};

}  // namespace tavro::pipeline::recompute::testing
