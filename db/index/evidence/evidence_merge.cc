#include "db/index/evidence/evidence_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

namespace tavro::index {
namespace {

TavroError assembly(std::string text) {
  return TavroError::ChannelAssembly{std::move(text)};
}

arrow::FieldPtr name_list_item() {
  return arrow::field("item", arrow::utf8(), true);
}

arrow::DataTypePtr name_list_type() {
  return arrow::list(name_list_item());
}

}  // namespace

arrow::DataTypePtr channel_arrow_type(ChannelColumnType type) {
  switch (type) {
    case ChannelColumnType::Float32: return arrow::float32();
    case ChannelColumnType::Float64: return arrow::float64();
    case ChannelColumnType::Int32: return arrow::int32();
    case ChannelColumnType::Int64: return arrow::int64();
    case ChannelColumnType::Utf8: return arrow::utf8();
    case ChannelColumnType::Boolean: return arrow::boolean();
  }
  return arrow::utf8();
}

std::vector<arrow::FieldPtr> evidence_output_fields(
    const std::vector<catalog::EvidenceChannel>& channels) {
  std::vector<arrow::FieldPtr> out{arrow::field("retrieved_by", name_list_type(), false),
                                   arrow::field("annotated_by", name_list_type(), false)};
  for (const auto& channel : channels)
    for (const auto& column : channel.columns)
      out.push_back(arrow::field(column.name, channel_arrow_type(column.type), true));
  return out;
}

Result<arrow::Array> repeated_name_list_column(std::int64_t rows,
                                               const std::vector<std::string>& names) {
  const auto per_row = static_cast<std::int64_t>(names.size());
  arrow::BinaryBuilder values(arrow::utf8());
  std::vector<std::optional<std::int32_t>> offsets;
  offsets.reserve(static_cast<std::size_t>(rows) + 1);
  for (std::int64_t i = 0; i <= rows; ++i) {
    if (i * per_row > INT32_MAX)
      return fail(assembly("list construction for retrieved/annotated: offset overflow"));
    offsets.push_back(static_cast<std::int32_t>(i * per_row));
  }
  for (std::int64_t i = 0; i < rows; ++i)
    for (const auto& n : names) values.append(n);
  auto items = values.finish();
  if (!items)
    return fail(assembly(
        fmt::format("list construction for retrieved/annotated: {}", items.error().display())));
  auto offset_array = arrow::make_array<std::int32_t>(arrow::int32(), offsets);
  if (!offset_array)
    return fail(assembly(fmt::format("list construction for retrieved/annotated: {}",
                                     offset_array.error().display())));
  auto list = arrow::make_list_array(name_list_type(), *offset_array, *items);
  if (!list)
    return fail(assembly(
        fmt::format("list construction for retrieved/annotated: {}", list.error().display())));
  return list;
}

Result<arrow::RecordBatch> merge_channel_batch(
    const arrow::RecordBatch& batch, const std::vector<catalog::EvidenceChannel>& channels,
    const std::vector<arrow::FieldPtr>& fields, const std::vector<std::string>& retrieved_by,
    const std::vector<std::string>& annotated_by,
    const std::vector<ChannelContribution>& contributions, std::size_t batch_index) {
  std::unordered_set<std::string> seen;
  seen.reserve(contributions.size());
  for (const auto& c : contributions)
    if (!seen.insert(c.channel).second)
      return fail(assembly(
          fmt::format("channel '{}': duplicate contribution on batch {}", c.channel, batch_index)));
  const std::int64_t rows = batch.num_rows();
  for (const auto& c : contributions) {
    auto channel = std::find_if(channels.begin(), channels.end(),
                                [&](const auto& ch) { return ch.name == c.channel; });
    if (channel == channels.end())
      return fail(assembly(
          fmt::format("batch {}: contribution for channel '{}' is not in the participating set",
                      batch_index, c.channel)));
    if (c.columns.size() != channel->columns.size())
      return fail(
          assembly(fmt::format("batch {}: channel '{}' contribution has {} columns, "
                               "expected {}",
                               batch_index, c.channel, c.columns.size(), channel->columns.size())));
    for (std::size_t k = 0; k < channel->columns.size(); ++k) {
      const auto& declared = channel->columns[k];
      const arrow::Array& array = c.columns[k];
      if (array.length() != rows)
        return fail(
            assembly(fmt::format("batch {}: channel '{}' column '{}' has {} rows, expected {}",
                                 batch_index, c.channel, declared.name, array.length(), rows)));
      const auto expected = channel_arrow_type(declared.type);
      if (!(*array.type() == *expected))
        return fail(assembly(fmt::format(
            "batch {}: channel '{}' column '{}' has dtype {}, expected {} (column index {})",
            batch_index, c.channel, declared.name, array.type()->to_string(), expected->to_string(),
            k)));
    }
  }
  auto retrieved = repeated_name_list_column(rows, retrieved_by);
  if (!retrieved) return fail(std::move(retrieved.error()));
  auto annotated = repeated_name_list_column(rows, annotated_by);
  if (!annotated) return fail(std::move(annotated.error()));
  std::vector<arrow::Array> columns = batch.columns();
  columns.push_back(std::move(*retrieved));
  columns.push_back(std::move(*annotated));
  for (const auto& channel : channels) {
    auto c = std::find_if(contributions.begin(), contributions.end(),
                          [&](const auto& e) { return e.channel == channel.name; });
    if (c != contributions.end()) {
      for (std::size_t k = 0; k < channel.columns.size(); ++k) columns.push_back(c->columns[k]);
      continue;
    }
    for (const auto& declared : channel.columns) {
      auto nulls = arrow::make_null_array(channel_arrow_type(declared.type), rows);
      if (!nulls)
        return fail(assembly(
            fmt::format("batch {}: assembly failed: {}", batch_index, nulls.error().display())));
      columns.push_back(std::move(*nulls));
    }
  }
  std::vector<arrow::FieldPtr> all = batch.schema()->fields();
  all.insert(all.end(), fields.begin(), fields.end());
  auto out = arrow::RecordBatch::make(arrow::schema(std::move(all)), std::move(columns), rows);
  if (!out)
    return fail(
        assembly(fmt::format("batch {}: assembly failed: {}", batch_index, out.error().display())));
  return out;
}

ChannelLookup channel_lookup(const catalog::ChannelRepo& repo) {
  return [&repo](std::string_view channel) { return repo.get_channel(channel); };
}

Result<std::vector<arrow::RecordBatch>> merge_search_evidence(
    std::vector<arrow::RecordBatch> batches, const std::vector<std::string>& channels,
    bool inference_annotation, const ChannelLookup& lookup) {
  constexpr std::string_view kInference = "inference";
  std::map<std::string, catalog::EvidenceChannel, std::less<>> registered;
  auto registration = [&](const std::string& name) -> Result<const catalog::EvidenceChannel*> {
    if (auto it = registered.find(name); it != registered.end()) return &it->second;
    auto found = lookup(name);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(assembly(fmt::format("channel '{}': not registered", name)));
    return &registered.emplace(name, std::move(**found)).first->second;
  };
  std::vector<std::string> annotating;
  if (inference_annotation) annotating.emplace_back(kInference);
  std::vector<std::string> retrieving;
  for (const auto& c : channels)
    if (!(inference_annotation && c == kInference)) retrieving.push_back(c);

  // Every participating channel must be registered before any batch is
  // taken apart.
  std::vector<catalog::EvidenceChannel> participating;
  for (const auto* list : {&retrieving, &annotating})
    for (const auto& name : *list) {
      auto r = registration(name);
      if (!r) return fail(std::move(r.error()));
      participating.push_back(**r);
    }
  for (const auto& name : channels)
    if (auto r = registration(name); !r) return fail(std::move(r.error()));
  std::stable_sort(participating.begin(), participating.end(),
                   [](const auto& a, const auto& b) { return a.priority < b.priority; });
  const std::vector<arrow::FieldPtr> fields = evidence_output_fields(participating);

  std::vector<arrow::RecordBatch> out;
  out.reserve(batches.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const arrow::RecordBatch& batch = batches[b];
    const arrow::Schema& schema = *batch.schema();
    std::vector<bool> taken(schema.num_fields(), false);
    std::vector<ChannelContribution> contributions;
    for (const auto& name : channels) {
      const catalog::EvidenceChannel& channel = registered.at(name);
      std::vector<int> at;
      bool any = false;
      for (const auto& column : channel.columns) {
        at.push_back(schema.index_of(column.name));
        any = any || at.back() >= 0;
      }
      if (!any) continue;
      ChannelContribution c{name, {}};
      for (std::size_t k = 0; k < channel.columns.size(); ++k) {
        if (at[k] >= 0) {
          taken[static_cast<std::size_t>(at[k])] = true;
          c.columns.push_back(batch.column(static_cast<std::size_t>(at[k])));
          continue;
        }
        auto nulls =
            arrow::make_null_array(channel_arrow_type(channel.columns[k].type), batch.num_rows());
        if (!nulls)
          return fail(
              assembly(fmt::format("extract_channel_contributions: {}", nulls.error().display())));
        c.columns.push_back(std::move(*nulls));
      }
      contributions.push_back(std::move(c));
    }
    std::vector<arrow::FieldPtr> base_fields;
    std::vector<arrow::Array> base_columns;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (taken[i]) continue;
      base_fields.push_back(schema.field(i));
      base_columns.push_back(batch.column(i));
    }
    auto base = arrow::RecordBatch::make(arrow::schema(std::move(base_fields)),
                                         std::move(base_columns), batch.num_rows());
    if (!base)
      return fail(
          assembly(fmt::format("extract_channel_contributions: {}", base.error().display())));
    auto merged =
        merge_channel_batch(*base, participating, fields, retrieving, annotating, contributions, b);
    if (!merged) return fail(std::move(merged.error()));
    out.push_back(std::move(*merged));
  }
  return out;
}

}  // namespace tavro::index
