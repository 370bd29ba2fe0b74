#include "db/store/manifest/version_manifest.h"

namespace tavro::store {

std::string VersionManifest::to_json() const {
  JsonWriter w(JsonWriter::Layout::Pretty);
  w.begin_object();
  w.member_u32("version_format", version_format);
  w.member_string("table", table);
  w.member_i64("version", version);
  w.member_optional_i64("parent", parent);
  w.member_string("definition_hash", definition_hash);
  w.key("delta");
  write_json(w, delta);
  write_list_member(w, "fragments", fragments);
  write_list_member(w, "segments", segments);
  if (deletes) {
    w.key("deletes");
    write_json(w, *deletes);
  } else {
    w.member_null("deletes");
  }
  w.member_u64("live_rows", live_rows);
  w.member_u64("masked_rows", masked_rows);
  w.member_string("identity", identity);
  w.member_string("produced_by", produced_by);
  w.member_string("produced_at", produced_at);
  w.member_string("engine_version", engine_version);
  w.end_object();
  return w.take();
}

Result<VersionManifest> VersionManifest::from_json(std::string_view bytes) {
  auto json_fail = [](std::string message) {
    return fail(TavroError::Json{std::make_shared<const JsonError>(std::move(message))});
  };
  auto value = json::parse(bytes);
  if (!value) return json_fail(std::move(value.error()));
  VersionManifest m;
  json::Field f[] = {
      json::field("version_format", m.version_format, json::read_u32),
      json::field("table", m.table, json::read_text),
      json::field("version", m.version, json::read_i64),
      json::optional_field("parent", m.parent, json::read_i64),
      json::field("definition_hash", m.definition_hash, json::read_text),
      json::field("delta", m.delta, read_version_delta),
      json::field("fragments", m.fragments, read_fragment_refs),
      json::field("segments", m.segments, read_segment_refs),
      json::field("deletes", m.deletes, read_optional_deletes_ref),
      json::field("live_rows", m.live_rows, json::read_u64),
      json::field("masked_rows", m.masked_rows, json::read_u64),
      json::field("identity", m.identity, json::read_text),
      json::field("produced_by", m.produced_by, json::read_text),
      json::field("produced_at", m.produced_at, json::read_text),
      json::field("engine_version", m.engine_version, json::read_text),
  };
  auto done = json::read_record(*value, f, "struct VersionManifest",
                                "struct VersionManifest with 15 elements", json::Context::Straight);
  if (!done) return json_fail(std::move(done.error()));
  return m;
}

}  // namespace tavro::store
