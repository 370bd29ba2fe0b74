#pragma once

// What the context-set pipeline is given to work with: the configuration,
// the database session it reads through (under the tenant current when it
// runs), the result store whose embedding tables it searches and writes,
// how segment searches reach the peers that own placed segments, and when
// to give up. The
// AI session fills it; the pipeline never reaches the session itself.

#include <functional>
#include <memory>
#include <vector>

#include "ai/pipeline/graph/graph_env.h"
#include "ai/pipeline/graph/graph_neighbourhood.h"
#include "db/index/placed/placed_index.h"

namespace tavro::pipeline::context {

struct ContextEnv {
  std::shared_ptr<const config::TavroConfig> config;
  std::shared_ptr<db::Session> db_session;
  std::shared_ptr<store::ResultStore> store;
  // None: every segment is searched here.
  std::shared_ptr<const index::SearchPlacement> placement;
  // How a gather's edges are read; unset: the graph pipeline's load.
  std::function<Result<std::vector<graph::EdgeRow>>(const graph::EdgeGather&)> load_edges;
  // An error once the work is no longer wanted (its caller went away, its
  // job was cancelled); unset: never. A materialisation asks between
  // targets.
  std::function<Status()> ensure_not_cancelled;

  graph::GraphEnv graph_env() const { return graph::GraphEnv{config, db_session, store, {}, {}}; }
  [[nodiscard]] Result<std::vector<graph::EdgeRow>> edges_of(const graph::EdgeGather& g) const {
    if (load_edges) return load_edges(g);
    return graph::load_edges(graph_env(), g);
  }
};

}  // namespace tavro::pipeline::context
