// vorn-test-labels: tsan
#include "utils/sUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/utils/fake_dns.h"
#include "utils/sSettings.h"

using VORN::sUtils;
using VORN::u_string;

namespace {

using Clock = std::chrono::steady_clock;

// ---- A scripted system resolver and clock ----------------------------------

std::mutex g_mutex;
// Guarded by g_mutex, like g_asked and g_blockHost; Answer() edits it while background lookups may
// read it.
std::map<std::string, std::string> g_answers;  // host -> "a.b.c.d"; missing: no answer
// Counts every call of ScriptedResolver, including calls that fail or block, so a test can tell a
// cache hit (count unchanged) from a lookup.
std::map<std::string, int> g_asked;            // host -> lookups
std::string g_blockHost;                       // lookups of this host wait for release
// Set by the resolving thread once it is parked on g_blockHost, so a test can wait until a lookup
// is surely under way.
std::atomic<bool> g_blocked{false};
// Once true, every parked lookup goes on, and later lookups of g_blockHost no longer wait.
std::atomic<bool> g_release{false};
// Seconds handed to the code under test through ScriptedClock; tests move it to age cache entries,
// and it is atomic because background refreshes read it.
std::atomic<time_t> g_now{1000000};

// Serves as the system lookup: records the call, then answers from g_answers. It returns false and
// leaves out unwritten when no answer is scripted or the answer does not parse as four numbers.
bool ScriptedResolver(const char* host, unsigned char out[4]) {
  std::string answer;
  bool block;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_asked[host]++;
    auto it = g_answers.find(host);
    if (it != g_answers.end()) answer = it->second;
    // The answer and the block decision are taken under the lock, which is then released so that
    // Answer() and Asked() on the test thread are not held up by a parked lookup.
    block = g_blockHost == host;
  }
  if (block) {
    g_blocked = true;
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  unsigned a, b, c, d;
  // Each part is cast to a byte, so only scripted values from 0 to 255 come back as written.
  if (answer.empty() || sscanf(answer.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
  out[0] = (unsigned char)a, out[1] = (unsigned char)b, out[2] = (unsigned char)c;
  out[3] = (unsigned char)d;
  return true;
}

time_t ScriptedClock() { return g_now; }

// An empty address removes the host, so its next lookup fails; tests use this to make a refresh
// fail.
void Answer(const std::string& host, const std::string& address) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (address.empty()) {
    g_answers.erase(host);
  } else {
    g_answers[host] = address;
  }
}

int Asked(const std::string& host) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // operator[] inserts a zero count for a host never asked, which leaves g_asked non-empty.
  return g_asked[host];
}

// Replaces the settings file and reloads it, so the fallback server list takes effect for the next
// lookup; mkdir errors for existing directories are ignored. ASSERT_NE returns only from this
// helper, not from the calling test.
void WriteSettings(const std::string& text) {
  mkdir("/var/vorn", 0755);
  mkdir("/var/vorn/.data", 0755);
  FILE* f = fopen("/var/vorn/.data/vorn-wd.ini", "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
  VORN::sSettings::Reload();
}

// Polls resolve(host) until it answers want; false after a generous bound.
bool EventuallyResolves(const char* host, const char* want) {
  // Refreshes run on other threads, so the new answer shows up some time after the call that
  // triggered it; 20 s is a generous bound.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (sUtils().DNS_Resolve(host) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Installs the scripted resolver and clock before each test. The globals above are not reset
// between tests, so each test uses host names of its own.
class HostCache : public ::testing::Test {
 protected:
  void SetUp() override {
    sUtils::SetSystemResolver(&ScriptedResolver);
    sUtils::SetClock(&ScriptedClock);
    // No fallback server answers: one closed port on loopback.
    WriteSettings("[dns]\nservers=127.0.0.9\n");
  }
};

}  // namespace

TEST_F(HostCache, AddressesAndLocalhostNeedNoLookup) {
  struct Case {
    const char* host;
    const char* result;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"  10.1.2.3  ", "10.1.2.3"},
      {"\t127.0.0.1\r", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.001.2.3", "010.001.2.3"},
      {"localhost", "127.0.0.1"},
      {" localhost ", "127.0.0.1"},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sUtils().DNS_Resolve(c.host), c.result) << c.host;
  EXPECT_EQ(sUtils().DNS_Resolve(u_string("10.1.2.3")), "10.1.2.3");
  // A null pointer is treated like empty text.
  EXPECT_EQ(sUtils().DNS_Resolve(static_cast<const char*>(nullptr)), "");
  std::lock_guard<std::mutex> lock(g_mutex);
  // Read directly under the lock, because calling Asked() here would insert an entry and defeat
  // the check.
  EXPECT_TRUE(g_asked.empty()) << "no lookup for addresses";
}

// Each text fails the dotted-address check, so it goes to the resolver exactly once: 300 is above
// 255, 0x4 is not decimal, and letter case makes LOCALHOST an ordinary name.
TEST_F(HostCache, TextsThatOnlyLookLikeAddressesAreHostNames) {
  const char* names[] = {"10.1.2.300", "10.1.2",    "10.1.2.3.4", "10.a.2.3",  "1.2.3.",
                         "-1.2.3.4",   "LOCALHOST", "Localhost",  "1.2.3.0x4", "1..2.3"};
  for (const char* name : names) {
    EXPECT_FALSE(sUtils::IsDottedAddress(name)) << name;
    Answer(name, "10.20.30.40");
    EXPECT_EQ(sUtils().DNS_Resolve(name), "10.20.30.40") << name;
    EXPECT_EQ(Asked(name), 1) << name;
  }
  // A leading plus sign is still accepted as a dotted address.
  EXPECT_TRUE(sUtils::IsDottedAddress("+1.2.3.4"));
}

// A first answer is kept even after the scripted answer changes. The ends are trimmed and an inner
// run of blanks and tabs becomes one space, so " two \t  words " is looked up as "two words".
TEST_F(HostCache, AnswersAreKeptPerExactHostText) {
  Answer("cache.test", "10.0.0.1");
  Answer("Cache.test", "10.0.0.2");
  Answer("two words", "10.0.0.3");
  EXPECT_EQ(sUtils().DNS_Resolve("cache.test"), "10.0.0.1");
  Answer("cache.test", "10.0.0.99");
  EXPECT_EQ(sUtils().DNS_Resolve("cache.test"), "10.0.0.1");
  EXPECT_EQ(sUtils().DNS_Resolve("  cache.test\t"), "10.0.0.1");
  EXPECT_EQ(Asked("cache.test"), 1);
  EXPECT_EQ(sUtils().DNS_Resolve("Cache.test"), "10.0.0.2") << "letter case is significant";
  EXPECT_EQ(sUtils().DNS_Resolve(" two \t  words "), "10.0.0.3");
  EXPECT_EQ(Asked("two words"), 1);
  // 119 s is one second short of the 120 s refresh age.
  g_now += 119;
  EXPECT_EQ(sUtils().DNS_Resolve("cache.test"), "10.0.0.1");
  EXPECT_EQ(Asked("cache.test"), 1) << "younger than 120 s: no refresh";
}

// At 120 s the old address is served at once and one background refresh starts. A second call
// during that refresh does not start another, so the count is 2: the first lookup plus one
// refresh.
TEST_F(HostCache, StaleEntryIsServedAtOnceAndRefreshedInTheBackground) {
  Answer("stale.test", "10.1.1.1");
  ASSERT_EQ(sUtils().DNS_Resolve("stale.test"), "10.1.1.1");
  Answer("stale.test", "10.2.2.2");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_blockHost = "stale.test";
  }
  // Exactly 120 s already counts as due, unlike the 119 s of the previous test.
  g_now += 120;
  auto t0 = Clock::now();
  EXPECT_EQ(sUtils().DNS_Resolve("stale.test"), "10.1.1.1");
  EXPECT_EQ(sUtils().DNS_Resolve("stale.test"), "10.1.1.1");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "callers never wait for a refresh";
  while (!g_blocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Asked("stale.test"), 2) << "one refresh at a time";
  g_release = true;
  EXPECT_TRUE(EventuallyResolves("stale.test", "10.2.2.2"));
  // No further lookups follow once the refreshed entry is in place and the clock has not moved.
  EXPECT_EQ(Asked("stale.test"), 2);
}

// A failure is cached as an empty answer for 120 s: at 60 s the new scripted answer is not yet
// seen, and at 120 s a refresh picks it up.
TEST_F(HostCache, FailedLookupsAreRememberedAndRetriedLater) {
  EXPECT_EQ(sUtils().DNS_Resolve("later.test"), "");
  EXPECT_EQ(Asked("later.test"), 1);
  Answer("later.test", "10.3.3.3");
  g_now += 60;
  EXPECT_EQ(sUtils().DNS_Resolve("later.test"), "") << "a failure is kept for 120 s";
  EXPECT_EQ(Asked("later.test"), 1);
  g_now += 60;
  EXPECT_TRUE(EventuallyResolves("later.test", "10.3.3.3"));
  EXPECT_EQ(Asked("later.test"), 2);

  // A refresh that fails keeps the old address, and is tried again once the
  // refresh age has passed once more.
  Answer("later.test", "");
  g_now += 120;
  EXPECT_EQ(sUtils().DNS_Resolve("later.test"), "10.3.3.3");
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // Waits for the third lookup, then gives the failed refresh time to be recorded before calling
  // again.
  while (Asked("later.test") < 3 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the refresh finish
  EXPECT_EQ(sUtils().DNS_Resolve("later.test"), "10.3.3.3");
  EXPECT_EQ(Asked("later.test"), 3) << "no retry before the refresh age";
  Answer("later.test", "10.4.4.4");
  g_now += 120;
  EXPECT_TRUE(EventuallyResolves("later.test", "10.4.4.4"));
}

// With the clock moved back a day, the entry's time lies in the future; the test expects it to be
// refreshed anyway rather than held until the clock catches up.
TEST_F(HostCache, ClockSetBackStillRefreshes) {
  Answer("clock.test", "10.5.5.5");
  ASSERT_EQ(sUtils().DNS_Resolve("clock.test"), "10.5.5.5");
  Answer("clock.test", "10.6.6.6");
  g_now -= 86400;
  EXPECT_TRUE(EventuallyResolves("clock.test", "10.6.6.6"));
}

// While slow.test is parked in the resolver, four threads make 100 cached lookups each of
// fast.test. All 400 must be answered, so a cache hit never waits for another host's lookup.
TEST_F(HostCache, SlowLookupBlocksOnlyItsOwnCaller) {
  Answer("fast.test", "10.7.7.7");
  ASSERT_EQ(sUtils().DNS_Resolve("fast.test"), "10.7.7.7");
  Answer("slow.test", "10.8.8.8");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_blockHost = "slow.test";
  }
  std::thread slow([] { EXPECT_EQ(sUtils().DNS_Resolve("slow.test"), "10.8.8.8"); });
  while (!g_blocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::thread> cached;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; i++) {
    cached.emplace_back([&] {
      for (int k = 0; k < 100; k++) {
        if (sUtils().DNS_Resolve("fast.test") == "10.7.7.7") answered++;
      }
    });
  }
  for (auto& t : cached) t.join();
  EXPECT_EQ(answered, 400);
  g_release = true;
  slow.join();
}

// Eight threads ask for an uncached host at once and each must get its address. The number of
// lookups this takes is not fixed; the test only requires that none follow once the address is
// cached.
TEST_F(HostCache, ManyThreadsAskingOneNewHostAllGetItsAddress) {
  Answer("crowd.test", "10.9.9.9");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      if (sUtils().DNS_Resolve("crowd.test") == "10.9.9.9") good++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
  int asked = Asked("crowd.test");
  EXPECT_EQ(sUtils().DNS_Resolve("crowd.test"), "10.9.9.9");
  EXPECT_EQ(Asked("crowd.test"), asked) << "answered from the cache afterwards";
}

// ---- LookupHost and the fallback walk ------------------------------------------

TEST(LookupHost, LoopbackNamesAndBadArguments) {
  sUtils::SetSystemResolver(&ScriptedResolver);
  char out[16] = "untouched";
  EXPECT_EQ(LookupHost("localhost", out), 0);
  EXPECT_STREQ(out, "127.0.0.1");
  strcpy(out, "untouched");
  EXPECT_EQ(LookupHost("127.0.0.1", out), 0);
  EXPECT_STREQ(out, "127.0.0.1");
  strcpy(out, "untouched");
  EXPECT_EQ(LookupHost(nullptr, out), 1);
  EXPECT_EQ(LookupHost("", out), 1);
  EXPECT_STREQ(out, "untouched");
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_TRUE(g_asked.empty());
}

// A null resolver selects the system lookup, which the test expects to read /etc/hosts; appending
// to that file needs write access. The fallback list is set to a closed port, so only the hosts
// entry can answer.
TEST(LookupHost, SystemResolverReadsTheHostsFile) {
  sUtils::SetSystemResolver(nullptr);
  FILE* f = fopen("/etc/hosts", "a");
  ASSERT_NE(f, nullptr);
  fputs("\n10.20.30.40 hosts-entry.test\n", f);
  fclose(f);
  WriteSettings("[dns]\nservers=127.0.0.9\n");
  char out[16] = "";
  EXPECT_EQ(LookupHost("hosts-entry.test", out), 0);
  EXPECT_STREQ(out, "10.20.30.40");
  EXPECT_EQ(sUtils().DNS_Resolve("hosts-entry.test"), "10.20.30.40");
}

TEST(LookupHost, FallbackServersComeFromTheSettings) {
  sUtils::SetSystemResolver(&ScriptedResolver);
  fakedns::Server silent("127.0.0.2", fakedns::Server::Silent());
  fakedns::Server answering("127.0.0.3", fakedns::Server::Answering({10, 11, 12, 13}));
  WriteSettings("[dns]\nservers= 127.0.0.2 , not-an-address,, 300.1.1.1 ,127.0.0.3\n");
  char out[16] = "";
  EXPECT_EQ(LookupHost("fallback.test", out), 0);
  EXPECT_STREQ(out, "10.11.12.13");
  EXPECT_EQ(silent.queries(), 1);
  EXPECT_EQ(answering.queries(), 1);
  EXPECT_EQ(Asked("fallback.test"), 1) << "the system resolver is asked first";
  // DNS_Resolve reaches the same fallback walk for a host the scripted resolver does not know.
  EXPECT_EQ(sUtils().DNS_Resolve("fallback2.test"), "10.11.12.13");
}

// A reply whose first octet is 0 is passed over, and the walk goes on to the next server.
TEST(LookupHost, AddressStartingWithZeroIsNotAnAnswer) {
  sUtils::SetSystemResolver(&ScriptedResolver);
  fakedns::Server zero("127.0.0.2", fakedns::Server::Answering({0, 1, 2, 3}));
  fakedns::Server good("127.0.0.3", fakedns::Server::Answering({10, 1, 2, 3}));
  WriteSettings("[dns]\nservers=127.0.0.2,127.0.0.3\n");
  char out[16] = "";
  EXPECT_EQ(LookupHost("zero.test", out), 0);
  EXPECT_STREQ(out, "10.1.2.3");
}

// Servers are taken in the listed order, but every fourth slot is skipped (i % 4 == 3, that is
// slots 4, 8, 12 and 16), so twelve are asked. The only answering server sits at slot 15, so the
// walk must pass three skipped slots to reach it.
TEST(LookupHost, WalkAsksTwelveOfTheSixteenServers) {
  sUtils::SetSystemResolver(&ScriptedResolver);
  std::vector<std::unique_ptr<fakedns::Server>> servers;
  std::string list;
  for (int i = 0; i < 16; i++) {
    std::string address = "127.0.0." + std::to_string(11 + i);
    // Only the fifteenth answers: the walk must reach it.
    servers.push_back(std::make_unique<fakedns::Server>(
        address,
        i == 14 ? fakedns::Server::Answering({10, 15, 15, 15}) : fakedns::Server::Silent()));
    list += (i ? "," : "") + address;
  }
  WriteSettings("[dns]\nservers=" + list + "\n");
  char out[16] = "";
  EXPECT_EQ(LookupHost("walk.test", out), 0);
  EXPECT_STREQ(out, "10.15.15.15");
  for (int i = 0; i < 16; i++) {
    bool skipped = i % 4 == 3;
    EXPECT_EQ(servers[i]->queries(), skipped ? 0 : 1) << "slot " << i + 1;
  }
}

// Nothing listens on either address, yet the whole walk must end within 5 s, and the failure must
// also reach DNS_Resolve as an empty result.
TEST(LookupHost, GivesUpQuicklyWhenNoServerListens) {
  sUtils::SetSystemResolver(&ScriptedResolver);
  WriteSettings("[dns]\nservers=127.0.0.9,127.0.0.10\n");
  char out[16] = "untouched";
  auto t0 = Clock::now();
  EXPECT_EQ(LookupHost("nowhere.test", out), 1);
  EXPECT_STREQ(out, "untouched");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(sUtils().DNS_Resolve("nowhere.test"), "");
}
