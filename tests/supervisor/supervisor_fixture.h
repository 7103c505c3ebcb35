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
#include <optional>
#include <string>
#include <vector>

#include "tests/supervisor/text_checks.h"
#include "tests/support/files.h"
#include "tests/support/pauses.h"
#include "utils/sSystem.h"
#include "utils/u_log.h"

namespace VORN {
namespace testing_support {

// A file the supervisor tests write gets mode 0644 unless the test says
// otherwise, also when it existed with another mode.
inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  vorn_test::WriteFile(path, text, mode);
}

using vorn_test::Count;
using vorn_test::ReadFile;
using vorn_test::Shaped;
using vorn_test::Shell;
using vorn_test::StatusRow;
using vorn_test::TakePauses;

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
    pause_.emplace(vorn_test::PauseSleep::kNone);
    unlink(kTestLog);
    ASSERT_EQ(0, log::Init(kTestLog, false));
    Shell(std::string("rm -rf ") + kToolDir + " " + kToolRecord);
    WriteRecorder(std::string(kToolDir) + "/systemctl", kToolRecord);
    WriteRecorder(std::string(kToolDir) + "/sc", kToolRecord);
    setenv("PATH", (std::string(kToolDir) + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    TakePauses();
  }
  void TearDown() override { pause_.reset(); }

  std::string Log() const { return ReadFile(kTestLog); }
  std::string ToolCalls() const { return ReadFile(kToolRecord); }

 private:
  std::optional<vorn_test::RecordingPause> pause_;
};

}  // namespace testing_support
}  // namespace VORN
