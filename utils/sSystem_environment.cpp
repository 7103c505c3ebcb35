// The process environment, replaced so that the launcher (sSystem_exec.cpp,
// which hands environ to posix_spawn) and getenv on other threads never see
// an array being moved or a text being freed, as the C library's setenv may
// do under them.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "utils/sSystem.h"

extern char** environ;

namespace VORN {
namespace {

bool UsableName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '=') == nullptr;
}

// Pair i counts unless it is malformed or a later pair names the same
// variable (the later one wins, as with setenv called in order).
bool Counts(const char* const pairs[][2], size_t count, size_t i) {
  if (!UsableName(pairs[i][0]) || pairs[i][1] == nullptr) return false;
  for (size_t later = i + 1; later < count; ++later) {
    if (pairs[later][0] != nullptr && std::strcmp(pairs[later][0], pairs[i][0]) == 0) return false;
  }
  return true;
}

bool EnvironmentHas(const char* name, const char* value) {
  const char* current = getenv(name);
  return current != nullptr && std::strcmp(current, value) == 0;
}

// "name=" of entry, or false.
bool IsEntryOf(const char* entry, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

bool AllSet(const char* const pairs[][2], size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (Counts(pairs, count, i) && !EnvironmentHas(pairs[i][0], pairs[i][1])) return false;
  }
  return true;
}

bool Replaced(const char* entry, const char* const pairs[][2], size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (Counts(pairs, count, i) && IsEntryOf(entry, pairs[i][0])) return true;
  }
  return false;
}

// Every text and array ever published stays reachable and is never freed: a
// reader may still hold the old environ when the next one is stored.
std::vector<char*>& KeptTexts() {
  static auto* texts = new std::vector<char*>;
  return *texts;
}

std::vector<char**>& KeptArrays() {
  static auto* arrays = new std::vector<char**>;
  return *arrays;
}

char* KeptEntry(const char* name, const char* value) {
  const std::string entry = std::string(name) + "=" + value;
  char* text = new char[entry.size() + 1];
  std::memcpy(text, entry.c_str(), entry.size() + 1);
  KeptTexts().push_back(text);
  return text;
}

std::mutex g_writer;

}  // namespace

void sSystem::SetEnvironment(const char* const pairs[][2], size_t count) {
  std::lock_guard<std::mutex> lock(g_writer);
  if (pairs == nullptr || AllSet(pairs, count)) return;
  std::vector<char*> entries;
  for (char** ep = environ; ep != nullptr && *ep != nullptr; ++ep) {
    if (!Replaced(*ep, pairs, count)) entries.push_back(*ep);
  }
  for (size_t i = 0; i < count; ++i) {
    if (Counts(pairs, count, i)) entries.push_back(KeptEntry(pairs[i][0], pairs[i][1]));
  }
  entries.push_back(nullptr);
  char** array = new char*[entries.size()];
  std::copy(entries.begin(), entries.end(), array);
  KeptArrays().push_back(array);
  __atomic_store_n(&environ, array, __ATOMIC_RELEASE);
}

}  // namespace VORN
