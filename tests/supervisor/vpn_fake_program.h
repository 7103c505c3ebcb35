// The outside programs of the VPN manager's and the messaging connector's
// tests (openvpn, systemctl, node), played by one program started under
// their names: the test binary itself, or in a cross build the native helper
// (tests/support/helper_main.cpp). Standard headers only.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vpn_test {

constexpr const char kFakeDir[] = "/tmp/vorn-fakes";
constexpr const char kFakeBin[] = "/tmp/vorn-fakes/bin";
constexpr const char kJournal[] = "/tmp/vorn-fakes/journal";
constexpr const char kLogFile[] = "/tmp/vorn-fakes/test.log";
// Every pause of the code under test is divided by this (60 s -> 300 ms).
constexpr int kPauseDivisor = 200;

inline const char* BaseName(const char* path) {
  const char* cut = std::strrchr(path, '/');
  return cut != nullptr ? cut + 1 : path;
}

// While this file exists, a starting openvpn first spends this long (the
// file's number of milliseconds, when it holds one) under another name
// (process name and argv[0]), as a program does between its launch and its
// exec, where neither a kill by name nor a look at the process table can see
// it: a loaded machine can take seconds over that.
constexpr const char kSlowStart[] = "/tmp/vorn-fakes/slow-start";
constexpr int kSlowStartMs = 1500;
// What a fake openvpn writes on its standard output when it starts, as the
// real one logs there.
constexpr const char kOpenvpnSays[] = "fake openvpn: Initialization Sequence Completed\n";

inline void SlowStart(char* argv0) {
  const std::string name = argv0;
  int ms = kSlowStartMs;
  char text[16] = {0};
  const int fd = open(kSlowStart, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, text, sizeof text - 1) > 0 && std::atoi(text) > 0) ms = std::atoi(text);
    close(fd);
  }
  prctl(PR_SET_NAME, "starting", 0, 0, 0);
  std::memset(argv0, 'x', name.size());
  usleep(static_cast<useconds_t>(ms) * 1000);
  std::memcpy(argv0, name.data(), name.size());
  prctl(PR_SET_NAME, BaseName(name.c_str()), 0, 0, 0);
}

// When started under a fake program's name (argv[0]), records the start in
// the journal ("<image> <pid> <args>", one write) and plays that program:
// systemctl ends at once, openvpn (after a line on its standard output) and
// node wait to be killed. Otherwise returns at once.
inline void RunFakeProgram(int argc, char** argv) {
  if (argc < 1) return;
  const std::string image = BaseName(argv[0]);
  if (image != "openvpn" && image != "systemctl" && image != "node") return;
  if (image == "openvpn" && access(kSlowStart, F_OK) == 0) SlowStart(argv[0]);
  std::string line = image + " " + std::to_string(getpid());
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  const int fd = open(kJournal, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
  }
  if (image == "systemctl") _exit(0);
  if (image == "openvpn") {
    ssize_t ignored = write(STDOUT_FILENO, kOpenvpnSays, std::strlen(kOpenvpnSays));
    (void)ignored;
  }
  for (;;) pause();
}

}  // namespace vpn_test
