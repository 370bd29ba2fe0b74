#include "db/config/read.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tavro::config::detail {

std::string KeyPath::text() const {
  if (segments_.empty()) return ".";
  std::string out;
  for (const auto& seg : segments_) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += fmt::format("[{}]", std::get<std::size_t>(seg));
    }
  }
  return out;
}

std::string struct_refusal(std::string_view variable) {
  return fmt::format(
      "{0}: this is a struct, set field-by-field from env (e.g. `{0}__FIELD=...`), not as a whole "
      "value",
      variable);
}

const ConfigNode::EnvNode* whole_env(const ConfigNode& node) {
  if (const auto* e = node.as_env()) return e;
  if (const auto* o = node.as_override()) return whole_env(*o->second);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Scalars

Read<bool> BoolRules::from_value(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v.v)) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

Read<bool> BoolRules::from_env(const std::string& name, const std::string& text) {
  if (auto b = parse_env_bool(text)) return *b;
  return std::unexpected(
      fmt::format("{}: invalid boolean value; expected one of true, false, 1, 0", name));
}

namespace {

// Decimal integer text of a type's whole range, with the integer parser's
// fault texts.
template <typename T>
Read<T> parse_integer_text(std::string_view raw) {
  std::string_view t = trim_whitespace(raw);
  if (t.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  if (t.front() == '+') {
    t.remove_prefix(1);
  } else if (t.front() == '-' && std::is_signed_v<T>) {
    negative = true;
    t.remove_prefix(1);
  }
  if (t.empty()) return std::unexpected(std::string("invalid digit found in string"));
  using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  Wide acc = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    int d = c - '0';
    if (negative) {
      if (acc < (static_cast<Wide>(std::numeric_limits<T>::min()) + d) / 10)
        return std::unexpected(std::string("number too small to fit in target type"));
      acc = acc * 10 - d;
    } else {
      if (acc > (static_cast<Wide>(std::numeric_limits<T>::max()) - d) / 10)
        return std::unexpected(std::string("number too large to fit in target type"));
      acc = acc * 10 + d;
    }
  }
  return static_cast<T>(acc);
}

}  // namespace

template <>
std::string_view IntRules<std::int32_t, false>::expectation() {
  return "i32";
}
template <>
std::string_view IntRules<std::int32_t, false>::layered() {
  return "a `i32` value";
}
template <>
std::string_view IntRules<std::int32_t, false>::table_refusal() {
  return "expected a scalar value for `deserialize_i32`, found a table";
}
template <>
std::string_view IntRules<std::uint32_t, false>::expectation() {
  return "u32";
}
template <>
std::string_view IntRules<std::uint32_t, false>::layered() {
  return "a `u32` value";
}
template <>
std::string_view IntRules<std::uint32_t, false>::table_refusal() {
  return "expected a scalar value for `deserialize_u32`, found a table";
}
template <>
std::string_view IntRules<std::uint64_t, false>::expectation() {
  return "u64";
}
template <>
std::string_view IntRules<std::uint64_t, false>::layered() {
  return "a `u64` value";
}
template <>
std::string_view IntRules<std::uint64_t, false>::table_refusal() {
  return "expected a scalar value for `deserialize_u64`, found a table";
}

template <typename T, bool NonZero>
Read<T> IntRules<T, NonZero>::from_env(const std::string& name, const std::string& text) {
  auto r = parse_integer_text<T>(text);
  if (!r) return std::unexpected(fmt::format("{}: {}", name, r.error()));
  return *r;
}

template struct IntRules<std::int32_t, false>;
template struct IntRules<std::uint32_t, false>;
template struct IntRules<std::uint64_t, false>;

Read<std::size_t> UsizeRules::from_value(const Value& v) {
  const auto* i = std::get_if<std::int64_t>(&v.v);
  if (!i) return std::unexpected(invalid_type(v, "usize"));
  if (*i < 0)
    return std::unexpected(fmt::format("invalid value: {}, expected usize", describe_integer(*i)));
  return static_cast<std::size_t>(*i);
}

