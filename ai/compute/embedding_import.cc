#include "ai/compute/embedding_import.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "ai/compute/kind_steps.h"
#include "ai/model/model_source.h"
#include "base/hex.h"
#include "db/storage/parquet.h"
#include "db/storage/storage_error.h"
#include "db/store/manifest/materialization_env.h"

namespace tavro::compute {
namespace {

namespace fs = std::filesystem;

bool within(const fs::path& root, const fs::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

TavroError refused(std::string_view url) {
  return TavroError::config(fmt::format(
      "import_embeddings: '{}' is not readable as a vectors object: it must be a local file under "
      "a configured source root ([sources] roots), away from the server's own files",
      url));
}

// The canonical path of the vectors object, when it may be read.
Result<fs::path> vectors_path(const config::TavroConfig& config, std::string_view url) {
  std::string_view text = url;
  if (text.starts_with("file://")) text.remove_prefix(7);
  fs::path path(text);
  if (text.find("://") != std::string_view::npos || !path.is_absolute()) return fail(refused(url));
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return fail(refused(url));
  bool under_root = false;
  for (const auto& root : config.sources.roots) {
    const fs::path r = fs::canonical(root, ec);
    if (!ec && within(r, real)) under_root = true;
  }
  const fs::path own = fs::weakly_canonical(config.artifact_dir, ec);
  if (!under_root || ec || within(own, real)) return fail(refused(url));
  return real;
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

TavroError schema_error(std::string table, std::string column, std::string expected,
                        std::string got) {
  return TavroError::Schema{std::move(table), std::move(column), std::move(expected),
                            std::move(got)};
}

// The (key, vector) rows of one batch: `_row_id` of any string type (or
// dictionary of one), `vector` a list of 32-bit floats.
Status collect_keyed_vectors(const arrow::RecordBatch& batch,
                             std::vector<std::pair<std::string, std::vector<float>>>& out) {
  arrow::Array keys = batch.column_by_name("_row_id");
  if (!keys) return fail(schema_error("import", "_row_id", "Utf8", "missing"));
  if (keys.type()->id() == arrow::TypeId::Dictionary) {
    auto plain = arrow::cast(keys, keys.type()->value_type());
    if (!plain) return fail(std::move(plain.error()));
    keys = std::move(*plain);
  }
  if (!keys.type()->is_string_like())
    return fail(schema_error("import", "_row_id", "Utf8", keys.type()->to_string()));
  const arrow::Array vectors = batch.column_by_name("vector");
  if (!vectors) return fail(schema_error("import", "vector", "List<Float32>", "missing"));
  const auto id = vectors.type()->id();
  const bool list = id == arrow::TypeId::List || id == arrow::TypeId::LargeList ||
                    id == arrow::TypeId::FixedSizeList;
  if (!list || vectors.type()->value_field()->type()->id() != arrow::TypeId::Float32)
    return fail(schema_error("import", "vector", "List<Float32>", vectors.type()->to_string()));
  if (keys.length() != vectors.length())
    return fail(schema_error("import", "vector", fmt::format("{} vectors", keys.length()),
                             fmt::format("{} vectors", vectors.length())));
  const arrow::Array values = vectors.child(0);
  for (std::int64_t i = 0; i < keys.length(); ++i) {
    auto [b, e] = vectors.list_range(i);
    std::vector<float> v;
    v.reserve(static_cast<std::size_t>(e - b));
    for (std::int64_t k = b; k < e; ++k) v.push_back(values.value<float>(k));
    out.emplace_back(std::string(keys.bytes(i)), std::move(v));
  }
  return {};
}

std::string shortest(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

}  // namespace

std::string keyed_vectors_digest(
    const std::vector<std::pair<std::string, std::vector<float>>>& rows) {
  std::string bytes;
  for (const auto& [key, v] : rows) {
    put_u64(bytes, key.size());
    bytes += key;
    put_u64(bytes, v.size());
    for (float f : v) {
      const auto bits = std::bit_cast<std::uint32_t>(f);
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
  }
  return sha256_hex(bytes);
}

Result<catalog::ResultTableRow> import_embeddings(const ComputeContext& context,
                                                  const ImportEmbeddings& q) {
  if (q.key_column.empty())
    return fail(schema_error(q.source_id, "key_column",
                             "a source key-column name to attribute the imported keys to",
                             "an empty key_column"));
  const std::string model = model::ModelSource::parse(q.model_id).display();
  auto path = vectors_path(*context.config, q.vectors_url);
  if (!path) return fail(std::move(path.error()));
  std::ifstream in(*path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) return fail(TavroError::io(errno, path->string()));
  auto batches = storage::read_parquet_bytes(context.store->parquet(), bytes.str());
  if (!batches) return fail(storage::to_tavro_error(std::move(batches.error())));
  std::vector<std::pair<std::string, std::vector<float>>> rows;
  for (const auto& b : *batches)
    if (auto st = collect_keyed_vectors(b, rows); !st) return fail(std::move(st.error()));

  std::string text_columns;
  for (const auto& c : q.text_columns) text_columns += (text_columns.empty() ? "" : ",") + c;
  std::map<std::string, std::string> params = {{"source_id", q.source_id},
                                               {"model_id", model},
                                               {"dimensions", std::to_string(q.dimensions)},
                                               {"key_column", q.key_column},
                                               {"text_columns", text_columns}};
  for (auto& [key, v] : rows) {
    if (v.size() != q.dimensions)
      return fail(schema_error(q.source_id, "vector",
                               fmt::format("FixedSizeList<Float32> width {}", q.dimensions),
                               fmt::format("row '{}' has width {}", key, v.size())));
    float sum = -0.0f;
    for (float f : v) sum += f * f;
    const float norm = std::sqrt(sum);
    if (!(sum > 0.0f) || !std::isfinite(norm))
      return fail(schema_error(q.source_id, "vector", "a non-zero-norm, L2-normalizable vector",
                               fmt::format("row '{}' has norm {}", key, shortest(norm))));
    for (float& f : v) f /= norm;
  }
  params["content_digest"] = keyed_vectors_digest(rows);

  store::NewResultTable request;
  request.table_name = job_table_name("embedding_import", new_job_id());
  request.source_id = q.source_id;
  request.model = model;
  request.kind = catalog::ResultTableKind::Model;
  request.dimensions = static_cast<std::int32_t>(q.dimensions);
  request.key_column = q.key_column;
  request.text_columns = text_columns;
  std::vector<store::ModelIdentity> models = {
      store::ModelIdentity{model, store::ModelRun{store::ModelRun::ExternalImport{}}}};
  store::FinishInputs finish{{store::InputAnchor::unpinned_at_instant(q.vectors_url, anchor_now())},
                             store::ProducingDescriptor{store::ProducingDescriptor::External{
                                 "external_import", std::move(params)}},
                             store::materialization_env_with_device(store::ComputeDevice::Kind::Cpu,
                                                                    0, std::move(models))};
  return context.store->write_table(std::move(request), static_cast<std::int32_t>(q.dimensions),
                                    rows, std::move(finish));
}

}  // namespace tavro::compute
