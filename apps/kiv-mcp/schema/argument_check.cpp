/*
 * Checks the arguments of a tool call against the tool's JSON schema and reports the first
 * refusal, pointing at the member concerned. The ArgumentChecks constructor stores the schemas,
 * compiles their patterns and marks the texts whose bounds count characters; check() then only
 * reads that state. Checker walks schema and value together, and a refusal gains its path on the
 * way out through the enclosing members and elements. The refusing keyword travels as the error's
 * text until ArgumentChecks::check uses it, with the path, to find the tool's own words for the
 * bound and build the final error.
 */
#include "kiv-mcp/schema/argument_check.hpp"

#include <fmt/format.h>
// Has to come before pcre2.h, where it selects the 8-bit library that the plain pcre2_ names then
// stand for.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/text.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

using core::Json;

// Compiled patterns keyed by their source text, so a pattern that several schemas share is
// compiled once. It is filled while the checks are built and read through const lookups after
// that.
struct ArgumentChecks::Patterns {
  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  // std::less<> lets found_in look up a string_view without building a string first.
  std::map<std::string, std::unique_ptr<pcre2_code, Free>, std::less<>> compiled;

  void add(const std::string& pattern) {
    if (compiled.contains(pattern)) return;
    int error = 0;
    PCRE2_SIZE offset = 0;
    // ECMAScript's `$` ends the text only, never before a final newline, and its `\uhhhh` and `\xhh`
    // escapes name a character.
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX, &error, &offset, nullptr);
    // A pattern that does not compile is a mistake in the schema and not in a caller's arguments,
    // so the process stops while the checks are being built instead of refusing calls later.
    if (!code) {
      std::fprintf(stderr, "published schema pattern %s failed to compile\n", pattern.c_str());
      std::abort();
    }
    compiled.emplace(pattern, std::unique_ptr<pcre2_code, Free>(code));
  }

  // Whether the pattern is found in the text; a text PCRE2 cannot read matches nothing.
  bool found_in(std::string_view pattern, std::string_view text) const {
    auto held = compiled.find(pattern);
    if (held == compiled.end()) return false;
    // The match data is what a match writes to. Making it for each call leaves the shared compiled
    // code read-only.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(held->second.get(), nullptr);
    if (!data) return false;
    // The pattern may be found anywhere in the text, so a schema that means the whole text has to
    // carry `^` and `$` itself.
    const int rc = pcre2_match(held->second.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               0, data, nullptr);
    pcre2_match_data_free(data);
    // A match gives one more than the highest group that was set, so at least 1; no match and text
    // that is not valid UTF-8 both give a negative code.
    return rc > 0;
  }
};