namespace {

template <typename T>
Read<T> nonzero_value(const Value& v, std::string_view expectation) {
  const auto* i = std::get_if<std::int64_t>(&v.v);
  if (!i) return std::unexpected(invalid_type(v, expectation));
  if (*i <= 0)
    return std::unexpected(
        fmt::format("invalid value: {}, expected {}", describe_integer(*i), expectation));
  return static_cast<T>(*i);
}

template <typename T>
Read<T> nonzero_env(const std::string& name, const std::string& text,
                    std::string_view expectation) {
  auto r = parse_integer_text<std::uint64_t>(text);
  if (!r) return std::unexpected(fmt::format("{}: {}", name, r.error()));
  if (*r == 0)
    return std::unexpected(
        fmt::format("invalid value: {}, expected {}", describe_integer(0), expectation));
  return static_cast<T>(*r);
}

}  // namespace

Read<std::size_t> NonZeroUsizeRules::from_value(const Value& v) {
  return nonzero_value<std::size_t>(v, "a nonzero usize");
}
Read<std::size_t> NonZeroUsizeRules::from_env(const std::string& name, const std::string& text) {
  return nonzero_env<std::size_t>(name, text, "a nonzero usize");
}
Read<std::uint64_t> NonZeroU64Rules::from_value(const Value& v) {
  return nonzero_value<std::uint64_t>(v, "a nonzero u64");
}
Read<std::uint64_t> NonZeroU64Rules::from_env(const std::string& name, const std::string& text) {
  return nonzero_env<std::uint64_t>(name, text, "a nonzero u64");
}

Read<double> F64Rules::from_value(const Value& v) {
  if (const auto* d = std::get_if<double>(&v.v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
  return std::unexpected(invalid_type(v, "f64"));
}

Read<double> F64Rules::from_env(const std::string& name, const std::string& text) {
  std::string t(trim_whitespace(text));
  if (t.empty())
    return std::unexpected(fmt::format("{}: cannot parse float from empty string", name));
  auto invalid = [&] { return std::unexpected(fmt::format("{}: invalid float literal", name)); };
  std::string body = t;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.erase(0, 1);
  }
  std::string lower = ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::nan("");
  // digits [. digits] [e [sign] digits], at least one digit in the mantissa
  std::size_t i = 0, mant_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant_digits;
  }
  if (mant_digits == 0) return invalid();
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return invalid();
  }
  if (i != body.size()) return invalid();
  errno = 0;
  double d = std::strtod(t.c_str(), nullptr);
  return d;
}

Read<std::string> StrRules::from_value(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (const auto* d = std::get_if<Datetime>(&v.v)) return d->text;
  return std::unexpected(invalid_type(v, "a string"));
}

Read<std::filesystem::path> PathRules::from_value(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return std::filesystem::path(*s);
  if (const auto* d = std::get_if<Datetime>(&v.v)) return std::filesystem::path(d->text);
  return std::unexpected(invalid_type(v, "path string"));
}

namespace {

Read<MemoryLimit> parse_memory_text(const std::string& text) {
  auto r = MemoryLimit::parse(text);
  if (!r)
    return std::unexpected(
        fmt::format("{} is not a memory limit: use \"<n>%\" (1-100), "
                    "\"<n>GB\"/\"<n>MB\"/\"<n>KB\", or \"<n>\" (bytes), "
                    "with n > 0",
                    quote_text(text)));
  return *r;
}

}  // namespace

