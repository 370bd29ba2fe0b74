#include "ai/pipeline/derivation_support.h"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include <fmt/format.h>

#include "base/overloaded.h"

namespace tavro::pipeline {

Result<std::vector<std::string>> read_row_id_texts(const arrow::RecordBatch& batch,
                                                   std::string_view table_name) {
  const arrow::Array ids = batch.column_by_name("_row_id");
  if (!ids)
    return fail(TavroError::other(fmt::format("table '{}' has no _row_id column", table_name)));
  auto text = arrow::cast(ids, arrow::utf8());
  if (!text)
    return fail(TavroError::other(
        fmt::format("cast _row_id of '{}' to Utf8: {}", table_name, text.error().display())));
  if (text->type()->id() != arrow::TypeId::Utf8)
    return fail(
        TavroError::other(fmt::format("_row_id of '{}' is not a string column", table_name)));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(text->length()));
  for (std::int64_t i = 0; i < text->length(); ++i)
    out.emplace_back(text->is_null(i) ? std::string_view{} : text->bytes(i));
  return out;
}

std::vector<std::string> dedup_keep_first(const std::vector<std::string>& texts) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (seen.insert(t).second) out.push_back(t);
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> sorted_map_entries(
    const std::unordered_map<std::string, std::uint64_t>& map) {
  std::vector<std::pair<std::string, std::uint64_t>> out(map.begin(), map.end());
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

job::PropagationOutput propagation_output_from_recorded(const store::PropagationOutput& recorded) {
  return std::visit(
      overloaded{
          [](const store::PropagationOutput::Final&) {
            return job::PropagationOutput{job::PropagationOutput::Kind::Final, {}};
          },
          [](const store::PropagationOutput::JumpingKnowledge&) {
            return job::PropagationOutput{job::PropagationOutput::Kind::JumpingKnowledge, {}};
          },
          [](const store::PropagationOutput::WeightedSum& sum) {
            job::PropagationOutput out{job::PropagationOutput::Kind::WeightedSum, {}};
            for (std::uint64_t bits : sum.weight_bits)
              out.weights.push_back(std::bit_cast<double>(bits));
            return out;
          }},
      recorded.value);
}

}  // namespace tavro::pipeline
