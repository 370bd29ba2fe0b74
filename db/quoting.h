#pragma once

// Names in generated SQL. Every user-supplied table, column or catalog name
// that the system writes into SQL text goes through these, so that a name can
// never change what the statement does.

#include <string>
#include <string_view>

#include "base/tavro_error.h"

namespace tavro::db {

// "name" with every '"' doubled.
std::string quote_ident(std::string_view name);
// Each '.'-separated part quoted on its own (empty parts included).
std::string quote_dotted_name(std::string_view name);
// "<catalog>".public."<table>"
std::string quoted_table_reference(std::string_view catalog, std::string_view table);

// The id of an evidence channel: 1 to 64 bytes, a lower-case ASCII letter
// followed by lower-case letters, digits and '_'.
class ChannelId {
 public:
  static Status parse(std::string_view text);
  static Result<ChannelId> from_text(std::string text);
  const std::string& text() const { return text_; }

 private:
  explicit ChannelId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tavro::db
