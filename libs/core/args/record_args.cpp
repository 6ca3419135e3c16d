/*
 * Turns parse results into the JSON object a command's record is read from. matches_to_json covers
 * one command level and skips global options; chosen_to_json walks from a command to its deepest
 * subcommand, merges those objects and adds the globals last.
 */
#include "core/args/record_args.hpp"

namespace kiv::core::args {
namespace {

Json value_json(ValueKind kind, const Value& value) {
  switch (kind) {
    case ValueKind::Unsigned:
      return value.number;
    case ValueKind::Signed:
      return value.integer;
    default:
      return value.text;
  }
}

// A repeatable entry becomes an array even for one value; a single one without values adds no key.
void put(Json& object, std::string key, ValueKind kind, bool repeatable, const std::vector<Value>& values) {
  if (repeatable) {
    Json list = Json::array();
    for (const auto& v : values) list.push_back(value_json(kind, v));
    object[std::move(key)] = std::move(list);
  } else if (!values.empty()) {
    object[std::move(key)] = value_json(kind, values.front());
  }
}

}  // namespace

namespace {

std::string dashes_to_underscores(std::string_view text) {
  std::string name(text);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

}  // namespace

std::string member_name(const Option& option) {
  if (!option.member.empty()) return std::string(option.member);
  return dashes_to_underscores(option.name);
}

namespace {

void put_option(Json& object, const OptionMatch& m) {
  const Option& spec = *m.spec;
  if (spec.kind == ValueKind::Flag) {
    // An unwritten flag with `sets` adds nothing, so it cannot overwrite a member that another
    // flag filled.
    if (spec.sets.empty())
      object[member_name(spec)] = m.written;
    else if (m.written)
      object[member_name(spec)] = spec.sets;
    return;
  }
  // Without this, put would store an empty array instead of leaving the member out.
  if (spec.repeatable && !m.written && m.values.empty()) return;
  put(object, member_name(spec), spec.kind, spec.repeatable, m.values);
}

}  // namespace

Json matches_to_json(const Matches& matches) {
  Json object = Json::object();
  for (const OptionMatch& m : matches.option_matches()) {
    if (m.spec->global) continue;  // the root's options are read once, by the entry
    put_option(object, m);
  }
  const auto positionals = matches.command().positionals;
  for (size_t i = 0; i < positionals.size(); ++i) {
    // Values are found by the positional's index in the command's declaration.
    const auto& values = matches.positional_values(i);
    if (values.empty()) continue;
    put(object, dashes_to_underscores(positionals[i].name), positionals[i].kind, positionals[i].repeatable,
        values);
  }
  return object;
}

Json chosen_to_json(const Matches& command) {
  Json object = Json::object();
  Json subtree = Json::object();
  for (const Matches* level = &command; level != nullptr; level = level->subcommand()) {
    // Deeper levels come later and overwrite equal keys.
    object.update(matches_to_json(*level));
    for (const OptionMatch& m : level->option_matches())
      if (m.spec->global) put_option(subtree, m);
  }
  // Subtree options only fill gaps: a key already in the object keeps its value.
  for (auto& [key, value] : subtree.items())
    if (!object.contains(key)) object[key] = std::move(value);
  return object;
}

}  // namespace kiv::core::args
