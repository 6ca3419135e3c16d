#include "store/content_review/reviewed_entities.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/content_review/content_review.hpp"
#include "core/json/reader.hpp"
#include "core/ledger.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "store/content_review/source_review.hpp"
#include "store/records/row_provenance.hpp"
#include "store/sources/source_record.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::content_review {
namespace {

struct EntityTable {
  std::string_view kind;
  std::string_view select;
};

constexpr std::array<EntityTable, 6> kEntityTables = {{
    {"goal",
     "SELECT payload_json FROM goals WHERE id=?1 AND revision=?2 AND active=1 AND source_id IS NOT NULL AND "
     "(?3 IS "
     "NULL OR project_id=?3)"},
    {"plan",
     "SELECT payload_json FROM plans WHERE id=?1 AND revision=?2 AND active=1 AND source_id IS NOT NULL AND "
     "(?3 IS "
     "NULL OR project_id=?3)"},
    {"rule",
     "SELECT payload_json FROM rules WHERE id=?1 AND revision=?2 AND active=1 AND source_id IS NOT NULL AND "
     "(?3 IS "
     "NULL OR project_id=?3)"},
    {"work_item",
     "SELECT payload_json FROM work_items WHERE id=?1 AND revision=?2 AND active=1 AND source_id IS NOT NULL "
     "AND (?3 "
     "IS NULL OR project_id=?3)"},
    {"decision",
     "SELECT payload_json FROM decisions WHERE id=?1 AND revision=?2 AND active=1 AND source_id IS NOT NULL "
     "AND (?3 "
     "IS NULL OR project_id=?3)"},
    {"evidence",
     "SELECT payload_json FROM evidence WHERE id=?1 AND revision=?2 AND active=1 AND source_id IS NOT NULL "
     "AND (?3 "
     "IS NULL OR project_id=?3)"},
}};

bool is_entity_kind(std::string_view kind) {
  for (const EntityTable& t : kEntityTables) {
    if (t.kind == kind) return true;
  }
  return false;
}

const core::Json* member(const core::Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

// The entity's `source_ref`, or that of its `meta`, when it is an object.
const core::Json* source_reference(const core::Json& value) {
  if (const core::Json* ref = member(value, "source_ref"); ref && ref->is_object()) return ref;
  if (const core::Json* meta = member(value, "meta"); meta && meta->is_object()) {
    if (const core::Json* ref = member(*meta, "source_ref"); ref && ref->is_object()) return ref;
  }
  return nullptr;
}

// A persisted entity's provenance as readers give it: composed from its source's row where it follows it.
core::Status compose_persisted(sqlite::Connection& connection, core::Json& entity) {
  if (!entity.is_object()) return {};
  auto ref = entity.find("source_ref");
  if (ref == entity.end() || !ref->is_object()) return {};
  const core::Json* source_id = member(*ref, "source_id");
  if (!source_id || !source_id->is_string()) return {};
  static const std::string kSelect =
      fmt::format("SELECT {} FROM sources WHERE id=?1", sources::source_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, source_id->get<std::string>()));
  KIV_TRY_ASSIGN(std::optional<sources::Source> source, sources::source_row().read_first(row));
  if (source) records::compose_provenance(*ref, *source);
  return {};
}

core::Status reject_plain_text(std::string_view text) {
  if (auto category = core::secrets::classify_text(text))
    return core::fail(core::secrets::rejection_error(*category));
  return {};
}

// The persisted member an output member is compared with.
std::string persisted_name(const std::string& name, const core::Json& output) {
  if (name == "phase") return "milestone";
  if (name == "statement") return "decision";
  if (name == "summary") {
    const core::Json* kind = member(output, "kind");
    if (kind && *kind == "rule") return "text";
    if (kind && *kind == "decision") return "decision";
  }
  return name;
}

core::Status check_entity_output(sqlite::Connection& connection, const core::Json& value,
                                 const core::Json& reference) {
  const core::Json* meta = member(value, "meta");
  const core::Json& identity = meta ? *meta : value;
  const core::Json* id = member(identity, "id");
  if (!id || !id->is_string()) {
    return core::fail(core::Error::source_conflict("reviewed output lacks an entity identity"));
  }
  const core::Json* revision = member(identity, "revision");
  if (!revision ||
      !(revision->is_number_unsigned() || (revision->is_number_integer() && revision->get<int64_t>() >= 0))) {
    return core::fail(core::Error::source_conflict("reviewed output lacks an entity revision"));
  }
  std::optional<std::string> kind;
  if (const core::Json* k = member(value, "kind");
      k && k->is_string() && is_entity_kind(k->get<std::string>())) {
    kind = k->get<std::string>();
  }
  KIV_TRY_ASSIGN(core::Json persisted, load_reviewed_entity(connection, std::nullopt, id->get<std::string>(),
                                                            revision->get<uint64_t>(), kind));
  const core::Json* persisted_ref = source_reference(persisted);
  if (!persisted_ref || !core::json::json_equal(*persisted_ref, reference)) {
    return core::fail(
        core::Error::source_conflict("reviewed output provenance differs from its persisted entity"));
  }
  if (meta && meta->is_object()) {
    for (const auto& [name, v] : meta->items()) {
      const core::Json* top = member(persisted, name);
      if (!top || !core::json::json_equal(*top, v)) {
        return core::fail(
            core::Error::source_conflict("reviewed output metadata differs from its persisted entity"));
      }
    }
  }
  for (const auto& [name, v] : value.items()) {
    if (name == "meta" || core::secrets::reject_secret_value(v)) continue;
    const core::Json* stored = member(persisted, persisted_name(name, value));
    bool same = stored && core::json::json_equal(*stored, v);
    if (!same && name == "summary" && stored && stored->is_string() && v.is_string()) {
      same = core::text::trim(stored->get_ref<const std::string&>())
                 .starts_with(v.get_ref<const std::string&>());
    }
    if (!same) {
      return core::fail(
          core::Error::source_conflict("reviewed output field differs from the selected persisted field"));
    }
  }
  KIV_TRY_ASSIGN(SignatureSet signatures, check_review_provenance(connection, persisted));
  return check_review_coverage(value, signatures);
}

}  // namespace

