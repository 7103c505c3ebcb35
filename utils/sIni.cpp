/*
 * Keeps an INI document as an ordered list of sections, each with ordered key/value entries. Parse
 * strips carriage returns, splits the text into lines and hands each to ParseLine, which carries
 * the current section name from one line to the next and stores each key/value through Set.
 * Lookups go through FindEntry, a linear scan comparing names and keys ignoring case, and GetInt
 * reads its text through GetString.
 */
#include "utils/sIni.h"

#include <stdexcept>

#include "utils/sPath.h"
#include "utils/u_result.h"

namespace VORN {

namespace {
const char kLineFeed[] = "\n";
const char kCarriageReturn[] = "\r";
const char kNothing[] = "";
const char kIntFormat[] = "%d";
}  // namespace

sIni::sIni(int /*tag*/) {}
sIni::~sIni() = default;

int sIni::Load(const u_string& path) { return Parse(sPath::ReadAllText(path.c_str())); }

int sIni::Parse(const char* data, size_t n) { return Parse(u_string(data, n)); }

int sIni::Parse(const u_string& text) {
  // Only the text is replaced: sections_ keeps what earlier Parse or Load calls added, so a second
  // Parse merges its entries into the first.
  source_ = text;
  u_string clean(text);
  clean.replace_all(kCarriageReturn, kNothing);
  // Starts empty, so a "key=value" line before any header lands in a section with an empty name.
  u_string current;
  for (const u_string& line : clean.split(kLineFeed)) ParseLine(line, current);
  return RESULT_OK;
}

void sIni::ParseLine(const u_string& line, u_string& current) {
  const std::string& s = line.str();
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']', 1);
    // From the character after "[" up to the first "]": "[net]x" names "net"; a "[" line without
    // "]" keeps the previous section.
    if (close != std::string::npos) current = u_string(s.data() + 1, close - 1);
    return;
  }
  size_t eq = s.find('=');
  if (eq == std::string::npos) return;
  // Split at the first "=": "a=b=c" gives key "a" and value "b=c".
  Set(current.c_str(), u_string(s.data(), eq).c_str(), u_string(s.substr(eq + 1)));
}

void sIni::Set(const char* section, const char* key, const u_string& value) {
  section = section ? section : kNothing;
  key = key ? key : kNothing;
  for (Section& sec : sections_) {
    if (!sec.name.equals_ignore_case(section)) continue;
    for (Entry& e : sec.entries) {
      if (e.key.equals_ignore_case(key)) {
        e.value = value;
        return;
      }
    }
    sec.entries.push_back(Entry{u_string(key), value});
    return;
  }
  sections_.push_back(Section{u_string(section), {Entry{u_string(key), value}}});
}

const sIni::Entry* sIni::FindEntry(const char* section, const char* key) const {
  section = section ? section : kNothing;
  key = key ? key : kNothing;
  for (const Section& sec : sections_) {
    if (!sec.name.equals_ignore_case(section)) continue;
    for (const Entry& e : sec.entries) {
      if (e.key.equals_ignore_case(key)) return &e;
    }
    return nullptr;  // Set keeps one section per name
  }
  return nullptr;
}

u_string sIni::GetString(const char* section, const char* key, const char* def,
                         int emptyIsDefault) const {
  const Entry* e = FindEntry(section, key);
  if (!e) return u_string(def);
  if (emptyIsDefault == 1 && u_string(e->value).collapse_blanks().empty()) return u_string(def);
  return e->value;
}

int sIni::GetInt(const char* section, const char* key, int def) const {
  u_string fallback;
  fallback.assign_format(kIntFormat, def);
  u_string v = GetString(section, key, fallback.c_str(), 1);
  v.trim().collapse_blanks().blank_invalid();
  if (v.empty()) v = fallback;
  try {
    return v.to_int();
  } catch (const std::logic_error&) {
    // "0x" with no digit or an overflowing hex value: the setting is unusable.
    return def;
  }
}

}  // namespace VORN
