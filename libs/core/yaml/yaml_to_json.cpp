/*
 * Converts libyaml's event stream into one Json value in a single pass. One loop pulls the events:
 * a container start pushes a frame on a stack, a container end pops it, and a finished node goes
 * into the frame below or becomes the root. Costs are charged against the caps before a node is
 * placed, and an anchored node is saved so that a later alias can copy it. Plain scalars pass
 * through resolvers that try null, booleans, integers and floats in turn and fall back to a
 * string. The first error ends the read.
 */
#include "core/yaml/yaml_to_json.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/yaml/parser_input.hpp"
#include "core/yaml/yaml_marks.hpp"

namespace kiv::core::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty run is no number, so a lone "-" or "+" fails here once its sign is removed.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) {
  return c >= '0' && c <= '9';
}
bool is_oct(char c) {
  return c >= '0' && c <= '7';
}

// Gives int64_t where the value fits, uint64_t for larger positive values, and nothing when the
// form is wrong or 64 bits are too few. On nothing, resolve_plain goes on to parse_float.
std::optional<Json> parse_integer(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The prefix is looked for in `s`, not in `digits`, so a signed "-0x1F" takes the decimal
  // branch, fails at the "x" and ends up as a string.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    if (!all_of(s.substr(2), is_oct)) return std::nullopt;
    base = 8;
    digits = s.substr(2);
    negative = false;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    if (!all_of(s.substr(2), text::is_hex_digit)) return std::nullopt;
    base = 16;
    digits = s.substr(2);
    negative = false;
  } else if (!all_of(digits, is_dec)) {
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;  // out of range
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(INT64_MAX)) return Json(static_cast<int64_t>(magnitude));
    return Json(magnitude);
  }
  // The negative range reaches one further than the positive. For "-9223372036854775808" the
  // magnitude is 2^63, and the unsigned subtraction wraps to the bit pattern of INT64_MIN without
  // signed overflow.
  if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
    return Json(static_cast<int64_t>(0 - magnitude));
  }
  return std::nullopt;
}

// YAML 1.2 core float form, plus decimal integers too large for 64 bits.
std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return negative ? -HUGE_VAL : HUGE_VAL;
  // Compared with the sign still on, so "-.inf" is a float but "-.nan" stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminating null, which a view does not promise. The scan above has already
  // turned away other forms strtod would take, such as "infinity" or hexadecimal floats.
  std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

Json resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers must be tried first, because parse_float accepts plain digits too: "12" would become
  // a double. Only decimal integers beyond 64 bits, such as "18446744073709551616", get through to
  // it.
  if (auto i = parse_integer(s)) return *i;
  if (auto f = parse_float(s)) {
    if (!std::isfinite(*f)) return nullptr;
    return *f;
  }
  return std::string(s);
}

std::string tag_text(const char* tag) {
  std::string_view t(tag);
  if (t.starts_with(kCoreTagPrefix)) return "!!" + std::string(t.substr(kCoreTagPrefix.size()));
  return std::string(t);
}

// A lone "!" counts as no tag, so such a node is not wrapped in an object.
bool has_explicit_tag(const yaml_char_t* tag) {
  return tag != nullptr && std::string_view(reinterpret_cast<const char*>(tag)) != "!";
}

// The bytes a tag adds to the value, as tag_text writes it; a tag directive can make a short
// handle stand for a long prefix.
size_t tag_size(const yaml_char_t* tag) {
  if (!has_explicit_tag(tag)) return 0;
  std::string_view t(reinterpret_cast<const char*>(tag));
  // Must equal the length of what tag_text returns. For "tag:yaml.org,2002:str" that is 2 + 21 -
  // 18 = 5, the length of "!!str".
  return t.starts_with(kCoreTagPrefix) ? 2 + t.size() - kCoreTagPrefix.size() : t.size();
}

// A finished anchored node with the figures an alias to it needs: the counts are charged and the
// depth is checked without walking the value again.
struct Anchored {
  std::shared_ptr<const Json> value;
  size_t nodes = 0;
  size_t output = 0;
  int depth = 0;
};

// A container whose end event has not come yet. In a mapping, an empty `key` means that the next
// node is a key, a set one that the next node is its value.
struct Frame {
  Json value;
  bool is_map = false;
  std::optional<std::string> key;  // a mapping's pending key
  std::string anchor;
  std::string tag;  // explicit tag text, empty when none
  size_t nodes_at_start = 0;
  size_t output_at_start = 0;
  int max_child_depth = 0;  // deepest container inside, relative to this one
};

