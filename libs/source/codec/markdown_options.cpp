/*
 * Lays out the Markdown adapter options as a record for the core codec.
 */
#include "source/codec/markdown_options.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

// Names all seven members in the struct's order; one added there does not appear here by itself.
KIV_RECORD_LAYOUT(source::codec::MarkdownOptions,
                  .fields = {field<&R::key_prefix>(), field<&R::status>(), field<&R::priority>(),
                             field<&R::severity>(), field<&R::scope>(), field<&R::value>(),
                             field<&R::kind>()});

}  // namespace kiv::core::codec