namespace {

using Patterns = ArgumentChecks::Patterns;

// Walks the schema without regard to keywords, so patterns under properties, items or alternatives
// are all reached. A property that happens to be named `pattern` holds an object, not a string,
// and is descended into. The walk must reach whatever Checker reaches, because found_in answers
// false for a pattern that was not compiled.
void collect_patterns(const Json& schema, Patterns& patterns) {
  if (schema.is_array()) {
    for (const Json& item : schema) collect_patterns(item, patterns);
    return;
  }
  if (!schema.is_object()) return;
  for (const auto& [key, value] : schema.items()) {
    if (key == "pattern" && value.is_string())
      patterns.add(value.get_ref<const std::string&>());
    else
      collect_patterns(value, patterns);
  }
}

// A refusal at the value being checked by the schema keyword `keyword`; each member or element it leaves
// comes in front of its member as it goes out (codec::at_member, at_element). Its text is the keyword,
// which ArgumentChecks::check reads to find the words of a bound; it is never shown.
core::Error refusal(std::string_view keyword, std::string expected, std::optional<std::string> found) {
  return core::Error::with_details(core::ErrorKind::Json, std::string(keyword),
                                   core::SchemaMismatchDetails{{}, std::move(expected), std::move(found)});
}

// 1 gives `1 item`; 0 and 2 give `0 items` and `2 items`. The noun has to be one that takes a
// plain s.
std::string counted(uint64_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. `é` is the
// two bytes C3 A9, of which only C3 counts, so the result is 1 where size() is 2.
size_t characters(std::string_view s) {
  size_t count = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// A long text is cut to a prefix with its full size beside it, so that a refusal does not send a
// large argument back.
std::string string_found(const std::string& s) {
  if (s.size() <= core::text::kMaxEchoBytes) return "string " + core::text::debug_quoted(s);
  return fmt::format("string {}... ({} bytes)", core::text::debug_quoted(core::text::echo_prefix(s)),
                     s.size());
}

// What stood where a refusal points, in JSON's words.
std::string found_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float:
      return fmt::format("number `{}`", core::json::format_float(v.get<double>()));
    case Json::value_t::string:
      return string_found(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "an array of " + counted(v.size(), "item");
    case Json::value_t::object:
      return "an object of " + counted(v.size(), "member");
    default:
      return "null";
  }
}

// A schema value as an expectation names it: a text as it stands, anything else in its JSON form.
std::string value_words(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return core::json::compact(v);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ", ";
    out += word;
  }
  return out;
}

// Three words give `a, b or c`, two give `a or b`, and one stands by itself.
std::string alternatives(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

// A number written with a fraction or an exponent is no integer here: the tools read integers exactly, and
// would refuse it later with the reader's words.
bool is_integral(const Json& v) {
  return v.is_number_integer();
}

// A name outside these seven fits no value, so a schema that uses one refuses whatever it is
// given.
bool has_type(const Json& v, std::string_view type) {
  if (type == "string") return v.is_string();
  if (type == "integer") return is_integral(v);
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return false;
}

// Exact for every 64-bit integer on the targets this builds for (an 80-bit mantissa).
long double number_of(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
  return static_cast<long double>(v.get<double>());
}

const Json* member(const Json& schema, std::string_view key) {
  auto it = schema.find(key);
  return it == schema.end() ? nullptr : &*it;
}

// The number under a counting keyword such as maxLength, or nothing when it is absent, negative or
// no integer; the callers then skip that bound. Unsigned values are read as such first, so one
// above the int64 range keeps its value.
std::optional<uint64_t> count_of(const Json& schema, std::string_view key) {
  const Json* held = member(schema, key);
  if (!held || !held->is_number_integer()) return std::nullopt;
  if (held->is_number_unsigned()) return held->get<uint64_t>();
  const int64_t count = held->get<int64_t>();
  return count < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(count));
}

// A schema whose least value is 0 (a non-negative integer, when its type is an integer).
bool least_zero(const Json& schema) {
  const Json* minimum = member(schema, "minimum");
  return minimum && minimum->is_number() && number_of(*minimum) == 0 && !member(schema, "exclusiveMinimum");
}

// `type` may be one name or a list. ["integer","null"] gives true; ["integer","number"] gives
// false, because a fraction is accepted there.
bool takes_integers_only(const Json& schema) {
  const Json* type = member(schema, "type");
  if (!type) return false;
  if (type->is_string()) return *type == "integer";
  bool integer = false;
  for (const Json& name : *type) {
    if (name == "number") return false;
    integer = integer || name == "integer";
  }
  return integer;
}

std::string type_words(const Json& schema, std::string_view type) {
  // check_number words a value below zero the same way, so a text and a negative number given for
  // the same count are told the same expectation.
  if (type == "integer" && least_zero(schema)) return "a non-negative integer";
  if (type == "string") return "a string";
  if (type == "integer") return "an integer";
  if (type == "number") return "a number";
  if (type == "boolean") return "a boolean";
  if (type == "array") return "an array";
  if (type == "object") return "an object";
  return std::string(type);
}

// The mark a text's schema takes, in the checks' own copy, when its tool counts its characters only.
constexpr std::string_view kCountsCharacters = "x-kiv-counts-characters";

// Reached while the checks are built: a bound whose member is not in its tool's schema is a
// mistake in the program's own tables, so it ends the process. The lengths are passed to fprintf
// because a string_view need not end in a null byte.
[[noreturn]] void unknown_bound(std::string_view tool, std::string_view member) {
  std::fprintf(stderr, "argument checks: %.*s: a bound naming no member: %.*s\n",
               static_cast<int>(tool.size()), tool.data(), static_cast<int>(member.size()), member.data());
  std::abort();
}

// The steps of a pointer, unescaped, and whether each names an element.
struct Step {
  std::string name;
  bool element = false;
};
// `/items/0/a~1b` gives the steps `items`, `0` (an element) and `a/b`. An empty pointer, or one
// that does not start with a slash, gives no steps.
std::vector<Step> steps_of(std::string_view pointer) {
  std::vector<Step> steps;
  size_t at = 0;
  while (at < pointer.size() && pointer[at] == '/') {
    const size_t next = std::min(pointer.find('/', at + 1), pointer.size());
    Step step{std::string(pointer.substr(at + 1, next - at - 1))};
    // Digits alone make a step an element. The text cannot tell an index from an object member
    // named with digits, so value_at tries the member first.
    step.element = !step.name.empty() && step.name.find_first_not_of("0123456789") == std::string::npos;
    // The search moves past each replaced character, so the result of one escape is not read as
    // the start of another: `~01` becomes `~1` and not `/`.
    for (size_t i = 0; (i = step.name.find('~', i)) != std::string::npos; ++i)
      step.name.replace(i, 2, step.name.compare(i, 2, "~1") == 0 ? "/" : "~");
    steps.push_back(std::move(step));
    at = next;
  }
  return steps;
}

// The schema of a member named `name` within `node`: among its properties, its elements' or those of one
// of its alternatives.
Json* property_schema(Json& node, const std::string& name) {
  if (!node.is_object()) return nullptr;
  auto properties = node.find("properties");
  // The node's own properties win over those of its elements, and these over the alternatives.
  // Among alternatives the first one that has the name is taken, even if later ones define it too.
  if (properties != node.end() && properties->contains(name)) return &(*properties)[name];
  // Goes through `items` without using up a step, so the bound `/entries/name` reaches the member
  // `name` of the elements of `entries`.
  if (auto items = node.find("items"); items != node.end())
    if (Json* found = property_schema(*items, name)) return found;
  for (const char* alternatives : {"oneOf", "anyOf"})
    if (auto branches = node.find(alternatives); branches != node.end() && branches->is_array())
      for (Json& branch : *branches)
        if (Json* found = property_schema(branch, name)) return found;
  return nullptr;
}

// The schema of the member a bound names (no element steps), within a tool's schema.
Json* member_schema(Json& schema, std::string_view member) {
  Json* node = &schema;
  for (const Step& step : steps_of(member)) {
    node = property_schema(*node, step.name);
    if (!node) return nullptr;
  }
  return node;
}

}  // namespace

