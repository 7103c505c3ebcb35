// vorn-test-labels: tsan
// The cloud configuration provider: the JSON grammar against the conformance
// corpus, the document checks, and the provider's file versions and threads.
#include "supervisor/CloudConfig.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/stack_use.h"
#include "tests/utils/json_cases.h"
#include "utils/u_result.h"

namespace VORN {
namespace {

using vorn_test::ReadFile;
using vorn_test::WriteFile;

void ReplaceFile(const std::string& path, const std::string& text) {
  ASSERT_TRUE(vorn_test::ReplaceFile(path, text));
}

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  const std::string dir = std::string(VORN_TESTDATA_DIR) + "/json";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
  }
  closedir(d);
  return names;
}

// The repository's own table: valid, malformed, nesting (the document allows
// 32 levels), UTF-8 and numbers at the edges.
TEST(CloudConfigJson, CaseTable) {
  for (const vorn_test::JsonCase& c : vorn_test::JsonCaseTable()) {
    SCOPED_TRACE(c.what);
    nlohmann::json value;
    std::string error;
    const int rc = CloudConfig_ParseJson(c.text.data(), c.text.size(), value, error);
    // The document reader sees the same grammar as the whole-value parser.
    tpCLOUD_CONFIG view;
    std::string why;
    const int doc_rc = CloudConfig_Parse(c.text.data(), c.text.size(), view, why);
    if (rc != RESULT_OK || !value.is_object()) {
      EXPECT_NE(RESULT_OK, doc_rc);
    } else if (!value.contains("dev") && !value.contains("deploy") && !value.contains("services")) {
      EXPECT_EQ(RESULT_OK, doc_rc) << why;
    }
    if (c.verdict == vorn_test::JsonVerdict::accept) {
      EXPECT_EQ(RESULT_OK, rc) << error;
    } else if (c.verdict == vorn_test::JsonVerdict::reject) {
      EXPECT_NE(RESULT_OK, rc);
      EXPECT_TRUE(value.is_null());
      EXPECT_FALSE(error.empty());
    }
  }
}

