#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/arrow/ipc.h"
#include "wire/convert/catalog_records.h"
#include "wire/convert/wire_fields.h"

namespace tavro::wire {

using detail::invalid;

namespace {

// A mutable-table refusal as the wire conversions give it: the inner text,
// without the error kind's prefix.
grpc::Status mutable_refusal(const TavroError& error) {
  constexpr std::string_view kPrefix = "Mutable table error: ";
  std::string text = error.display();
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return invalid(std::move(text));
}

}  // namespace

WireResult<ChannelId> channel_id_from_wire(std::string_view text) {
  if (text.empty()) return std::unexpected(invalid("channel_id is required"));
  auto id = ChannelId::from_text(std::string(text));
  if (!id) return std::unexpected(invalid(id.error().display()));
  return std::move(*id);
}

WireResult<std::vector<catalog::ChannelColumnDecl>> channel_columns_from_wire(
    const google::protobuf::RepeatedPtrField<v1::catalog::ChannelColumn>& columns) {
  std::vector<catalog::ChannelColumnDecl> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    if (c.name().empty()) return std::unexpected(invalid("column name is required"));
    const int type = c.data_type();
    if (type < 1 || type > 6) return std::unexpected(invalid("column data_type must be specified"));
    out.push_back(catalog::ChannelColumnDecl{c.name(), static_cast<ChannelColumnType>(type - 1)});
  }
  return out;
}

v1::catalog::ChannelInfo channel_info_to_wire(const catalog::EvidenceChannel& channel) {
  v1::catalog::ChannelInfo out;
  out.set_channel_id(channel.name);
  out.set_priority(channel.priority);
  for (const auto& c : channel.columns) {
    auto* col = out.add_columns();
    col->set_name(c.name);
    col->set_data_type(static_cast<v1::catalog::ChannelColumnType>(static_cast<int>(c.type) + 1));
  }
  return out;
}

WireResult<std::string> mutable_table_id_from_wire(std::string_view id) {
  if (id.empty()) return std::unexpected(invalid("mutable_table_id is required"));
  if (auto st = store::check_mutable_table_id(id); !st)
    return std::unexpected(mutable_refusal(st.error()));
  return std::string(id);
}

WireResult<store::MutableTableDefinition> mutable_definition_from_wire(
    const v1::catalog::MutableTableDefinition& wire, std::optional<TenantId> tenant) {
  auto id = mutable_table_id_from_wire(wire.id());
  if (!id) return std::unexpected(id.error());
  auto schema = schema_from_wire(wire.schema());
  if (!schema) return std::unexpected(schema.error());
  store::MutableTableDefinition out;
  out.id = std::move(*id);
  out.tenant = std::move(tenant);
  out.schema = std::move(*schema);
  if (!wire.user_metadata().empty()) {
    try {
      out.user_metadata = nlohmann::json::parse(wire.user_metadata()).dump();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(invalid(fmt::format("user_metadata is not JSON: {}", e.what())));
    }
  }
  out.primary_key.assign(wire.primary_key().begin(), wire.primary_key().end());
  if (!wire.order_column().empty()) out.order_column = wire.order_column();
  for (const auto& index : wire.indexes())
    out.indexes.push_back(store::MutableIndex{
        index.name(), {index.columns().begin(), index.columns().end()}, index.unique()});
  if (auto st = store::validate_mutable_definition(out); !st)
    return std::unexpected(mutable_refusal(st.error()));
  return out;
}

WireResult<v1::catalog::MutableTableDefinition> mutable_definition_to_wire(
    const store::MutableTableDefinition& definition) {
  v1::catalog::MutableTableDefinition out;
  out.set_id(definition.id);
  auto schema = encode_ipc_batches(definition.schema, {});
  if (!schema) return std::unexpected(schema.error());
  out.set_schema(std::move(*schema));
  for (const auto& k : definition.primary_key) out.add_primary_key(k);
  auto indexes = definition.indexes;
  std::sort(indexes.begin(), indexes.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& index : indexes) {
    auto* w = out.add_indexes();
    w->set_name(index.name);
    for (const auto& c : index.columns) w->add_columns(c);
    w->set_unique(index.unique);
  }
  out.set_order_column(definition.order_column.value_or(""));
  out.set_chunk_size(kMutableChunkSize);
  try {
    out.set_user_metadata(nlohmann::json::parse(definition.user_metadata).dump());
  } catch (const nlohmann::json::exception&) {
    out.set_user_metadata(definition.user_metadata);
  }
  return out;
}

v1::catalog::AnchorKind anchor_kind_to_wire(store::AnchorKind kind) {
  switch (kind) {
    case store::AnchorKind::ResultDigest: return v1::catalog::ANCHOR_KIND_RESULT_DIGEST;
    case store::AnchorKind::MutableVersion: return v1::catalog::ANCHOR_KIND_MUTABLE_VERSION;
    case store::AnchorKind::SourceVersion: return v1::catalog::ANCHOR_KIND_SOURCE_VERSION;
    case store::AnchorKind::UnpinnedAtInstant: return v1::catalog::ANCHOR_KIND_UNPINNED_AT_INSTANT;
  }
  return v1::catalog::ANCHOR_KIND_UNSPECIFIED;
}

v1::catalog::InputAnchor input_anchor_to_wire(const store::InputAnchor& anchor) {
  v1::catalog::InputAnchor out;
  out.set_source(anchor.source);
  out.set_anchor(anchor.anchor);
  out.set_kind(anchor_kind_to_wire(anchor.kind));
  return out;
}

void input_anchors_to_wire(const std::vector<store::InputAnchor>& anchors,
                           google::protobuf::RepeatedPtrField<v1::catalog::InputAnchor>& out) {
  for (const auto& anchor : anchors) *out.Add() = input_anchor_to_wire(anchor);
}

}  // namespace tavro::wire
