// Directory utilities: native recursive creation, directory tests, creation
// through the shell with a quoted path.
#include "utils/sStorage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "utils/sSystem.h"
#include "utils/u_result.h"

namespace {

// Creates directory paths natively, one prefix level at a time, tests a directory by opening it
// for listing, and builds shell commands whose argument is a single-quoted word. CanList backs
// both DirectoryExists and DirExists. MakeDirectoryShell appends ShellQuote(path) to "mkdir -p --
// ", where "--" keeps a path starting with "-" from being read as an option.
constexpr const char* kMkdirCommand = "mkdir -p -- ";
constexpr mode_t kDirectoryMode = 0775;

bool CanList(const char* path) {
  if (path == nullptr) return false;
  DIR* dir = opendir(path);  // glibc opens it close-on-exec
  if (dir == nullptr) return false;
  closedir(dir);
  return true;
}

}  // namespace

namespace VORN {

int sStorage::CreateDirectory(const char* path, bool skipIfExists) {
  if (path == nullptr) return 0;
  return CreateDirectory(u_string(path), skipIfExists);
}

int sStorage::CreateDirectory(u_string path, bool skipIfExists) {
  if (skipIfExists && DirectoryExists(path)) return 0;
  // The leading "/" is kept so that an absolute path is built from the root: "/a//b" makes "/a"
  // then "/a/b", and the empty piece between the slashes is skipped.
  std::string prefix = path.str().compare(0, 1, "/") == 0 ? "/" : "";
  for (const u_string& piece : path.split("/")) {
    if (piece.empty()) continue;
    prefix += piece.str();
    mkdir(prefix.c_str(), kDirectoryMode);  // an existing directory is the normal case
    prefix += "/";
  }
  return 0;
}

bool sStorage::DirectoryExists(u_string path) { return CanList(path.c_str()); }

u_string sStorage::ShellWord(const char* text) {
  // Null or empty text is quoted so the shell still sees one empty argument rather than none.
  if (text == nullptr || *text == '\0') return ShellQuote(text);
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("@%+:,./_-", c) != nullptr;
    if (!plain) return ShellQuote(text);
  }
  return u_string(text);
}

u_string sStorage::ShellQuote(const char* text) {
  std::string quoted = "'";
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\'') {
      // Closes the quote, writes an escaped quote, then reopens it: "it's" becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += *p;
    }
  }
  quoted += "'";
  return u_string(quoted);
}

}  // namespace VORN

int DirExists(const char* path) { return CanList(path) ? RESULT_OK : RESULT_NO_DATA; }

int MakeDirectoryShell(const char* path) {
  if (path == nullptr) return RESULT_ERROR;
  VORN::u_string command(kMkdirCommand);
  command.append(VORN::sStorage::ShellQuote(path));
  return VORN::sConsole::Execute(command) == 0 ? RESULT_OK : RESULT_ERROR;
}
