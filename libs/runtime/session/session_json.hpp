// The JSON forms that both programs give the session commands' results: the
// checkpoint attempts of a session, a compiled context in its envelope, and
// the result of a resume.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context/compile/compiled_context.hpp"
#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/session/session_resume.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"

namespace kiv::runtime::session {

// Said wherever a checkpoint is saved or shown: what it does not prove.
inline constexpr std::string_view kProgressWarning =
    "Progress record only: context hash and caller identity are not independently verified. Saving a "
    "checkpoint does not update source-backed work or prove tests passed or work completed.";

inline constexpr std::string_view kContextGaps =
    "L1 has required gaps; inspect completeness before execution";

// The failure of an incomplete context's output: kContextGaps, then the context
// hash and token count of its work context, which a checkpoint of it names.
core::Error context_gaps_error(const context::compile::CompiledContext& context);

// What a checkpoint of a compiled work context names: "context hash <hash> (<count> of <budget> tokens): a
// checkpoint of this context names that hash"; empty without a work context.
std::string context_hash_note(const context::compile::CompiledContext& context);

// A text or number as JSON, or null when there is none.
template <class Value>
core::Json value_or_null(const std::optional<Value>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

inline core::Json text_or_null(const std::optional<std::string>& text) {
  return value_or_null(text);
}

// A record's JSON form, or null when there is none.
template <class Record>
core::Json record_or_null(const std::optional<Record>& record) {
  return record ? core::codec::to_json(*record) : core::Json(nullptr);
}

// {attempts, incomplete_count, limit, may_have_more}.
core::Json checkpoint_attempts_json(const store::checkpoint_save::CheckpointAttemptWindow& window);

// The selection record of a compiled context with `ok`, `project_revision`,
// `freshness_basis`, `source_refresh_performed`, `read_only` and, when the
// context is incomplete, the `error` that its output step fails with.
core::Result<core::Json> context_envelope(const context::compile::CompiledContext& context);

// The result as a key-sorted object; a compiled context in its envelope.
core::Result<core::Json> resume_result_json(const ResumeResult& result);

}  // namespace kiv::runtime::session
