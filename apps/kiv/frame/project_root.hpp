// Where a project's runtime state lives, and the receipts written beside it:
// the runtime's own resolution, named in the frame every handler works in.
#pragma once

#include "kiv/frame/dispatch.hpp"
#include "runtime/project_root.hpp"

namespace kiv::cli::frame {

using runtime::fingerprint_text;
using runtime::path_lies_inside;
using runtime::refuse_read_only_directory;
using runtime::replace_file_in;
using runtime::resolve_project_root;
using runtime::RootMode;
using runtime::write_receipt_file;
using runtime::write_receipt_text;

}  // namespace kiv::cli::frame
