#pragma once

// Internal to db/config: the TOML value model, the layered configuration tree
// and the small text helpers shared by the readers and the loader.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.h"

namespace tavro::config::detail {

// ---------------------------------------------------------------------------
// TOML values, detached from the parser so that file values, environment
// texts parsed as TOML and values built in tests all read the same way.

struct Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value>;  // byte order of keys

// A date-time keeps only its text form: every reader treats it as that text.
struct Datetime {
  std::string text;
  bool operator==(const Datetime&) const = default;
};

struct Value {
  std::variant<std::string, std::int64_t, double, bool, Datetime, Array, Table> v;

  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_table() const { return std::holds_alternative<Table>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
};

// "string", "integer", "float", "boolean", "datetime", "array", "table"
std::string_view kind_name(const Value& value);
// The description of a value in "invalid type: {}, expected {}".
std::string describe(const Value& value);
std::string describe_integer(std::int64_t i);
std::string describe_float(double d);
// A text between double quotes with backslash escapes.
std::string quote_text(std::string_view text);
// The shortest decimal form of a float, never with an exponent ("1.5", "2",
// "NaN", "inf").
std::string plain_float(double d);

// The outcome of parsing a TOML document.
struct ParseFault {
  std::string description;
  std::optional<std::pair<std::size_t, std::size_t>> position;  // line, column (1-based)
};
std::variant<Table, ParseFault> parse_toml(std::string_view text);

// "{} (line {}, column {})", or the description alone.
std::string value_error_with_position(const ParseFault& fault);
// Reads an environment text as the value of `v` in "v = {text}".
// Fault: "env value is not valid TOML: {}".
std::variant<Value, std::string> parse_env_value(std::string_view text);
// "true"/"1", "false"/"0" after trimming, ASCII case ignored.
std::optional<bool> parse_env_bool(std::string_view text);
// True when the text, taken as TOML, is a table holding exactly the key `file`.
bool looks_like_file_table(std::string_view text);

// ---------------------------------------------------------------------------
// Text helpers

std::string_view trim_whitespace(std::string_view text);  // Unicode white space
bool has_whitespace(std::string_view text);
// A run of ASCII digits as a number; nothing when empty, not all digits, or
// above 2^64 - 1.
std::optional<std::uint64_t> parse_digits(std::string_view text);
// ["a", "b"] with quotes and backslashes escaped.
std::string list_form(const std::vector<std::string>& items);
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string expected_keys(const std::vector<std::string_view>& keys);
std::string ascii_lower(std::string_view text);
// Lower-cases every letter, not only ASCII ones.
std::string unicode_lower(std::string_view text);
bool is_ascii(std::string_view text);
std::string ascii_upper(std::string_view text);

// The bytes of a file; a failure as its errno value (EISDIR for a directory).
[[nodiscard]] std::expected<std::string, int> read_file(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// The layered configuration tree

class ConfigNode {
 public:
  struct TableNode {
    std::map<std::string, ConfigNode> children;
    bool has_env = false;
  };
  struct FileNode {
    Value value;
  };
  struct EnvNode {
    std::string name;
    std::string value;
  };
  struct OverrideNode {
    std::unique_ptr<ConfigNode> first;   // the file's
    std::unique_ptr<ConfigNode> second;  // the environment's
  };

  ConfigNode() : node_(TableNode{}) {}
  static ConfigNode table(bool has_env = false) {
    ConfigNode n;
    std::get<TableNode>(n.node_).has_env = has_env;
    return n;
  }
  static ConfigNode file(Value v) { return ConfigNode(FileNode{std::move(v)}); }
  static ConfigNode env(std::string name, std::string value) {
    return ConfigNode(EnvNode{std::move(name), std::move(value)});
  }
  static ConfigNode override_pair(ConfigNode first, ConfigNode second);
  // Tables become Table nodes (flag clear); every other value a File node.
  static ConfigNode from_toml(Value value);
  // The lower layer first; the upper layer wins.
  static ConfigNode merge(ConfigNode first, ConfigNode second);

  TableNode* as_table() { return std::get_if<TableNode>(&node_); }
  FileNode* as_file() { return std::get_if<FileNode>(&node_); }
  EnvNode* as_env() { return std::get_if<EnvNode>(&node_); }
  OverrideNode* as_override() { return std::get_if<OverrideNode>(&node_); }
  const TableNode* as_table() const { return std::get_if<TableNode>(&node_); }
  const EnvNode* as_env() const { return std::get_if<EnvNode>(&node_); }
  const OverrideNode* as_override() const { return std::get_if<OverrideNode>(&node_); }

  bool has_env() const;
  void env_names(std::vector<std::string>& out) const;
  std::vector<std::string> env_names() const {
    std::vector<std::string> out;
    env_names(out);
    return out;
  }
  // The environment variables under the node joined by ", ", or
  // "the config file".
  std::string origin() const;

 private:
  template <typename T>
  explicit ConfigNode(T&& n) : node_(std::forward<T>(n)) {}
  std::variant<TableNode, FileNode, EnvNode, OverrideNode> node_;
};

// The top-level keys an environment variable may address, in declared order.
const std::vector<std::string_view>& env_namespace();

// Builds the environment layer; the first refusal as text.
std::variant<ConfigNode, std::string> env_layer(const std::map<std::string, std::string>& snapshot);

}  // namespace tavro::config::detail
