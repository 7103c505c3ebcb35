// Managed file names: drive letters of the suite's embedded devices mapped to
// Linux paths, and directory creation for such a name through the shell.
#include "hal/hal_fs.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "utils/sPath.h"
#include "utils/sStorage.h"
#include "utils/sSystem.h"
#include "utils/u_log.h"
#include "utils/u_result.h"

// DataCardRoot appends this text to the product data path, and FS_MapName appends the mapped rest
// right after it. The rest loses its leading separators, so this text must keep its trailing slash
// to produce a joined path.
const char* const FS_DATA_CARD_DIR = "brisal/SDCARD/";
// This is the base for "U:" names, and the rest is joined directly after it, so it also keeps its
// trailing slash.
const char* const FS_PEN_DRIVE_ROOT = "/mnt/pen1/";

namespace {

// FS_MapName traces under this name instead of its own, so its trace lines appear under the
// operation callers use.
const char kMapperName[] = "QOR_FS_GetFullTargetName";  // the operation callers know
const char kTraceHeader[] = "\n[%s] %s:%04d>\n\t";
const char kMkdirCommand[] = "mkdir -p -- ";
const char kTraceCommand[] = "\r\n%s> cmd: %s";
const char kTraceMapping[] = "\r\nname: %s\r\nbase: %s\r\nrest: %s";
const char kTraceDiskS[] = "\r\nDISCO S:";

// ---- The open-file registry (emptied by FS_Init) ----

struct tpFS_OPEN_SLOT {
  // A slot with an empty name and a null file counts as untouched, and FS_fopen_Init skips such
  // slots.
  char name[FS_FULLNAME_SIZE] = {};
  FILE* file = nullptr;
};

struct tpFS_REGISTRY {
  tpFS_OPEN_SLOT slots[FS_OPEN_SLOTS];
  int count = 0;
};

tpFS_REGISTRY g_registry;
char g_pen_device[FS_PEN_DEVICE_SIZE] = {};

std::mutex& RegistryMutex() {
  // A function-local static is built on first use, so the mutex exists before FS_Init or
  // FS_OpenCount first lock it.
  static std::mutex* m = new std::mutex;  // kept to the end: no destruction order issue
  return *m;
}

void FS_fopen_Init() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // Only the slots in use are written: the registry's untouched pages then
  // cost no memory.
  for (tpFS_OPEN_SLOT& slot : g_registry.slots) {
    if (slot.name[0] == '\0' && !slot.file) continue;
    slot.name[0] = '\0';
    slot.file = nullptr;
  }
  g_registry.count = 0;
}

// ---- Name mapping ----

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Reading name[1] is in bounds: it is read only when name[0] is the letter, so at worst it is the
// terminator.
bool HasDrive(const char* name, char letter) { return name[0] == letter && name[1] == ':'; }

VORN::u_string DataCardRoot() {
  VORN::u_string root = VORN::sPath::AppDataPath();
  root.append(FS_DATA_CARD_DIR);
  return root;
}

// Splits path into the part up to and including its last separator, and the rest.
void SplitAtLastSeparator(const char* path, VORN::u_string& base, VORN::u_string& rest) {
  // Example: "/a/b/c.txt" gives base "/a/b/" and rest "c.txt". A path with no separator gives base
  // "" and the whole path as rest.
  const char* last = nullptr;
  for (const char* p = path; *p; ++p) {
    if (IsSeparator(*p)) last = p;
  }
  size_t cut = last ? size_t(last - path) + 1 : 0;
  base = VORN::u_string(path, cut);
  rest = VORN::u_string(path + cut);
}

