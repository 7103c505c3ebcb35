// The table of the suite, the common loop's pass, and the memory-scaled
// FastCGI set.
#include <cstdint>
#include <cstring>
#include <set>

#include "supervisor/VORNWd_loops.h"
#include "tests/supervisor/supervisor_fixture.h"
#include "utils/sPath.h"

namespace VORN {
namespace {

using testing_support::Count;
using testing_support::SupervisorTest;
using testing_support::TakePauses;
using testing_support::WriteFile;

// One gibibyte in bytes; the memory cases below sit on each 1, 4 and 8 GiB boundary and one byte
// past it.
constexpr std::uint64_t kGiB = 1073741824ULL;

// Each row is checked against the catalogue entry found by its id, so a row that no longer matches
// the table fails under that row's starter name.
TEST(ServiceCatalogue, MatchesTheTableOfServices) {
  struct Row {
    tpSVC id;
    const char* starter;
    const char* thread;
    const char* image;
    tpDIR dir;
    // The records written before and after a pass; the pass replaces the %s with the program's
    // path, and null means no record is written.
    const char* before;
    const char* after;
    // Milliseconds paused after the pass; qorcs's 500 reappears as the second pause in the pass
    // test below.
    int pause;
  } expected[] = {
      {tpSVC::devices, "devices", "vorn-devices", "vorn-devices.exe", tpDIR::application,
       "Start: %s", "Stopped: %s", 0},
      {tpSVC::devices2, "devices2", "vorn-devices2", "vorn-devices2.exe", tpDIR::application,
       "Start: %s", "Stopped: %s", 0},
      {tpSVC::halvo, "halvo", "halvo", "halvo.exe", tpDIR::application, "Start: %s", "Stoped: %s",
       0},
      {tpSVC::olvex, "olvex", "olvex", "olvex.exe", tpDIR::application, nullptr, nullptr, 0},
      {tpSVC::quasel, "quasel", "quasel", "quasel.exe", tpDIR::application, nullptr, nullptr, 0},
      {tpSVC::zupa_bridge, "zupa_bridge", "zupa-bridge", "zupa-bridge.exe", tpDIR::application,
       nullptr, nullptr, 0},
      {tpSVC::bridge, "bridge", "hwbridge", "vorn-hwbridge.exe", tpDIR::application, nullptr,
       nullptr, 0},
      {tpSVC::ardex_messenger, "ardex_messenger", "amessenger", "ardex-messenger.exe",
       tpDIR::application, nullptr, nullptr, 0},
      {tpSVC::qorinternet, "qorinternet", "qinternet", "vorn-internet.exe", tpDIR::application,
       nullptr, nullptr, 0},
      {tpSVC::fendrolpr, "fendrolpr", "fendrolpr", "fendrolpr.exe", tpDIR::application, "...",
       nullptr, 0},
      {tpSVC::qorcs, "qorcs", "vorncs", "vorn-cs.exe", tpDIR::cloud, nullptr, nullptr, 500},
      {tpSVC::qormonitor, "qormonitor", "vornmonitor", "vorn-monitor.exe", tpDIR::cloud, nullptr,
       nullptr, 0},
      {tpSVC::olvex_cloud, "olvex_cloud", "olvxcloud", "olvex-cloud.exe", tpDIR::cloud, nullptr,
       nullptr, 0},
      {tpSVC::vorn_messenger, "vorn_messenger", "vornmess", "vorn-messenger.exe", tpDIR::cloud,
       nullptr, nullptr, 0},
  };
  // Two null pointers are equal, and a null against a string is not; strcmp runs only when both
  // pointers are set.
  auto same = [](const char* a, const char* b) {
    return (a == nullptr || b == nullptr) ? a == b : strcmp(a, b) == 0;
  };
  // Holds the ids checked above, so the scan of the whole suite can single out the common-loop
  // entries that this table leaves out.
  std::set<tpSVC> common;
  for (const Row& row : expected) {
    SCOPED_TRACE(row.starter);
    const tpSERVICE& service = Service(row.id);
    common.insert(row.id);
    EXPECT_EQ(tpLOOP::common, service.loop);
    EXPECT_STREQ(row.starter, service.starter);
    EXPECT_STREQ(row.thread, service.thread);
    EXPECT_LE(strlen(service.thread), 15u) << "the kernel keeps 15 characters";
    EXPECT_STREQ(row.image, service.image);
    EXPECT_EQ(row.dir, service.dir);
    EXPECT_TRUE(same(row.before, service.before));
    EXPECT_TRUE(same(row.after, service.after));
    EXPECT_EQ(row.pause, service.pause_after_ms);
    EXPECT_TRUE(LeadsGroup(service)) << "each is a step of the run sequence";
  }
  // The only other common-loop rows are the messaging group's four programs.
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  std::vector<std::string> grouped;
  for (size_t i = 0; i < count; ++i) {
    // Entries are collected in suite order, so the comparison below checks their order as well as
    // the set.
    if (suite[i].loop == tpLOOP::common && common.count(suite[i].id) == 0)
      grouped.push_back(suite[i].image);
  }
  const std::vector<std::string> messaging = {"vorn-wpp", "vorn-zupa-telegram.exe",
                                              "vorn-wpp-ctw.exe", "zupa-track-email.exe"};
  // The whole vector is compared, so an extra, missing or reordered program fails.
  EXPECT_EQ(messaging, grouped);
}

// The run sequence's steps, in order: the front proxy, then every service.
TEST(ServiceCatalogue, StepsOfTheRunSequenceInOrder) {
  const std::vector<std::string> expected = {
      "front_proxy", "devices2",    "olvex",           "quasel",         "zupa_bridge", "qorcs",
      "ardex_fcgi",  "qormonitor",  "olvex_cloud",     "vorn_messenger", "tembra",      "tembra2",
      "halvo",       "ardex",       "ardex_messenger", "httpd",          "bridge",      "fendro",
      "fendrolpr",   "tkVpnServer", "qorinternet",     "qornetwork",     "tkAsterisk",  "LogClean",
      "wd_vorn_vpn", "update",      "devices",         "vorn_wpp"};
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  std::vector<std::string> steps;
  std::set<std::string> starters;
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(static_cast<int>(suite[i].id));
    // An entry that does not lead a group belongs to the group of the step before it and may not
    // have a start function of its own.
    if (!LeadsGroup(suite[i])) {
      EXPECT_EQ(nullptr, suite[i].start) << "only a step starts";
      continue;
    }
    steps.push_back(suite[i].starter);
    EXPECT_TRUE(starters.insert(suite[i].starter).second) << "one group per starter";
    // A step either has its own start function or belongs to the common loop, whose pass starts
    // it.
    EXPECT_TRUE(suite[i].start != nullptr || suite[i].loop == tpLOOP::common);
  }
  EXPECT_EQ(expected, steps);
  // The messaging step's group has five entries, while devices stands alone in its group.
  EXPECT_EQ(5u, Group(tpSVC::vorn_wpp).size());
  EXPECT_EQ(1u, Group(tpSVC::devices).size());
}

TEST(ServiceCatalogue, Directories) {
  // The application directory follows sPath::AppPathBin(); the others are fixed paths ending in
  // '/', so that ServiceProgram can append the image name.
  EXPECT_EQ(sPath::AppPathBin(), ServiceDirectory(tpDIR::application));
  EXPECT_EQ(u_string("/opt/Dravona/app/vorn-cs/bin/"), ServiceDirectory(tpDIR::cloud));
  EXPECT_EQ(u_string("/opt/Dravona/app/update/bin/"), ServiceDirectory(tpDIR::update));
  EXPECT_EQ(u_string("/opt/Dravona/app/vorn-cs/bin/vorn-tembra-cs.exe"),
            ServiceProgram(Service(tpSVC::tembra_cs)));
  // tembra2's program is the wine binary, not a file in its service directory.
  EXPECT_EQ(u_string("/vorn/app/linux/bin/wine"), ServiceProgram(Service(tpSVC::tembra2)));
  // log_clean has no program, which ServiceProgram gives as an empty string.
  EXPECT_EQ(u_string(""), ServiceProgram(Service(tpSVC::log_clean)));
}

// Strict comparisons in bytes: exactly 4 GiB is not more than 4 GiB.
TEST(FcgiInstances, FollowMemoryStrictly) {
  struct Case {
    std::uint64_t memory;
    std::vector<std::string> args;
  } cases[] = {
      {0, {"-port 9190"}},
      {1 * kGiB, {"-port 9190"}},
      {1 * kGiB + 1, {"-port 9190", "-port 9191"}},
      {4 * kGiB, {"-port 9190", "-port 9191"}},
      {4 * kGiB + 1, {"-port 9190", "-port 9191", "-port 9192"}},
      {8 * kGiB, {"-port 9190", "-port 9191", "-port 9192"}},
      {8 * kGiB + 1, {"-port 9190", "-port 9191", "-port 9192", "-port 9193"}},
      {UINT64_MAX, {"-port 9190", "-port 9191", "-port 9192", "-port 9193"}},
  };
  // For example, 4 GiB + 1 is more than 4 GiB and so gives three ports, 9190 to 9192. UINT64_MAX
  // still gives four, so the set stops growing at four.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    // Dereferences instances directly, so ardex_fcgi must have an instance table.
    EXPECT_EQ(c.args, InstanceArgs(*Service(tpSVC::ardex_fcgi).instances, c.memory));
  }
}

