/*
 * Loads the project manifest, checks it and resolves the directories it authorizes. Text goes
 * through a fixed path: a secret screen of the raw bytes, the TOML parse into a JSON value, a
 * second screen of that value, the record codec, then the manifest rules. load_manifest and
 * parse_manifest differ in how the raw text is screened and meet in parse_screened;
 * validate_manifest serves a manifest already in memory. The codecs at the top adapt the records
 * to what TOML can express.
 */
#include "source/manifest/manifest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "core/codec/record_layout.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "source/access/exact_read.hpp"
#include "source/access/utf8.hpp"
#include "source/mapping/ledger_mapping.hpp"

namespace kiv::core::codec {

// TOML has no null: the manifest's enumerations take its spellings of the unit value in their one-entry
// table form, an empty table or an empty array.
struct AsTomlEnum {};
template <CodecEnum E>
struct Codec<E, AsTomlEnum> : Codec<E, Plain> {
  static Result<E> read(const Json& v) {
    // `{minimal = []}` is rewritten to `{"minimal": null}`, the unit form read_enum takes;
    // `{minimal = {}}` is accepted through the flag below. `{minimal = true}` fits neither and
    // fails.
    if (v.is_object() && v.size() == 1 && v.begin()->is_array() && v.begin()->empty())
      return read_enum<E>(Json{{v.begin().key(), nullptr}});
    return read_enum<E>(v, EnumUnit::NullOrEmptyMap);
  }
};

// An entry's adapter options: a table of TOML values, kept in the JSON value model. TOML has no null and
// no integer beyond the signed 64-bit range, so a copy of the table read from JSON refuses both; a key
// given twice keeps its later value, as a table built entry by entry would.
struct AsTomlTable {};
template <>
struct Codec<Json, AsTomlTable> : Codec<Json, Plain> {
  static constexpr std::string_view kTomlValue = "any valid TOML value";

  static Result<Json> read(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    // Must precede to_toml, which recurses once per nesting level.
    KIV_TRY(detail::check_read_depth(v));
    Json out = v;
    KIV_TRY(to_toml(out));
    return out;
  }
  static bool read_screened(json::TextCursor& cursor, TextScreen& screen, Json& out) {
    // A table the long way would refuse is left to it, which reports why.
    return detail::read_screened_json(cursor, screen, out) && out.is_object() && to_toml(out);
  }
  static Status read_from_text(json::TextReader& in, Json& out) {
    if (in.peek() != '{') return fail(detail::unexpected_text(in, "a map"));
    return value_from_text(in, out);
  }

 private:
  // In place: integers become TOML's signed ones.
  static Status to_toml(Json& v) {
    if (v.is_null()) return fail(invalid_type(v, kTomlValue));
    if (v.is_number_unsigned()) {
      const auto n = v.get<uint64_t>();
      // 9223372036854775807 still fits a signed 64-bit integer and passes; 9223372036854775808 is
      // refused, because the cast below would change its value.
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail(Error::json("u64 value was too large"));
      // Same number, new stored type: JSON equality would not show the difference, but
      // is_number_unsigned does.
      v = static_cast<int64_t>(n);
    }
    if (v.is_structured())
      for (Json& e : v) KIV_TRY(to_toml(e));
    return {};
  }

