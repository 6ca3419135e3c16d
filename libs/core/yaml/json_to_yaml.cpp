/*
 * Turns a Json value into YAML text by feeding events to libyaml's emitter. json_to_yaml checks
 * the value, write opens a stream with one document, node walks the value recursively, and the
 * emitter passes its bytes to append_output, which collects them in out_. The first failing event
 * ends the walk and becomes the error. An Emitter serves a single write, which ends the stream and
 * moves out_ away.
 */
#include "core/yaml/json_to_yaml.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <string>

#include "core/yaml/yaml_to_json.hpp"

namespace kiv::core::yaml {
namespace {

// libyaml calls this whenever it flushes its buffer; returning 0 would tell it that writing
// failed.
int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

yaml_char_t* bytes(std::string_view text) {
  // libyaml takes non-const pointers but only reads scalar values.
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
}

class Emitter {
 public:
  // A failed start is only recorded here: write reports it, and the destructor then skips the
  // delete.
  Emitter() { ready_ = yaml_emitter_initialize(&emitter_) != 0; }
  ~Emitter() {
    if (ready_) yaml_emitter_delete(&emitter_);
  }
  // The emitter owns heap buffers and keeps a pointer to out_, so a copy would free the buffers
  // twice.
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  Result<std::string> write(const Json& value) {
    if (!ready_) return fail(Error::invalid_input("yaml: emitter could not start"));
    yaml_emitter_set_output(&emitter_, append_output, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
    // One variable can be reused because yaml_emitter_emit takes over the event's contents, even
    // when it fails.
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    KIV_TRY(emit(event));
    // The final 1 makes the start implicit, so no "---" line is written.
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    KIV_TRY(emit(event));
    KIV_TRY(node(value));
    yaml_document_end_event_initialize(&event, 1);
    KIV_TRY(emit(event));
    yaml_stream_end_event_initialize(&event);
    KIV_TRY(emit(event));
    return std::move(out_);
  }

 private:
  Status emit(yaml_event_t& event) {
    if (yaml_emitter_emit(&emitter_, &event) != 0) return {};
    const char* problem = emitter_.problem != nullptr ? emitter_.problem : "emitter failed";
    return fail(Error::invalid_input(fmt::format("yaml: {}", problem)));
  }

  Status scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t event;
    // The two flags allow the tag to be left out, so the quotes alone tell the string "1" from the
    // number 1.
    if (!yaml_scalar_event_initialize(&event, nullptr, nullptr, bytes(text), static_cast<int>(text.size()), 1,
                                      1, style))
      return fail(Error::invalid_input("yaml: scalar could not be written"));
    return emit(event);
  }

  Status text(std::string_view text) {
    // With the "any" style libyaml picks plain where the syntax permits it. Text such as "true"
    // would pass as plain but change its type, so quotes are forced.
    return scalar(
        text, plain_scalar_reads_as_string(text) ? YAML_ANY_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE);
  }

  Status node(const Json& value) {
    yaml_event_t event;
    switch (value.type()) {
      case Json::value_t::object:
        yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        KIV_TRY(emit(event));
        for (const auto& [key, member] : value.items()) {
          // Keys take the same path as string values, so a key "true" is quoted too.
          KIV_TRY(text(key));
          KIV_TRY(node(member));
        }
        yaml_mapping_end_event_initialize(&event);
        return emit(event);
      case Json::value_t::array:
        yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        KIV_TRY(emit(event));
        for (const Json& element : value) KIV_TRY(node(element));
        yaml_sequence_end_event_initialize(&event);
        return emit(event);
      case Json::value_t::string:
        return text(value.get_ref<const std::string&>());
      case Json::value_t::null:
        return scalar("null", YAML_PLAIN_SCALAR_STYLE);
      case Json::value_t::boolean:
        return scalar(value.get<bool>() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      case Json::value_t::number_float:
        return scalar(json::format_float(value.get<double>()), YAML_PLAIN_SCALAR_STYLE);
      // Integers arrive here and are written as dump prints them.
      default:
        return scalar(value.dump(), YAML_PLAIN_SCALAR_STYLE);
    }
  }

  yaml_emitter_t emitter_{};
  bool ready_ = false;
  std::string out_;
};

}  // namespace

Result<std::string> json_to_yaml(const Json& value) {
  // This has to come before the walk, since node recurses once per level and has no depth limit of
  // its own.
  KIV_TRY(json::check_readable(value, "yaml: value"));
  return Emitter().write(value);
}

}  // namespace kiv::core::yaml
