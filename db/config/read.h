#pragma once

// Internal to db/config: the readers that turn one configuration value into a
// typed setting. Every reader has two entry points over one definition:
//   file(ctx, value, path)  reads one TOML value (the file form);
//   node(ctx, node, path)   reads one node of the merged file-and-environment
//                           tree (the layered form), handing whole file values
//                           to file() and rewording its kind refusals.
// Records list their keys once (RecordDef) and both forms walk that list, so
// keys, defaults and refusal texts cannot drift apart.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "db/config/config.h"
#include "db/config/tree.h"

namespace tavro::config::detail {

// ---------------------------------------------------------------------------
// Key paths and the failure recorder

class KeyPath {
 public:
  KeyPath child(std::string_view key) const {
    KeyPath p = *this;
    p.segments_.emplace_back(std::string(key));
    return p;
  }
  KeyPath index(std::size_t i) const {
    KeyPath p = *this;
    p.segments_.emplace_back(i);
    return p;
  }
  // "server.limits.max_in_flight", "server.preload_models[0]"; "." for the root.
  std::string text() const;

 private:
  std::vector<std::variant<std::string, std::size_t>> segments_;
};

// Holds the path of the deepest failing value: inner reads fail first and
// record first; later recordings are ignored.
struct Ctx {
  std::optional<KeyPath> recorded;
  void record(const KeyPath& path) {
    if (!recorded) recorded = path;
  }
};

template <typename T>
using Read = std::expected<T, std::string>;

inline std::unexpected<std::string> refuse(Ctx& ctx, const KeyPath& path, std::string message) {
  ctx.record(path);
  return std::unexpected(std::move(message));
}

// The layered form replaces a file-form kind refusal by its own expectation.
template <typename T>
Read<T> reword(Read<T> r, std::string_view expectation) {
  if (!r && r.error().starts_with("invalid type: "))
    return std::unexpected(fmt::format("expected {}", expectation));
  return r;
}

inline std::string invalid_type(const Value& v, std::string_view expectation) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expectation);
}

std::string struct_refusal(std::string_view variable);

// An Env node, or an Override whose environment side is one: a record given
// whole from the environment.
const ConfigNode::EnvNode* whole_env(const ConfigNode& node);

// ---------------------------------------------------------------------------
// Scalar readers

struct BoolRules {
  using type = bool;
  static constexpr std::string_view layered = "a boolean value";
  static constexpr std::string_view table_refusal =
      "expected a scalar value for `deserialize_bool`, found a table";
  static Read<bool> from_value(const Value& v);
  static Read<bool> from_env(const std::string& name, const std::string& text);
};

// Integers of a given range. File values take the TOML integer range; texts
// from the environment take the whole range of the type.
template <typename T, bool NonZero>
struct IntRules {
  using type = T;
  static std::string_view expectation();
  static std::string_view layered();
  static std::string_view table_refusal();
  static Read<T> from_value(const Value& v) {
    const auto* i = std::get_if<std::int64_t>(&v.v);
    if (!i) return std::unexpected(invalid_type(v, expectation()));
    bool ok = true;
    if constexpr (std::is_signed_v<T>) {
      ok = *i >= std::numeric_limits<T>::min() && *i <= std::numeric_limits<T>::max();
    } else {
      ok = *i >= 0 && static_cast<std::uint64_t>(*i) <= std::numeric_limits<T>::max();
    }
    if (NonZero && *i == 0) ok = false;
    if (!ok)
      return std::unexpected(
          fmt::format("invalid value: {}, expected {}", describe_integer(*i), expectation()));
    return static_cast<T>(*i);
  }
  static Read<T> from_env(const std::string& name, const std::string& text);
};