core::Result<core::Json> load_reviewed_entity(sqlite::Connection& connection,
                                              const std::optional<std::string>& project_id,
                                              const std::string& id, uint64_t revision,
                                              const std::optional<std::string>& kind) {
  if (revision > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return core::fail(core::Error::invalid_input("entity revision overflow"));
  }
  std::optional<core::Json> found;
  for (const EntityTable& table : kEntityTables) {
    if (kind && *kind != table.kind) continue;
    KIV_TRY_ASSIGN(std::optional<std::string> payload,
                   connection.query_optional_value<std::string>(table.select, id,
                                                                static_cast<int64_t>(revision), project_id));
    if (!payload) continue;
    if (found) return core::fail(core::Error::source_conflict("ambiguous reviewed entity identity"));
    KIV_TRY_ASSIGN(core::Json parsed, core::json::parse(*payload));
    KIV_TRY(compose_persisted(connection, parsed));
    found = std::move(parsed);
  }
  if (!found)
    return core::fail(core::Error::source_conflict("reviewed entity is not a current source projection"));
  return std::move(*found);
}

core::Result<SignatureSet> check_review_provenance(sqlite::Connection& connection, const core::Json& entity) {
  const core::Json* reference = source_reference(entity);
  if (!reference) return core::fail(core::Error::source_conflict("reviewed entity has no source provenance"));
  auto ref = core::codec::read<core::SourceRef>(*reference);
  if (!ref) return core::fail(core::Error::json(ref.error().display()));
  static const std::string kSelect =
      fmt::format("SELECT {} FROM sources WHERE id=?1 AND active=1", sources::source_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, ref->source_id));
  KIV_TRY_ASSIGN(std::optional<sources::Source> source, sources::source_row().read_first(row));
  if (!source) return core::fail(core::Error::storage(fmt::format("no active source {}", ref->source_id)));
  if (source->fingerprint != ref->source_fingerprint || source->revision != ref->source_revision) {
    return core::fail(
        core::Error::source_conflict("review provenance does not match the selected source version"));
  }
  KIV_TRY(require_reviewed_source(connection, *source, entity));
  KIV_TRY_ASSIGN(core::content_review::ContentAssessment derived,
                 core::content_review::build_derived_review(entity));
  SignatureSet signatures;
  for (const auto& finding : derived.findings) signatures.insert(finding.signature);
  return signatures;
}