  // One value at the reader's place, each fault at its own place in the text.
  static Status value_from_text(json::TextReader& in, Json& out) {
    const char c = in.peek();
    if (c == '{' || c == '[') {
      out = c == '{' ? Json::object() : Json::array();
      KIV_TRY(in.enter());
      return in.entries(c == '{' ? '}' : ']', [&]() -> Status {
        // Stays empty and unused for an array, whose entries have no names.
        std::string key;
        if (c == '{') KIV_TRY(in.member_key(key));
        Json e;
        KIV_TRY(value_from_text(in, e));
        // Assigning through operator[] lets the later of two equal keys win: `{"k":1,"k":{"n":2}}`
        // gives `{"k":{"n":2}}`.
        if (c == '{')
          out[std::move(key)] = std::move(e);
        else
          out.push_back(std::move(e));
        return {};
      });
    }
    // A null is refused here, so the one fault left for to_toml to find in a scalar is an integer
    // that is too large.
    if (c == 'n') return fail(detail::unexpected_text(in, kTomlValue));
    KIV_TRY_ASSIGN(out, in.scalar());
    if (Status scalar = to_toml(out); !scalar) return fail(in.positioned(std::move(scalar.error())));
    return {};
  }
};

// The array form needs the first two elements: `["n", "k"]` reads and `["n"]` does not. A standard
// context_profile is left out on writing, while the other defaults are written.
KIV_RECORD_LAYOUT(source::manifest::ProjectConfig, .min_elements = 2,
                  .fields = {field<&R::name>(), field<&R::external_key>(),
                             field<&R::authority_mode, AsTomlEnum>().defaulted(),
                             field<&R::authorized_roots>().defaulted(),
                             field<&R::context_profile, AsTomlEnum>().defaulted().omit_when_default()});
// Being last, `options` may be left out of the array form, which then has five elements.
KIV_RECORD_LAYOUT(source::manifest::SourceSpec,
                  .fields = {field<&R::domain>(), field<&R::role>(), field<&R::path>(), field<&R::locator>(),
                             field<&R::adapter>(), field<&R::options, AsTomlTable>().defaulted()});
KIV_RECORD_LAYOUT(source::manifest::Manifest, .fields = {field<&R::project>(), field<&R::sources>()});

}  // namespace kiv::core::codec

namespace kiv::source::manifest {
namespace {

namespace fs = std::filesystem;

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// fs::canonical needs an existing path, so a missing one fails here with the kind the caller
// chose. The error_code overload reports this without throwing.
core::Result<fs::path> canonical_or(const fs::path& path, core::ErrorKind kind) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return core::fail(core::Error::with_text(kind, ec.message()));
  return out;
}

}  // namespace

// The parse and the rules without the screens that a caller has already run.
static core::Result<Manifest> parse_screened(std::string_view text);
static core::Status validate_rules(const Manifest& m);

std::string location_text(const SourceSpec& spec) {
  if (spec.locator) return *spec.locator;
  return spec.path.value_or(std::string());
}

// Compares names only, so both paths must be canonical already, or links and `..` would mislead
// it. With root `/a/b`, `/a/b/c` is inside, `/a/b-x` differs at the third component, and `/a` ends
// before the root does.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator on the root adds an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

core::Result<Manifest> load_manifest(const fs::path& project_root) {
  KIV_TRY_ASSIGN(fs::path root, canonical_or(project_root, core::ErrorKind::Io));
  KIV_TRY_ASSIGN(fs::path file,
                 canonical_or(root / kManifestRelativePath, core::ErrorKind::SourceUnavailable));
  // Both paths have their links resolved by now, so a manifest linked to a place outside the root
  // is refused before it is read.
  if (!is_within(file, root)) return core::fail(core::Error::rule_violation("manifest escapes project root"));
  KIV_TRY_ASSIGN(std::string bytes, access::read_project_file(file, kManifestReadCap));
  if (auto bad = access::utf8_error(bytes)) return core::fail(core::Error::invalid_input(*bad));
  // The exact read has screened these bytes already, with the fuller source scan.
  return parse_screened(bytes);
}

core::Result<Manifest> parse_manifest(std::string_view text) {
  // Covers comments too, which the parsed document no longer holds.
  KIV_TRY(core::secrets::reject_secret_str(text));
  return parse_screened(text);
}

static core::Result<Manifest> parse_screened(std::string_view text) {
  auto document = core::toml::parse_document(text);
  if (!document) {
    // A Json error from the parser passes through unchanged; other failures share one fixed
    // message.
    if (document.error().kind == core::ErrorKind::Json) return core::fail(std::move(document).error());
    return core::fail(core::Error::invalid_input("invalid source manifest TOML"));
  }
  // Parsing decodes string escapes, so the values can differ from the raw text that was screened.
  KIV_TRY(core::secrets::reject_secret_value(*document));
  auto manifest = core::codec::read<Manifest>(*document);
  if (!manifest) return core::fail(core::Error::invalid_input("source manifest does not match its schema"));
  // Every text of the manifest value came from the document value screened above.
  KIV_TRY(validate_rules(*manifest));
  return std::move(*manifest);
}

