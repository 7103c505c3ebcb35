// vorn-wd: the supervisor daemon of the appliance. Started once at boot as
// root; keeps the whole suite running and never ends on its own.
#include "supervisor/VORNWd_main.h"

int main(int argc, char** argv) { return VORN::WdMain(argc, argv, __PRETTY_FUNCTION__); }