void SplitName(const char* name, const char* card_root, VORN::u_string& base,
               VORN::u_string& rest) {
  // The drive letters are matched case-sensitively. A lowercase "s:x" falls to the last branch and
  // becomes card root + "s:x". Only the S and U branches upper-case the rest.
  if (HasDrive(name, 'S')) {
    base = card_root;
    rest = VORN::u_string(name + 2).to_upper();
  } else if (HasDrive(name, 'U')) {
    base = FS_PEN_DRIVE_ROOT;
    rest = VORN::u_string(name + 2).to_upper();
  } else if (name[0] == '/') {
    SplitAtLastSeparator(name, base, rest);
  } else if (HasDrive(name, 'R')) {
    SplitAtLastSeparator(name + 2, base, rest);
  } else {
    base = card_root;
    rest = name;
  }
}

}  // namespace

// Example: "S:\\dados\\a.txt" with card root "/p/brisal/SDCARD/" gives rest "\\DADOS\\A.TXT" and
// tail "DADOS\\A.TXT". After the replacement the result is "/p/brisal/SDCARD/DADOS/A.TXT".
int FS_MapName(const char* name, const char* card_root, VORN::u_string& out) {
  out.clear();
  // The 2-character minimum also makes every HasDrive test read inside the string.
  if (!name || strlen(name) < 2) return RESULT_ERROR;
  VORN::u_string base, rest;
  SplitName(name, card_root ? card_root : "", base, rest);
  const char* tail = rest.c_str();
  while (IsSeparator(*tail)) ++tail;
  if (g_debug.fs) {
    trace_printf(kTraceHeader, "vorn-wd", kMapperName, __LINE__);
    trace_printf(kTraceMapping, name, base.c_str(), tail);
    if (HasDrive(name, 'S')) trace_printf("%s", kTraceDiskS);
  }
  VORN::u_string full = base;
  full.append(tail);
  // The replacement runs after the join, so backslashes in the base part of "R:" and absolute
  // names are converted too.
  full.replace_all("\\", "/");
  // A 511-character result is accepted and a 512-character result is rejected. In both failure
  // cases out stays empty from the clear above.
  if (full.length() >= size_t(FS_FULLNAME_SIZE)) return RESULT_LENGHT_ERROR;
  out = full;
  return RESULT_OK;
}

int QOR_FS_GetFullTargetName(const char* name, VORN::u_string& out) {
  if (!name || strlen(name) < 2) {
    out.clear();
    return RESULT_ERROR;
  }
  // The temporary root string lives until the end of this statement, so its c_str stays valid for
  // the whole call.
  return FS_MapName(name, DataCardRoot().c_str(), out);
}

int QOR_FS_GetFullTargetName(const char* name, char* out, size_t out_size) {
  if (!out) return RESULT_ERROR;
  if (out_size > 0) out[0] = '\0';
  VORN::u_string full;
  int rc = QOR_FS_GetFullTargetName(name, full);
  if (rc != RESULT_OK) return rc;
  // out_size must also hold the terminator: an out_size of 10 takes at most 9 characters.
  if (full.length() >= out_size) return RESULT_LENGHT_ERROR;
  memcpy(out, full.c_str(), full.length() + 1);
  return RESULT_OK;
}

int FS_mkdir(const char* name) {
  VORN::u_string full;
  // Every mapping failure, including RESULT_LENGHT_ERROR, is reported as RESULT_ERROR here.
  if (QOR_FS_GetFullTargetName(name, full) != RESULT_OK) return RESULT_ERROR;
  VORN::u_string command(kMkdirCommand);
  // The "--" in kMkdirCommand ends mkdir's options, so a quoted path starting with '-' is still
  // taken as a directory name.
  command.append(VORN::sStorage::ShellQuote(full.c_str()));
  if (g_debug.fs) {
    TRACE_HEADER();
    trace_printf(kTraceCommand, __func__, command.c_str());
  }
  return VORN::sConsole::Execute(command) == 0 ? RESULT_OK : RESULT_ERROR;
}

int FS_Init() {
  g_pen_device[0] = '\0';
  FS_fopen_Init();
  return RESULT_OK;
}

const char* FS_PenDeviceName() { return g_pen_device; }

int FS_OpenCount() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // The count is read under the same mutex FS_fopen_Init holds while it resets.
  return g_registry.count;
}