Read<MemoryLimit> MemRules::from_value(const Value& v) {
  auto text = StrRules::from_value(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_memory_text(*text);
}

Read<MemoryLimit> MemRules::from_env(const std::string&, const std::string& text) {
  return parse_memory_text(text);
}

// ---------------------------------------------------------------------------
// Secrets

namespace {

const std::string kFileTableRefusal =
    "a secret given as the string `{ file = \"\u2026\" }` is not accepted: write `{ file = "
    "\"\u2026\" }` as a "
    "TOML table (unquoted) or use the `__FILE` env spelling (`TAVRO_<SECTION>__<KEY>__FILE=/path`)";

Read<SecretValue> secret_from_text(Ctx& ctx, const std::string& text, const KeyPath& path) {
  if (looks_like_file_table(text)) return refuse(ctx, path, kFileTableRefusal);
  return SecretValue::inline_text(text);
}

std::string unexpected_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", keys[i]);
  }
  return fmt::format("unexpected key(s) {} in a secret table; expected {}", out,
                     kSecretExpectation);
}

}  // namespace

Read<SecretValue> SecretR::file(Ctx& ctx, Value&& v, const KeyPath& path) {
  if (auto* s = std::get_if<std::string>(&v.v)) return secret_from_text(ctx, *s, path);
  if (auto* d = std::get_if<Datetime>(&v.v)) return secret_from_text(ctx, d->text, path);
  if (auto* t = std::get_if<Table>(&v.v)) {
    std::optional<std::string> file;
    std::vector<std::string> others;
    for (auto& [k, child] : *t) {
      if (k == "file") {
        auto r = StrR::file(ctx, std::move(child), path.child(k));
        if (!r) return std::unexpected(std::move(r.error()));
        file = std::move(*r);
      } else {
        others.push_back(k);
      }
    }
    if (!others.empty()) return refuse(ctx, path, unexpected_keys(others));
    if (!file)
      return refuse(ctx, path, fmt::format("empty secret table; expected {}", kSecretExpectation));
    return SecretValue::file(std::move(*file));
  }
  return refuse(ctx, path, invalid_type(v, kSecretExpectation));
}

Read<SecretValue> SecretR::node(Ctx& ctx, ConfigNode&& n, const KeyPath& path) {
  if (auto* o = n.as_override()) return node(ctx, std::move(*o->second), path);
  if (auto* t = n.as_table()) {
    std::optional<std::string> file;
    std::vector<std::string> others;
    for (auto& [k, child] : t->children) {
      if (k == "file") {
        auto r = PathR::node(ctx, std::move(child), path.child(k));
        if (!r) return std::unexpected(std::move(r.error()));
        file = r->string();
      } else {
        others.push_back(k);
      }
    }
    if (!others.empty()) return refuse(ctx, path, unexpected_keys(others));
    if (!file)
      return refuse(ctx, path, fmt::format("empty secret table; expected {}", kSecretExpectation));
    return SecretValue::file(std::move(*file));
  }
  if (auto* f = n.as_file())
    return reword(file(ctx, std::move(f->value), path), "a value valid for this field");
  return secret_from_text(ctx, n.as_env()->value, path);
}

namespace {

Read<SecretString> resolve_at(Ctx& ctx, Read<SecretValue> secret, const KeyPath& path) {
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto text = secret->resolve();
  if (!text) {
    const auto* cfg = text.error().as<TavroError::Config>();
    return refuse(ctx, path, cfg ? cfg->text : text.error().display());
  }
  return std::move(*text);
}

}  // namespace

Read<SecretString> ResolvedSecretR::file(Ctx& ctx, Value&& v, const KeyPath& path) {
  return resolve_at(ctx, SecretR::file(ctx, std::move(v), path), path);
}

Read<SecretString> ResolvedSecretR::node(Ctx& ctx, ConfigNode&& n, const KeyPath& path) {
  return resolve_at(ctx, SecretR::node(ctx, std::move(n), path), path);
}

// ---------------------------------------------------------------------------
// Name lists and preload entries