core::Status check_review_coverage(const core::Json& output, const SignatureSet& signatures) {
  KIV_TRY(core::secrets::reject_credentials_in_value(output));
  KIV_TRY_ASSIGN(core::content_review::ContentAssessment derived,
                 core::content_review::build_derived_review(output));
  for (const auto& finding : derived.findings) {
    if (!finding.reviewable || !signatures.contains(finding.signature)) {
      return core::fail(
          core::Error::rule_violation("output is not covered by the selected reviewed entity fields"));
    }
  }
  return {};
}

core::Status verify_reviewed_entities(sqlite::Connection& connection, const std::string& project_id,
                                      const std::vector<ReviewedEntityRef>& items, const std::string& text) {
  if (reject_plain_text(text)) return {};
  SignatureSet signatures;
  for (const ReviewedEntityRef& item : items) {
    if (!is_entity_kind(item.kind)) continue;
    auto entity = load_reviewed_entity(connection, project_id, item.id, item.revision, item.kind);
    if (!entity) continue;
    KIV_TRY_ASSIGN(SignatureSet found, check_review_provenance(connection, *entity));
    signatures.merge(found);
  }
  return check_review_coverage(core::Json(text), signatures);
}

core::Status verify_reviewed_items(opening::StoreHandle& store, const std::string& project_id,
                                   const std::vector<ReviewedEntityRef>& items, const std::string& text) {
  return verify_reviewed_entities(store.connection, project_id, items, text);
}

core::Status verify_reviewed_output(sqlite::Connection& connection, const core::Json& output) {
  if (core::secrets::reject_secret_value(output)) return {};

  const core::Json* ref = member(output, "source_ref");
  const core::Json* work = member(output, "work");
  if (output.is_object() && !member(output, "id") && !member(output, "meta") && ref && ref->is_object() &&
      work && work->is_object()) {
    core::Json copy = *work;
    if (const core::Json* inner = member(copy, "source_ref");
        inner && !core::json::json_equal(*inner, *ref)) {
      return core::fail(core::Error::source_conflict("work detail provenance is inconsistent"));
    }
    copy["source_ref"] = *ref;
    if (const core::Json* acceptance = member(output, "acceptance")) copy["acceptance"] = *acceptance;
    KIV_TRY(verify_reviewed_output(connection, copy));
    core::Json rest = output;
    rest.erase("work");
    rest.erase("acceptance");
    rest.erase("source_ref");
    return verify_reviewed_output(connection, rest);
  }

  if (const core::Json* reference = source_reference(output))
    return check_entity_output(connection, output, *reference);

  if (output.is_array()) {
    for (const core::Json& element : output) KIV_TRY(verify_reviewed_output(connection, element));
    return {};
  }
  if (output.is_object()) {
    for (const auto& [name, value] : output.items()) {
      KIV_TRY(reject_plain_text(name));
      if (!core::secrets::classify_entry(name, value)) {
        KIV_TRY(verify_reviewed_output(connection, value));
        continue;
      }
      KIV_TRY(core::secrets::reject_secret_value(core::Json::object({{name, value}})));
    }
    return {};
  }
  return core::secrets::reject_secret_value(output);
}