// The wider public corpus, where a copy stands beside the checkout.
TEST(CloudConfigJson, ConformanceCorpus) {
  const std::vector<std::string> names = CorpusFiles();
  if (names.empty()) GTEST_SKIP() << "no JSON conformance corpus under " << VORN_TESTDATA_DIR;
  ASSERT_GT(names.size(), 300u) << "corpus incomplete under " << VORN_TESTDATA_DIR;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string text = ReadFile(std::string(VORN_TESTDATA_DIR) + "/json/" + name);
    nlohmann::json value;
    std::string error;
    const int rc = CloudConfig_ParseJson(text.data(), text.size(), value, error);
    if (name[0] == 'y') {
      EXPECT_EQ(RESULT_OK, rc) << error;
    } else if (name[0] == 'n') {
      EXPECT_NE(RESULT_OK, rc);
      EXPECT_TRUE(value.is_null());
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(CloudConfigJson, SizeAndDepthLimits) {
  std::string deep_ok = std::string(32, '[') + std::string(32, ']');
  std::string too_deep = std::string(33, '[') + std::string(33, ']');
  // Brackets inside strings are not nesting.
  std::string in_string = "[\"" + std::string(100, '[') + "\\\"{\"]";
  std::string big = "\"" + std::string(kCloudConfigMaxBytes - 2, 'a') + "\"";
  std::string too_big = "\"" + std::string(kCloudConfigMaxBytes - 1, 'a') + "\"";
  struct Case {
    const char* what;
    const std::string* text;
    int rc;
  } cases[] = {
      {"32 levels", &deep_ok, RESULT_OK},
      {"33 levels", &too_deep, RESULT_DATA_ERROR},
      {"brackets in a string", &in_string, RESULT_OK},
      {"exactly 1 MiB", &big, RESULT_OK},
      {"1 MiB and one byte", &too_big, RESULT_LENGHT_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json value;
    std::string error;
    EXPECT_EQ(c.rc, CloudConfig_ParseJson(c.text->data(), c.text->size(), value, error)) << error;
  }
}

TEST(CloudConfigParse, DocumentTable) {
  struct Case {
    const char* text;
    int rc;
    int device_id, ardex, tembra, fendro, vpn_id;
    const char* cert;
  } cases[] = {
      {"{}", RESULT_OK, 0, 0, 0, 0, 0, ""},
      {R"({"dev": {"id": 5}, "deploy": {"ardex_in_cloud": true, "tembra_in_cloud": false,
          "fendro_in_cloud": true}, "services": [{"type": "vpn", "id": 7, "vpn_certfile": "C"}]})",
       RESULT_OK, 5, 1, 0, 1, 7, "C"},
      // Only the first VPN entry counts; other entries are not looked at.
      {R"({"services": [{"type": "mail", "id": "x"}, {"type": "vpn", "id": 3, "vpn_certfile": "A"},
          {"type": "vpn", "id": 4, "vpn_certfile": "B"}]})",
       RESULT_OK, 0, 0, 0, 0, 3, "A"},
      {R"({"dev": {}, "deploy": {"tembra_in_cloud": true}, "extra": [1, 2]})", RESULT_OK, 0, 0, 1,
       0, 0, ""},
      {R"({"dev": {"id": -2147483648}})", RESULT_OK, INT32_MIN, 0, 0, 0, 0, ""},
      {R"({"dev": {"id": 2147483647}})", RESULT_OK, INT32_MAX, 0, 0, 0, 0, ""},
      // Wrong types, each rejected as a whole.
      {R"([])", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"("text")", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"dev": 5})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"dev": {"id": "5"}})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"dev": {"id": 5.5}})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"dev": {"id": 2147483648}})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"dev": {"id": -2147483649}})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"deploy": []})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"deploy": {"ardex_in_cloud": "true"}})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"deploy": {"fendro_in_cloud": 1}})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"services": {}})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"services": [5]})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {R"({"services": [{"type": "vpn", "vpn_certfile": "C"}]})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0,
       ""},
      {R"({"services": [{"type": "vpn", "id": 1, "vpn_certfile": 5}]})", RESULT_DATA_ERROR, 0, 0, 0,
       0, 0, ""},
      {R"({"dev": {"id": 5})", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
      {"", RESULT_DATA_ERROR, 0, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tpCLOUD_CONFIG out;
    out.device_id = 99;
    std::string error;
    ASSERT_EQ(c.rc, CloudConfig_Parse(c.text, strlen(c.text), out, error)) << error;
    EXPECT_EQ(c.rc != RESULT_OK, !error.empty());
    EXPECT_EQ(c.device_id, out.device_id);
    EXPECT_EQ(c.ardex != 0, out.ardex_in_cloud);
    EXPECT_EQ(c.tembra != 0, out.tembra_in_cloud);
    EXPECT_EQ(c.fendro != 0, out.fendro_in_cloud);
    EXPECT_EQ(c.vpn_id, out.vpn.id);
    EXPECT_EQ(c.cert, out.vpn.certificate);
    EXPECT_TRUE(out.document.is_object());
  }
}

class CloudConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir_.c_str(), 0755);
    unlink(path_.c_str());
  }
  const std::string dir_ = "/tmp/cloud-config-test";
  const std::string path_ = dir_ + "/cloud-config.json";
};

TEST_F(CloudConfigFile, MissingFileIsTheEmptyDocument) {
  CloudConfig config(path_);
  EXPECT_EQ(0, config.DeviceId());
  EXPECT_FALSE(config.ArdexInCloud());
  EXPECT_FALSE(config.TembraInCloud());
  EXPECT_FALSE(config.FendroInCloud());
  EXPECT_EQ(0, config.VpnEntry().id);
  EXPECT_EQ(0u, config.Reads());
}