// Null when a step leads nowhere; an empty pointer gives the arguments themselves. The result
// points into `arguments` and must not outlive it.
const Json* value_at(const Json& arguments, std::string_view pointer) {
  const Json* node = &arguments;
  for (const Step& step : steps_of(pointer)) {
    // A member is tried before an index, so `/0` finds the member "0" of an object and the first
    // element of an array. An index too large for size_t fails to parse and leads nowhere.
    if (node->is_object() && node->contains(step.name)) {
      node = &node->at(step.name);
    } else if (size_t index = 0;
               node->is_array() && step.element &&
               std::from_chars(step.name.data(), step.name.data() + step.name.size(), index).ec ==
                   std::errc() &&
               index < node->size()) {
      node = &node->at(index);
    } else {
      return nullptr;
    }
  }
  return node;
}

namespace {

bool holds(const std::vector<std::string>& keywords, std::string_view keyword) {
  return std::find(keywords.begin(), keywords.end(), keyword) != keywords.end();
}

// The words of the bound that refused the value at `pointer` with `keyword`, where its tool says them.
std::optional<std::string> bound_words(const std::vector<MemberBound>& bounds, std::string_view pointer,
                                       std::string_view keyword, const Json& arguments) {
  const std::vector<Step> steps = steps_of(pointer);
  // A refusal of the arguments as a whole names no member, so no bound can speak for it.
  if (steps.empty()) return std::nullopt;
  // Bounds name members without element steps, so `/tags/3` is looked up as `/tags`, and
  // `/entries/2/name` as `/entries/name`.
  std::string member;
  for (const Step& step : steps)
    if (!step.element) member += "/" + step.name;
  // A pointer that ends in an element is matched against the bound's item_keywords: when `/tags/3`
  // is refused by maxLength, the bound on `/tags` has to list maxLength there and not under its
  // own keywords.
  const bool element = steps.back().element;
  for (const MemberBound& bound : bounds) {
    if (!bound.words) continue;
    // A bound marked `within` speaks for whatever lies below its member, whichever keyword refused
    // it. The added slash keeps a bound on `/tag` from taking in `/tags`.
    const bool inside = bound.within && member.starts_with(bound.member + "/");
    if (!inside &&
        (bound.member != member || !holds(element ? bound.item_keywords : bound.keywords, keyword)))
      continue;
    // The first bound that fits decides, so a narrow bound has to stand before a wide one that
    // covers it.
    return bound.words(Refused{arguments, pointer, keyword});
  }
  return std::nullopt;
}

// Validates by recursion: check() tests one value against one schema and calls itself for members,
// elements and alternatives. The first refusal ends the walk, so the order of the tests decides
// what the caller is told. It holds the patterns by reference and must not outlive them.
class Checker {
 public:
  explicit Checker(const Patterns& patterns) : patterns_(patterns) {}

