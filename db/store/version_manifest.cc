#include "db/store/version_manifest.h"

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

}  // namespace tavro::store
