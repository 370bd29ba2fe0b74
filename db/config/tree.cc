#include "db/config/tree.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <sstream>

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/display_forms.h"

namespace tavro::config::detail {

// ---------------------------------------------------------------------------
// Text helpers

namespace {

// Decodes one UTF-8 code point at text[i]; returns the code point and its
// length, or (0xFFFD, 1) for a malformed byte.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (i + len > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = decode_utf8(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_utf8(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the previous code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_utf8(text, start);
    if (start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::uint64_t> parse_digits(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t acc = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (acc > (UINT64_MAX - d) / 10) return std::nullopt;
    acc = acc * 10 + d;
  }
  return acc;
}

bool has_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    if (is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text);
  out += '"';
  return out;
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(items[i]);
  }
  out += ']';
  return out;
}

std::string expected_keys(const std::vector<std::string_view>& keys) {
  return expected_names(keys, "");
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The case tables of the C.UTF-8 locale, opened once; absent on a system
// without it, where only ASCII letters are folded.
locale_t utf8_ctype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  locale_t loc = utf8_ctype();
  if (!loc || is_ascii(text)) return ascii_lower(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    if (cp == 0xFFFD && len == 1) {
      out += text[i];
    } else {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    }
    i += len;
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(EISDIR);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno ? errno : ENOENT);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(EIO);
  return buf.str();
}

// ---------------------------------------------------------------------------
// Values

std::string_view kind_name(const Value& value) {
  static constexpr std::string_view kNames[] = {"string",   "integer", "float", "boolean",
                                                "datetime", "array",   "table"};
  return kNames[value.v.index()];
}

std::string plain_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then written out without an exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mantissa[0] == '-';
  if (neg) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // value = 0.digits * 10^(exp+1)
  int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

std::string describe_integer(std::int64_t i) {
  return fmt::format("integer `{}`", i);
}

std::string describe_float(double d) {
  std::string text = plain_float(d);
  if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

std::string describe(const Value& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>)
          return "string " + quote_text(x);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return describe_integer(x);
        else if constexpr (std::is_same_v<T, double>)
          return describe_float(x);
        else if constexpr (std::is_same_v<T, bool>)
          return fmt::format("boolean `{}`", x);
        else if constexpr (std::is_same_v<T, Datetime>)
          return "string " + quote_text(x.text);
        else if constexpr (std::is_same_v<T, Array>)
          return "sequence";
        else
          return "map";
      },
      value.v);
}

namespace {

std::string datetime_text(const toml::date* date, const toml::time* time,
                          const toml::time_offset* offset) {
  std::string out;
  if (date) out += fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
  if (time) {
    if (date) out += 'T';
    out += fmt::format("{:02}:{:02}:{:02}", time->hour, time->minute, time->second);
    if (time->nanosecond != 0) {
      std::string frac = fmt::format("{:09}", time->nanosecond);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  }
  if (offset) {
    if (offset->minutes == 0) {
      out += 'Z';
    } else {
      int m = offset->minutes;
      char sign = m < 0 ? '-' : '+';
      if (m < 0) m = -m;
      out += fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
    }
  }
  return out;
}

Value from_toml_node(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      Table t;
      for (auto&& [k, v] : *node.as_table()) t.emplace(std::string(k.str()), from_toml_node(v));
      return Value{std::move(t)};
    }
    case toml::node_type::array: {
      Array a;
      for (auto&& v : *node.as_array()) a.push_back(from_toml_node(v));
      return Value{std::move(a)};
    }
    case toml::node_type::string: return Value{std::string(node.as_string()->get())};
    case toml::node_type::integer: return Value{node.as_integer()->get()};
    case toml::node_type::floating_point: return Value{node.as_floating_point()->get()};
    case toml::node_type::boolean: return Value{node.as_boolean()->get()};
    case toml::node_type::date:
      return Value{Datetime{datetime_text(&node.as_date()->get(), nullptr, nullptr)}};
    case toml::node_type::time:
      return Value{Datetime{datetime_text(nullptr, &node.as_time()->get(), nullptr)}};
    case toml::node_type::date_time: {
      const auto& dt = node.as_date_time()->get();
      return Value{Datetime{datetime_text(&dt.date, &dt.time, dt.offset ? &*dt.offset : nullptr)}};
    }
    default: return Value{Table{}};
  }
}

}  // namespace

std::variant<Table, ParseFault> parse_toml(std::string_view text) {
  try {
    toml::table doc = toml::parse(text);
    Value v = from_toml_node(doc);
    return std::get<Table>(std::move(v.v));
  } catch (const toml::parse_error& e) {
    ParseFault fault{std::string(e.description()), std::nullopt};
    const auto& begin = e.source().begin;
    if (begin.line > 0)
      fault.position = std::make_pair(std::size_t{begin.line}, std::size_t{begin.column});
    return fault;
  }
}

std::string value_error_with_position(const ParseFault& fault) {
  if (!fault.position) return fault.description;
  return fmt::format("{} (line {}, column {})", fault.description, fault.position->first,
                     fault.position->second);
}

std::variant<Value, std::string> parse_env_value(std::string_view text) {
  std::string doc = "v = ";
  doc += text;
  auto parsed = parse_toml(doc);
  if (auto* fault = std::get_if<ParseFault>(&parsed))
    return fmt::format("env value is not valid TOML: {}", value_error_with_position(*fault));
  auto& table = std::get<Table>(parsed);
  auto it = table.find("v");
  if (it == table.end()) return std::string("env value is not valid TOML: no value");
  return std::move(it->second);
}

std::optional<bool> parse_env_bool(std::string_view text) {
  std::string t = ascii_lower(trim_whitespace(text));
  if (t == "true" || t == "1") return true;
  if (t == "false" || t == "0") return false;
  return std::nullopt;
}