  // `selector`: the alternative of an `anyOf`, whose required members are given only when not null.
  core::Status check(const Json& schema, const Json& value, bool selector = false) const {
    if (!schema.is_object()) return {};
    // The type is tested first, so a text given where a number belongs is refused for its type and
    // not by a later keyword such as enum.
    KIV_TRY(check_type(schema, value));
    if (const Json* constant = member(schema, "const"); constant && value != *constant)
      return core::fail(refusal("const", value_words(*constant), found_of(value)));
    if (const Json* values = member(schema, "enum"); values && values->is_array()) {
      bool listed = false;
      std::vector<std::string> words;
      for (const Json& allowed : *values) {
        listed = listed || allowed == value;
        words.push_back(value_words(allowed));
      }
      if (!listed) {
        // A single allowed value is named by itself, since `one of` would promise a choice.
        std::string expected = words.size() == 1 ? words.front() : "one of " + joined(words);
        return core::fail(refusal("enum", std::move(expected), found_of(value)));
      }
    }
    if (value.is_string()) KIV_TRY(check_string(schema, value.get_ref<const std::string&>()));
    if (value.is_number()) KIV_TRY(check_number(schema, value));
    if (value.is_array()) KIV_TRY(check_array(schema, value));
    if (value.is_object()) KIV_TRY(check_object(schema, value));
    if (const Json* any = member(schema, "anyOf"); any && any->is_array()) KIV_TRY(check_any_of(*any, value));
    if (const Json* one = member(schema, "oneOf"); one && one->is_array()) KIV_TRY(check_one_of(*one, value));
    if (value.is_object()) KIV_TRY(check_required(schema, value, selector));
    return {};
  }

 private:
  const Patterns& patterns_;

  core::Status check_type(const Json& schema, const Json& value) const {
    const Json* type = member(schema, "type");
    if (!type) return {};
    std::vector<std::string> words;
    // Collects the wording of each type as it tests it. The words are used when no type fits, and
    // by then they name the whole list.
    auto accepts = [&](const Json& name) {
      if (!name.is_string()) return false;
      const auto& text = name.get_ref<const std::string&>();
      words.push_back(type_words(schema, text));
      return has_type(value, text);
    };
    bool accepted = false;
    if (type->is_array()) {
      for (const Json& name : *type) accepted = accepts(name) || accepted;
    } else {
      accepted = accepts(*type);
    }
    if (accepted) return {};
    return core::fail(refusal("type", alternatives(words), found_of(value)));
  }

