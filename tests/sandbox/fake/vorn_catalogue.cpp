// vorn-catalogue: prints the program file of every program of the suite's
// table, one path a line, so that the fake world installs a stand-in at each
// of them; a program added to the table is in the world without a second
// list. The front proxy's program is among them (make-world.sh installs it
// only with --front-proxy).
//
//   vorn-catalogue BIN_DIR
//
// BIN_DIR is where the daemon is installed: the application's programs lie
// beside it (the daemon finds its own directory at run time).
#include <cstdio>
#include <string>

#include "supervisor/VORNWd_catalog.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vorn-catalogue BIN_DIR\n");
    return 2;
  }
  std::string bin = argv[1];
  if (bin.empty() || bin.back() != '/') bin += '/';
  size_t count = 0;
  const VORN::tpSERVICE* suite = VORN::Suite(&count);
  for (size_t i = 0; i < count; ++i) {
    if (suite[i].image == nullptr) continue;  // a system tool, or a script of its own
    if (suite[i].dir == VORN::tpDIR::application) {
      printf("%s%s\n", bin.c_str(), suite[i].image);
      continue;
    }
    const VORN::u_string program = VORN::ServiceProgram(suite[i]);
    if (!program.empty()) printf("%s\n", program.c_str());
  }
  return 0;
}