Read<NameList> NameListR::file(Ctx& ctx, Value&& v, const KeyPath& path) {
  if (auto* s = std::get_if<std::string>(&v.v)) return parse_name_list(*s);
  if (auto* d = std::get_if<Datetime>(&v.v)) return parse_name_list(d->text);
  if (auto* a = std::get_if<Array>(&v.v)) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto r = StrR::file(ctx, std::move((*a)[i]), path.index(i));
      if (!r) return std::unexpected(std::move(r.error()));
      std::string_view t = trim_whitespace(*r);
      if (!t.empty()) names.emplace_back(t);
    }
    return NameList(std::move(names));
  }
  return refuse(ctx, path, invalid_type(v, kNameListExpectation));
}

Read<NameList> NameListR::node(Ctx& ctx, ConfigNode&& n, const KeyPath& path) {
  if (auto* o = n.as_override()) return node(ctx, std::move(*o->second), path);
  if (n.as_table())
    return refuse(ctx, path, fmt::format("invalid type: map, expected {}", kNameListExpectation));
  if (auto* f = n.as_file())
    return reword(file(ctx, std::move(f->value), path), "a value valid for this field");
  return parse_name_list(n.as_env()->value);
}

Read<PreloadModel> PreloadEntryR::file(Ctx& ctx, Value&& v, const KeyPath& path) {
  auto from_id = [&](std::string id) -> Read<PreloadModel> {
    auto r = PreloadModel::from_id(std::move(id));
    if (!r) return refuse(ctx, path, std::move(r.error()));
    return std::move(*r);
  };
  if (auto* s = std::get_if<std::string>(&v.v)) return from_id(std::move(*s));
  if (auto* d = std::get_if<Datetime>(&v.v)) return from_id(d->text);
  if (auto* t = std::get_if<Table>(&v.v)) {
    std::optional<std::string> id;
    std::optional<ModelTask> task;
    for (auto& [k, child] : *t) {
      KeyPath kp = path.child(k);
      if (k == "id") {
        auto r = StrR::file(ctx, std::move(child), kp);
        if (!r) return std::unexpected(std::move(r.error()));
        id = std::move(*r);
      } else if (k == "task") {
        auto r = StrR::file(ctx, std::move(child), kp);
        if (!r) return std::unexpected(std::move(r.error()));
        auto parsed = parse_model_task(*r);
        if (!parsed)
          return refuse(ctx, kp,
                        fmt::format("preload_models: unknown task `{}`: {}", *r, parsed.error()));
        task = *parsed;
      } else {
        return refuse(ctx, kp, fmt::format("unknown field `{}`, expected `id` or `task`", k));
      }
    }
    if (!id) return refuse(ctx, path, "missing field `id`");
    auto r = from_id(std::move(*id));
    if (!r) return r;
    r->task = task;
    return r;
  }
  return refuse(ctx, path, invalid_type(v, "a model id string or { id, task }"));
}

// ---------------------------------------------------------------------------
// Selections

namespace {

std::string keys_of(const ConfigNode::TableNode& t, std::vector<std::string>* env_names) {
  std::vector<std::string> keys;
  for (const auto& [k, child] : t.children) {
    keys.push_back(k);
    if (env_names) child.env_names(*env_names);
  }
  return list_form(keys);
}

bool is_variant(const std::vector<std::string>& variants, std::string_view name) {
  for (const auto& v : variants)
    if (v == name) return true;
  return false;
}

// Step 5: a table whose keys are variant names.
Read<Chosen> select_from_table(Ctx& ctx, ConfigNode::TableNode& t, const KeyPath& path,
                               std::string_view type_name,
                               const std::vector<std::string>& variants) {
  for (auto& [k, child] : t.children)
    if (!is_variant(variants, k))
      return refuse(ctx, path,
                    fmt::format("{}: unknown variant `{}` (from {}); expected one of {}", type_name,
                                k, child.origin(), list_form(variants)));
  if (t.children.size() == 1) {
    auto it = t.children.begin();
    return Chosen{it->first, std::move(it->second)};
  }
  std::vector<std::string> with_env;
  for (auto& [k, child] : t.children)
    if (child.has_env()) with_env.push_back(k);
  if (with_env.size() == 1) {
    auto it = t.children.find(with_env[0]);
    return Chosen{it->first, std::move(it->second)};
  }
  std::vector<std::string> env_names;
  std::string found = keys_of(t, &env_names);
  return refuse(ctx, path,
                fmt::format("{}: exactly one of {} must be set (found {}; env vars: {})", type_name,
                            list_form(variants), found, list_form(env_names)));
}

}  // namespace