namespace {

// The string of a compact text that starts at the quote at `pos`, unescaped into `scratch` when it
// holds escapes; `pos` ends past the closing quote. Nothing for an escape the core writer does not
// write.
std::optional<std::string_view> compact_string_at(std::string_view text, size_t& pos, std::string& scratch) {
  const size_t start = ++pos;
  const char* base = text.data();
  const void* quote = std::memchr(base + start, '"', text.size() - start);
  if (!quote) return std::nullopt;
  const size_t close = static_cast<size_t>(static_cast<const char*>(quote) - base);
  const void* escape = std::memchr(base + start, '\\', close - start);
  if (!escape) {
    pos = close + 1;
    return text.substr(start, close - start);
  }
  const size_t end = static_cast<size_t>(static_cast<const char*>(escape) - base);
  scratch.assign(text, start, end - start);
  for (pos = end; pos < text.size();) {
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return std::string_view(scratch);
    }
    if (c != '\\') {
      scratch += c;
      ++pos;
      continue;
    }
    if (pos + 1 >= text.size()) return std::nullopt;
    const char e = text[pos + 1];
    pos += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        scratch += e;
        break;
      case 'b':
        scratch += '\b';
        break;
      case 'f':
        scratch += '\f';
        break;
      case 'n':
        scratch += '\n';
        break;
      case 'r':
        scratch += '\r';
        break;
      case 't':
        scratch += '\t';
        break;
      case 'u': {
        // The writer escapes only control characters this way.
        if (pos + 4 > text.size() || text.substr(pos, 2) != "00") return std::nullopt;
        unsigned value = 0;
        for (size_t i = pos + 2; i < pos + 4; ++i) {
          const char h = text[i];
          const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
          if (digit < 0) return std::nullopt;
          value = value * 16 + static_cast<unsigned>(digit);
        }
        scratch += static_cast<char>(value);
        pos += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool CompactOutputScan::feed(std::string_view piece) {
  for (size_t pos = 0; !flagged_ && pos < piece.size();) {
    const char c = piece[pos];
    if (c == '{' || c == '[') {
      // The classifier refuses containers nested deeper than it walks.
      if (++depth_ > core::json::kMaxDepth) flagged_ = true;
      ++pos;
    } else if (c == '}' || c == ']') {
      --depth_;
      ++pos;
    } else if (c == '"') {
      std::optional<std::string_view> text = compact_string_at(piece, pos, scratch_);
      if (!text) {
        flagged_ = true;
      } else if (pos < piece.size() && piece[pos] == ':') {
        // A key: flagged itself, or a name that may label the value it holds.
        if (plain_keys_.contains(*text)) continue;
        if (core::secrets::classify_text(*text) || core::secrets::is_environment_key(*text) ||
            core::secrets::is_labelled_entry(*text, core::Json(true)))
          flagged_ = true;
        else
          plain_keys_.emplace(*text);
      } else if (core::secrets::classify_text(*text)) {
        flagged_ = true;
      }
    } else {
      ++pos;
    }
  }
  return !flagged_;
}

bool compact_output_may_hold_findings(std::string_view compact) {
  CompactOutputScan scan;
  return !scan.feed(compact);
}

core::Status verify_reviewed_output_text(sqlite::Connection& connection, std::string_view compact,
                                         const std::function<core::Json()>& build) {
  if (!compact_output_may_hold_findings(compact)) return {};
  return verify_reviewed_output(connection, build());
}

core::Status verify_reviewed_output_pieces(sqlite::Connection& connection, const CompactPieces& write,
                                           const std::function<core::Json()>& build) {
  CompactOutputScan scan;
  write([&scan](std::string_view piece) { scan.feed(piece); });
  if (!scan.may_hold_findings()) return {};
  return verify_reviewed_output(connection, build());
}

}  // namespace kiv::store::content_review