// Serves one read: the counters, stack and anchors are not reset, so each text needs its own
// Converter.
class Converter {
 public:
  Converter(std::string_view text, YamlLimits limits, bool require_document)
      : text_(text), limits_(limits), require_document_(require_document) {
    // Zero is replaced here, so count sees real caps only. A text of 1000 bytes gets 69536 nodes
    // and 67536 units of output.
    if (limits_.max_nodes == 0) limits_.max_nodes = 65536 + 4 * text.size();
    if (limits_.max_output == 0) limits_.max_output = 65536 + 2 * text.size();
  }

  std::expected<Json, YamlReadError> run() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser))
      return std::unexpected(
          YamlReadError{Error::invalid_input("yaml: parser could not start"), std::nullopt});
    set_parser_input(parser, text_);
    // All the returns of the loop come back here, so the parser is deleted once on success and
    // failure alike.
    Result<Json> result = loop(parser);
    yaml_parser_delete(&parser);
    if (result) return std::move(*result);
    return std::unexpected(YamlReadError{std::move(result.error()), failed_at_});
  }

 private:
  Result<Json> loop(yaml_parser_t& parser) {
    int documents = 0;
    std::optional<Json> root;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        // A reader error (bad encoding) has a byte offset; the others a character mark.
        size_t offset = parser.error == YAML_READER_ERROR
                            ? parser.problem_offset
                            : byte_offset_of_mark(text_, parser.problem_mark.index);
        return fail_at(parser.problem ? parser.problem : "syntax error", offset);
      }
      // Frees the event on each way out of this iteration, early returns included. Strings taken
      // from the event must therefore be copied if they are to outlive it.
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> guard(&event, yaml_event_delete);
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          if (!root && require_document_) return fail(Error::invalid_input("yaml: stream has no document"));
          return root ? std::move(*root) : Json(nullptr);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return fail(error_at("more than one document", event));
          anchors_.clear();
          break;
        case YAML_SCALAR_EVENT: {
          const auto& s = event.data.scalar;
          std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
          bool tagged = has_explicit_tag(s.tag);
          Json converted = (s.style == YAML_PLAIN_SCALAR_STYLE && !tagged) ? resolve_plain(value)
                                                                           : Json(std::string(value));
          if (tagged) {
            // A tag does not steer how the scalar resolves: "!!str 5" becomes {"!!str": 5} with a
            // number inside, while a quoted scalar stays a string under its tag.
            if (s.style == YAML_PLAIN_SCALAR_STYLE) converted = resolve_plain(value);
            converted =
                Json::object({{tag_text(reinterpret_cast<const char*>(s.tag)), std::move(converted)}});
          }
          // A tagged scalar is two nodes, the wrapping object and the value. "!!str 5" costs 2 + 1
          // + 5 = 8 units of output.
          size_t nodes = tagged ? 2 : 1;
          size_t output = nodes + value.size() + tag_size(s.tag);
          KIV_TRY(count(nodes, output));
          if (s.anchor) {
            anchors_[reinterpret_cast<const char*>(s.anchor)] =
                Anchored{std::make_shared<const Json>(converted), nodes, output, tagged ? 1 : 0};
          }
          KIV_TRY(place(std::move(converted), tagged ? 1 : 0, tagged, event, root));
          break;
        }
        case YAML_ALIAS_EVENT: {
          auto it = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
          // Anchors are recorded once their node is complete, so "&a [*a]" fails here instead of
          // recursing, unless an earlier node already used the name.
          if (it == anchors_.end()) return fail(error_at("unknown anchor", event));
          KIV_TRY(count(it->second.nodes, it->second.output));
          if (static_cast<int>(stack_.size()) + it->second.depth > limits_.max_depth)
            return fail(Error::invalid_input("yaml: nesting too deep"));
          bool container = it->second.value->is_structured();
          KIV_TRY(place(Json(*it->second.value), it->second.depth, container, event, root));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool is_map = event.type == YAML_MAPPING_START_EVENT;
          // Refused at the start event, so the error points to where the collection begins and its
          // contents are not read.
          if (!stack_.empty() && stack_.back().is_map && !stack_.back().key)
            return fail(error_at("a mapping key must be a scalar", event));
          if (static_cast<int>(stack_.size()) + 1 > limits_.max_depth)
            return fail(Error::invalid_input("yaml: nesting too deep"));
          KIV_TRY(count(1, 1));
          Frame f;
          f.is_map = is_map;
          f.value = is_map ? Json::object() : Json::array();
          const yaml_char_t* anchor =
              is_map ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
          const yaml_char_t* tag = is_map ? event.data.mapping_start.tag : event.data.sequence_start.tag;
          if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
          if (has_explicit_tag(tag)) f.tag = tag_text(reinterpret_cast<const char*>(tag));
          f.nodes_at_start = nodes_;
          f.output_at_start = output_;
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // The frame leaves the stack before place runs, since place takes the top of the stack
          // as the parent.
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          // An empty or flat container has depth 1, and "[[1]]" has depth 2; a tag adds one more
          // for its wrapping object.
          int depth = f.max_child_depth + 1;
          Json value = std::move(f.value);
          if (!f.tag.empty()) {
            KIV_TRY(count(1, 1 + f.tag.size()));
            value = Json::object({{f.tag, std::move(value)}});
            ++depth;
          }
          // Must come before place, which takes the value by move. A reused anchor name replaces
          // the earlier entry for the aliases that follow.
          if (!f.anchor.empty()) {
            anchors_[f.anchor] = Anchored{std::make_shared<const Json>(value), nodes_ - f.nodes_at_start,
                                          output_ - f.output_at_start, depth};
          }
          KIV_TRY(place(std::move(value), depth, true, event, root, !f.tag.empty()));
          break;
        }
        default:
          break;
      }
    }
  }

  // Counts nodes about to join the value, and their size, against the caps; checked before
  // an alias's value is copied.
  Status count(size_t nodes, size_t output) {
    // Compares with what is left instead of adding first, so a large request cannot wrap around.
    // The subtraction cannot wrap either, as the totals never pass their caps.
    if (nodes > limits_.max_nodes - nodes_ || output > limits_.max_output - output_)
      return fail(Error::invalid_input("yaml: document expands to too many nodes"));
    nodes_ += nodes;
    output_ += output;
    return {};
  }

  Error error_at(std::string_view what, const yaml_event_t& event) {
    return place_error(what, byte_offset_of_mark(text_, event.start_mark.index));
  }

  // Also records the position in failed_at_, which run hands to the caller. Errors made without
  // this method leave it empty.
  Error place_error(std::string_view what, size_t offset) {
    YamlPosition at = position_at(text_, offset);
    failed_at_ = at;
    return Error::with_details(ErrorKind::InvalidInput,
                               fmt::format("yaml: {} at line {} column {}", what, at.line, at.column),
                               DiagnosticLocation{.line = at.line, .column = at.column});
  }

  std::unexpected<Error> fail_at(std::string_view what, size_t offset) {
    return fail(place_error(what, offset));
  }

  // Puts a finished node into its parent, or makes it the document's root.
  Status place(Json value, int depth, bool structured, const yaml_event_t& event, std::optional<Json>& root,
               bool tagged_collection = false) {
    if (stack_.empty()) {
      root = std::move(value);
      return {};
    }
    Frame& parent = stack_.back();
    if (!parent.is_map) {
      parent.value.push_back(std::move(value));
      if (depth > parent.max_child_depth) parent.max_child_depth = depth;
      return {};
    }
    if (!parent.key) {
      // Key position.
      if (structured || tagged_collection) return fail(error_at("a mapping key must be a scalar", event));
      std::optional<std::string> key;
      if (value.is_string())
        key = value.get<std::string>();
      else if (value.is_boolean())
        key = value.get<bool>() ? "true" : "false";
      else if (value.is_number_unsigned())
        key = std::to_string(value.get<uint64_t>());
      else if (value.is_number_integer())
        key = std::to_string(value.get<int64_t>());
      else if (value.is_number_float())
        key = json::format_float(value.get<double>());
      // Null lands here, and so do ".inf" and ".nan", which resolve_plain has already turned into
      // null.
      if (!key) return fail(error_at("a mapping key must be a string, boolean or number", event));
      // Compares the converted text, so 1.50 and 1.5 clash as "1.5".
      if (parent.value.contains(*key)) return fail(error_at("duplicate mapping key", event));
      parent.key = std::move(*key);
      return {};
    }
    parent.value[*parent.key] = std::move(value);
    // Clearing the key puts the mapping back in key position for the next node.
    parent.key.reset();
    if (depth > parent.max_child_depth) parent.max_child_depth = depth;
    return {};
  }

  std::string_view text_;
  YamlLimits limits_;
  bool require_document_;
  std::optional<YamlPosition> failed_at_;
  // The open containers, outermost first; its size is the current nesting depth.
  std::vector<Frame> stack_;
  std::map<std::string, Anchored> anchors_;
  size_t nodes_ = 0;
  size_t output_ = 0;
};

}  // namespace

std::expected<Json, YamlReadError> read_yaml_document(std::string_view text, YamlLimits limits) {
  return Converter(text, limits, true).run();
}

// Answers by the reader's own resolver, so the two cannot disagree. It does not look at syntax: "#
// x" gives true although a reader would take it for a comment.
bool plain_scalar_reads_as_string(std::string_view text) {
  return resolve_plain(text).is_string();
}

Result<Json> yaml_to_json(std::string_view text, YamlLimits limits) {
  auto read = Converter(text, limits, false).run();
  // Only the position field is dropped; the message still names line and column where they are
  // known.
  if (!read) return std::unexpected(std::move(read.error().error));
  return std::move(*read);
}

}  // namespace kiv::core::yaml
