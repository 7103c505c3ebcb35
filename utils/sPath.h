// sPath: the application path set (where the program, its data, photos and
// temporary files lie, computed once from argv[0]) and the small whole-file
// operations (exists, size, delete, read all, atomic replace).
// The path set is written during start-up, before service threads exist, and
// only read afterwards; the file operations keep no state.
// Sources: sPath_app.cpp (path set, u_App* accessors), sPath_files.cpp (files).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "utils/u_string.h"

// ---- File operations (sPath_files.cpp) --------------------------------------

// 1 when path can be opened for reading (a directory counts), else 0.
// Never blocks: the open is non-blocking, so a FIFO counts without a writer.
int u_FileExists(const char* path);
// The size in bytes; -1 when the file cannot be opened (or, like a FIFO,
// cannot be sought). Never blocks. 64 bits wide: a 32-bit long would cut a
// file past 2 GiB.
std::int64_t u_FileSize(const char* path);

// ---- Application path set, C level (sPath_app.cpp) --------------------------
// With a null out: the process-wide text itself; otherwise the text is copied
// into out (the caller provides room, paths are at most 1023 bytes) and out is
// returned. Directory values end in "/".

int u_App_SetStartupDir(const char* argv0);  // computes the set; returns 0
// The running program's own file as the kernel resolved it at exec
// (/proc/self/exe, without the " (deleted)" an upgrade leaves), so that no
// link or working directory of a user steers the path set; argv0 (or "" for
// null) when /proc cannot tell.
std::string u_App_OwnProgramPath(const char* argv0);
// From this call on the path set creates no directory: u_App_SetStartupDir,
// the Android move and u_AppTempPath only compute their texts (LogPath still
// makes sure the log directory exists). For modes that only look. Call it
// before anything computes the set; any thread afterwards.
void u_App_CreateNothing();
// Whether the device is Android, as the platform decides it (hal/hal_model.h):
// there the data tree lies beside the program. Until it is handed, the path
// set counts the device as not Android. The platform initialisation hands it
// before it computes the set; any thread afterwards.
void u_App_SetAndroid(bool android);
const char* u_AppPathBin(char* out);
const char* u_AppPath(char* out);
const char* u_AppFileName(char* out);
const char* u_AppDataPath(char* out);
const char* u_AppPhotoPath(char* out);
const char* u_AppTempPath(char* out);
const char* u_AppTempPath(const char* name, char* out);  // name is ignored

namespace VORN {

class sPath {
 public:
  // ---- Path set (sPath_app.cpp) ----
  static u_string AppPathBin();
  static u_string AppFileName();
  static u_string AppPath();
  static u_string AppDataPath();
  static u_string AppPhotoPath();
  static u_string AppTempPath();
  static u_string GetAllUsersDataPath();  // "/var/vorn/.data/" on Linux
  static u_string DataPath(const char* sub);
  static u_string LogPath();  // "/var/vorn/log/", created when missing

  // ---- Files (sPath_files.cpp) ----
  static bool FileExists(const u_string& path);
  static std::int64_t FileSize(const u_string& path);
  static void FileDelete(const u_string& path);  // a file or an empty directory
  // The file's text; empty when it cannot be opened or is not a regular file
  // (a FIFO or device at path is never waited on nor read without end).
  static u_string ReadAllText(const char* path);
  // The whole content of a regular file of at most max_bytes, bytes as they
  // are (zero bytes included), opened without blocking.
  // Returns: RESULT_OK; RESULT_FILE_OPEN_ERROR when path cannot be opened or
  // is not a regular file; RESULT_LENGHT_ERROR when it holds more than
  // max_bytes; RESULT_FILE_READ_ERROR on a read error. On failure text is
  // empty. Blocks: for reading at most max_bytes + 1 bytes.
  [[nodiscard]] static int ReadRegularFile(const char* path, size_t max_bytes, u_string& text);
  // Replaces path's content atomically through path + ".tmp.writing".
  // Returns: RESULT_OK when the new content is in place; RESULT_EOF (5) when
  // the temporary file cannot be created; RESULT_FILE_WRITE_ERROR when writing
  // or closing it fails (the temporary file is removed); RESULT_FILE_ERROR when
  // the rename fails (the temporary file is removed). On failure path keeps its
  // old content.
  // A leftover temporary file is removed first and the temporary is created
  // afresh (never through a symbolic link), with mode 0666 less the umask.
  // Blocks: for the write. Touches: path and path + ".tmp.writing".
  [[nodiscard]] static int WriteAllTextAtomic(const char* path, const u_string& text);
  // The same, but the temporary file (and so the result) has exactly mode,
  // whatever the umask, from the moment it exists: for private keys (0600).
  [[nodiscard]] static int WriteAllTextAtomic(const char* path, const u_string& text, mode_t mode);
  // Creates a temporary file afresh for writing, as the atomic writer does: a
  // leftover is removed, then the name is created exclusively, never through a
  // symbolic link, close-on-exec, with mode (less the umask). Returns the
  // descriptor (the caller closes it), or -1 with errno set.
  [[nodiscard]] static int CreateFreshFile(const char* path, mode_t mode);
};

}  // namespace VORN
