// Feeds arbitrary bytes to the YAML reader and every document reader. A
// reader may refuse the text with SpecReadError; anything else (a crash, a
// sanitizer report, another exception, a runaway allocation) is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "types/spec_agent.h"
#include "types/spec_anomaly.h"
#include "types/spec_eval.h"
#include "types/spec_pack.h"
#include "types/spec_watch.h"
#include "types/yaml.h"

namespace {

template <typename F>
void refused_or_read(F&& f) {
  try {
    f();
  } catch (const kestrune::types::SpecReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::types;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  refused_or_read([&] {
    YamlValue v = read_yaml_value(text);
    try {
      (void)yaml_to_json(v);
    } catch (const SpecReadError&) {
    }
  });
  refused_or_read([&] {
    // The one-pass read tells "no document" exactly when there is none.
    const bool present = read_yaml_value_if_present(text).has_value();
    fuzz_check(present == (count_yaml_documents(text) > 0), "a value is read exactly when a document is counted");
  });
  refused_or_read([&] { (void)count_yaml_documents(text); });
  refused_or_read([&] { (void)parse_agent_def_yaml(text); });
  refused_or_read([&] { (void)parse_pack_manifest_yaml(text); });
  refused_or_read([&] { (void)parse_watch_spec_yaml(text); });
  refused_or_read([&] { (void)parse_anomaly_spec_yaml(text); });
  refused_or_read([&] { (void)parse_eval_case_yaml(text); });
  return 0;
}
