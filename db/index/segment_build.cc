#include "db/index/segment_build.h"

#include <memory>

#include "db/index/ann/sidecar_builder.h"

namespace tavro::index {

Result<store::BuiltSegment> build_ann_segment(store::SegmentRows rows, std::uint64_t dimensions,
                                              const config::AnnIndexConfig& ann,
                                              config::StoragePrecision precision) {
  if (rows.row_ids.size() != rows.vectors.size())
    return fail(TavroError::other("segment build: row ids and vectors differ in number"));
  auto builder = AnnSidecarBuilder::create(dimensions, ann, precision);
  if (!builder) return fail(std::move(builder.error()));
  store::BuiltSegment out;
  out.precision = precision;
  out.row_count = rows.row_ids.size();
  out.row_ids = rows.row_ids;
  for (std::size_t i = 0; i < rows.row_ids.size(); ++i) {
    if (auto pushed = builder->push(std::move(rows.row_ids[i]), rows.vectors[i]); !pushed)
      return fail(std::move(pushed.error()));
    // The builder keeps its own copy; the row's is not needed again.
    std::vector<float>().swap(rows.vectors[i]);
  }
  auto sidecar = std::move(*builder).finish();
  if (!sidecar) return fail(std::move(sidecar.error()));
  auto shared = std::make_shared<const AnnSidecar>(std::move(*sidecar));
  out.write_sidecars = [shared](const std::filesystem::path& base) {
    return write_ann_sidecar(*shared, base);
  };
  return out;
}

}  // namespace tavro::index