TEST_F(CloudConfigFile, FollowsTheFileAndReadsOnlyNewVersions) {
  CloudConfig config(path_);
  ReplaceFile(path_, R"({"dev": {"id": 5}, "deploy": {"fendro_in_cloud": true}})");
  EXPECT_EQ(5, config.DeviceId());
  EXPECT_TRUE(config.FendroInCloud());
  for (int i = 0; i < 100; ++i) config.DeviceId();
  EXPECT_EQ(1u, config.Reads()) << "an unchanged file is not read again";

  // Same size, new inode: read again.
  ReplaceFile(path_, R"({"dev": {"id": 6}, "deploy": {"fendro_in_cloud": false}})");
  EXPECT_EQ(6, config.DeviceId());
  EXPECT_FALSE(config.FendroInCloud());
  EXPECT_EQ(2u, config.Reads());

  // Rewritten in place with another size: read again.
  WriteFile(path_, R"({"dev": {"id": 77}})");
  EXPECT_EQ(77, config.DeviceId());
  EXPECT_EQ(3u, config.Reads());

  // Removed: the empty document.
  ASSERT_EQ(0, unlink(path_.c_str()));
  EXPECT_EQ(0, config.DeviceId());
}

TEST_F(CloudConfigFile, ReadingTouchesLittleStack) {
  // Every thread that asks may read the document: a read buffer on its stack
  // would keep those pages resident for the thread's life.
  if (!vorn_test::kStackMeasurable) GTEST_SKIP() << "sanitizers change every frame";
  ReplaceFile(path_, R"({"dev": {"id": 5}, "deploy": {"fendro_in_cloud": true}})");
  int id = 0;
  size_t used = vorn_test::StackBytesUsed([&] { id = CloudConfig(path_).DeviceId(); });
  EXPECT_EQ(5, id);
  EXPECT_LT(used, 8192u);
}

TEST_F(CloudConfigFile, MalformedVersionsKeepTheLastGoodDocument) {
  CloudConfig config(path_);
  ReplaceFile(path_,
              R"({"dev": {"id": 9}, "services": [{"type": "vpn", "id": 2, "vpn_certfile": "K"}]})");
  EXPECT_EQ(9, config.DeviceId());
  const std::string bad_versions[] = {
      "not json at all",
      R"({"dev": {"id": "nine"}})",
      std::string(100, '[') + std::string(100, ']'),
      "{\"x\": \"" + std::string(kCloudConfigMaxBytes, 'x') + "\"}",
      std::string("{\"dev\": {\"id\": 1}}\xff"),
  };
  unsigned long reads = config.Reads();
  for (const std::string& bad : bad_versions) {
    SCOPED_TRACE(bad.substr(0, 40));
    ReplaceFile(path_, bad);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(9, config.DeviceId());
      EXPECT_EQ(2, config.VpnEntry().id);
      EXPECT_EQ("K", config.VpnEntry().certificate);
    }
    EXPECT_EQ(++reads, config.Reads()) << "each bad version is read (and logged) once";
  }
  // A directory in the file's place is rejected too.
  ASSERT_EQ(0, unlink(path_.c_str()));
  ASSERT_EQ(0, mkdir(path_.c_str(), 0755));
  EXPECT_EQ(9, config.DeviceId());
  ASSERT_EQ(0, rmdir(path_.c_str()));
  // A good version takes over again.
  ReplaceFile(path_, R"({"dev": {"id": 10}})");
  EXPECT_EQ(10, config.DeviceId());
  EXPECT_EQ(0, config.VpnEntry().id);
}

