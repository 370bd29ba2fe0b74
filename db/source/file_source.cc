#include "db/source/file_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/quoting.h"
#include "db/source/sealing.h"
#include "db/storage/storage.h"

namespace tavro::source {
namespace {

namespace fs = std::filesystem;

struct FormatChoice {
  std::string_view reader;
  std::string_view extension;
};

class FileTable final : public SourceTable {
 public:
  FileTable(std::vector<SourceColumn> columns, std::optional<std::string> tenant_column,
            std::shared_ptr<objstore::ObjectStore> store, std::string prefix, bool single_file,
            std::string extension, std::string engine_prefix, std::string reader)
      : SourceTable(std::move(columns), std::move(tenant_column)),
        store_(std::move(store)),
        prefix_(std::move(prefix)),
        single_file_(single_file),
        extension_(std::move(extension)),
        engine_prefix_(std::move(engine_prefix)),
        reader_(std::move(reader)) {}

  // The objects are listed at every scan: files added under the prefix
  // since the build are read, with the columns found at the build.
  Result<std::string> scan_sql(const std::string& tenant_filter) const override {
    std::vector<std::string> files;
    if (single_file_) {
      files.push_back(prefix_);
    } else {
      auto listing = store_->list(prefix_);
      if (!listing) return fail(TavroError::other(listing.error().message));
      for (const auto& o : listing->objects) {
        if (o.location.ends_with(extension_)) files.push_back(o.location);
      }
    }
    std::string select;
    for (const auto& c : columns()) {
      select += select.empty() ? "" : ", ";
      select += files.empty() ? fmt::format("CAST(NULL AS {}) AS {}", c.type, quote_ident(c.name))
                              : fmt::format("CAST({} AS {}) AS {}", quote_ident(c.name), c.type,
                                            quote_ident(c.name));
    }
    if (files.empty()) return fmt::format("SELECT {} WHERE false", select);
    std::string list;
    for (const auto& f : files) {
      list += list.empty() ? "" : ", ";
      list += quote_string_literal(fmt::format("{}/{}", engine_prefix_, f));
    }
    return fmt::format("SELECT {} FROM {}([{}]{}){}", select,
                       SourceEngine::reader_function(reader_), list,
                       SourceEngine::reader_options(reader_),
                       tenant_filter.empty() ? "" : " WHERE " + tenant_filter);
  }

  const std::shared_ptr<objstore::ObjectStore>& store() const { return store_; }

