// The liveness record with real threads: the marks of the library's pauses
// and waits, the stuck rule, renames, threads that are not followed and a
// full table. The record is process-wide and keeps every thread that was
// ever followed, so each test looks only at the names it gave.
// vorn-test-labels: tsan
#include "utils/sWatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>

#include "tests/utils/sSystem_test_util.h"
#include "utils/sSystem.h"

using VORN::sConsole;
using VORN::sSystem;
using VORN::sWatch;
using vorn_test::WaitFor;

namespace {

// A gate the test opens once; every thread waiting on it goes on.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The pause of these tests: blocks until the test opens g_pause_gate,
// whatever the duration asked for, and counts who got there; only a pause of
// kPassingMs returns at once.
constexpr int kPassingMs = 7200 * 1000;
Gate* g_pause_gate = nullptr;
std::atomic<int> g_in_pause{0};
void GatedPause(int ms) {
  if (ms == kPassingMs) return;
  ++g_in_pause;
  g_pause_gate->Pass();
}

// The names of ours among the stuck ones, in the order Stuck gives.
std::vector<std::string> StuckOf(const std::vector<std::string>& ours, int bound_ms) {
  std::vector<std::string> found;
  for (const std::string& name : sWatch::Stuck(bound_ms)) {
    if (std::find(ours.begin(), ours.end(), name) != ours.end()) found.push_back(name);
  }
  return found;
}

// Each row: a followed thread that gets into one state and stays there until
// the test ends. After a second, with a 200 ms bound, only busy threads and
// those whose pause is long over are stuck.
TEST(Watch, StuckAreBusyTooLongOrPausedPastTheirEnd) {
  vorn_test::TempDir dir;
  const std::string release = dir / "release";
  // A shell that runs until the test is over, after saying it started.
  auto hold = [&](const std::string& name) {
    return "touch " + dir / name + "; while [ ! -e " + release + " ]; do sleep 0.05; done";
  };
  Gate gate;
  g_pause_gate = &gate;
  g_in_pause = 0;
  auto previous = sSystem::SetPauseFunction(&GatedPause);
  struct Row {
    std::string name;
    // Runs after Watch and never returns before the test ends. Rows that
    // block in a pause or a wait have reached their state when reached()
    // holds; the others set *there once marked, then wait on the gate (no
    // mark of the library).
    std::function<void(std::atomic<bool>* there)> act;
    std::function<bool()> reached;
    bool stuck;
  };
  auto then_hold = [&gate](std::atomic<bool>* there) {
    *there = true;
    gate.Pass();
  };
  std::vector<Row> rows = {
      {"w1-busy", then_hold, nullptr, true},
      {"w1-pause-in-time", [](std::atomic<bool>*) { sSystem::Sleep(3600 * 1000); },
       [] { return g_in_pause >= 1; }, false},
      {"w1-pause-over", [](std::atomic<bool>*) { sSystem::Sleep(10); },
       [] { return g_in_pause >= 2; }, true},
      {"w1-seconds-in-time", [](std::atomic<bool>*) { sSystem::SleepSeconds(180); },
       [] { return g_in_pause >= 3; }, false},
      {"w1-shell", [&](std::atomic<bool>*) { sConsole::Execute(hold("shell")); },
       [&] { return access((dir / "shell").c_str(), F_OK) == 0; }, false},
      {"w1-output", [&](std::atomic<bool>*) { sConsole::ExecuteCommand(hold("output")); },
       [&] { return access((dir / "output").c_str(), F_OK) == 0; }, false},
      {"w1-waiting",
       [&](std::atomic<bool>* there) {
         sWatch::Waiting();
         then_hold(there);
       },
       nullptr, false},
      {"w1-after-shell",
       [&](std::atomic<bool>* there) {
         sConsole::Execute("true");
         then_hold(there);
       },
       nullptr, true},
      {"w1-after-pause",
       [&](std::atomic<bool>* there) {
         sWatch::Pausing(10);
         sWatch::Busy();
         then_hold(there);
       },
       nullptr, true},
      // Back from a pause that was meant to last two hours: busy again.
      {"w1-after-sleep",
       [&](std::atomic<bool>* there) {
         sSystem::Sleep(kPassingMs);
         then_hold(there);
       },
       nullptr, true},
  };
  std::vector<std::string> names;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<std::atomic<bool>>> there;
  // Lets every row go and ends its thread, also when an assertion gave up.
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } release_all{[&] {
    vorn_test::WriteFile(release, "", 0644);
    gate.Open();
    for (auto& t : threads) t.join();
    sSystem::SetPauseFunction(previous);
  }};
  const size_t followed_before = sWatch::Followed();
  // One after the other, so the follow order is the table's.
  for (Row& row : rows) {
    names.push_back(row.name);
    there.push_back(std::make_unique<std::atomic<bool>>(false));
    std::atomic<bool>* reached = there.back().get();
    threads.emplace_back([&row, reached] {
      sWatch::Watch(row.name.c_str());
      row.act(reached);
    });
    std::function<bool()> in_state = row.reached;
    if (!in_state) in_state = [reached] { return reached->load(); };
    ASSERT_TRUE(WaitFor(in_state)) << row.name;
  }
  EXPECT_EQ(sWatch::Followed(), followed_before + rows.size());