class ServicePassTest : public SupervisorTest {};

// One pass of each kind: the records before and after, CheckExecute's own
// pauses, and the service's pause.
TEST_F(ServicePassTest, RecordsAndPausesOfOnePass) {
  const u_string dir = "/tmp/pass-test/";
  testing_support::Shell("mkdir -p /tmp/pass-test");
  // quick.exe runs and exits 3. plain.exe has mode 0644, so it exists but cannot be executed,
  // which leads to the not-executable record.
  WriteFile("/tmp/pass-test/quick.exe", "#!/bin/sh\nexit 3\n", 0755);
  WriteFile("/tmp/pass-test/plain.exe", "#!/bin/sh\nexit 0\n", 0644);

  const tpSERVICE& devices = Service(tpSVC::devices);
  const tpSERVICE& halvo = Service(tpSVC::halvo);
  const tpSERVICE& qorcs = Service(tpSVC::qorcs);
  const tpSERVICE& fendrolpr = Service(tpSVC::fendrolpr);
  // The pauses are listed in the order TakePauses returns them.
  struct Case {
    const tpSERVICE* service;
    const char* file;
    std::vector<int> pauses;
    std::vector<const char*> records;
  } cases[] = {
      {&devices,
       "quick.exe",
       {100},
       {"Start: /tmp/pass-test/quick.exe", "Stopped: /tmp/pass-test/quick.exe"}},
      {&halvo,
       "quick.exe",
       {100},
       {"Start: /tmp/pass-test/quick.exe", "Stoped: /tmp/pass-test/quick.exe"}},
      {&qorcs, "quick.exe", {100, 500}, {}},
      {&fendrolpr, "quick.exe", {100}, {"] ...\n"}},
      {&devices, "missing.exe", {30000}, {"/tmp/pass-test/missing.exe N\xC3\xA3o existe"}},
      {&devices,
       "plain.exe",
       {30000},
       {"/tmp/pass-test/plain.exe N\xC3\xA3o \xC3\xA9 execut\xC3\xA1vel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service->starter) + " " + c.file);
    // The log's size before the pass, so that only this pass's records are counted.
    const size_t before = Log().size();
    ServicePass(*c.service, u_string(dir).append(c.file));
    EXPECT_EQ(c.pauses, TakePauses());
    const std::string records = Log().substr(before);
    for (const char* record : c.records) EXPECT_EQ(1, Count(records, record)) << records;
    // qorcs has no before or after record, so its pass must log nothing at all.
    if (c.records.empty()) {
      EXPECT_EQ("", records);
    }
  }
  // The whole log is checked: no pass above may mention olvex.
  EXPECT_EQ(0, Count(Log(), "olvex"));
}

}  // namespace
}  // namespace VORN