using I32Rules = IntRules<std::int32_t, false>;
using U32Rules = IntRules<std::uint32_t, false>;
using U64Rules = IntRules<std::uint64_t, false>;
// Counts of machine-word width differ from u64 only in their expectation text.
struct UsizeRules : IntRules<std::uint64_t, false> {
  using type = std::size_t;
  static Read<std::size_t> from_value(const Value& v);
  static Read<std::size_t> from_env(const std::string& name, const std::string& text) {
    return IntRules<std::uint64_t, false>::from_env(name, text);
  }
};
struct NonZeroUsizeRules {
  using type = std::size_t;
  static constexpr std::string_view layered = "a `u64` value";
  static constexpr std::string_view table_refusal =
      "expected a scalar value for `deserialize_u64`, found a table";
  static Read<std::size_t> from_value(const Value& v);
  static Read<std::size_t> from_env(const std::string& name, const std::string& text);
};
struct NonZeroU64Rules {
  using type = std::uint64_t;
  static constexpr std::string_view layered = "a `u64` value";
  static constexpr std::string_view table_refusal =
      "expected a scalar value for `deserialize_u64`, found a table";
  static Read<std::uint64_t> from_value(const Value& v);
  static Read<std::uint64_t> from_env(const std::string& name, const std::string& text);
};

struct F64Rules {
  using type = double;
  static constexpr std::string_view layered = "a `f64` value";
  static constexpr std::string_view table_refusal =
      "expected a scalar value for `deserialize_f64`, found a table";
  static Read<double> from_value(const Value& v);
  static Read<double> from_env(const std::string& name, const std::string& text);
};

struct StrRules {
  using type = std::string;
  static constexpr std::string_view layered = "a string";
  static constexpr std::string_view table_refusal = "expected a string, found a table";
  static Read<std::string> from_value(const Value& v);
  static Read<std::string> from_env(const std::string&, const std::string& text) { return text; }
};

struct PathRules {
  using type = std::filesystem::path;
  static constexpr std::string_view layered = "a string";
  static constexpr std::string_view table_refusal = "expected a string, found a table";
  static Read<std::filesystem::path> from_value(const Value& v);
  static Read<std::filesystem::path> from_env(const std::string&, const std::string& text) {
    return std::filesystem::path(text);
  }
};

struct MemRules {
  using type = MemoryLimit;
  static constexpr std::string_view layered = "a string";
  static constexpr std::string_view table_refusal = "expected a string, found a table";
  static Read<MemoryLimit> from_value(const Value& v);
  static Read<MemoryLimit> from_env(const std::string&, const std::string& text);
};

// The per-type constant accessors work for both static members and functions.
template <typename R>
std::string_view rules_layered() {
  if constexpr (requires { R::layered(); })
    return R::layered();
  else
    return R::layered;
}
template <typename R>
std::string_view rules_table_refusal() {
  if constexpr (requires { R::table_refusal(); })
    return R::table_refusal();
  else
    return R::table_refusal;
}

template <typename Rules>
struct Scalar {
  using type = typename Rules::type;
  static Read<type> file(Ctx& ctx, Value&& v, const KeyPath& path) {
    auto r = Rules::from_value(v);
    if (!r) return refuse(ctx, path, std::move(r.error()));
    return r;
  }
  static Read<type> node(Ctx& ctx, ConfigNode&& n, const KeyPath& path) {
    if (auto* o = n.as_override()) return node(ctx, std::move(*o->second), path);
    if (n.as_table()) return refuse(ctx, path, std::string(rules_table_refusal<Rules>()));
    if (auto* f = n.as_file())
      return reword(file(ctx, std::move(f->value), path), rules_layered<Rules>());
    auto* e = n.as_env();
    auto r = Rules::from_env(e->name, e->value);
    if (!r) return refuse(ctx, path, std::move(r.error()));
    return r;
  }
};

using BoolR = Scalar<BoolRules>;
using I32R = Scalar<I32Rules>;
using U32R = Scalar<U32Rules>;
using U64R = Scalar<U64Rules>;
using UsizeR = Scalar<UsizeRules>;
using NonZeroUsizeR = Scalar<NonZeroUsizeRules>;
using NonZeroU64R = Scalar<NonZeroU64Rules>;
using F64R = Scalar<F64Rules>;
using StrR = Scalar<StrRules>;
using PathR = Scalar<PathRules>;
using MemR = Scalar<MemRules>;

