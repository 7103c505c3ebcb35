// The suite's table against the texts that must stay fixed beside it: the
// stop list names every program of the table except the ones the README says
// it leaves running, and the table's rows are whole.
#include "supervisor/VORNWd_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "supervisor/VORNWd_operator.h"
#include "tests/e2e/log_origins.h"

namespace VORN {
namespace {

// The programs "-stop-all" leaves running (README, Deployment), by image.
const std::set<std::string> kLeftRunning = {
    "vorn-haproxy", "vorn-network.exe", "zupa-bridge.exe", "vorn-zupaup.exe",
    "vorn-wpp",     "vorn-nginx",       "vorn-php-fpm",    "asterisk",
};

TEST(SuiteTable, StopListNamesEveryProgramButThoseLeftRunning) {
  const std::vector<std::string> stop = StopListImages();
  const std::set<std::string> listed(stop.begin(), stop.end());
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  for (size_t i = 0; i < count; ++i) {
    if (suite[i].image == nullptr) continue;  // openvpn, the messaging server: not by image
    const std::string image = suite[i].image;
    SCOPED_TRACE(image);
    EXPECT_NE(listed.count(image) == 1, kLeftRunning.count(image) == 1)
        << "either on the stop list or among those it leaves running";
  }
  // The daemon's own image closes the list, so that nothing restarts the rest.
  ASSERT_FALSE(stop.empty());
  EXPECT_EQ("vorn-wd.exe", stop.back());
}

TEST(SuiteTable, RowsAreWhole) {
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  std::set<std::string> programs;
  for (size_t i = 0; i < count; ++i) {
    const tpSERVICE& row = suite[i];
    SCOPED_TRACE(row.starter);
    EXPECT_EQ(&row, &Service(row.id));
    EXPECT_NE(nullptr, row.starter);
    if (row.probe == tpPROBE::name || row.probe == tpPROBE::launcher) {
      ASSERT_NE(nullptr, row.image);
      EXPECT_FALSE(ServiceProgram(row).empty());
      EXPECT_TRUE(programs.insert(ServiceProgram(row).str()).second) << "one row per program";
    }
    if (row.probe == tpPROBE::launcher) {
      EXPECT_NE(nullptr, row.args);
    }
    if (row.probe == tpPROBE::command) {
      EXPECT_NE(nullptr, row.texts[0]);
    }
    if (row.dir == tpDIR::fixed) {
      EXPECT_EQ('/', row.program[0]);
    }
    if (row.loop == tpLOOP::common) {
      EXPECT_EQ(tpPROBE::name, row.probe) << "the common loop runs CheckExecute";
      EXPECT_NE(tpDIR::none, row.dir);
    }
    if (row.instances != nullptr) {
      EXPECT_FALSE(InstanceArgs(*row.instances, 0).empty()) << "the first instance always runs";
    }
  }
}

// Every function a row's records name is one the log records of the suite
// may name (the end-to-end scenarios' table of origins), or a starter or
// thread body that logs nothing of its own; the records a row writes name a
// function their message's row allows. (That each name is a function that
// exists is held by the table's build: it takes each name from the function.)
TEST(SuiteTable, RecordsNameTheFunctionsTheLogMayShow) {
  std::set<std::string> named;
  for (const e2e::tpLOG_ORIGIN& row : e2e::LogOrigins())
    named.insert(row.functions.begin(), row.functions.end());
  const std::set<std::string> silent = {
      "VORN::ServiceLoop",         "VORN::VORNWd::Run",    "VORN::VORNWd::qorcs",
      "VORN::VORNWd::ardex_fcgi",  "VORN::VORNWd::tembra", "VORN::VORNWd::LogClean",
      "VORN::VORNWd::wd_vorn_vpn",
  };
  size_t count = 0;
  const tpSERVICE* suite = Suite(&count);
  for (size_t i = 0; i < count; ++i) {
    const tpSERVICE& row = suite[i];
    SCOPED_TRACE(row.starter);
    ASSERT_NE(nullptr, row.origin);
    EXPECT_TRUE(named.count(row.origin) == 1 || silent.count(row.origin) == 1) << row.origin;
    for (const char* record : {row.before, row.after}) {
      if (record == nullptr) continue;
      const std::string text = RecordText(record, ServiceProgram(row).c_str());
      const e2e::tpLOG_ORIGIN* origin = nullptr;
      for (const e2e::tpLOG_ORIGIN& candidate : e2e::LogOrigins()) {
        if (e2e::MessageMatches(candidate.pattern, text.c_str())) {
          origin = &candidate;
          break;
        }
      }
      ASSERT_NE(nullptr, origin) << text;
      EXPECT_NE(origin->functions.end(),
                std::find(origin->functions.begin(), origin->functions.end(), row.origin))
          << text << " logged by " << row.origin;
    }
  }
}

}  // namespace
}  // namespace VORN
