// Arbitrary text as an INI document: parsing never fails, and lookups of the
// names found in the text (and a few fixed ones) never crash or throw.
#include <cstdint>
#include <string>

#include "utils/sIni.h"
#include "utils/u_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VORN::sIni ini(1);
  ini.Parse(reinterpret_cast<const char*>(data), size);

  // Use the input's own first line pieces as names so lookups hit entries.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string first = text.substr(0, text.find('\n'));
  std::string section =
      first.size() > 1 && first[0] == '[' ? first.substr(1, first.find(']') - 1) : "";
  std::string second = text.size() > first.size() ? text.substr(first.size() + 1) : "";
  std::string key = second.substr(0, second.find('='));

  const char* sections[] = {section.c_str(), "", "video", nullptr};
  const char* keys[] = {key.c_str(), "", "recycle_dayes", nullptr};
  for (const char* s : sections) {
    for (const char* k : keys) {
      (void)ini.GetString(s, k, "def", 1);
      (void)ini.GetString(s, k, nullptr, 0);
      (void)ini.GetInt(s, k, 45);
    }
  }
  ini.Set(section.c_str(), key.c_str(), VORN::u_string(text));
  (void)ini.GetInt(section.c_str(), key.c_str(), -1);
  return 0;
}