template <typename R>
struct Opt {
  using type = std::optional<typename R::type>;
  static Read<type> file(Ctx& ctx, Value&& v, const KeyPath& path) {
    auto r = R::file(ctx, std::move(v), path);
    if (!r) return std::unexpected(std::move(r.error()));
    return type(std::move(*r));
  }
  static Read<type> node(Ctx& ctx, ConfigNode&& n, const KeyPath& path) {
    auto r = R::node(ctx, std::move(n), path);
    if (!r) return std::unexpected(std::move(r.error()));
    return type(std::move(*r));
  }
};

// ---------------------------------------------------------------------------
// Secrets, name lists, lists and maps

inline constexpr std::string_view kSecretExpectation =
    "a string (the secret inline) or a table with exactly the key `file` naming a file to read";

struct SecretR {
  using type = SecretValue;
  static Read<SecretValue> file(Ctx& ctx, Value&& v, const KeyPath& path);
  static Read<SecretValue> node(Ctx& ctx, ConfigNode&& n, const KeyPath& path);
};

// A secret resolved while it is read: a file that cannot be read fails here.
struct ResolvedSecretR {
  using type = SecretString;
  static Read<SecretString> file(Ctx& ctx, Value&& v, const KeyPath& path);
  static Read<SecretString> node(Ctx& ctx, ConfigNode&& n, const KeyPath& path);
};

inline constexpr std::string_view kNameListExpectation =
    "\"all\", a comma-separated tier list (e.g. \"event,eval\"), or an array of tier tokens";

struct NameListR {
  using type = NameList;
  static Read<NameList> file(Ctx& ctx, Value&& v, const KeyPath& path);
  static Read<NameList> node(Ctx& ctx, ConfigNode&& n, const KeyPath& path);
};

// Reads a whole value handed over by the layered reader for a list or a map:
// File values as they are, Env texts parsed as TOML first.
template <typename R>
Read<typename R::type> read_whole(Ctx& ctx, ConfigNode&& n, const KeyPath& path,
                                  std::string_view expectation) {
  if (auto* f = n.as_file()) return reword(R::file(ctx, std::move(f->value), path), expectation);
  auto* e = n.as_env();
  auto parsed = parse_env_value(e->value);
  if (auto* msg = std::get_if<std::string>(&parsed)) return refuse(ctx, path, std::move(*msg));
  return reword(R::file(ctx, std::move(std::get<Value>(parsed)), path), expectation);
}

template <typename Elem>
struct ListR {
  using type = std::vector<typename Elem::type>;
  static Read<type> file(Ctx& ctx, Value&& v, const KeyPath& path) {
    auto* a = std::get_if<Array>(&v.v);
    if (!a) return refuse(ctx, path, invalid_type(v, "a sequence"));
    type out;
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto r = Elem::file(ctx, std::move((*a)[i]), path.index(i));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Read<type> node(Ctx& ctx, ConfigNode&& n, const KeyPath& path) {
    if (auto* o = n.as_override()) return node(ctx, std::move(*o->second), path);
    if (n.as_table()) return refuse(ctx, path, "expected a sequence, found a table");
    return read_whole<ListR>(ctx, std::move(n), path, "a sequence (TOML array)");
  }
};

struct PreloadEntryR {
  using type = PreloadModel;
  static Read<PreloadModel> file(Ctx& ctx, Value&& v, const KeyPath& path);
};

template <typename Elem>
struct MapR {
  using type = std::map<std::string, typename Elem::type>;
  static Read<type> file(Ctx& ctx, Value&& v, const KeyPath& path) {
    auto* t = std::get_if<Table>(&v.v);
    if (!t) return refuse(ctx, path, invalid_type(v, "a map"));
    type out;
    for (auto& [k, child] : *t) {
      auto r = Elem::file(ctx, std::move(child), path.child(k));
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace(k, std::move(*r));
    }
    return out;
  }
  static Read<type> node(Ctx& ctx, ConfigNode&& n, const KeyPath& path) {
    if (auto* o = n.as_override()) return node(ctx, std::move(*o->second), path);
    if (auto* t = n.as_table()) {
      type out;
      for (auto& [k, child] : t->children) {
        auto r = Elem::node(ctx, std::move(child), path.child(k));
        if (!r) return std::unexpected(std::move(r.error()));
        out.emplace(k, std::move(*r));
      }
      return out;
    }
    return read_whole<MapR>(ctx, std::move(n), path, "a map (TOML inline table)");
  }
};

// ---------------------------------------------------------------------------
// Records

template <typename R>
struct FieldDef {
  std::string_view key;
  bool required = false;
  std::function<Read<void>(Ctx&, R&, Value&&, const KeyPath&)> file;
  std::function<Read<void>(Ctx&, R&, ConfigNode&&, const KeyPath&)> node;
};

template <typename R>
struct RecordDef {
  std::string_view expectation;  // "struct EngineConfig", "struct variant CatalogConfig::Postgres"
  std::vector<FieldDef<R>> fields;
  std::function<R()> defaults = [] { return R{}; };

  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    for (const auto& f : fields) out.push_back(f.key);
    return out;
  }
};

