#include "utils/sSettings.h"

#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "utils/sIni.h"
#include "utils/sPath.h"
#include "utils/u_log.h"
#include "utils/u_result.h"

namespace VORN {

namespace {

const char kSettingsFile[] = "/var/vorn/.data/vorn-wd.ini";
const char kHexMarker[] = "0x";
const char kNotANumber[] = "Configuracao nao numerica, usado o padrao: ";  // + file, section, key
const char kTooLong[] =
    "Configuracao longa demais para o seu uso, usado o padrao: ";  // + file, section, key
const char kNotRead[] =
    "Arquivo de configuracao nao lido, usados os padroes internos: ";  // + file, reason

std::mutex g_mutex;
std::unique_ptr<sIni> g_ini;     // guarded by g_mutex; null until the first lookup
std::set<std::string> g_warned;  // guarded by g_mutex: "section]key" already warned about

// Reads the file into a new document. A missing file is the empty document
// quietly; anything else that keeps it from being read (not a regular file,
// larger than the limit, a read error) is said once per load.
std::unique_ptr<sIni> LoadDocument() {
  auto ini = std::make_unique<sIni>(1);
  u_string text;
  const int rc = sPath::ReadRegularFile(kSettingsFile, sSettings::kMaxFileBytes, text);
  if (rc == RESULT_OK) {
    ini->Parse(text);
  } else if (u_FileExists(kSettingsFile)) {
    LOGW << kNotRead << kSettingsFile << ": "
         << (rc == RESULT_LENGHT_ERROR ? "maior que 64 KiB" : "nao e um arquivo regular legivel");
  }
  return ini;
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
  return GetString(section, key, def, kMaxValueBytes);
}

u_string sSettings::GetString(const char* section, const char* key, const char* def,
                              size_t max_bytes) {
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_ini) {
    // The file is opened with no lock held; a racing first lookup may load it
    // too, and the first document kept wins.
    lock.unlock();
    std::unique_ptr<sIni> loaded = LoadDocument();
    lock.lock();
    if (!g_ini) g_ini = std::move(loaded);
  }
  u_string value = g_ini->GetString(section, key, nullptr, 1);
  if (value.length() <= max_bytes) {
    if (value.empty()) return def ? u_string(def) : u_string();
    return value;
  }
  // Values may be secrets: name the setting, never its text.
  const std::string id = std::string(section ? section : "") + "]" + (key ? key : "");
  const bool first = g_warned.insert(id).second;
  lock.unlock();
  if (first) {
    LOGW << kTooLong << kSettingsFile << " [" << (section ? section : "") << "] "
         << (key ? key : "") << " (" << value.length() << " bytes, no maximo " << max_bytes << ")";
  }
  return def ? u_string(def) : u_string();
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
  g_warned.clear();
}

}  // namespace VORN
