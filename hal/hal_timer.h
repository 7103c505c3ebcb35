// The platform timer service: a millisecond counter (`msCounter`) that starts
// at 0 in HAL_Timer_Init, a table of 500 named countdown entries that count
// down at four rates (1 ms, 10 ms, 100 ms, 1 s), and HalTimer, a small named
// timer over either the millisecond counter (type 4), the wall clock in seconds
// (type 16) or a table entry (any other type).
// One tick thread, started by HAL_Timer_Init and never stopped, counts the
// table down; it sleeps while no table counter is running. The millisecond
// counter follows the monotonic clock, so it advances one per millisecond
// without drift and costs nothing while the process idles.
// Thread: counters and `msCounter` may be read from any thread without a lock;
// table changes (allocation, release, setting a counter or a type) are
// serialised inside the service. A HalTimer object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Limits and type masks ---------------------------------------------------

enum : int {
  MaxTimer = 500,             // entries in the table
  HAL_TIMER_NAME_SIZE = 100,  // name room per entry; longer names are cut to 99 characters
};

enum : int {
  HAL_TIMER_1MS =
      4,  // counts down every millisecond; as a HalTimer type: milliseconds on msCounter
  HAL_TIMER_10MS = 32,  // every 10 ms
  HAL_TIMER_100MS = 8,  // every 100 ms
  HAL_TIMER_1S = 16,    // every second; as a HalTimer type: seconds on the wall clock
};

// ---- The millisecond counter -------------------------------------------------

// `msCounter` reads as a 32-bit count of milliseconds since HAL_Timer_Init plus
// the ticks run by hand with HAL_Timer_Tick; 0 before HAL_Timer_Init. It wraps
// after about 49 days: compare readings by signed 32-bit difference.
//   uint32_t start = msCounter;
struct tpMS_COUNTER {
  operator uint32_t() const;
};
extern const tpMS_COUNTER msCounter;

// The same value as a function.
uint32_t HAL_Timer_Ms();

// ---- The service ---------------------------------------------------------------

// A table entry, identified by the address of its counter (the entry handle).
// Opaque: counters are read and written through the functions below, so the
// tick thread learns when a counter starts to run.
struct tpHAL_TIMER_ENTRY;
typedef tpHAL_TIMER_ENTRY* HAL_TIMER;

// Starts (or restarts) the service: msCounter := 0, every entry free, rate
// dividers at 9, ready marker set; starts the tick thread on the first call.
// Existing entry handles become invalid.
// Thread: the initialising thread, before other threads use the service.
void HAL_Timer_Init();

// Runs one tick by hand (and brings the table up to the clock first): msCounter
// advances by one and the table counts down as the tick thread would. Does
// nothing before HAL_Timer_Init. Thread: any.
void HAL_Timer_Tick();

// Takes the first free entry: type mask set, counter 0, marked used, name
// copied (cut to 99 characters; null counts as ""). When all 500 entries are
// taken the process ends: sSystem::Exit(-1, "HAL_Timer_Add2 Erro alocando:
// <name>. MaxTimer: 500 n: 500", false). Never returns null.
HAL_TIMER HAL_Timer_Add2(int type, const char* name);
// HAL_Timer_Add2 with the name "HAL_Timer_Add".
HAL_TIMER HAL_Timer_Add(int type);
// Marks the entry free; a null handle or one not in the table is ignored.
void HAL_Timer_Free(HAL_TIMER timer);

// Counter of an entry: Get reads it (0 for a null handle or one not in the
// table); Set writes it (ignored for such handles). A counter never goes
// below 0 by the tick; a negative value set by hand stays as it is.
int32_t HAL_Timer_Get(HAL_TIMER timer);
void HAL_Timer_Set(HAL_TIMER timer, int32_t value);
// Type mask of an entry: -1 for a handle not in the table / written when valid.
int HAL_Timer_GetType(HAL_TIMER timer);
void HAL_Timer_SetType(HAL_TIMER timer, int type);
// The entry's name ("" for a handle not in the table). Valid until the entry
// is taken again.
const char* HAL_Timer_GetName(HAL_TIMER timer);

// True when wall-clock seconds now minus start (signed 32-bit) reach limit.
bool elapsedSeconds(uint32_t start, int limit);

// The time source of the tick: nanoseconds of a monotonic clock. Tests install
// a frozen or stepped clock to drive ticks by hand; null restores the
// monotonic clock. Returns the previous one.
using HAL_TimerClock = uint64_t (*)();
HAL_TimerClock HAL_Timer_SetClock(HAL_TimerClock clock);
// The wall clock of type-16 timers and elapsedSeconds: time() in seconds.
// Replaceable for tests (a clock set forward); null restores time().
using HAL_WallClock = uint32_t (*)();
HAL_WallClock HAL_Timer_SetWallClock(HAL_WallClock clock);

namespace VORN {

// ---- HalTimer ------------------------------------------------------------------
// A named timer owned by its user. Types: 4 = milliseconds on msCounter, 16 =
// seconds on the wall clock (time()), any other value = a table type mask whose
// entry is taken by init/setType and freed on destruction. Differences are
// signed 32-bit, so they stay right across a wrap of either clock.
// Using a table-typed HalTimer that has no entry (operator=, value, Running,
// Stopped) ends the process: sSystem::Exit(-1, "NAO INICIALIZADO", false).
class HalTimer {
 public:
  HalTimer();                            // name "SEM NOME", no entry, stored value 0, type 16
  HalTimer(int type, const char* name);  // HalTimer() followed by init(type, name)
  ~HalTimer();                           // frees the entry
  // One owner per table entry: no copies; a move hands the entry over and
  // leaves the source a default timer.
  HalTimer(const HalTimer&) = delete;
  HalTimer& operator=(const HalTimer&) = delete;
  HalTimer(HalTimer&& other) noexcept;
  HalTimer& operator=(HalTimer&& other) noexcept;

  // Back to the defaults (the entry freed), then type and name (cut to 255
  // characters; null keeps "SEM NOME") stored. Type 16: stored value := now in seconds; type 4:
  // stored value := msCounter; other types: entry := HAL_Timer_Add2(type, name).
  void init(int type, const char* name);

  // Sets the timer to run n units: type 16: deadline now + n seconds; type 4:
  // deadline msCounter + n; table types: the entry's counter := n.
  HalTimer& operator=(int32_t n);
  // Types 16 and 4: now minus the stored value (time since the start or past
  // the deadline); table types: the entry's counter.
  int32_t value() const;
  // Types 16 and 4: the deadline is still ahead; table types: counter != 0.
  bool Running() const;
  // Types 16 and 4: the deadline has passed (at exactly the deadline neither
  // Running nor Stopped); table types: counter == 0.
  bool Stopped() const;
  // Same type: nothing. From type 16 or 4: only the type changes (a table type
  // set this way has no entry yet). From a table type: an entry is taken when
  // there is none, then its type mask := t.
  void setType(int t);

  int type() const { return type_; }
  const char* name() const { return name_; }
  HAL_TIMER entry() const { return entry_; }

 private:
  void reset();
  HAL_TIMER required_entry() const;  // exits with "NAO INICIALIZADO" when null

  char name_[256];
  HAL_TIMER entry_ = nullptr;
  uint32_t stored_ = 0;
  int type_ = HAL_TIMER_1S;
};

}  // namespace VORN