template <typename Reader, typename R, typename M>
FieldDef<R> field(std::string_view key, M R::*member, bool required = false) {
  FieldDef<R> f;
  f.key = key;
  f.required = required;
  f.file = [member](Ctx& ctx, R& rec, Value&& v, const KeyPath& path) -> Read<void> {
    auto r = Reader::file(ctx, std::move(v), path);
    if (!r) return std::unexpected(std::move(r.error()));
    rec.*member = std::move(*r);
    return {};
  };
  f.node = [member](Ctx& ctx, R& rec, ConfigNode&& n, const KeyPath& path) -> Read<void> {
    auto r = Reader::node(ctx, std::move(n), path);
    if (!r) return std::unexpected(std::move(r.error()));
    rec.*member = std::move(*r);
    return {};
  };
  return f;
}

template <typename R>
Read<void> check_required(Ctx& ctx, const RecordDef<R>& def, const std::vector<bool>& seen,
                          const KeyPath& path) {
  for (std::size_t i = 0; i < def.fields.size(); ++i)
    if (def.fields[i].required && !seen[i])
      return refuse(ctx, path, fmt::format("missing field `{}`", def.fields[i].key));
  return {};
}

template <typename R>
std::optional<std::size_t> find_field(const RecordDef<R>& def, std::string_view key) {
  for (std::size_t i = 0; i < def.fields.size(); ++i)
    if (def.fields[i].key == key) return i;
  return std::nullopt;
}

// The file form: a table walked in key order, an array read by position, any
// other value refused.
template <typename R>
Read<R> read_record_value(Ctx& ctx, const RecordDef<R>& def, Value&& v, const KeyPath& path) {
  R rec = def.defaults();
  std::vector<bool> seen(def.fields.size(), false);
  if (auto* t = std::get_if<Table>(&v.v)) {
    for (auto& [k, child] : *t) {
      auto i = find_field(def, k);
      if (!i)
        return refuse(ctx, path.child(k),
                      fmt::format("unknown field `{}`, expected {}", k, expected_keys(def.keys())));
      auto r = def.fields[*i].file(ctx, rec, std::move(child), path.child(k));
      if (!r) return std::unexpected(std::move(r.error()));
      seen[*i] = true;
    }
    if (auto r = check_required(ctx, def, seen, path); !r)
      return std::unexpected(std::move(r.error()));
    return rec;
  }
  if (auto* a = std::get_if<Array>(&v.v)) {
    std::size_t n = std::min(a->size(), def.fields.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto r = def.fields[i].file(ctx, rec, std::move((*a)[i]), path.index(i));
      if (!r) return std::unexpected(std::move(r.error()));
      seen[i] = true;
    }
    if (a->size() > def.fields.size())
      return refuse(ctx, path,
                    fmt::format("invalid length {}, expected fewer elements in array", a->size()));
    for (std::size_t i = n; i < def.fields.size(); ++i)
      if (def.fields[i].required)
        return refuse(
            ctx, path,
            fmt::format("invalid length {}, expected {} with {} element{}", a->size(),
                        def.expectation, def.fields.size(), def.fields.size() == 1 ? "" : "s"));
    return rec;
  }
  return refuse(ctx, path, invalid_type(v, def.expectation));
}

