// sStorage: directory utilities. Native creation of a directory path with its
// missing parents, directory tests, creation through the shell, and the one
// quoting function for shell words that every command builder here uses.
// No state; every operation may be called from any thread.
#pragma once

#include "utils/u_string.h"

namespace VORN {

class sStorage {
 public:
  // Creates path and every missing directory above it, one level at a time
  // (mode 0775, less the process's file-creation mask). Runs of "/" are
  // harmless; a relative path is created below the working directory. With
  // skipIfExists, returns at once when path already is a listable directory.
  // Returns: 0 always; failures are not reported: a caller that needs the
  // directory tests it afterwards (DirectoryExists). A null path does nothing.
  static int CreateDirectory(const char* path, bool skipIfExists);
  static int CreateDirectory(u_string path, bool skipIfExists);

  // True when path is a directory that can be opened for listing.
  static bool DirectoryExists(u_string path);

  // text as one shell word: in single quotes, each "'" written as '\''.
  // Null or empty text gives "''". Whatever the text holds, the shell reads
  // it back byte for byte as a single argument.
  static u_string ShellQuote(const char* text);
  // text as one shell word, unchanged when it holds only letters, digits and
  // "@%+:,./_-" (product paths and image names stay byte for byte as
  // written), otherwise ShellQuote(text).
  static u_string ShellWord(const char* text);
};

}  // namespace VORN

// RESULT_OK (0) when path is a directory that can be opened for listing;
// RESULT_NO_DATA (6) otherwise (missing, a regular file, no permission) and
// for a null path.
int DirExists(const char* path);

// Creates path with its missing parents through the shell: runs
// "mkdir -p -- '<path>'" (the path quoted as one word) and waits for it.
// Returns: 0 when the shell's wait status is 0; 1 otherwise, also for a null
// path. Blocks: until the shell has ended.
int MakeDirectoryShell(const char* path);
