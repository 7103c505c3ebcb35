// sIni: one INI document in memory. Parses "[section]" headers and
// "key=value" lines once (Load or Parse) and answers lookups from memory.
// Nothing is trimmed: spaces around "=" or inside the brackets belong to the
// key, value or name. Section names and keys compare ignoring ASCII case.
// Thread: an object belongs to the thread that created it (no locking).
#pragma once

#include <vector>

#include "utils/u_string.h"

namespace VORN {

class sIni {
 public:
  explicit sIni(int tag);  // callers pass 1; an empty document
  ~sIni();
  sIni(const sIni&) = delete;
  sIni& operator=(const sIni&) = delete;

  // Reads the whole file as text and parses it. A file that cannot be read
  // adds nothing. Returns RESULT_OK. Blocks: for the file read.
  int Load(const u_string& path);

  // Keeps text as the source text and adds its sections and entries to the
  // document: a line starting with "[" and holding a "]" opens a section;
  // another line holding "=" gives key (before the first "=") and value
  // (after it) to Set; every other line is skipped. Carriage returns are
  // dropped first. Never fails: returns RESULT_OK.
  int Parse(const u_string& text);
  int Parse(const char* data, size_t n);

  // The value of the first entry key in the first section named section.
  // def (an empty text when null) when there is none, or when emptyIsDefault
  // is 1 and the value holds only blanks (space, tab, CR).
  u_string GetString(const char* section, const char* key, const char* def,
                     int emptyIsDefault) const;

  // The value read as an integer: blanks trimmed, characters outside the
  // accepted set blanked, decimal or hexadecimal with "0x". def when the key
  // is missing, blank, or the hexadecimal form holds no digit or overflows.
  int GetInt(const char* section, const char* key, int def) const;

  // Replaces the value of the first entry key of the first section named
  // section, or appends the entry (and the section) in order of appearance.
  void Set(const char* section, const char* key, const u_string& value);

  // The text given to the last Parse (or read by the last Load).
  const u_string& SourceText() const { return source_; }

 private:
  struct Entry {
    u_string key;
    u_string value;
  };
  struct Section {
    u_string name;
    std::vector<Entry> entries;
  };

  const Entry* FindEntry(const char* section, const char* key) const;
  void ParseLine(const u_string& line, u_string& current);

  std::vector<Section> sections_;
  u_string source_;
};

}  // namespace VORN
