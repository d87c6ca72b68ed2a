// A stand-in normaliser component for tests: marks every text with the function that
// handled it ("N:", "S:", "M<span>:"), answers null for the text "null", and keeps rules in
// a map. Built twice: with and without the sentence function.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string>& rules() {
  static std::map<std::string, std::string> table;
  return table;
}

char* copy(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

char* mark(const char* prefix, const char* text) {
  if (std::strcmp(text, "null") == 0) return nullptr;
  std::string out = text;
  const auto rule = rules().find(out);
  if (rule != rules().end()) out = rule->second;
  return copy(prefix + out);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* nemo_normalize(const char* text) { return mark("N:", text); }
__attribute__((visibility("default"))) void nemo_free_string(char* text) { std::free(text); }
__attribute__((visibility("default"))) const char* nemo_version(void) { return "fake-1.0"; }
#ifndef VOXL_FAKE_NORMALIZER_WITHOUT_SENTENCE
__attribute__((visibility("default"))) char* nemo_normalize_sentence(const char* text) { return mark("S:", text); }
#endif
__attribute__((visibility("default"))) char* nemo_normalize_sentence_with_max_span(const char* text,
                                                                                   std::uint32_t span) {
  return mark(("M" + std::to_string(span) + ":").c_str(), text);
}
__attribute__((visibility("default"))) void nemo_add_rule(const char* spoken, const char* written) {
  rules()[spoken] = written;
}
__attribute__((visibility("default"))) std::int32_t nemo_remove_rule(const char* spoken) {
  return static_cast<std::int32_t>(rules().erase(spoken));
}
__attribute__((visibility("default"))) void nemo_clear_rules(void) { rules().clear(); }
__attribute__((visibility("default"))) std::uint32_t nemo_rule_count(void) {
  return static_cast<std::uint32_t>(rules().size());
}
}
