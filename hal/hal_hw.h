// Device hardware initialisation: on a Linux PC it creates the platform's
// general locks and flag word and starts the timer service; the display and
// data-card stages of the suite's embedded devices do nothing here.
// Thread: VORNS4_HW_Init runs on the initialising thread before other platform
// services are used. The locks live for the life of the process; any thread
// may use them afterwards.
#pragma once

#include <condition_variable>
#include <mutex>

enum : int { VORNS4_LOCK_COUNT = 4 };

// A platform lock: a mutex with its condition variable.
struct tpPLATFORM_LOCK {
  std::mutex mutex;
  std::condition_variable cond;
};

// Sets the flag word to 0, creates the 4 locks (once per process), starts the
// timer service (HAL_Timer_Init: the 1 ms tick thread) and traces each stage
// under a "VORNS4_HW_Init" header, ending with the build date and time.
// When the locks cannot be allocated the calling thread stops there for good.
void VORNS4_HW_Init(int argc, char** argv);

// Lock index 0..3; null for another index or before VORNS4_HW_Init.
tpPLATFORM_LOCK* VORNS4_Lock(int index);

// The platform flag word (0 after VORNS4_HW_Init). Thread: any.
int VORNS4_GetFlags();
void VORNS4_SetFlags(int flags);