  core::Status check_string(const Json& schema, const std::string& text) const {
    const size_t length = characters(text);
    if (auto least = count_of(schema, "minLength"); least && length < *least)
      return core::fail(
          refusal("minLength", "a string of at least " + counted(*least, "character"), string_found(text)));
    // Characters are tested before bytes, so a text that exceeds both is refused in characters.
    // With a bound of 4, `éééé` has 4 characters but 8 bytes: it passes the first test and is
    // refused by the second, unless its schema carries the mark.
    if (auto most = count_of(schema, "maxLength"); most) {
      if (length > *most)
        return core::fail(refusal("maxLength", "a string of at most " + counted(*most, "character"),
                                  fmt::format("a string of {}", counted(length, "character"))));
      // The tools count a text's bound in bytes, but where one says it counts characters.
      if (text.size() > *most && !schema.contains(kCountsCharacters))
        return core::fail(refusal("maxLength", "a string of at most " + counted(*most, "byte"),
                                  fmt::format("a string of {}", counted(text.size(), "byte"))));
    }
    if (const Json* pattern = member(schema, "pattern"); pattern && pattern->is_string()) {
      const auto& source = pattern->get_ref<const std::string&>();
      if (!patterns_.found_in(source, text)) {
        // A pattern that has words is described by them; otherwise its source is shown, so the
        // caller still learns what was expected.
        const std::string_view words = pattern_words(source);
        std::string expected = words.empty() ? "a string matching " + source : std::string(words);
        return core::fail(refusal("pattern", std::move(expected), string_found(text)));
      }
    }
    return {};
  }

  core::Status check_number(const Json& schema, const Json& value) const {
    const long double number = number_of(value);
    if (const Json* least = member(schema, "minimum");
        least && least->is_number() && number < number_of(*least)) {
      // For an integer type, -1 against a minimum of 0 gives `a non-negative integer`; 0 against a
      // minimum of 1 gives `at least 1`.
      std::string expected = least_zero(schema) && takes_integers_only(schema)
                                 ? std::string("a non-negative integer")
                                 : "at least " + core::json::compact(*least);
      return core::fail(refusal("minimum", std::move(expected), found_of(value)));
    }
    if (const Json* most = member(schema, "maximum"); most && most->is_number() && number > number_of(*most))
      return core::fail(refusal("maximum", "at most " + core::json::compact(*most), found_of(value)));
    return {};
  }

  core::Status check_array(const Json& schema, const Json& value) const {
    if (auto least = count_of(schema, "minItems"); least && value.size() < *least)
      return core::fail(
          refusal("minItems", "an array of at least " + counted(*least, "item"), found_of(value)));
    // The length is settled before the elements are looked at, so an array that is too long is
    // refused without walking it.
    if (auto most = count_of(schema, "maxItems"); most && value.size() > *most)
      return core::fail(
          refusal("maxItems", "an array of at most " + counted(*most, "item"), found_of(value)));
    if (const Json* items = member(schema, "items"); items && items->is_object()) {
      for (size_t i = 0; i < value.size(); ++i)
        if (core::Status held = check(*items, value[i]); !held)
          return core::fail(core::codec::at_element(std::move(held.error()), i));
    }
    return {};
  }

  // What was given is checked before what is missing: an unknown member, then each member's value; the
  // alternatives and then the required members (check_required) come after.
  core::Status check_object(const Json& schema, const Json& value) const {
    const Json* properties = member(schema, "properties");
    if (properties && !properties->is_object()) properties = nullptr;
    const Json* additional = member(schema, "additionalProperties");
    // `false` refuses members that `properties` does not name, and a schema admits them when their
    // values fit it. `true` or no keyword sets no limit.
    if (additional && (additional->is_object() || *additional == Json(false))) {
      for (const auto& [key, held] : value.items()) {
        if (properties && properties->contains(key)) continue;
        if (additional->is_object()) {
          if (core::Status fits = check(*additional, held); !fits)
            return core::fail(core::codec::at_member(std::move(fits.error()), key));
          continue;
        }
        std::vector<std::string_view> names;
        if (properties)
          for (const auto& [name, _] : properties->items()) names.push_back(name);
        std::string expected =
            names.empty() ? "no member at all" : "a member named " + core::codec::list_names(names);
        return core::fail(core::codec::at_member(
            refusal("additionalProperties", std::move(expected), "an unknown member"), key));
      }
    }
    if (auto most = count_of(schema, "maxProperties"); most && value.size() > *most)
      return core::fail(
          refusal("maxProperties", "an object of at most " + counted(*most, "member"), found_of(value)));
    // A key is checked as if it were a text value, so the length, pattern and enum keywords work
    // on member names as well.
    if (const Json* names = member(schema, "propertyNames"); names && names->is_object()) {
      for (const auto& [key, _] : value.items())
        if (core::Status fits = check(*names, Json(key)); !fits)
          return core::fail(core::codec::at_member(std::move(fits.error()), key));
    }
    if (properties) {
      // Follows the order of the schema's properties and not that of the given members, which
      // decides the one reported when two are bad. A property that was not given is passed over
      // and left to check_required.
      for (const auto& [key, property] : properties->items()) {
        auto given = value.find(key);
        if (given == value.end()) continue;
        if (core::Status fits = check(property, *given); !fits)
          return core::fail(core::codec::at_member(std::move(fits.error()), key));
      }
    }
    return {};
  }