// Only what the daemon reads is kept: a valid document of the largest
// accepted size made of hundreds of thousands of empty entries costs the
// provider no more than a few MB, and the kept view holds just the members
// read. The parse itself builds nothing else.
// A whole tree of the large document below costs about 100 MiB. Under
// AddressSanitizer freed blocks wait in its quarantine instead of being used
// again, so repeated reads grow more there; still far below a whole tree.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kLargeDocumentGrowthKb = 48 * 1024;
#else
constexpr long kLargeDocumentGrowthKb = 16 * 1024;
#endif

TEST_F(CloudConfigFile, LargeDocumentsCostOnlyWhatIsKept) {
  auto rss_kb = [] {
    const std::string status = ReadFile("/proc/self/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1L : atol(status.c_str() + at + 6);
  };
  // {"dev":{"id":3},"services":[{},{},...,{"type":"vpn","id":4,"vpn_certfile":"C"}],"x":[[],...]}
  std::string doc = R"({"dev":{"id":3},"services":[)";
  const std::string tail = R"({"type":"vpn","id":4,"vpn_certfile":"C"}],"x":[[]]})";
  while (doc.size() + 3 + tail.size() < kCloudConfigMaxBytes) doc += "{},";
  doc += tail;
  ASSERT_LE(doc.size(), kCloudConfigMaxBytes);
  const long before = rss_kb();
  CloudConfig config(path_);
  ReplaceFile(path_, doc);
  tpCLOUD_CONFIG view = config.Current();
  const long after = rss_kb();
  EXPECT_EQ(3, view.device_id);
  EXPECT_EQ(4, view.vpn.id);
  EXPECT_EQ("C", view.vpn.certificate);
  EXPECT_EQ(1u, view.document["services"].size()) << "only the VPN entry is kept";
  EXPECT_FALSE(view.document.contains("x"));
  EXPECT_LT(after - before, kLargeDocumentGrowthKb) << "KiB grown by one large document";

  // The same through the parser alone, again and again: no growth.
  for (int i = 0; i < 5; ++i) {
    tpCLOUD_CONFIG out;
    std::string error;
    ASSERT_EQ(RESULT_OK, CloudConfig_Parse(doc.data(), doc.size(), out, error)) << error;
  }
  EXPECT_LT(rss_kb() - before, kLargeDocumentGrowthKb);
}

// A FIFO where the document should be: no query waits on it, it is rejected
// once, and the document in force stays.
TEST_F(CloudConfigFile, FifoAtThePathIsRejectedWithoutWaiting) {
  CloudConfig config(path_);
  ReplaceFile(path_, R"({"dev": {"id": 8}})");
  ASSERT_EQ(8, config.DeviceId());
  ASSERT_EQ(0, unlink(path_.c_str()));
  ASSERT_EQ(0, mkfifo(path_.c_str(), 0644));
  std::atomic<bool> done{false};
  int id = 0;
  std::thread query([&] {
    id = config.DeviceId();
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) usleep(10000);
  EXPECT_TRUE(done) << "a query waited on the FIFO";
  if (!done) {
    const int w = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) close(w);
  }
  query.join();
  EXPECT_EQ(8, id);
  EXPECT_EQ(8, config.DeviceId());
  ASSERT_EQ(0, unlink(path_.c_str()));
}

// Queries from several threads while the file is replaced: every answer is
// one whole version, never a mix.
TEST_F(CloudConfigFile, ConcurrentQueriesSeeWholeVersions) {
  CloudConfig config(path_);
  const std::string a = R"({"dev": {"id": 1}, "deploy": {"ardex_in_cloud": true}})";
  const std::string b = R"({"dev": {"id": 2}, "deploy": {"ardex_in_cloud": false}})";
  ReplaceFile(path_, a);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const tpCLOUD_CONFIG c = config.Current();
        if ((c.device_id == 1) != c.ardex_in_cloud) ++mixed;
        if (c.device_id != 1 && c.device_id != 2) ++mixed;
      }
    });
  }
  for (int i = 0; i < 300; ++i) ReplaceFile(path_, i % 2 ? a : b);
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, mixed.load());
}

}  // namespace
}  // namespace VORN
