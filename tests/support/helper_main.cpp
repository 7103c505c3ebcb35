// The helper processes of a cross build's tests, built for the build machine:
// under qemu-user an emulated helper's command line would start with the
// emulator, where on a board the programs the daemon looks for run natively.
#include "tests/support/helper_mode.h"

int main(int argc, char** argv) {
  vorn_test::RunHelperMode(argc, argv);
  return 2;  // started without the helper environment
}
