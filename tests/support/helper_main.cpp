// The helper processes and fake programs of a cross build's tests, built for
// the build machine: under qemu-user an emulated process's command line would
// start with the emulator, where on a board the programs the daemon looks for
// run natively.
#include "tests/supervisor/vpn_fake_program.h"
#include "tests/support/helper_mode.h"

int main(int argc, char** argv) {
  vorn_test::RunHelperMode(argc, argv);
  vpn_test::RunFakeProgram(argc, argv);
  return 2;  // started as neither
}