// The layered form over a Table node; other nodes as the record readers say.
template <typename R>
Read<R> read_record_node(Ctx& ctx, const RecordDef<R>& def, ConfigNode&& n, const KeyPath& path) {
  if (auto* o = n.as_override()) return read_record_node(ctx, def, std::move(*o->second), path);
  if (auto* e = n.as_env()) return refuse(ctx, path, struct_refusal(e->name));
  if (auto* f = n.as_file())
    return reword(read_record_value(ctx, def, std::move(f->value), path),
                  "a map (TOML inline table)");
  R rec = def.defaults();
  std::vector<bool> seen(def.fields.size(), false);
  for (auto& [k, child] : n.as_table()->children) {
    auto i = find_field(def, k);
    if (!i)
      return refuse(ctx, path.child(k),
                    fmt::format("unknown field `{}`, expected {}", k, expected_keys(def.keys())));
    auto r = def.fields[*i].node(ctx, rec, std::move(child), path.child(k));
    if (!r) return std::unexpected(std::move(r.error()));
    seen[*i] = true;
  }
  if (auto r = check_required(ctx, def, seen, path); !r)
    return std::unexpected(std::move(r.error()));
  return rec;
}

// Each record type names its definition here (schema.cc).
template <typename R>
const RecordDef<R>& record_def();

template <typename R>
struct RecordR {
  using type = R;
  static Read<R> file(Ctx& ctx, Value&& v, const KeyPath& path) {
    return read_record_value(ctx, record_def<R>(), std::move(v), path);
  }
  static Read<R> node(Ctx& ctx, ConfigNode&& n, const KeyPath& path) {
    return read_record_node(ctx, record_def<R>(), std::move(n), path);
  }
};

// ---------------------------------------------------------------------------
// Selections: one variant of a closed set, with or without options.

template <typename T>
struct VariantDef {
  std::string_view name;
  // Set for a variant without options.
  std::function<T()> unit;
  // For a variant with options: its record from a node, or from a file value.
  std::function<Read<T>(Ctx&, ConfigNode&&, const KeyPath&)> from_node;
  std::function<Read<T>(Ctx&, Value&&, const KeyPath&)> from_value;
};

template <typename T>
struct SelectionDef {
  std::string_view type_name;
  std::vector<VariantDef<T>> variants;
  // What a bare name of a variant with options is refused as in the file form.
  std::string_view options_kind = "struct variant";

  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto& v : variants) out.push_back(v.name);
    return out;
  }
  std::vector<std::string> name_list() const {
    std::vector<std::string> out;
    for (const auto& v : variants) out.emplace_back(v.name);
    return out;
  }
  const VariantDef<T>* find(std::string_view name) const {
    for (const auto& v : variants)
      if (v.name == name) return &v;
    return nullptr;
  }
};

template <typename T, typename R>
VariantDef<T> record_variant(std::string_view name, std::function<T(R)> wrap) {
  VariantDef<T> v;
  v.name = name;
  v.from_node = [wrap](Ctx& ctx, ConfigNode&& n, const KeyPath& path) -> Read<T> {
    auto r = RecordR<R>::node(ctx, std::move(n), path);
    if (!r) return std::unexpected(std::move(r.error()));
    return wrap(std::move(*r));
  };
  v.from_value = [wrap](Ctx& ctx, Value&& val, const KeyPath& path) -> Read<T> {
    auto r = RecordR<R>::file(ctx, std::move(val), path);
    if (!r) return std::unexpected(std::move(r.error()));
    return wrap(std::move(*r));
  };
  return v;
}

