// The YAML reads of one writer's command. A reviewed write reads the same ledger bytes at every
// step it takes (the record it edits, the edit, the edited text read back, the candidate's check,
// the refresh after the write), and a ledger of ten thousand records costs a parse, a tree and a
// secret screen each time; a command that holds one DocumentReads and hands it to each step reads
// each text once: every later read of the same bytes is given what the first one made.
//
// Texts are told apart by their bytes alone. What is kept lives as long as the reads, which a
// command holds for its own life; nothing is dropped early, so every reference handed out stays
// valid. In a cross-checked build each read of held bytes is made again and held to the first.
#pragma once

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "source/yaml/document_index.hpp"

namespace kiv::source::yaml {

class DocumentReads {
 public:
  using Value = std::expected<core::Json, core::yaml::YamlReadError>;

  DocumentReads() = default;
  DocumentReads(const DocumentReads&) = delete;
  DocumentReads& operator=(const DocumentReads&) = delete;
  DocumentReads(DocumentReads&&) = default;
  DocumentReads& operator=(DocumentReads&&) = default;

  // The value core::yaml::read_yaml_document(text) gives (its default limits), read once.
  const Value& value(std::string_view text);
  // The value of `text` when a read kept it; nothing is read here.
  const core::Json* held_value(std::string_view text) const;

  // The format-keeping index parse_single_document(text) gives, made once. It views the reads'
  // own copy of the bytes, equal to `text`, so its offsets are offsets into `text`.
  const core::Result<YamlDocument>& index(std::string_view text);

  // core::secrets::reject_secret_text(text), run until the text has passed once.
  core::Status reject_secret_text(std::string_view text);

  // Whether the value of `text` was found free of secrets as a whole document (the ledger
  // reader's screen of every text and key of the value), and the record that it was.
  bool value_screened(std::string_view text) const;
  void mark_value_screened(std::string_view text);

  // How many distinct texts the reads hold.
  size_t texts() const { return texts_.size(); }

 private:
  struct Text {
    std::string bytes;
    std::optional<Value> value;
    std::optional<core::Result<YamlDocument>> index;
    bool text_clean = false;
    bool value_clean = false;
  };
  Text* find(std::string_view text);
  const Text* find(std::string_view text) const;
  Text& entry(std::string_view text);

  // A deque keeps each text where it is as more are added: the indexes view their bytes.
  std::deque<Text> texts_;
};

// The value of `text` through `reads` when a command holds them, else read here into `own`.
const DocumentReads::Value& read_value(DocumentReads* reads, std::string_view text,
                                       std::optional<DocumentReads::Value>& own);

}  // namespace kiv::source::yaml