  core::Status check_required(const Json& schema, const Json& value, bool selector) const {
    if (const Json* required = member(schema, "required"); required && required->is_array()) {
      for (const Json& name : *required) {
        if (!name.is_string()) continue;
        const auto& key = name.get_ref<const std::string&>();
        auto given = value.find(key);
        // Within an alternative of anyOf a null counts as not given: {"id":null} fails a branch
        // that requires `id`. Elsewhere a null satisfies `required`, and the type check judges it.
        // The refusal says what was found only when the member is there.
        if (given == value.end() || (selector && given->is_null()))
          return core::fail(core::codec::at_member(
              refusal("required", "a required member",
                      given == value.end() ? std::nullopt : std::optional(found_of(*given))),
              key));
      }
    }
    return {};
  }

  // The alternatives that each only require one member: the names they require.
  static std::optional<std::vector<std::string_view>> required_names(const Json& branches) {
    std::vector<std::string_view> names;
    for (const Json& branch : branches) {
      const Json* required = branch.is_object() ? member(branch, "required") : nullptr;
      if (!required || !required->is_array() || required->size() != 1 || !(*required)[0].is_string())
        return std::nullopt;
      // A branch with a further keyword asks for more than one member's presence, so a wording
      // that just lists names would not be true of it.
      for (const auto& [key, _] : branch.items())
        if (key != "required" && key != "properties") return std::nullopt;
      names.push_back((*required)[0].get_ref<const std::string&>());
    }
    return names;
  }

  core::Status check_any_of(const Json& branches, const Json& value) const {
    std::optional<core::Error> first;
    for (const Json& branch : branches) {
      // `true` makes the branch a selector. One fit is enough, so the remaining branches are not
      // tried.
      core::Status fits = check(branch, value, true);
      if (fits) return {};
      if (!first) first = std::move(fits.error());
    }
    // No failure was kept, so the list of alternatives was empty, and an empty list refuses
    // nothing.
    if (!first) return {};
    // Alternatives that each name a member: give one of them.
    if (auto names = required_names(branches); names && !names->empty() && value.is_object()) {
      // A refusal has to point at one place, so it takes the name that the first alternative
      // requires, while its words list the names of them all.
      const std::string_view key = names->front();
      auto given = value.find(key);
      const std::string named = "a member named " + core::codec::list_names(*names);
      core::Error refused = given == value.end()
                                ? refusal("anyOf", named, std::nullopt)
                                : refusal("anyOf", named + " that is not null", found_of(*given));
      return core::fail(core::codec::at_member(std::move(refused), key));
    }
    // Alternatives of another shape have no common wording, so the first one's own refusal is
    // passed on.
    return core::fail(std::move(*first));
  }

  // The member every alternative fixes with a `const`, which tells them apart.
  static std::optional<std::string> discriminator(const Json& branches) {
    if (branches.empty() || !branches[0].is_object()) return std::nullopt;
    const Json* first = member(branches[0], "properties");
    if (!first || !first->is_object()) return std::nullopt;
    // Takes the first key that has a `const` in each branch. Branches that fix `kind` to "a" and
    // to "b" give `kind`; a key without a `const` in one of them is passed over.
    for (const auto& [key, _] : first->items()) {
      bool everywhere = true;
      for (const Json& branch : branches) {
        const Json* properties = branch.is_object() ? member(branch, "properties") : nullptr;
        const Json* property = properties && properties->is_object() ? member(*properties, key) : nullptr;
        everywhere = everywhere && property && property->is_object() && property->contains("const");
      }
      if (everywhere) return key;
    }
    return std::nullopt;
  }

