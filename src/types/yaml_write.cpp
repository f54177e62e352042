/*
 * Turns a Json value into one YAML document by feeding libyaml's emitter a stream of events:
 * stream start, document start, the value's nodes depth-first, document end and stream end. The
 * Emitter class owns the libyaml emitter, and libyaml's output handler appends each written chunk
 * to the class's string buffer. finish() drives that sequence and hands the buffer back.
 * to_yaml_document uses a fresh Emitter for each document. Any libyaml failure becomes a
 * types::Error carrying libyaml's problem text.
 */
#include "types/yaml_write.h"

#include <yaml.h>

#include <cmath>
#include <memory>

#include "types/error.h"

namespace kestrune::types {

namespace {

// Output handler given to libyaml: `data` is the std::string registered in the constructor.
// Returning 1 reports a successful write; 0 would make the emitter fail.
int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

class Emitter {
 public:
  Emitter() {
    if (yaml_emitter_initialize(&emitter_) == 0) throw Error("yaml emitter: cannot initialise");
    yaml_emitter_set_output(&emitter_, &append_output, &out_);
    // Unicode output keeps non-ASCII characters unescaped, and a width of -1 stops libyaml from
    // wrapping long scalars across lines.
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  void emit(yaml_event_t& event) {
    if (yaml_emitter_emit(&emitter_, &event) == 0) {
      // libyaml's own description of the failure when it set one; otherwise a fixed text.
      std::string problem = emitter_.problem != nullptr ? emitter_.problem : "unknown failure";
      throw Error("yaml emitter: " + problem);
    }
  }

  void scalar(const std::string& text, bool quoted) {
    yaml_event_t event;
    auto* value = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str()));
    // No tag is given, so a plain scalar needs plain_implicit set to be valid. Quoted scalars
    // clear it and use double quotes, so a string such as "8080" or "true" is read back as text.
    yaml_scalar_event_initialize(&event, nullptr, nullptr, value, static_cast<int>(text.size()), quoted ? 0 : 1,
                                 1, quoted ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE);
    emit(event);
  }

  void node(const Json& v) {
    yaml_event_t event;
    if (v.is_object()) {
      yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
      emit(event);
      for (const auto& [key, member] : v.items()) {
        // Keys are always double-quoted, so a key such as "1" or "null" stays text.
        scalar(key, true);
        node(member);
      }
      yaml_mapping_end_event_initialize(&event);
      emit(event);
    } else if (v.is_array()) {
      yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
      emit(event);
      for (const auto& element : v) node(element);
      yaml_sequence_end_event_initialize(&event);
      emit(event);
    } else if (v.is_string()) {
      scalar(v.get<std::string>(), true);
    } else if (v.is_boolean()) {
      scalar(v.get<bool>() ? "true" : "false", false);
    } else if (v.is_null()) {
      scalar("null", false);
    } else if (v.is_number_float()) {
      scalar(float_text(v.get<double>()), false);
    } else {
      // Only integers reach this branch, and their JSON text is already a valid YAML integer.
      scalar(to_json_text(v), false);
    }
  }

  std::string finish(const Json& value) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emit(event);
    node(value);
    // The implicit end writes no "..." marker after the document.
    yaml_document_end_event_initialize(&event, 1);
    emit(event);
    yaml_stream_end_event_initialize(&event);
    emit(event);
    return std::move(out_);
  }

 private:
  // A decimal point in every float, so YAML 1.1 readers take it as one.
  static std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string text = format_f64(d);
    // Without a point, ".0" goes before any exponent: "3" becomes "3.0" and "1e+20" becomes
    // "1.0e+20".
    if (text.find('.') == std::string::npos) {
      size_t e = text.find('e');
      text.insert(e == std::string::npos ? text.size() : e, ".0");
    }
    return text;
  }

  yaml_emitter_t emitter_{};
  std::string out_;
};

}  // namespace

std::string to_yaml_document(const Json& value) {
  Emitter emitter;
  return emitter.finish(value);
}

}  // namespace kestrune::types
