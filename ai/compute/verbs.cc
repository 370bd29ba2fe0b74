#include "ai/compute/verbs.h"

namespace tavro::compute {

Result<catalog::ResultTableRow> build_lexical_index(
    const std::shared_ptr<ai::InferenceSession>& session, std::string source_id,
    job::BuildLexicalIndex params) {
  auto table = run_now_and_read_table(
      session, "build_lexical_index",
      job::ComputeSpec{job::LexicalIndex{std::move(source_id), std::move(params)}});
  if (!table) return fail(std::move(table.error()));
  return std::move(table->row);
}

Result<catalog::ResultTableRow> asof_join(const std::shared_ptr<ai::InferenceSession>& session,
                                          std::string spine, std::string facts,
                                          job::AsofJoinSpec spec) {
  auto table = run_now_and_read_table(
      session, "asof_join",
      job::ComputeSpec{job::AsofJoin{std::move(spine), std::move(facts), std::move(spec)}});
  if (!table) return fail(std::move(table.error()));
  return std::move(table->row);
}

}  // namespace tavro::compute