  // A thread that is not followed marks in vain.
  std::thread outsider([] {
    sWatch::Busy();
    sWatch::Pausing(5);
    sWatch::Waiting();
    sWatch::Busy();
  });
  outsider.join();
  EXPECT_EQ(sWatch::Followed(), followed_before + rows.size());

  // Just after: nothing is stuck within a generous bound.
  EXPECT_EQ(StuckOf(names, 30000), std::vector<std::string>{});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::string> want;
  for (const Row& row : rows) {
    if (row.stuck) want.push_back(row.name);
  }
  // Polled: a row that has just reached its state may mark it a moment later.
  EXPECT_TRUE(WaitFor([&] { return StuckOf(names, 200) == want; }, std::chrono::seconds(10)))
      << ::testing::PrintToString(StuckOf(names, 200));
}

TEST(Watch, SecondWatchRenamesAndNamesAreCut) {
  const std::string long_name = "w2-" + std::string(40, 'x');
  const std::string cut = long_name.substr(0, 31);
  const size_t followed_before = sWatch::Followed();
  std::thread t([&] {
    sWatch::Watch("w2-first");
    sWatch::Watch(long_name.c_str());
  });
  t.join();
  std::thread unnamed([] { sWatch::Watch(nullptr); });
  unnamed.join();
  EXPECT_EQ(sWatch::Followed(), followed_before + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> stuck = StuckOf({"w2-first", cut, long_name, ""}, 0);
  EXPECT_EQ(stuck, (std::vector<std::string>{cut, ""}));
}

// The table holds 256 threads; the rest are not followed, silently.
TEST(WatchDeathTest, ThreadsBeyondTheTableAreNotFollowed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 300; ++i) {
          std::thread([i] {
            std::string name = "w3-" + std::to_string(i);
            sWatch::Watch(name.c_str());
            sWatch::Pausing(1000);
            sWatch::Busy();
          }).join();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool ok = sWatch::Followed() == 256;
        std::vector<std::string> stuck = sWatch::Stuck(-1);
        ok = ok && stuck.size() == 256 && stuck.front() == "w3-0" && stuck.back() == "w3-255";
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Marks from many threads, renames and new threads while others read the
// record: for the thread sanitizer.
void QuickPause(int) {}

TEST(WatchThreads, MarksAndReadsAtOnce) {
  auto previous = sSystem::SetPauseFunction(&QuickPause);
  std::atomic<bool> stop{false};
  std::vector<std::thread> markers;
  for (int i = 0; i < 4; ++i) {
    markers.emplace_back([i, &stop] {
      std::string name = "w4-" + std::to_string(i);
      sWatch::Watch(name.c_str());
      for (int n = 0; !stop; ++n) {
        sSystem::Sleep(n % 3);
        sWatch::Waiting();
        sWatch::Busy();
        if (n % 100 == 0) sWatch::Watch((name + "-" + std::to_string(n)).c_str());
      }
    });
  }
  std::thread reader([&stop] {
    while (!stop) {
      for (const std::string& name : sWatch::Stuck(0)) EXPECT_LT(name.size(), 32u);
      EXPECT_LE(sWatch::Followed(), 256u);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : markers) t.join();
  reader.join();
  sSystem::SetPauseFunction(previous);
}

}  // namespace
