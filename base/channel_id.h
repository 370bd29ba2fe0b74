#pragma once

// The id of an evidence channel: 1 to 64 bytes, a lower-case ASCII letter
// followed by lower-case letters, digits and '_'. A refusal is the
// ChannelCatalog kind naming the id and the first rule it breaks.

#include <string>
#include <string_view>

#include "base/tavro_error.h"

namespace tavro {

class ChannelId {
 public:
  [[nodiscard]] static Status parse(std::string_view text);
  [[nodiscard]] static Result<ChannelId> from_text(std::string text);
  const std::string& text() const { return text_; }

 private:
  explicit ChannelId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tavro
