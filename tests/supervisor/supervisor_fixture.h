// Shared fixture of the supervisor's unit tests: every pause of the system
// object is recorded instead of slept, the log goes to a file of the test, and
// the system tools the supervisor calls (systemctl, sc) are recording stand-ins
// first on PATH. Each test process runs in a sandbox of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "utils/sSystem.h"
#include "utils/u_log.h"

namespace VORN {
namespace testing_support {

inline std::mutex g_pause_mutex;
inline std::vector<int> g_pauses;

inline void RecordPause(int ms) {
  std::lock_guard<std::mutex> lock(g_pause_mutex);
  g_pauses.push_back(ms);
}

inline std::vector<int> TakePauses() {
  std::lock_guard<std::mutex> lock(g_pause_mutex);
  std::vector<int> taken;
  taken.swap(g_pauses);
  return taken;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), mode);
}

inline int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

inline int Shell(const std::string& command) { return system(command.c_str()); }

// text has the shape: '#' stands for a digit, '?' for any byte, anything else
// for itself; lengths must agree.
inline bool Shaped(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '#' ? !isdigit(static_cast<unsigned char>(text[i]))
                        : shape[i] != '?' && shape[i] != text[i]) {
      return false;
    }
  }
  return true;
}

// The state and pid columns of a "-status" row ("running 12 34", "stopped -");
// empty when the output has no row for label.
inline std::string StatusRow(const std::string& out, const std::string& label) {
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.size() < 54) continue;
    std::string name = line.substr(0, 44);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name != label) continue;
    std::string state = line.substr(45, 8);
    state.erase(state.find_last_not_of(' ') + 1);
    return state + " " + line.substr(54);
  }
  return "";
}

constexpr const char kTestLog[] = "/tmp/supervisor-test.log";
constexpr const char kToolDir[] = "/tmp/fake-tools";
constexpr const char kToolRecord[] = "/tmp/fake-tools.calls";

// A recording script at path: each run appends "<name> <cwd> <args>" to record.
inline void WriteRecorder(const std::string& path, const std::string& record) {
  Shell("mkdir -p \"$(dirname '" + path + "')\"");
  WriteFile(path, "#!/bin/sh\necho \"$(basename \"$0\") $(pwd) $*\" >> " + record + "\n", 0755);
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = sSystem::SetPauseFunction(RecordPause);
    unlink(kTestLog);
    ASSERT_EQ(0, log::Init(kTestLog, false));
    Shell(std::string("rm -rf ") + kToolDir + " " + kToolRecord);
    WriteRecorder(std::string(kToolDir) + "/systemctl", kToolRecord);
    WriteRecorder(std::string(kToolDir) + "/sc", kToolRecord);
    setenv("PATH", (std::string(kToolDir) + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    TakePauses();
  }
  void TearDown() override { sSystem::SetPauseFunction(previous_); }

  std::string Log() const { return ReadFile(kTestLog); }
  std::string ToolCalls() const { return ReadFile(kToolRecord); }

 private:
  sSystem::PauseFunction previous_ = nullptr;
};

}  // namespace testing_support
}  // namespace VORN
