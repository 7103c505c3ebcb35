// The common-loop catalogue and its pass, and the memory-scaled FastCGI set.
#include <cstring>

#include "supervisor/VORNWd.h"
#include "tests/supervisor/supervisor_fixture.h"
#include "utils/sPath.h"

namespace VORN {
namespace {

using testing_support::Count;
using testing_support::SupervisorTest;
using testing_support::TakePauses;
using testing_support::WriteFile;

constexpr unsigned long kGiB = 1073741824UL;

TEST(ServiceCatalogue, MatchesTheTableOfServices) {
  struct Row {
    const char* starter;
    const char* thread;
    const char* image;
    tpDIR dir;
    const char* before;
    const char* after;
    int pause;
  } expected[] = {
      {"devices", "vorn-devices", "vorn-devices.exe", tpDIR::application, "Start: %s", "Stopped: %s", 0},
      {"devices2", "vorn-devices2", "vorn-devices2.exe", tpDIR::application, "Start: %s", "Stopped: %s", 0},
      {"halvo", "halvo", "halvo.exe", tpDIR::application, "Start: %s", "Stoped: %s", 0},
      {"olvex", "olvex", "olvex.exe", tpDIR::application, nullptr, nullptr, 0},
      {"quasel", "quasel", "quasel.exe", tpDIR::application, nullptr, nullptr, 0},
      {"zupa_bridge", "zupa-bridge", "zupa-bridge.exe", tpDIR::application, nullptr, nullptr, 0},
      {"bridge", "hwbridge", "vorn-hwbridge.exe", tpDIR::application, nullptr, nullptr, 0},
      {"ardex_messenger", "amessenger", "ardex-messenger.exe", tpDIR::application, nullptr, nullptr, 0},
      {"qorinternet", "qinternet", "vorn-internet.exe", tpDIR::application, nullptr, nullptr, 0},
      {"fendrolpr", "fendrolpr", "fendrolpr.exe", tpDIR::application, "...", nullptr, 0},
      {"qorcs", "vorncs", "vorn-cs.exe", tpDIR::cloud, nullptr, nullptr, 500},
      {"qormonitor", "vornmonitor", "vorn-monitor.exe", tpDIR::cloud, nullptr, nullptr, 0},
      {"olvex_cloud", "olvxcloud", "olvex-cloud.exe", tpDIR::cloud, nullptr, nullptr, 0},
      {"vorn_messenger", "vornmess", "vorn-messenger.exe", tpDIR::cloud, nullptr, nullptr, 0},
  };
  size_t count = 0;
  const tpSERVICE* services = ServiceCatalogue(&count);
  ASSERT_EQ(sizeof expected / sizeof expected[0], count);
  auto same = [](const char* a, const char* b) {
    return (a == nullptr || b == nullptr) ? a == b : strcmp(a, b) == 0;
  };
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(expected[i].starter);
    EXPECT_STREQ(expected[i].starter, services[i].starter);
    EXPECT_STREQ(expected[i].thread, services[i].thread);
    EXPECT_LE(strlen(services[i].thread), 15u) << "the kernel keeps 15 characters";
    EXPECT_STREQ(expected[i].image, services[i].image);
    EXPECT_EQ(expected[i].dir, services[i].dir);
    EXPECT_TRUE(same(expected[i].before, services[i].before));
    EXPECT_TRUE(same(expected[i].after, services[i].after));
    EXPECT_EQ(expected[i].pause, services[i].pause_after_ms);
    EXPECT_EQ(&services[i], FindService(expected[i].starter));
  }
  EXPECT_EQ(nullptr, FindService("tembra"));
}

TEST(ServiceCatalogue, Directories) {
  EXPECT_EQ(sPath::AppPathBin(), ServiceDirectory(tpDIR::application));
  EXPECT_EQ(u_string("/opt/Dravona/app/vorn-cs/bin/"), ServiceDirectory(tpDIR::cloud));
  EXPECT_EQ(u_string("/opt/Dravona/app/update/bin/"), ServiceDirectory(tpDIR::update));
}

// Strict comparisons in bytes: exactly 4 GiB is not more than 4 GiB.
TEST(FcgiInstances, FollowMemoryStrictly) {
  struct Case {
    unsigned long memory;
    std::vector<std::string> args;
  } cases[] = {
      {0, {"-port 9190"}},
      {1 * kGiB, {"-port 9190"}},
      {1 * kGiB + 1, {"-port 9190", "-port 9191"}},
      {4 * kGiB, {"-port 9190", "-port 9191"}},
      {4 * kGiB + 1, {"-port 9190", "-port 9191", "-port 9192"}},
      {8 * kGiB, {"-port 9190", "-port 9191", "-port 9192"}},
      {8 * kGiB + 1, {"-port 9190", "-port 9191", "-port 9192", "-port 9193"}},
      {~0UL, {"-port 9190", "-port 9191", "-port 9192", "-port 9193"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    EXPECT_EQ(c.args, FcgiInstanceArgs(c.memory));
  }
}

class ServicePassTest : public SupervisorTest {};

// One pass of each kind: the records before and after, CheckExecute's own
// pauses, and the service's pause.
TEST_F(ServicePassTest, RecordsAndPausesOfOnePass) {
  const u_string dir = "/tmp/pass-test/";
  testing_support::Shell("mkdir -p /tmp/pass-test");
  WriteFile("/tmp/pass-test/quick.exe", "#!/bin/sh\nexit 3\n", 0755);
  WriteFile("/tmp/pass-test/plain.exe", "#!/bin/sh\nexit 0\n", 0644);

  const tpSERVICE devices = *FindService("devices");
  const tpSERVICE halvo = *FindService("halvo");
  const tpSERVICE qorcs = *FindService("qorcs");
  const tpSERVICE fendrolpr = *FindService("fendrolpr");
  struct Case {
    const tpSERVICE* service;
    const char* file;
    std::vector<int> pauses;
    std::vector<const char*> records;
  } cases[] = {
      {&devices, "quick.exe", {100},
       {"Start: /tmp/pass-test/quick.exe", "Stopped: /tmp/pass-test/quick.exe"}},
      {&halvo, "quick.exe", {100},
       {"Start: /tmp/pass-test/quick.exe", "Stoped: /tmp/pass-test/quick.exe"}},
      {&qorcs, "quick.exe", {100, 500}, {}},
      {&fendrolpr, "quick.exe", {100}, {"] ...\n"}},
      {&devices, "missing.exe", {30000}, {"/tmp/pass-test/missing.exe N\xC3\xA3o existe"}},
      {&devices, "plain.exe", {30000},
       {"/tmp/pass-test/plain.exe N\xC3\xA3o \xC3\xA9 execut\xC3\xA1vel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service->starter) + " " + c.file);
    const size_t before = Log().size();
    ServicePass(*c.service, u_string(dir).append(c.file));
    EXPECT_EQ(c.pauses, TakePauses());
    const std::string records = Log().substr(before);
    for (const char* record : c.records) EXPECT_EQ(1, Count(records, record)) << records;
    if (c.records.empty()) {
      EXPECT_EQ("", records);
    }
  }
  EXPECT_EQ(0, Count(Log(), "olvex"));
}

}  // namespace
}  // namespace VORN
