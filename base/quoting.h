#pragma once

// Names and literals in generated SQL. Every user-supplied table, column,
// catalog name or path that the system writes into SQL text goes through
// these, so that a name can never change what the statement does; and every
// name the engine hands back is read here the way the engine wrote it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// "name" with every '"' doubled.
std::string quote_ident(std::string_view name);
// Each '.'-separated part quoted on its own (empty parts included).
std::string quote_dotted_name(std::string_view name);
// "<catalog>".public."<table>"
std::string quoted_table_reference(std::string_view catalog, std::string_view table);
// 'text' with every '\'' doubled.
std::string quote_string_literal(std::string_view text);
// `name` with every '`' doubled: an identifier in MySQL's own SQL.
std::string quote_mysql_ident(std::string_view name);

// The parts of a dotted name as the engine reads one: '.' outside double
// quotes separates parts, a doubled '"' inside quotes is one '"', and
// unquoted text folds to lower case. Nothing when a quote is left open or a
// part is empty.
std::optional<std::vector<std::string>> parse_dotted_name(std::string_view name);

// The statement that lets the engine read local files only inside these
// directories; nothing for an empty list (the engine's own default then
// stands until external access is switched off).
std::optional<std::string> allowed_directories_statement(
    const std::vector<std::string>& directories);

}  // namespace tavro
