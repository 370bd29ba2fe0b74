#pragma once

// Names in generated SQL. Every user-supplied table, column or catalog name
// that the system writes into SQL text goes through these, so that a name can
// never change what the statement does.

#include <string>
#include <string_view>

namespace tavro {

// "name" with every '"' doubled.
std::string quote_ident(std::string_view name);
// Each '.'-separated part quoted on its own (empty parts included).
std::string quote_dotted_name(std::string_view name);
// "<catalog>".public."<table>"
std::string quoted_table_reference(std::string_view catalog, std::string_view table);
}  // namespace tavro
