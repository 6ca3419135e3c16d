// Test-only HTML rendering of the Markdown event stream, in the reference renderer's output form,
// so that parser results can be compared with published examples.
#pragma once

#include <string>

#include "source/markdown/markdown.hpp"

namespace kiv::source::markdown::testing {

std::string render_html(const ParsedMarkdown& parsed);

}  // namespace kiv::source::markdown::testing
