// vorn-test-labels: tsan
#include "hal/hal_timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Death tests re-run the binary, so each child starts from a fresh process
// (the platform state runs once per process, and the tick thread may exist).
class FreshChildren : public ::testing::Environment {
  // The "threadsafe" style makes each death test re-run the test binary in its child instead of
  // only forking, so a tick thread running in the parent is not inherited half-started.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
::testing::Environment* const kFreshChildren =
    ::testing::AddGlobalTestEnvironment(new FreshChildren);

// FakeClock reports nanoseconds, so AdvanceFakeMs multiplies by this; 3 ms, for example, adds
// 3000000.
const uint64_t kMs = 1000000;  // ns

// A monotonic clock the test moves by hand; starts far from zero.
std::atomic<uint64_t> g_fake_ns{5000 * kMs * 1000};
// Installed through HAL_Timer_SetClock in FrozenTimer::SetUp; the start value works out to 5000 s
// in nanoseconds. It is atomic because the tick thread reads it while the test moves it.
uint64_t FakeClock() { return g_fake_ns.load(); }
void AdvanceFakeMs(uint64_t ms) { g_fake_ns.fetch_add(ms * kMs); }

// Seconds for the wall-clock timers and elapsedSeconds; being a global, it is not reset between
// tests, so a test that stores an absolute value puts it back afterwards.
std::atomic<uint32_t> g_fake_wall{1700000000u};
uint32_t FakeWall() { return g_fake_wall.load(); }

// Polls cond for up to 10 s; the tick thread reacts within milliseconds.
template <typename F>
bool Eventually(F cond) {
  // The real tick thread reacts on its own schedule, so asserts about it poll instead of sleeping
  // a fixed time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return cond();
}

// Each HAL_Timer_Tick is one millisecond step for msCounter and for the table counters' rate
// dividers.
void Ticks(int n) {
  for (int i = 0; i < n; ++i) HAL_Timer_Tick();
}

// The service on a clock that stands still: only hand ticks move it.
class FrozenTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clocks are installed before HAL_Timer_Init, so Init takes its starting point from the
    // fake clock; msCounter then reads 0 even though the fake clock stands at 5000 s.
    HAL_Timer_SetClock(FakeClock);
    HAL_Timer_SetWallClock(FakeWall);
    HAL_Timer_Init();
  }
  // Only the wall clock is cleared; the real-clock tests pass nullptr to HAL_Timer_SetClock
  // themselves before their own Init.
  void TearDown() override { HAL_Timer_SetWallClock(nullptr); }
};

// The fatal exits write their message on standard output; the death test
// matches standard error, so the child sends one to the other.
void StdoutToStderr() { dup2(2, 1); }

}  // namespace

// ---- The service before HAL_Timer_Init (a fresh process) ----