Read<Chosen> read_layered_selection(Ctx& ctx, ConfigNode&& n, const KeyPath& path,
                                    std::string_view type_name,
                                    const std::vector<std::string>& variants) {
  if (auto* f = n.as_file()) {
    if (auto* s = std::get_if<std::string>(&f->value.v))
      return Chosen{std::string(trim_whitespace(*s)), std::nullopt};
    return refuse(ctx, path,
                  fmt::format("expected a string or table (one of {})", list_form(variants)));
  }
  if (auto* e = n.as_env()) {
    std::string name(trim_whitespace(e->value));
    if (!is_variant(variants, name))
      return refuse(ctx, path,
                    fmt::format("{}: {} does not name a known variant; expected one of {}",
                                type_name, e->name, list_form(variants)));
    return Chosen{std::move(name), std::nullopt};
  }
  if (auto* o = n.as_override()) {
    auto* first_table = o->first->as_table();
    auto* second_env = o->second->as_env();
    if (first_table && second_env) {
      std::string name(trim_whitespace(second_env->value));
      if (!is_variant(variants, name))
        return refuse(ctx, path,
                      fmt::format("{}: {} does not name a known variant; expected one of {}",
                                  type_name, second_env->name, list_form(variants)));
      ConfigNode child = ConfigNode::table(true);
      auto it = first_table->children.find(name);
      if (it != first_table->children.end()) {
        child = std::move(it->second);
        first_table->children.erase(it);
        if (auto* ct = child.as_table()) ct->has_env = true;
      }
      first_table->children.emplace(name, std::move(child));
      first_table->has_env = true;
      return select_from_table(ctx, *first_table, path, type_name, variants);
    }
    auto* first_file = o->first->as_file();
    auto* second_table = o->second->as_table();
    if (first_file && first_file->value.is_string() && second_table) {
      std::string name(trim_whitespace(std::get<std::string>(first_file->value.v)));
      ConfigNode joined = ConfigNode::table(true);
      auto& children = joined.as_table()->children;
      children.emplace(name, ConfigNode::table(false));
      for (auto& [k, child] : second_table->children) {
        auto it = children.find(k);
        if (it != children.end()) {
          it->second = ConfigNode::merge(std::move(it->second), std::move(child));
        } else {
          children.emplace(k, std::move(child));
        }
      }
      return select_from_table(ctx, *joined.as_table(), path, type_name, variants);
    }
    return refuse(ctx, path,
                  fmt::format("{}: conflicting selection at an enum position between {} and {}",
                              type_name, o->first->origin(), o->second->origin()));
  }
  return select_from_table(ctx, *n.as_table(), path, type_name, variants);
}

Read<void> check_unit_variant(Ctx& ctx, std::optional<ConfigNode>& content, const KeyPath& path) {
  if (!content) return {};
  if (auto* t = content->as_table()) {
    if (t->children.empty()) return {};
    std::vector<std::string> env_names;
    std::string keys = keys_of(*t, &env_names);
    return refuse(ctx, path,
                  fmt::format("this variant takes no options; unexpected key(s) {} (env vars: {})",
                              keys, list_form(env_names)));
  }
  return refuse(ctx, path,
                fmt::format("this variant takes no options (from {})", content->origin()));
}

}  // namespace tavro::config::detail