  core::Status check_one_of(const Json& branches, const Json& value) const {
    std::vector<core::Error> failures;
    size_t fitting = 0;
    // Goes on after a fit, because two fits are a refusal as well. When none fits, `failures` has
    // one entry for each branch in the same order, and the use of failures[i] for branches[i]
    // below rests on that.
    for (const Json& branch : branches) {
      core::Status fits = check(branch, value);
      if (fits)
        ++fitting;
      else
        failures.push_back(std::move(fits.error()));
    }
    if (fitting == 1) return {};
    if (fitting > 1) return core::fail(refusal("oneOf", "exactly one of the alternatives", found_of(value)));
    if (failures.empty()) return {};
    const std::optional<std::string> key = discriminator(branches);
    // Without a member that tells the alternatives apart, nothing shows which one was meant, so
    // the first one's refusal is given.
    if (!key || !value.is_object()) return core::fail(std::move(failures.front()));
    auto given = value.find(*key);
    std::vector<std::string> kinds;
    for (size_t i = 0; i < branches.size(); ++i) {
      // These lookups cannot throw, because discriminator has found this `const` in each of the
      // branches.
      const Json& constant = branches[i].at("properties").at(*key).at("const");
      // The caller chose this alternative by its `const`, so its own refusal is the useful one:
      // {"kind":"b"} with a bad size is judged by the branch for "b" and not by the first.
      if (given != value.end() && *given == constant) return core::fail(std::move(failures[i]));
      kinds.push_back(value_words(constant));
    }
    if (given == value.end())
      return core::fail(core::codec::at_member(refusal("required", "a required member", std::nullopt), *key));
    return core::fail(
        core::codec::at_member(refusal("oneOf", "one of " + joined(kinds), found_of(*given)), *key));
  }
};

}  // namespace

ArgumentChecks::ArgumentChecks(std::vector<Tool> tools, MemberBounds bounds) : bounds_(std::move(bounds)) {
  auto patterns = std::make_shared<Patterns>();
  for (Tool& tool : tools) {
    // Patterns are collected before the next line moves the schema away. If two tools share a
    // name, the later schema replaces the earlier one.
    collect_patterns(tool.input_schema, *patterns);
    schemas_.insert_or_assign(std::string(tool.name), std::move(tool.input_schema));
  }
  for (const auto& [tool, members] : bounds_) {
    auto schema = schemas_.find(tool);
    // Bounds for a tool that is not among the given ones are skipped, while an unknown member of a
    // given tool ends the process.
    if (schema == schemas_.end()) continue;
    for (const MemberBound& bound : members) {
      Json* held = member_schema(schema->second, bound.member);
      if (!held) unknown_bound(tool, bound.member);
      // The mark sits in the stored schema, so check_string can tell characters from bytes without
      // knowing which tool it serves.
      if (bound.counts_characters) (*held)[std::string(kCountsCharacters)] = true;
    }
  }
  patterns_ = std::move(patterns);
}

core::Status ArgumentChecks::check(std::string_view tool, const Json& arguments) const {
  auto schema = schemas_.find(tool);
  // A tool without a schema here passes, and its arguments are not judged.
  if (schema == schemas_.end()) return {};
  core::Status fits = Checker(*patterns_).check(schema->second, arguments);
  if (fits) return {};
  const core::Error& refused = fits.error();
  std::optional<std::string> words;
  auto bounds = bounds_.find(tool);
  const auto* details = refused.details<core::SchemaMismatchDetails>();
  // The path and the keyword together select the bound. Without bounds for the tool, or without a
  // bound that fits, the general mismatch text is used instead.
  if (bounds != bounds_.end() && details)
    words = bound_words(bounds->second, details->member, refused.text, arguments);
  return core::fail(core::codec::mismatch_error(words.value_or(std::string(args::kSchemaMismatch)), refused));
}

}  // namespace kiv::mcp::schema
