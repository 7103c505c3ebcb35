// Test helpers for the VPN manager and the messaging connector: the outside
// programs they drive (openvpn, systemctl, node) played by the test binary
// itself (vpn_fake_program.h), reached through links named after them on a
// private PATH; a
// recording pause (tests/support) that shortens every wait; log capture; the
// cloud document.
// Include from one test file per binary only (the fake-program hook is
// defined here). Every test runs in its own sandbox, so the fakes are killed
// by name there and by pid here.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/supervisor/vpn_fake_program.h"
#include "tests/support/files.h"
#include "tests/support/pauses.h"
#include "tests/support/processes.h"
#include "tests/support/waits.h"
#include "utils/sSystem.h"
#include "utils/u_log.h"

namespace vpn_test {

// Runs from .init_array, before main, with the real argv (vpn_fake_program.h).
static void FakeProgramHook(int argc, char** argv, char**) { RunFakeProgram(argc, argv); }
__attribute__((section(".init_array"),
               used)) static void (*fake_program_hook)(int, char**, char**) = &FakeProgramHook;

// ---- Files and waiting ------------------------------------------------------------

using vorn_test::Alive;
using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::ReplaceFile;
using vorn_test::WriteFile;

inline int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Polls cond every 2 ms until it holds or timeout has passed.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return vorn_test::WaitUntil(cond, timeout, std::chrono::milliseconds(2));
}

// ---- Fake programs ------------------------------------------------------------------

struct tpSTART {
  std::string image;
  int pid = 0;
  std::string args;  // argv[1..] joined by single spaces
};

inline std::vector<tpSTART> Starts(const std::string& image = "") {
  std::vector<tpSTART> starts;
  std::istringstream in(ReadFile(kJournal));
  std::string line;
  while (std::getline(in, line)) {
    tpSTART s;
    std::istringstream words(line);
    words >> s.image >> s.pid;
    std::getline(words, s.args);
    if (!s.args.empty() && s.args[0] == ' ') s.args.erase(0, 1);
    if (image.empty() || s.image == image) starts.push_back(s);
  }
  return starts;
}

// The started fakes of image still alive.
inline std::vector<tpSTART> Running(const std::string& image) {
  std::vector<tpSTART> alive;
  for (const tpSTART& s : Starts(image)) {
    if (Alive(s.pid)) alive.push_back(s);
  }
  return alive;
}

// Starts a fake by hand (outside the code under test), as "<image> <args>".
inline int StartFake(const std::string& image, const std::vector<std::string>& args) {
  const size_t before = Starts(image).size();
  const pid_t pid = vorn_test::StartChild(std::string(kFakeBin) + "/" + image, args, image);
  WaitFor([&] { return Starts(image).size() > before; });
  return pid;
}

// Ends every fake still alive (by pid), waits until they are gone, and
// forgets the journal.
inline void EndFakes() {
  const std::vector<tpSTART> started = Starts();
  for (const tpSTART& s : started) {
    if (Alive(s.pid)) kill(s.pid, SIGKILL);
  }
  for (const tpSTART& s : started) WaitFor([&] { return !Alive(s.pid); });
  unlink(kJournal);
}

// Links openvpn, systemctl and node to this binary (in a cross build to the
// native helper) and puts them first on PATH.
inline void InstallFakes() {
  mkdir(kFakeDir, 0755);
  mkdir(kFakeBin, 0755);
#ifdef VORN_NATIVE_HELPER
  const char* self = VORN_NATIVE_HELPER;  // the programs stay native, as on a board
#else
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
#endif
  for (const char* name : {"openvpn", "systemctl", "node"}) {
    const std::string link = std::string(kFakeBin) + "/" + name;
    unlink(link.c_str());
    if (symlink(self, link.c_str()) != 0) perror("symlink");
  }
  static std::string path;
  if (path.empty()) {
    const char* old = std::getenv("PATH");
    path = std::string(kFakeBin) + ":" + (old != nullptr ? old : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
  }
}

// ---- Pauses -------------------------------------------------------------------------

// The fixtures install vorn_test::RecordingPause(PauseSleep::kScaled,
// kPauseDivisor): each pause is recorded and sleeps ms / kPauseDivisor.
inline std::vector<int> Pauses() { return vorn_test::RecordingPause::Calls(); }
inline void ClearPauses() { vorn_test::RecordingPause::Clear(); }

// ---- Log ----------------------------------------------------------------------------

inline void StartLog() {
  unlink(kLogFile);
  (void)VORN::log::Init(kLogFile, false);
}

inline std::string LogText() { return ReadFile(kLogFile); }

}  // namespace vpn_test
