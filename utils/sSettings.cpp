#include "utils/sSettings.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "utils/sIni.h"
#include "utils/u_log.h"

namespace VORN {

namespace {

const char kSettingsFile[] = "/var/vorn/.data/vorn-wd.ini";
const char kHexMarker[] = "0x";
const char kNotANumber[] = "Setting is not a number, default used: ";  // + file, section, key

std::mutex g_mutex;
std::unique_ptr<sIni> g_ini;  // guarded by g_mutex; null until the first lookup

// The kept document, read on first use. Caller holds g_mutex.
const sIni& Document() {
  if (!g_ini) {
    auto ini = std::make_unique<sIni>(1);
    ini->Load(u_string(kSettingsFile));
    g_ini = std::move(ini);
  }
  return *g_ini;
}

// True when the cleaned value starts like a number: hexadecimal with "0x",
// or an optional sign followed by a digit.
bool LooksNumeric(const u_string& v) {
  if (v.contains_ignore_case(kHexMarker)) return true;
  size_t i = (v.at(0) == '+' || v.at(0) == '-') ? 1 : 0;
  return v.at(i) >= '0' && v.at(i) <= '9';
}

}  // namespace

u_string sSettings::FilePath() { return u_string(kSettingsFile); }

u_string sSettings::GetString(const char* section, const char* key, const char* def) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Document().GetString(section, key, def, 1);
}

int sSettings::GetInt(const char* section, const char* key, int def) {
  u_string v = GetString(section, key, nullptr);
  v.trim().collapse_blanks().blank_invalid().trim();
  if (v.empty()) return def;
  if (LooksNumeric(v)) {
    try {
      return v.to_int();
    } catch (const std::logic_error&) {  // "0x" without digits, or an overflow
    }
  }
  // Values may be secrets (cipher constants): name the setting, not its text.
  LOGW << kNotANumber << kSettingsFile << " [" << (section ? section : "") << "] "
       << (key ? key : "");
  return def;
}

void sSettings::Reload() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ini.reset();
}

}  // namespace VORN
