/*
 * Builds the provenance attached to a parsed record and mints ids for records not met before.
 * build_projection_meta looks up the kind and key among the ids the context already holds and
 * calls new_object_id only on a miss. The context is read but not updated, so two misses on one
 * key get two different ids.
 */
#include "source/projection/projection_meta.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "core/ulid.hpp"

namespace kiv::source::projection {

// The 16 bytes are a 48-bit millisecond time followed by 10 random bytes, so ids of different
// milliseconds sort by time.
std::string new_object_id() {
  thread_local std::array<unsigned char, 4000> pool;
  // Starting at the full size makes a thread's first call fill its pool; 4000 bytes then serve 400
  // ids.
  thread_local size_t used = pool.size();
  if (used + 10 > pool.size()) {
    core::ulid::random_bytes(pool.data(), pool.size());
    used = 0;
  }
  auto millis = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  std::array<unsigned char, 16> bytes{};
  // Most significant byte first: i = 0 shifts by 40 and i = 5 by 0.
  for (size_t i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(millis >> (40 - 8 * i));
  for (size_t i = 0; i < 10; ++i) bytes[6 + i] = pool[used + i];
  used += 10;
  return core::ulid::encode(bytes);
}

core::Result<core::ProjectionMeta> build_projection_meta(const ProjectionContext& context,
                                                         core::EntityKind kind, std::string_view external_key,
                                                         std::string_view locator,
                                                         std::string_view fingerprint,
                                                         std::optional<std::string> pointer,
                                                         std::optional<LineRange> lines) {
  // Refused before the + 1 below, which would wrap to revision 0.
  if (context.source.revision == std::numeric_limits<uint64_t>::max())
    return core::fail(core::Error::invalid_input("source revision overflow"));
  core::ProjectionMeta meta;
  auto known = context.object_ids.find(ObjectKey{kind, std::string(external_key)});
  meta.id = known != context.object_ids.end() ? known->second : new_object_id();
  meta.external_key = std::string(external_key);
  meta.revision = 1;
  meta.source_ref.source_id = context.source.id;
  meta.source_ref.locator = std::string(locator);
  meta.source_ref.source_revision = context.source.revision + 1;
  meta.source_ref.source_fingerprint = std::string(fingerprint);
  meta.source_ref.pointer = std::move(pointer);
  if (lines) {
    meta.source_ref.start_line = lines->start_line;
    meta.source_ref.end_line = lines->end_line;
  }
  return meta;
}

}  // namespace kiv::source::projection
