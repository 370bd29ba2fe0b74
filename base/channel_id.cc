#include "base/channel_id.h"

#include <fmt/format.h>

namespace tavro {

Status ChannelId::parse(std::string_view text) {
  auto refuse = [&](std::string_view reason) -> Status {
    return fail(TavroError::ChannelCatalog{
        ChannelCatalogError::InvalidId{fmt::format("invalid channel id '{}': {}", text, reason)}});
  };
  if (text.empty()) return refuse("must not be empty");
  if (text.size() > 64) return refuse("must be at most 64 characters");
  if (!(text[0] >= 'a' && text[0] <= 'z'))
    return refuse("must start with a lowercase ASCII letter");
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return refuse("must be [a-z0-9_]");
  }
  return {};
}

Result<ChannelId> ChannelId::from_text(std::string text) {
  if (auto st = parse(text); !st) return fail(st.error());
  return ChannelId(std::move(text));
}

}  // namespace tavro
