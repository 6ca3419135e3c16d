#include "runtime/session/session_args.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

using runtime::session::CheckpointArgs;
using runtime::session::ClaimArgs;
using runtime::session::EndArgs;
using runtime::session::HandoffArgs;
using runtime::session::HistoryArgs;
using runtime::session::HistoryCursor;
using runtime::session::ReleaseArgs;
using runtime::session::Selection;
using runtime::session::SessionListArgs;
using runtime::session::SessionShowArgs;
using runtime::session::SessionStartArgs;

KIV_RECORD_LAYOUT(Selection, .fields = {field<&R::session, AsUlid>(), field<&R::agent>()});

// The start tool's order; the conversation is the tool's own, and so is the branch.
KIV_RECORD_LAYOUT(SessionStartArgs,
                  .fields = {field<&R::work>().tool_required(),
                             field<&R::conversation>().defaulted().tool_only().tool_required(),
                             field<&R::agent>(), field<&R::provider>(), field<&R::model>(),
                             field<&R::expected_revision>(), field<&R::claim>().defaulted(),
                             field<&R::ttl_ms>(), field<&R::branch>().tool_only()});

// The list tool's order; the active filter is the command line's own.
KIV_RECORD_LAYOUT(SessionListArgs, .fields = {field<&R::limit>(), field<&R::before_revision>().tool_only(),
                                              field<&R::active>().defaulted().command_line_only()});

// Keyed `session` as the tool publishes it; the command line's positional names that key.
KIV_RECORD_LAYOUT(SessionShowArgs, .fields = {field<&R::id, AsUlid>("session")});

// The checkpoint tool's names and order (the lists keyed by its plural names, which the command line's
// `--open-loop` and `--changed-entity` name); the command line's own work selector last.
KIV_RECORD_LAYOUT(CheckpointArgs,
                  .fields = {flattened<&R::selection>(), field<&R::expected_revision>(),
                             field<&R::context_hash>(), field<&R::digest>(), field<&R::next_action>(),
                             field<&R::open_loop>("open_loops").defaulted(),
                             field<&R::changed_entity>("changed_entities").defaulted(),
                             field<&R::work>().command_line_only()});

// The end tool's order; the outcome is required, as the command line's default always gives it. The agent
// selector and the work selector are the command line's own.
KIV_RECORD_LAYOUT(EndArgs, .fields = {flattened<&R::selection>().command_line_only<&Selection::agent>(),
                                      field<&R::expected_revision>(), field<&R::outcome>(),
                                      field<&R::work>().command_line_only()});

KIV_RECORD_LAYOUT(ClaimArgs, .fields = {field<&R::work>(), flattened<&R::selection>(), field<&R::ttl_ms>(),
                                        field<&R::expected_revision>()});

KIV_RECORD_LAYOUT(ReleaseArgs, .fields = {field<&R::work>(), flattened<&R::selection>(),
                                          field<&R::claim, AsUlid>(), field<&R::expected_revision>()});

KIV_RECORD_LAYOUT(HandoffArgs,
                  .fields = {field<&R::work>(), flattened<&R::selection>(), field<&R::to_session, AsUlid>(),
                             field<&R::ttl_ms>(), field<&R::expected_revision>()});

KIV_RECORD_LAYOUT(HistoryArgs, .fields = {field<&R::work>(), field<&R::session, AsUlid>(),
                                          field<&R::all_branches>().defaulted(), field<&R::event_type>(),
                                          field<&R::after_revision>().defaulted(), field<&R::cursor>(),
                                          field<&R::limit>().defaulted()});

KIV_RECORD_LAYOUT(HistoryCursor, .fields = {field<&R::created_at>(), field<&R::event_id, AsUlid>(),
                                            field<&R::project_id, AsUlid>(), field<&R::project_revision>()});

}  // namespace kiv::core::codec
