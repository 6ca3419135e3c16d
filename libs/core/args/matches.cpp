/*
 * Stores what the parser found for one command and answers lookups by name. The constructor makes
 * one slot per option and positional of the table, the parser fills them through the mutable
 * accessors, and readers then query them. A lookup of values tries options before positionals, and
 * an unknown name gives the same absent result as one without a value. The command table is kept
 * by pointer, so it must outlive the results.
 */
#include "core/args/matches.hpp"

namespace kiv::core::args {

Matches::Matches(const Command& command)
    : command_(&command), options_(command.options.size()), positionals_(command.positionals.size()) {
  for (size_t i = 0; i < options_.size(); ++i) options_[i].spec = &command.options[i];
}

OptionMatch* Matches::option_match(std::string_view name) {
  for (auto& m : options_) {
    if (m.spec->name == name) return &m;
  }
  return nullptr;
}

const OptionMatch* Matches::find_option(std::string_view name) const {
  for (const auto& m : options_) {
    if (m.spec->name == name) return &m;
  }
  return nullptr;
}

const std::vector<Value>* Matches::find_values(std::string_view name) const {
  if (const auto* m = find_option(name)) return &m->values;
  for (size_t i = 0; i < positionals_.size(); ++i) {
    if (command_->positionals[i].name == name) return &positionals_[i];
  }
  return nullptr;
}

bool Matches::written(std::string_view option) const {
  const auto* m = find_option(option);
  return m != nullptr && m->written;
}

bool Matches::flag(std::string_view option) const {
  // The parser stores no value for a written flag, so the written mark alone is its state.
  return written(option);
}

std::optional<std::string_view> Matches::text(std::string_view name) const {
  const auto* values = find_values(name);
  if (values == nullptr || values->empty()) return std::nullopt;
  // The view points into the stored text and is good only as long as that text is.
  return std::string_view(values->front().text);
}

std::optional<uint64_t> Matches::number(std::string_view name) const {
  const auto* values = find_values(name);
  if (values == nullptr || values->empty()) return std::nullopt;
  return values->front().number;
}

std::optional<int64_t> Matches::integer(std::string_view name) const {
  const auto* values = find_values(name);
  if (values == nullptr || values->empty()) return std::nullopt;
  return values->front().integer;
}

std::vector<std::string> Matches::texts(std::string_view name) const {
  std::vector<std::string> out;
  if (const auto* values = find_values(name)) {
    out.reserve(values->size());
    for (const auto& v : *values) out.push_back(v.text);
  }
  return out;
}

Matches& Matches::start_subcommand(const Command& command) {
  // The child lives on the heap, so the parser's pointer to it stays good when more frames are
  // added or the parent is moved.
  subcommand_ = std::make_unique<Matches>(command);
  return *subcommand_;
}

}  // namespace kiv::core::args