template <typename T>
VariantDef<T> unit_variant(std::string_view name, T value) {
  VariantDef<T> v;
  v.name = name;
  v.unit = [value] { return value; };
  return v;
}

// The layered selection: finds the variant's name and its optional content.
struct Chosen {
  std::string name;
  std::optional<ConfigNode> content;
};
Read<Chosen> read_layered_selection(Ctx& ctx, ConfigNode&& n, const KeyPath& path,
                                    std::string_view type_name,
                                    const std::vector<std::string>& variants);
// Accepts no content or an empty table.
Read<void> check_unit_variant(Ctx& ctx, std::optional<ConfigNode>& content, const KeyPath& path);

template <typename T>
Read<T> read_variant(Ctx& ctx, const SelectionDef<T>& def, Chosen&& chosen, const KeyPath& path) {
  const VariantDef<T>* v = def.find(chosen.name);
  if (!v)
    return refuse(
        ctx, path,
        fmt::format("unknown variant `{}`, expected {}", chosen.name, expected_keys(def.names())));
  KeyPath content_path = path.child(v->name);
  if (v->unit) {
    if (auto r = check_unit_variant(ctx, chosen.content, content_path); !r)
      return std::unexpected(std::move(r.error()));
    return v->unit();
  }
  if (!chosen.content) return v->from_node(ctx, ConfigNode::table(), content_path);
  return v->from_node(ctx, std::move(*chosen.content), content_path);
}

template <typename T>
Read<T> read_file_selection(Ctx& ctx, const SelectionDef<T>& def, Value&& v, const KeyPath& path) {
  auto unknown = [&](std::string_view name) {
    return refuse(
        ctx, path,
        fmt::format("unknown variant `{}`, expected {}", name, expected_keys(def.names())));
  };
  if (auto* s = std::get_if<std::string>(&v.v)) {
    const VariantDef<T>* var = def.find(*s);
    if (!var) return unknown(*s);
    if (var->unit) return var->unit();
    return refuse(ctx, path,
                  fmt::format("invalid type: unit variant, expected {}", def.options_kind));
  }
  if (auto* t = std::get_if<Table>(&v.v)) {
    if (t->empty()) return refuse(ctx, path, "wanted exactly 1 element, found 0 elements");
    if (t->size() > 1) return refuse(ctx, path, "wanted exactly 1 element, more than 1 element");
    auto& [name, content] = *t->begin();
    const VariantDef<T>* var = def.find(name);
    if (!var) return unknown(name);
    KeyPath content_path = path.child(name);
    if (var->unit) {
      if (auto* ct = std::get_if<Table>(&content.v)) {
        if (!ct->empty()) return refuse(ctx, content_path, "expected empty table");
      } else if (auto* ca = std::get_if<Array>(&content.v)) {
        if (!ca->empty()) return refuse(ctx, content_path, "expected empty array");
      } else {
        return refuse(ctx, content_path,
                      fmt::format("expected table, found {}", kind_name(content)));
      }
      return var->unit();
    }
    return var->from_value(ctx, std::move(content), content_path);
  }
  return refuse(ctx, path, "invalid type: unit variant, expected string only");
}

template <typename T>
const SelectionDef<T>& selection_def();

template <typename T>
struct SelectionR {
  using type = T;
  static Read<T> file(Ctx& ctx, Value&& v, const KeyPath& path) {
    return read_file_selection(ctx, selection_def<T>(), std::move(v), path);
  }
  static Read<T> node(Ctx& ctx, ConfigNode&& n, const KeyPath& path) {
    const auto& def = selection_def<T>();
    auto chosen = read_layered_selection(ctx, std::move(n), path, def.type_name, def.name_list());
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    return read_variant(ctx, def, std::move(*chosen), path);
  }
};

// The top-level record from the merged tree's root.
Read<TavroConfig> read_tavro_config(Ctx& ctx, ConfigNode&& root,
                                    const std::map<std::string, std::string>& env);

}  // namespace tavro::config::detail