TEST(HalTimerBeforeInit, CounterStandsAndTicksDoNothing) {
  // Runs in a child, where the service has never been initialised.
  EXPECT_EXIT(
      {
        HAL_TIMER t = HAL_Timer_Add2(HAL_TIMER_1MS, "early");
        HAL_Timer_Set(t, 3);
        Ticks(10);
        VORN::HalTimer ms(HAL_TIMER_1MS, "Read");
        ms = 5;
        usleep(20000);
        bool ok = HAL_Timer_Ms() == 0 && uint32_t(msCounter) == 0 && HAL_Timer_Get(t) == 3 &&
                  ms.Running();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Table counters driven by hand ----

TEST_F(FrozenTimer, EachRateCountsDownToZeroAndNoFurther) {
  struct Case {
    int mask;
    int32_t start;
    int ticks_to_zero;
  };
  // ticks_to_zero is start times the step of the fastest bit, since a counter steps once per tick
  // whichever levels fire. So 1MS|1S from 7 needs 7 ticks, and 10MS|100MS from 11 needs 11 × 10 =
  // 110.
  const Case cases[] = {
      {HAL_TIMER_1MS, 5, 5},
      {HAL_TIMER_10MS, 5, 50},
      {HAL_TIMER_100MS, 3, 300},
      {HAL_TIMER_1S, 2, 2000},
      {HAL_TIMER_1MS | HAL_TIMER_1S, 7, 7},
      {HAL_TIMER_10MS | HAL_TIMER_100MS, 11, 110},
  };
  for (const Case& c : cases) {
    // Without this reset, the dividers left by the previous case would make the first
    // 10/100/1000-ms step come early.
    HAL_Timer_Init();  // rate dividers back to their start
    HAL_TIMER t = HAL_Timer_Add2(c.mask, "rate");
    HAL_Timer_Set(t, c.start);
    // One tick short of ticks_to_zero must leave exactly 1, and the 1000 extra ticks show a
    // counter stops at 0 instead of going negative.
    Ticks(c.ticks_to_zero - 1);
    EXPECT_EQ(HAL_Timer_Get(t), 1) << "mask " << c.mask;
    HAL_Timer_Tick();
    EXPECT_EQ(HAL_Timer_Get(t), 0) << "mask " << c.mask;
    Ticks(1000);
    EXPECT_EQ(HAL_Timer_Get(t), 0) << "mask " << c.mask;
  }
}

TEST_F(FrozenTimer, CombinedBitsCountOncePerTick) {
  HAL_TIMER t =
      HAL_Timer_Add2(HAL_TIMER_1MS | HAL_TIMER_10MS | HAL_TIMER_100MS | HAL_TIMER_1S, "all");
  HAL_Timer_Set(t, 5000);
  // Tick 1000 fires the 1, 10, 100 ms and 1 s levels together, yet 1000 ticks take off exactly
  // 1000.
  Ticks(1000);  // every one of the 1000 ticks, including the one firing all four levels
  EXPECT_EQ(HAL_Timer_Get(t), 4000);
}

// A freed entry keeps its value and still reads back through HAL_Timer_Get. Mask 0 has no rate,
// and a negative value is left as it stands.
TEST_F(FrozenTimer, FreeMaskZeroAndNegativeCountersDoNotCount) {
  HAL_TIMER freed = HAL_Timer_Add2(HAL_TIMER_1MS, "freed");
  HAL_TIMER no_rate = HAL_Timer_Add2(0, "no rate");
  HAL_TIMER negative = HAL_Timer_Add2(HAL_TIMER_1MS, "negative");
  HAL_Timer_Set(freed, 10);
  HAL_Timer_Set(no_rate, 10);
  HAL_Timer_Set(negative, -3);
  HAL_Timer_Free(freed);
  Ticks(20);
  EXPECT_EQ(HAL_Timer_Get(freed), 10);
  EXPECT_EQ(HAL_Timer_Get(no_rate), 10);
  EXPECT_EQ(HAL_Timer_Get(negative), -3);
}

// Nine ticks are less than a 1-s step, so 30 stays. After the switch each tick counts, and the
// value is kept across the change: 30 − 9 = 21.
TEST_F(FrozenTimer, SetTypeChangesTheRateOfARunningCounter) {
  HAL_TIMER t = HAL_Timer_Add2(HAL_TIMER_1S, "slow");
  HAL_Timer_Set(t, 30);
  Ticks(9);
  EXPECT_EQ(HAL_Timer_Get(t), 30);
  HAL_Timer_SetType(t, HAL_TIMER_1MS);
  EXPECT_EQ(HAL_Timer_GetType(t), HAL_TIMER_1MS);
  Ticks(9);
  EXPECT_EQ(HAL_Timer_Get(t), 21);
}

// msCounter counts hand ticks since Init, and Init sets it back to 0.
TEST_F(FrozenTimer, MsCounterCountsHandTicksFromZero) {
  EXPECT_EQ(HAL_Timer_Ms(), 0u);
  Ticks(1234);
  EXPECT_EQ(uint32_t(msCounter), 1234u);
  HAL_Timer_Init();
  EXPECT_EQ(uint32_t(msCounter), 0u);
}

// ---- Table allocation ----

TEST_F(FrozenTimer, AllocationTakesTheFirstFreeEntryAndCopiesTheName) {
  HAL_TIMER a = HAL_Timer_Add2(HAL_TIMER_10MS, "first");
  HAL_TIMER b = HAL_Timer_Add(HAL_TIMER_1S);
  HAL_TIMER c = HAL_Timer_Add2(HAL_TIMER_1MS, nullptr);
  EXPECT_STREQ(HAL_Timer_GetName(a), "first");
  // HAL_Timer_Add names its entry "HAL_Timer_Add", a null name becomes "", and a new entry starts
  // at 0.
  EXPECT_STREQ(HAL_Timer_GetName(b), "HAL_Timer_Add");
  EXPECT_STREQ(HAL_Timer_GetName(c), "");
  EXPECT_EQ(HAL_Timer_GetType(a), HAL_TIMER_10MS);
  EXPECT_EQ(HAL_Timer_GetType(b), HAL_TIMER_1S);
  EXPECT_EQ(HAL_Timer_Get(b), 0);

  HAL_Timer_Set(b, 9);
  HAL_Timer_Free(b);
  HAL_TIMER again = HAL_Timer_Add2(HAL_TIMER_1MS, "again");
  // Reuse clears the old value 9 and replaces the name.
  EXPECT_EQ(again, b);  // the freed entry is the first free one
  EXPECT_EQ(HAL_Timer_Get(again), 0);
  EXPECT_STREQ(HAL_Timer_GetName(again), "again");
}

// After Init, HAL_Timer_GetType gives 0 for these cleared handles, while a handle outside the
// table gives −1.
TEST_F(FrozenTimer, InitForgetsEveryNameAndEntry) {
  HAL_TIMER a = HAL_Timer_Add2(HAL_TIMER_10MS, "kept?");
  HAL_TIMER b = HAL_Timer_Add2(HAL_TIMER_1S, "");
  HAL_TIMER c = HAL_Timer_Add2(HAL_TIMER_1MS, "third");
  HAL_Timer_Free(c);  // a freed entry keeps its name until taken again
  HAL_Timer_Init();
  for (HAL_TIMER t : {a, b, c}) {
    EXPECT_STREQ(HAL_Timer_GetName(t), "");
    EXPECT_EQ(HAL_Timer_GetType(t), 0);
  }
  EXPECT_EQ(HAL_Timer_Add2(HAL_TIMER_1MS, "new"), a);  // the table starts empty
}

// The 'E' at index 98 is the last character kept, so a cut one character short or one long would
// fail. The table keeps 99 characters; HalTimer keeps its own copy of up to 255.
TEST_F(FrozenTimer, LongNamesAreCutTo99Characters) {
  std::string name(300, 'n');
  name[98] = 'E';
  HAL_TIMER t = HAL_Timer_Add2(HAL_TIMER_1MS, name.c_str());
  EXPECT_EQ(std::string(HAL_Timer_GetName(t)), name.substr(0, 99));

  VORN::HalTimer h(HAL_TIMER_10MS, name.c_str());
  EXPECT_EQ(std::string(h.name()), name.substr(0, 255));
  EXPECT_EQ(std::string(HAL_Timer_GetName(h.entry())), name.substr(0, 99));
}

// Bad handles read as 0, −1 and "", and writes through them have no effect. The unchanged local
// shows nothing was written through the outside pointer, and the unchanged valid entry shows
// nothing was written into the entry next to the misaligned one.
TEST_F(FrozenTimer, HandlesNotInTheTableAreIgnored) {
  HAL_TIMER valid = HAL_Timer_Add2(HAL_TIMER_1MS, "valid");
  HAL_Timer_Set(valid, 4);
  // Null, inside an entry, and outside the table altogether.
  HAL_TIMER misaligned = reinterpret_cast<HAL_TIMER>(reinterpret_cast<char*>(valid) + 1);
  int local = 0;
  HAL_TIMER outside = reinterpret_cast<HAL_TIMER>(&local);
  for (HAL_TIMER bad : {HAL_TIMER(nullptr), misaligned, outside}) {
    EXPECT_EQ(HAL_Timer_Get(bad), 0);
    EXPECT_EQ(HAL_Timer_GetType(bad), -1);
    EXPECT_STREQ(HAL_Timer_GetName(bad), "");
    HAL_Timer_Set(bad, 77);
    HAL_Timer_SetType(bad, HAL_TIMER_1S);
    HAL_Timer_Free(bad);
  }
  EXPECT_EQ(local, 0);
  EXPECT_EQ(HAL_Timer_Get(valid), 4);
  EXPECT_EQ(HAL_Timer_GetType(valid), HAL_TIMER_1MS);
}

// After Init, MaxTimer (500) entries fit and the next Add ends the process. Exit code 255 is how
// exit(−1) shows, and "\\." matches the literal dot in the message.
TEST(HalTimerFatal, The501stEntryEndsTheProcessWithTheAllocationMessage) {
  EXPECT_EXIT(
      {
        StdoutToStderr();
        HAL_Timer_Init();
        for (int i = 0; i < MaxTimer; ++i) HAL_Timer_Add2(HAL_TIMER_1MS, "fill");
        HAL_Timer_Add2(HAL_TIMER_1MS, "one too many");
      },
      ::testing::ExitedWithCode(255),
      "HAL_Timer_Add2 Erro alocando: one too many\\. MaxTimer: 500 n: 500");
}

// ---- HalTimer on the millisecond counter (type 4) ----

TEST_F(FrozenTimer, MillisecondTimerRunsUntilItsDeadlineAndStopsAfterIt) {
  // A 1MS HalTimer uses msCounter directly and takes no table entry. Its value is now minus the
  // deadline: −10000 just after t = 10000, 0 at the deadline (neither running nor stopped), and 1
  // one tick later.
  VORN::HalTimer t(HAL_TIMER_1MS, "Read");
  t = 10000;
  struct Point {
    int ticks;  // total since the set
    bool running, stopped;
    int32_t value;
  };
  const Point points[] = {
      {0, true, false, -10000},
      {9999, true, false, -1},
      {10000, false, false, 0},
      {10001, false, true, 1},
  };
  int done = 0;
  for (const Point& p : points) {
    // Points are cumulative, so only the difference from the ticks already done is run.
    Ticks(p.ticks - done);
    done = p.ticks;
    EXPECT_EQ(t.Running(), p.running) << p.ticks;
    EXPECT_EQ(t.Stopped(), p.stopped) << p.ticks;
    EXPECT_EQ(t.value(), p.value) << p.ticks;
  }
  EXPECT_EQ(t.entry(), nullptr);
}

TEST_F(FrozenTimer, MillisecondTimerMeasuresElapsedTimeAfterInit) {
  Ticks(40);
  // With no assignment, value is the time since construction: the 40 earlier ticks do not count,
  // and 25 ticks later it reads 25.
  VORN::HalTimer t(HAL_TIMER_1MS, "measure");
  Ticks(25);
  EXPECT_EQ(t.value(), 25);
}

TEST_F(FrozenTimer, MillisecondTimerStaysRightAcrossTheCounterWrap) {
  // 0xFFFFFFFF − 4 = 0xFFFFFFFB, which is 2^32 − 5. HAL_Timer_Ms follows the installed clock, so
  // no ticks are needed. The deadline 0xFFFFFFFB + 10 wraps to 5; after nine more steps the
  // counter is 4 (running), and after two more it is 6 (stopped, value 1).
  AdvanceFakeMs(0xFFFFFFFFull - 4);  // msCounter five short of the wrap
  EXPECT_EQ(HAL_Timer_Ms(), 0xFFFFFFFBu);
  VORN::HalTimer t(HAL_TIMER_1MS, "wrap");
  t = 10;
  AdvanceFakeMs(9);  // msCounter wrapped to 4
  EXPECT_LT(HAL_Timer_Ms(), 10u);
  EXPECT_TRUE(t.Running());
  AdvanceFakeMs(2);
  EXPECT_TRUE(t.Stopped());
  EXPECT_EQ(t.value(), 1);
}

// ---- HalTimer on the wall clock (type 16) ----

TEST_F(FrozenTimer, SecondsTimerFollowsTheWallClock) {
  // The deadline is wall + 60. After 59 more seconds it is still running. Moving the clock on 3600
  // s gives 3659 s elapsed, so value = 3659 − 60 = 3599.
  VORN::HalTimer t(HAL_TIMER_1S, "LogClean");
  t = 60;
  EXPECT_TRUE(t.Running());
  EXPECT_EQ(t.value(), -60);
  g_fake_wall.fetch_add(59);
  EXPECT_TRUE(t.Running());
  g_fake_wall.fetch_add(3600);  // the clock set forward ends it early
  EXPECT_TRUE(t.Stopped());
  EXPECT_EQ(t.value(), 3599);
  Ticks(5000);  // the tick has nothing to do with it
  EXPECT_EQ(t.value(), 3599);
}

TEST_F(FrozenTimer, SecondsTimerStaysRightAcrossTheWallClockWrap) {
  // The deadline 0xFFFFFFF0 + 100 wraps to 0x54 (84). At 0x40 (64) the timer has run 80 s, so
  // value = 64 − 84 = −20. At 0x60 (96) it is past the deadline.
  g_fake_wall.store(0xFFFFFFF0u);
  VORN::HalTimer t(HAL_TIMER_1S, "wrap");
  t = 100;
  g_fake_wall.store(0x40u);  // 80 s later, past the wrap
  EXPECT_TRUE(t.Running());
  EXPECT_EQ(t.value(), -20);
  g_fake_wall.store(0x60u);
  EXPECT_TRUE(t.Stopped());
  g_fake_wall.store(1700000000u);
}

TEST_F(FrozenTimer, ElapsedSecondsComparesWithTheLimit) {
  // With 10 s elapsed, limits of 10 and 9 are reached and 11 is not.
  uint32_t start = g_fake_wall.load();
  g_fake_wall.fetch_add(10);
  EXPECT_TRUE(elapsedSeconds(start, 10));
  EXPECT_TRUE(elapsedSeconds(start, 9));
  EXPECT_FALSE(elapsedSeconds(start, 11));
  EXPECT_TRUE(elapsedSeconds(start + 20, -10));
}

// Its deadline is 0, far below the wall value of 1700000000, so it reads as stopped at once.
TEST_F(FrozenTimer, DefaultTimerIsAnUnnamedSecondsTimer) {
  VORN::HalTimer t;
  EXPECT_STREQ(t.name(), "SEM NOME");
  EXPECT_EQ(t.type(), HAL_TIMER_1S);
  EXPECT_EQ(t.entry(), nullptr);
  EXPECT_TRUE(t.Stopped());  // its deadline 0 lies long past
}

// ---- HalTimer on a table entry ----

TEST_F(FrozenTimer, TableTimerCountsOnItsEntryAndFreesItOnDestruction) {
  // A table-type HalTimer owns an entry under its name, and its value is the remaining count. t =
  // 3 at 10 ms per step takes 30 ticks, so 29 ticks leave 1. Leaving the scope frees the entry,
  // and the next Add takes it back.
  HAL_TIMER entry;
  {
    VORN::HalTimer t(HAL_TIMER_10MS, "door");
    entry = t.entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(HAL_Timer_GetName(entry), "door");
    EXPECT_TRUE(t.Stopped());
    t = 3;
    EXPECT_TRUE(t.Running());
    Ticks(29);
    EXPECT_EQ(t.value(), 1);
    Ticks(1);
    EXPECT_TRUE(t.Stopped());
    EXPECT_FALSE(t.Running());
  }
  EXPECT_EQ(HAL_Timer_Add2(HAL_TIMER_1MS, "next"), entry);
}

// The moved-from timer is left with no entry and the 1S type, like a default one.
TEST_F(FrozenTimer, MoveHandsTheEntryOver) {
  VORN::HalTimer a(HAL_TIMER_10MS, "moved");
  HAL_TIMER entry = a.entry();
  a = 2;
  VORN::HalTimer b(std::move(a));
  EXPECT_EQ(b.entry(), entry);
  EXPECT_EQ(b.value(), 2);
  EXPECT_STREQ(b.name(), "moved");
  EXPECT_EQ(a.entry(), nullptr);
  EXPECT_EQ(a.type(), HAL_TIMER_1S);

  VORN::HalTimer c(HAL_TIMER_100MS, "overwritten");
  HAL_TIMER old = c.entry();
  c = std::move(b);
  EXPECT_EQ(c.entry(), entry);
  // Move assignment freed c's own entry before taking b's; that is why Add gets it back.
  EXPECT_EQ(HAL_Timer_Add2(HAL_TIMER_1MS, "reuse"), old);  // c's first entry was freed
}

// init frees the old entry, and the new 1MS type needs none.
TEST_F(FrozenTimer, InitAgainFreesTheOldEntry) {
  VORN::HalTimer t(HAL_TIMER_10MS, "one");
  HAL_TIMER first = t.entry();
  t.init(HAL_TIMER_1MS, "two");
  EXPECT_EQ(t.entry(), nullptr);
  EXPECT_STREQ(t.name(), "two");
  EXPECT_EQ(HAL_Timer_Add2(HAL_TIMER_1MS, "reuse"), first);
}

// The count of 4 survives the switch, and at one step per tick four ticks finish it.
TEST_F(FrozenTimer, SetTypeBetweenTableTypesKeepsTheEntry) {
  VORN::HalTimer t(HAL_TIMER_10MS, "rate");
  HAL_TIMER entry = t.entry();
  t = 4;
  t.setType(HAL_TIMER_1MS);
  EXPECT_EQ(t.entry(), entry);
  EXPECT_EQ(HAL_Timer_GetType(entry), HAL_TIMER_1MS);
  Ticks(4);
  EXPECT_TRUE(t.Stopped());
  t.setType(HAL_TIMER_1MS);  // same type: nothing
  EXPECT_EQ(HAL_Timer_GetType(entry), HAL_TIMER_1MS);
}

// Switching from a clock type to a table type takes no entry.
TEST_F(FrozenTimer, SetTypeFromAClockTypeChangesOnlyTheType) {
  VORN::HalTimer t(HAL_TIMER_1S, "clock");
  t.setType(HAL_TIMER_1MS);
  EXPECT_EQ(t.type(), HAL_TIMER_1MS);
  EXPECT_EQ(t.entry(), nullptr);
}

TEST(HalTimerFatal, TableTimerWithoutEntryEndsTheProcess) {
  using Use = void (*)(VORN::HalTimer&);
  // Each use of a table-type timer with no entry ends the process. Every lambda runs in its own
  // child, so each one is checked separately.
  const Use uses[] = {
      [](VORN::HalTimer& t) { t = 5; },
      [](VORN::HalTimer& t) { (void)t.value(); },
      [](VORN::HalTimer& t) { (void)t.Running(); },
      [](VORN::HalTimer& t) { (void)t.Stopped(); },
  };
  for (Use use : uses) {
    EXPECT_EXIT(
        {
          StdoutToStderr();
          HAL_Timer_Init();
          VORN::HalTimer t(HAL_TIMER_1S, "LogClean");
          t.setType(HAL_TIMER_100MS);  // a table type with no entry
          use(t);
        },
        ::testing::ExitedWithCode(255), "NAO INICIALIZADO");
  }
}

// ---- The tick thread on a clock the test moves ----

TEST_F(FrozenTimer, TableCountersFollowTheClockThroughTheTickThread) {
  // Moving the clock 49 ms lets the tick thread run 49 steps, which is four 10-ms events, leaving
  // 5 − 4 = 1. The 30-ms real sleep shows that no further step comes while the fake clock stands
  // still.
  HAL_TIMER t = HAL_Timer_Add2(HAL_TIMER_10MS, "clock");
  HAL_Timer_Set(t, 5);
  AdvanceFakeMs(49);
  EXPECT_TRUE(Eventually([&] { return HAL_Timer_Get(t) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(HAL_Timer_Get(t), 1);  // the fifth 10-ms event is not due yet
  AdvanceFakeMs(1);
  EXPECT_TRUE(Eventually([&] { return HAL_Timer_Get(t) == 0; }));
  EXPECT_EQ(HAL_Timer_Ms(), 50u);
}

TEST_F(FrozenTimer, ACounterCountsOnlyFromTheMomentItIsSet) {
  // The 1-s events fall on whole seconds since Init. So after 5000 + 10 + 990 = 6000 ms slow drops
  // to 1, and at 7000 ms it drops to 0.
  AdvanceFakeMs(5000);  // idle time: nothing runs, nothing is counted
  HAL_TIMER fast = HAL_Timer_Add2(HAL_TIMER_1MS, "fast");
  HAL_TIMER slow = HAL_Timer_Add2(HAL_TIMER_1S, "slow");
  HAL_Timer_Set(fast, 10);
  HAL_Timer_Set(slow, 2);
  EXPECT_EQ(HAL_Timer_Get(fast), 10);
  AdvanceFakeMs(9);
  EXPECT_TRUE(Eventually([&] { return HAL_Timer_Get(fast) == 1; }));
  AdvanceFakeMs(1);
  EXPECT_TRUE(Eventually([&] { return HAL_Timer_Get(fast) == 0; }));
  EXPECT_EQ(HAL_Timer_Get(slow), 2);
  AdvanceFakeMs(990);  // step 6000: a 1-s event
  EXPECT_TRUE(Eventually([&] { return HAL_Timer_Get(slow) == 1; }));
  AdvanceFakeMs(1000);
  EXPECT_TRUE(Eventually([&] { return HAL_Timer_Get(slow) == 0; }));
}

// ---- The real clock ----

TEST(HalTimerRealClock, MsCounterAdvancesWithTheMonotonicClock) {
  // Passing nullptr puts back the real monotonic clock, which the comparison with steady_clock
  // below relies on.
  HAL_Timer_SetClock(nullptr);
  HAL_Timer_Init();
  auto t0 = std::chrono::steady_clock::now();
  uint32_t m0 = msCounter;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint32_t m1 = msCounter;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // Both read the same clock; they differ only by the reading order.
  EXPECT_LE(int64_t(m1 - m0), elapsed + 2);
  // The 2 ms margin covers the readings taken one after the other.
  EXPECT_GE(int64_t(m1 - m0), elapsed - 2);
}

TEST(HalTimerRealClock, TableCountersRunDownOnTheirOwn) {
  HAL_Timer_SetClock(nullptr);
  HAL_Timer_Init();
  VORN::HalTimer fast(HAL_TIMER_1MS, "fast");
  VORN::HalTimer tens(HAL_TIMER_10MS, "tens");
  HAL_TIMER sec = HAL_Timer_Add2(HAL_TIMER_1S, "sec");
  // Both HalTimers need 200 ms: 200 × 1 ms and 20 × 10 ms. sec needs one 1-s event, whose distance
  // depends on where the divider stands.
  fast = 200;
  tens = 20;
  HAL_Timer_Set(sec, 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      Eventually([&] { return fast.Stopped() && tens.Stopped() && HAL_Timer_Get(sec) == 0; }));
  // Never faster than the clock: 200 one-millisecond steps take 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(199));
}

TEST(HalTimerRealClock, ConcurrentSettersReadersAndHandTicks) {
  HAL_Timer_SetClock(nullptr);
  HAL_Timer_Init();
  // This runs under ThreadSanitizer: a setter, a reader and hand ticks all touch one entry while
  // the tick thread also counts it.
  HAL_TIMER shared = HAL_Timer_Add2(HAL_TIMER_1MS | HAL_TIMER_10MS, "shared");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) HAL_Timer_Set(shared, 50);
  });
  threads.emplace_back([&] {
    while (!stop) {
      int32_t v = HAL_Timer_Get(shared);
      ASSERT_GE(v, 0);
      ASSERT_LE(v, 50);
      (void)uint32_t(msCounter);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) HAL_Timer_Tick();
  });
  // The setter and the ticker finish first, and only then is the reader stopped. The tick thread
  // alone then runs the last 50 down to 0.
  threads[0].join();
  threads[2].join();
  stop = true;
  threads[1].join();
  EXPECT_TRUE(Eventually([&] { return HAL_Timer_Get(shared) == 0; }));
}