 private:
  std::shared_ptr<objstore::ObjectStore> store_;
  std::string prefix_;
  bool single_file_;
  std::string extension_;
  std::string engine_prefix_;
  std::string reader_;
};

bool within(const fs::path& root, const fs::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

TavroError refused_path(std::string_view source_id, std::string_view path) {
  return TavroError::config(fmt::format(
      "File source '{}': the local path '{}' is not readable as a source: a local source lies "
      "under a configured source root ([sources] roots), away from the server's own files",
      source_id, path));
}

// Where a local source may read: its canonical path (symlinks resolved),
// which must lie under a configured root and neither in nor around a
// directory of the server's own. The store built over it reads only
// below it, refusing any symlink that leads out at the time of each read.
struct LocalPlace {
  fs::path directory;
  std::string prefix;  // object path of the directory or file
  bool single_file = false;
};

Result<LocalPlace> local_place(const SourceBuildOptions& options, std::string_view source_id,
                               std::string_view path_text) {
  fs::path path(path_text);
  if (!path.is_absolute()) return fail(refused_path(source_id, path_text));
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(refused_path(source_id, path_text));
  bool under_root = false;
  for (const auto& root : options.roots) {
    fs::path r = fs::canonical(root, ec);
    if (!ec && within(r, real)) under_root = true;
  }
  if (!under_root) return fail(refused_path(source_id, path_text));
  for (const auto& own : options.forbidden) {
    fs::path f = fs::weakly_canonical(own, ec);
    if (ec) return fail(refused_path(source_id, path_text));
    if (within(f, real) || within(real, f)) return fail(refused_path(source_id, path_text));
  }
  LocalPlace place;
  place.single_file = !fs::is_directory(real, ec);
  place.directory = place.single_file ? real.parent_path() : real;
  place.prefix = real.string().substr(1);
  return place;
}

// The object path under the URL's store root ("" for the root itself).
std::string cloud_prefix(std::string_view url) {
  auto rest = url.substr(url.find("://") + 3);
  auto slash = rest.find('/');
  std::string prefix(slash == std::string_view::npos ? "" : rest.substr(slash + 1));
  while (prefix.ends_with('/')) prefix.pop_back();
  return prefix;
}

bool inside_result_root(const SourceBuildOptions& options, const storage::StorageUrl& url) {
  if (!options.result_root) return false;
  auto root = storage::StorageUrl::parse(*options.result_root);
  if (!root || root->store_root() != url.store_root()) return false;
  std::string a = cloud_prefix(root->text()) + "/", b = cloud_prefix(url.text()) + "/";
  if (a == "/" || b == "/") return true;
  return a.starts_with(b) || b.starts_with(a);
}

Result<std::vector<std::string>> matching_files(objstore::ObjectStore& store,
                                                const std::string& prefix, bool single_file,
                                                std::string_view extension) {
  std::vector<std::string> out;
  if (single_file) {
    if (prefix.ends_with(extension)) out.push_back(prefix);
    return out;
  }
  auto listing = store.list(prefix);
  if (!listing) return fail(TavroError::other(listing.error().message));
  for (const auto& o : listing->objects) {
    if (o.location.ends_with(extension)) out.push_back(o.location);
  }
  return out;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>>> build_file_provider(
    SourceEngine& engine, const SourceBuildOptions& options, std::string_view source_id,
    const SourceConnection& connection, const std::optional<TenantId>& owner) {
  if (!connection.format)
    return fail(TavroError::config(fmt::format("File source '{}' requires a format", source_id)));
  if (!connection.url)
    return fail(TavroError::config(fmt::format("File source '{}' requires a URL", source_id)));
  auto url = storage::StorageUrl::parse(*connection.url);
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
  if (connection.file_extension &&
      (connection.file_extension->empty() || !connection.file_extension->starts_with('.'))) {
    return fail(TavroError::config(
        fmt::format("file_extension override '{}' must be non-empty and start with '.' (e.g. "
                    "'.jsonl')",
                    *connection.file_extension)));
  }

  // The store this source alone reads through.
  std::shared_ptr<objstore::ObjectStore> store;
  std::string prefix;
  bool single_file = false;
  switch (url->scheme()) {
    case storage::StorageScheme::File: {
      auto place = local_place(options, source_id, url->after_scheme());
      if (!place) return fail(std::move(place.error()));
      auto local = objstore::make_local_store({{place->directory.string()}});
      if (!local) return fail(TavroError::other(local.error().message));
      store = std::move(*local);
      prefix = place->prefix;
      single_file = place->single_file;
      break;
    }
    case storage::StorageScheme::Memory: return fail(refused_path(source_id, url->text()));
    default: {
      if (!connection.cloud) {
        return fail(TavroError::config(fmt::format(
            "File source '{}': a source on object storage names its own credentials in `cloud`",
            source_id)));
      }
      if (inside_result_root(options, *url)) return fail(refused_path(source_id, url->text()));
      auto cloud = open_cloud_secrets(*connection.cloud, options.sealing_key, source_id, owner);
      if (!cloud) return fail(std::move(cloud.error()));
      auto handle = options.storage->handle_for(*url, &*cloud);
      if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
      store = std::move(*handle);
      prefix = cloud_prefix(url->text());
      break;
    }
  }

  FormatChoice choice;
  switch (*connection.format) {
    case SourceFormat::Parquet: choice = {"parquet", ".parquet"}; break;
    case SourceFormat::Csv: choice = {"csv", ".csv"}; break;
    case SourceFormat::Json: choice = {"json_document", ".json"}; break;
    case SourceFormat::JsonLines: choice = {"json", ".jsonl"}; break;
    case SourceFormat::Avro: return fail(TavroError::config("Avro not yet supported"));
  }
  std::string extension(connection.file_extension.value_or(std::string(choice.extension)));
  auto files = matching_files(*store, prefix, single_file, extension);
  if (!files) return fail(std::move(files.error()));
  if (files->empty() && *connection.format == SourceFormat::JsonLines &&
      !connection.file_extension) {
    extension = ".ndjson";
    files = matching_files(*store, prefix, single_file, extension);
    if (!files) return fail(std::move(files.error()));
    if (files->empty()) {
      return fail(TavroError::config(fmt::format(
          "no files matched extension '.jsonl' or '.ndjson' under '{}' \u2014 the source would "
          "register with no schema and no rows",
          url->text())));
    }
  }
  if (files->empty()) {
    return fail(TavroError::config(
        fmt::format("no files matched extension '{}' under '{}' \u2014 the source would register "
                    "with no schema and no rows",
                    extension, url->text())));
  }

  auto lent = engine.lend_store(std::make_shared<storage::ReadView>(store));
  std::vector<std::string> engine_files;
  for (const auto& f : *files) engine_files.push_back(fmt::format("{}/{}", lent, f));
  auto columns = engine.infer_columns(choice.reader, engine_files);
  if (!columns) return fail(std::move(columns.error()));
  std::string name = table_name_from_url(url->text());
  auto tenant_column = find_tenant_column(*columns, connection.tenant_column, source_id, name);
  if (!tenant_column) return fail(std::move(tenant_column.error()));
  std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>> out;
  out.emplace_back(name, std::make_shared<FileTable>(std::move(*columns), std::move(*tenant_column),
                                                     store, prefix, single_file, extension, lent,
                                                     std::string(choice.reader)));
  return out;
}

std::string table_name_from_url(std::string_view url) {
  // A directory URL names its table by its last segment: an empty name
  // could not be written in SQL at all.
  while (url.size() > 1 && (url.back() == '/' || url.back() == '\\')) url.remove_suffix(1);
  auto slash = url.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  return std::string(last.substr(0, last.find('.')));
}

}  // namespace tavro::source