core::Status validate_manifest(const Manifest& m) {
  // There is no text to screen here, so the manifest is written to JSON and its values are
  // screened.
  core::Json value = core::codec::to_json(m);
  KIV_TRY(core::secrets::reject_secret_value(value));
  return validate_rules(m);
}

static core::Status validate_rules(const Manifest& m) {
  if (core::text::is_blank(m.project.name) || m.sources.empty())
    return core::fail(core::Error::invalid_input("manifest needs a project name and at least one source"));
  if (m.project.external_key && core::text::is_blank(*m.project.external_key))
    return core::fail(core::Error::invalid_input("project external_key must not be empty"));
  // The domain view points into `m`, which outlives the set, but the location is a fresh string
  // and must be owned. Location texts are compared as written: `g.md` and `./g.md` in one domain
  // count as two, and one file may serve two domains.
  std::set<std::pair<std::string_view, std::string>> seen;
  for (const SourceSpec& s : m.sources) {
    if (!one_of(s.domain, {"goal", "plan", "rules", "ledger", "decisions"}) ||
        !one_of(s.role, {"primary", "supporting"}))
      return core::fail(core::Error::invalid_input(fmt::format(
          "invalid source domain/role: {}/{}; domain is one of goal, plan, rules, ledger, decisions "
          "and role is primary or supporting",
          s.domain, s.role)));
    if (std::find(std::begin(kAdapters), std::end(kAdapters), s.adapter) == std::end(kAdapters))
      return core::fail(core::Error::unsupported_op(
          fmt::format("source adapter {}; the adapters are {}", s.adapter, fmt::join(kAdapters, ", "))));
    if (s.path.has_value() == s.locator.has_value())
      return core::fail(core::Error::invalid_input("each source needs exactly one path or locator"));
    if (mapping::is_ledger_adapter(s.adapter)) {
      // Parsed for its errors and the policy; the mapping itself is not kept.
      KIV_TRY_ASSIGN(mapping::LedgerMapping ledger, mapping::parse_ledger_mapping(s.adapter, s.options));
      if (ledger.ordinary_work_policy &&
          (s.domain != "ledger" || m.project.context_profile != ContextProfile::Minimal))
        return core::fail(
            core::Error::invalid_input("ordinary policy is scoped to a ledger and requires explicit "
                                       "context_profile = minimal; configured "
                                       "rules still apply"));
    }
    if (s.adapter == "yaml-workstream-ledger-v1" && (s.domain != "ledger" || s.role != "primary"))
      return core::fail(core::Error::invalid_input("workstream ledger must be a primary ledger source"));
    const std::string location = location_text(s);
    // `path = ""` passes the exactly-one rule above, since it has a value, and is stopped here.
    if (location.empty()) return core::fail(core::Error::invalid_input("empty source path/locator"));
    if (!seen.emplace(s.domain, location).second)
      return core::fail(core::Error::invalid_input("duplicate source domain/location"));
  }
  return {};
}

core::Result<std::vector<fs::path>> resolve_authorized_roots(const ProjectConfig& config,
                                                             const fs::path& project_root) {
  KIV_TRY_ASSIGN(fs::path root, canonical_or(project_root, core::ErrorKind::Io));
  // The project root is authorized even when the configuration lists nothing.
  std::vector<fs::path> roots{root};
  for (const std::string& entry : config.authorized_roots) {
    const fs::path given(entry);
    KIV_TRY_ASSIGN(fs::path canonical,
                   canonical_or(given.is_absolute() ? given : root / given, core::ErrorKind::Io));
    std::error_code ec;
    if (!fs::is_directory(canonical, ec))
      return core::fail(core::Error::invalid_input("authorized root must be a directory"));
    roots.push_back(std::move(canonical));
  }
  // fs::path orders component by component.
  std::sort(roots.begin(), roots.end());
  // unique drops neighbouring repeats only, so the sort must come first. `a` and `./a` are equal
  // by now because both were canonicalised.
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

bool is_minimal_context_profile(const std::vector<core::Json>& configs) {
  // Without this the loop would accept an empty list.
  if (configs.empty()) return false;
  for (const core::Json& c : configs) {
    if (!c.is_object()) return false;
    const auto it = c.find("context_profile");
    if (it == c.end() || *it != "minimal") return false;
  }
  return true;
}

}  // namespace kiv::source::manifest
