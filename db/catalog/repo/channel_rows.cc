#include "db/catalog/repo/channel_rows.h"

#include <array>

#include <fmt/format.h>

#include "db/catalog/backend/row_reader.h"

namespace tavro::catalog {

std::expected<ChannelColumnType, std::string> parse_channel_column_type(std::string_view text) {
  constexpr std::array kTypes = {ChannelColumnType::Float32, ChannelColumnType::Float64,
                                 ChannelColumnType::Int32,   ChannelColumnType::Int64,
                                 ChannelColumnType::Utf8,    ChannelColumnType::Boolean};
  for (ChannelColumnType t : kTypes)
    if (to_string(t) == text) return t;
  return std::unexpected(std::string(text));
}

TavroError unknown_channel_column_type(std::string_view channel, std::string_view stored) {
  return TavroError::catalog(fmt::format(
      "channel '{}': stored column type '{}' is not a known channel column type", channel, stored));
}

BResult<ChannelRow> ChannelRow::decode(const CatalogRow& row) {
  ChannelRow r;
  RowReader in(row);
  in.opt_text("tenant_id", r.tenant_id)
      .text("channel_name", r.channel_name)
      .i32("priority", r.priority);
  if (!in.ok()) return bfail(in.status().error());
  return r;
}

BResult<ChannelColumnRow> ChannelColumnRow::decode(const CatalogRow& row) {
  ChannelColumnRow r;
  RowReader in(row);
  in.text("column_name", r.column_name).text("column_type", r.column_type);
  if (!in.ok()) return bfail(in.status().error());
  return r;
}

}  // namespace tavro::catalog