bool looks_like_file_table(std::string_view text) {
  std::string_view t = trim_whitespace(text);
  if (t.empty() || t.front() != '{' || t.back() != '}') return false;
  auto parsed = parse_env_value(t);
  auto* value = std::get_if<Value>(&parsed);
  if (!value) return false;
  auto* table = std::get_if<Table>(&value->v);
  return table && table->size() == 1 && table->begin()->first == "file";
}

// ---------------------------------------------------------------------------
// The layered tree

ConfigNode ConfigNode::override_pair(ConfigNode first, ConfigNode second) {
  return ConfigNode(OverrideNode{std::make_unique<ConfigNode>(std::move(first)),
                                 std::make_unique<ConfigNode>(std::move(second))});
}

ConfigNode ConfigNode::from_toml(Value value) {
  if (auto* t = std::get_if<Table>(&value.v)) {
    ConfigNode node = table(false);
    auto& children = node.as_table()->children;
    for (auto& [k, v] : *t) children.emplace(k, from_toml(std::move(v)));
    return node;
  }
  return file(std::move(value));
}

ConfigNode ConfigNode::merge(ConfigNode first, ConfigNode second) {
  if (first.as_table() && second.as_table()) {
    auto& base = first.as_table()->children;
    for (auto& [key, child] : second.as_table()->children) {
      auto it = base.find(key);
      if (it != base.end()) {
        it->second = merge(std::move(it->second), std::move(child));
      } else {
        base.emplace(key, std::move(child));
      }
    }
    bool any = false;
    for (auto& [key, child] : base) any = any || child.has_env();
    first.as_table()->has_env = any;
    return first;
  }
  bool second_table = second.as_table() != nullptr;
  bool second_env = second.as_env() != nullptr;
  if (first.as_table() && second_env) return override_pair(std::move(first), std::move(second));
  if ((first.as_file() || first.as_env()) && second_table)
    return override_pair(std::move(first), std::move(second));
  return second;
}

bool ConfigNode::has_env() const {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TableNode>)
          return n.has_env;
        else if constexpr (std::is_same_v<T, FileNode>)
          return false;
        else if constexpr (std::is_same_v<T, EnvNode>)
          return true;
        else
          return n.first->has_env() || n.second->has_env();
      },
      node_);
}

void ConfigNode::env_names(std::vector<std::string>& out) const {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TableNode>) {
          for (const auto& [k, child] : n.children) child.env_names(out);
        } else if constexpr (std::is_same_v<T, EnvNode>) {
          out.push_back(n.name);
        } else if constexpr (std::is_same_v<T, OverrideNode>) {
          n.first->env_names(out);
          n.second->env_names(out);
        }
      },
      node_);
}

std::string ConfigNode::origin() const {
  auto names = env_names();
  if (names.empty()) return "the config file";
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

const std::vector<std::string_view>& env_namespace() {
  static const std::vector<std::string_view> kNamespace = {
      "artifact_dir", "engine",      "gpu",     "inference",     "embedding",
      "fine_tuning",  "lease",       "worker",  "distributed",   "jobs",
      "cache",        "server",      "logging", "observability", "catalog",
      "broker",       "signing_key", "storage", "models",        "sources"};
  return kNamespace;
}

namespace {

bool in_namespace(std::string_view segment) {
  for (auto k : env_namespace())
    if (k == segment) return true;
  return false;
}

std::optional<std::string> insert_env_value(ConfigNode& root, const std::vector<std::string>& path,
                                            const std::string& name, const std::string& value) {
  ConfigNode* table = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto& children = table->as_table()->children;
    auto it = children.find(path[i]);
    if (it == children.end()) {
      it = children.emplace(path[i], ConfigNode::table(true)).first;
    } else if (auto* env = it->second.as_env()) {
      return fmt::format("{} nests under a path {} already sets as a value", name, env->name);
    }
    table = &it->second;
  }
  auto& children = table->as_table()->children;
  auto it = children.find(path.back());
  if (it == children.end()) {
    children.emplace(path.back(), ConfigNode::env(name, value));
    return std::nullopt;
  }
  if (auto* env = it->second.as_env())
    return fmt::format("{} and {} set the same path", name, env->name);
  return fmt::format("{} sets a value at a path that {} also nests under", name,
                     list_form(it->second.env_names()));
}

}  // namespace

std::variant<ConfigNode, std::string> env_layer(
    const std::map<std::string, std::string>& snapshot) {
  ConfigNode root = ConfigNode::table(true);
  for (const auto& [name, value] : snapshot) {
    if (!name.starts_with("TAVRO_")) continue;
    std::string_view rest = std::string_view(name).substr(6);
    if (rest.empty()) continue;
    std::vector<std::string> path;
    auto sep = rest.find("__");
    if (sep != std::string_view::npos) {
      std::string first = unicode_lower(rest.substr(0, sep));
      if (!in_namespace(first)) {
        std::vector<std::string> names(env_namespace().begin(), env_namespace().end());
        return fmt::format("{}: unknown top-level config section `{}`; expected one of {}", name,
                           first, list_form(names));
      }
      std::size_t start = 0;
      while (true) {
        auto at = rest.find("__", start);
        if (at == std::string_view::npos) {
          path.push_back(unicode_lower(rest.substr(start)));
          break;
        }
        path.push_back(unicode_lower(rest.substr(start, at - start)));
        start = at + 2;
      }
    } else {
      std::string only = unicode_lower(rest);
      if (!in_namespace(only)) continue;
      path.push_back(only);
    }
    if (auto refusal = insert_env_value(root, path, name, value)) return *refusal;
  }
  return root;
}

}  // namespace tavro::config::detail
