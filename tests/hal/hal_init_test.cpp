/*
 * Tests for platform start-up. VORNS4_checkargs maps -dbg-* options onto the global g_debug
 * switches or prints the command list. _init sets switches, detects the model, creates timers and
 * locks, and starts the millisecond tick. checkargs runs in-process, with the CommandTable fixture
 * resetting g_debug around each test. _init runs only once per process, so each of its tests runs
 * in a death-test child that records failures through ChildChecks and reports them by exit status.
 */
#include "hal/hal_init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hal/hal_fs.h"
#include "hal/hal_hw.h"
#include "tests/support/output.h"
#include "utils/sPath.h"
#include "utils/u_debug.h"

namespace {

using vorn_test::StdoutCapture;

// Death tests re-run the binary, so each child starts from a fresh process
// (the platform state runs once per process, and the tick thread may exist).
class FreshChildren : public ::testing::Environment {
  // The threadsafe style re-executes the test binary for each death test. Each child therefore
  // starts without _init's once-per-process state or the tick thread.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
::testing::Environment* const kFreshChildren =
    ::testing::AddGlobalTestEnvironment(new FreshChildren);

using Switch = int tpDEBUG_SWITCHES::*;

// An argv the code may keep: the strings live as long as the object.
class Args {
 public:
  // ptrs_ points into the strings held in text_, so text_ must never be resized after
  // construction. The trailing null entry matches the layout of a real argv.
  Args(std::initializer_list<const char*> args) : text_(args.begin(), args.end()) {
    for (std::string& s : text_) ptrs_.push_back(&s[0]);
    ptrs_.push_back(nullptr);
  }
  // Counts only the strings, not the trailing null pointer.
  int argc() const { return int(text_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> ptrs_;
};

// Checks inside a child process: failures go to standard error and make the
// exit status 1, which the death test shows.
class ChildChecks {
 public:
  // Records a failure and keeps going, so one child run prints every unmet check to stderr before
  // exiting.
  void That(bool ok, const std::string& what) {
    if (ok) return;
    fprintf(stderr, "FAILED: %s\n", what.c_str());
    failed_ = true;
  }
  void Contains(const std::string& text, const std::string& part) {
    That(text.find(part) != std::string::npos, "output holds \"" + part + "\"");
  }
  // _exit does not flush stdio buffers, hence the explicit fflush so the FAILED lines reach the
  // death test's output.
  [[noreturn]] void Exit() {
    fflush(stderr);
    _exit(failed_ ? 1 : 0);
  }

 private:
  bool failed_ = false;
};

// The platform's table switches as the operator sees them, and whether each
// one turns the trace on.
struct TableSwitch {
  // The option exactly as it must appear on the command line.
  const char* option;
  // Member pointer to the g_debug switch that the option sets.
  Switch flag;
  // Whether checkargs also sets g_debug.trace for this option. Per the table, the network,
  // vorns4-comm, fs-open and fs-find options do not.
  bool forces_trace;
};
// The rows follow the same order as the entries in kExpectedHelp.
const TableSwitch kTable[] = {
    {"-dbg-fs", &tpDEBUG_SWITCHES::fs, true},
    {"-dbg-vorns4-comm", &tpDEBUG_SWITCHES::vorns4_comm, false},
    {"-dbg-fs-open", &tpDEBUG_SWITCHES::fs_open, false},
    {"-dbg-fs-find", &tpDEBUG_SWITCHES::fs_find, false},
    {"-dbg-tcpip", &tpDEBUG_SWITCHES::tcpip, true},
    {"-dbg-usb", &tpDEBUG_SWITCHES::usb, true},
    {"-dbg-aux", &tpDEBUG_SWITCHES::aux, true},
    {"-dbg-aux-inputs", &tpDEBUG_SWITCHES::aux_inputs, true},
    {"-dbg-aux-outputs", &tpDEBUG_SWITCHES::aux_outputs, true},
    {"-dbg-aux-rfid", &tpDEBUG_SWITCHES::aux_rfid, true},
    {"-dbg-serial", &tpDEBUG_SWITCHES::serial, true},
    {"-dbg-barcode", &tpDEBUG_SWITCHES::barcode, true},
    {"-dbg-keyboard-usb", &tpDEBUG_SWITCHES::keyboard_usb, true},
    {"-dbg-network", &tpDEBUG_SWITCHES::network, false},
    {"-dbg-network2", &tpDEBUG_SWITCHES::network2, false},
    {"-dbg-network-tx", &tpDEBUG_SWITCHES::network_tx, false},
    {"-dbg-network-rx", &tpDEBUG_SWITCHES::network_rx, false},
    {"-dbg-network-poll", &tpDEBUG_SWITCHES::network_poll, false},
};

// The 18 table switches plus trace, protocol, curl, json, audio and gqi. This lets SwitchesOn
// notice a switch set outside the expected ones.
const Switch kAllSwitches[] = {
    &tpDEBUG_SWITCHES::trace,        &tpDEBUG_SWITCHES::fs,           &tpDEBUG_SWITCHES::fs_open,
    &tpDEBUG_SWITCHES::fs_find,      &tpDEBUG_SWITCHES::serial,       &tpDEBUG_SWITCHES::usb,
    &tpDEBUG_SWITCHES::tcpip,        &tpDEBUG_SWITCHES::aux,          &tpDEBUG_SWITCHES::aux_inputs,
    &tpDEBUG_SWITCHES::aux_outputs,  &tpDEBUG_SWITCHES::aux_rfid,     &tpDEBUG_SWITCHES::barcode,
    &tpDEBUG_SWITCHES::keyboard_usb, &tpDEBUG_SWITCHES::network,      &tpDEBUG_SWITCHES::network_tx,
    &tpDEBUG_SWITCHES::network_rx,   &tpDEBUG_SWITCHES::network_poll, &tpDEBUG_SWITCHES::network2,
    &tpDEBUG_SWITCHES::protocol,     &tpDEBUG_SWITCHES::vorns4_comm,  &tpDEBUG_SWITCHES::curl,
    &tpDEBUG_SWITCHES::json,         &tpDEBUG_SWITCHES::audio,        &tpDEBUG_SWITCHES::gqi,
};

// Counts the listed switches that are nonzero. For example, -dbg-fs alone gives 2 (fs plus the
// forced trace), while -dbg-network alone gives 1.
int SwitchesOn() {
  int n = 0;
  for (Switch s : kAllSwitches) n += g_debug.*s != 0;
  return n;
}

// The -help output byte for byte. Each entry is CR LF, the option, CR LF, a tab and its
// description. Two descriptions hold non-ASCII bytes that must come through unchanged.
const char kExpectedHelp[] =
    "\r\nLISTA DE COMANDOS:"
    "\r\n-dbg-fs\r\n\thabilita debug do sistema de arquivos"
    "\r\n-dbg-vorns4-comm\r\n\tdebug comunicacao tavel4"
    "\r\n-dbg-fs-open\r\n\thabilita debug do sistema de arquivos open/close"
    "\r\n-dbg-fs-find\r\n\thabilita debug do sistema de arquivos - FIND"
    "\r\n-dbg-tcpip\r\n\thabilita debug do sistema de tcpip"
    "\r\n-dbg-usb\r\n\thabilita debug do sistema de usb"
    "\r\n-dbg-aux\r\n\tdebug processador auxiliar"
    "\r\n-dbg-aux-inputs\r\n\tdebug processador auxiliar: entradas"
    "\r\n-dbg-aux-outputs\r\n\tdebug processador auxiliar: saidas"
    "\r\n-dbg-aux-rfid\r\n\tdebug processador auxiliar: rfid"
    "\r\n-dbg-serial\r\n\thabilita debug da porta serial"
    "\r\n-dbg-barcode\r\n\tExibe informa\xE7\xE3o do leitor de codigo de barras"
    "\r\n-dbg-keyboard-usb\r\n\tExibe informa\xE7\xE3o do driver teclado usb"
    "\r\n-dbg-network\r\n\tinfo conexao de rede"
    "\r\n-dbg-network2\r\n\tinfo conexao de rede"
    "\r\n-dbg-network-tx\r\n\tinfo conexao de rede TX"
    "\r\n-dbg-network-rx\r\n\tinfo conexao de rede RX"
    "\r\n-dbg-network-poll\r\n\tinfo conexao de rede POLL";

class CommandTable : public ::testing::Test {
 protected:
  // g_debug is process-global, so each test starts and ends with every switch at zero.
  void SetUp() override { g_debug = tpDEBUG_SWITCHES(); }
  void TearDown() override { g_debug = tpDEBUG_SWITCHES(); }
};

}  // namespace

// ---- VORNS4_checkargs ----

TEST_F(CommandTable, EachOptionSetsItsOwnSwitch) {
  for (const TableSwitch& row : kTable) {
    // Reset for each row, so the count reflects that option alone.
    g_debug = tpDEBUG_SWITCHES();
    Args args{"vorn-wd", row.option};
    StdoutCapture quiet;  // the barcode switch traces
    VORNS4_checkargs(args.argc(), args.argv());
    // The captured text is read and discarded; only the switch state is checked.
    quiet.Text();
    EXPECT_EQ(g_debug.*row.flag, 1) << row.option;
    EXPECT_EQ(g_debug.trace, row.forces_trace ? 1 : 0) << row.option;
    // 2 when the option forces the trace (its own switch plus trace), otherwise 1.
    EXPECT_EQ(SwitchesOn(), row.forces_trace ? 2 : 1) << row.option;
  }
}

TEST_F(CommandTable, OnlyExactArgumentsAfterTheProgramNameCount) {
  // The first element is argv[0] and is skipped even though it is a valid option. The others
  // differ from real options by letter case, a trailing blank, a value suffix, a missing dash,
  // being empty or being a prefix, so none matches.
  Args args{"-dbg-fs", "-DBG-USB", "-dbg-network ", "-dbg-serial=1", "dbg-aux", "", "-dbg-net"};
  VORNS4_checkargs(args.argc(), args.argv());
  EXPECT_EQ(SwitchesOn(), 0);
}

TEST_F(CommandTable, EveryTableSwitchIsClearedFirstButNotTheTrace) {
  // After the call only network_rx, trace and curl remain set. This shows checkargs clears exactly
  // the table switches and leaves the others alone.
  for (const TableSwitch& row : kTable) g_debug.*row.flag = 1;
  g_debug.trace = 1;
  g_debug.curl = 1;
  Args args{"vorn-wd", "-dbg-network-rx"};
  VORNS4_checkargs(args.argc(), args.argv());
  EXPECT_EQ(g_debug.network_rx, 1);
  EXPECT_EQ(g_debug.trace, 1);
  EXPECT_EQ(g_debug.curl, 1);
  // 3 = network_rx plus the untouched trace and curl.
  EXPECT_EQ(SwitchesOn(), 3);
}

TEST_F(CommandTable, BarcodeAnnouncesItself) {
  Args args{"vorn-wd", "-dbg-barcode"};
  StdoutCapture capture;
  VORNS4_checkargs(args.argc(), args.argv());
  std::string out = capture.Text();
  EXPECT_NE(out.find("VORNS4_checkargs"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG BARCODE ENABLE"), std::string::npos) << out;
}

TEST_F(CommandTable, HelpListsTheTableInLatin1AndSetsNothing) {
  // With -help among the arguments, the output is the list alone and no switch is set, not even
  // -dbg-network, which comes before it.
  Args args{"vorn-wd", "-dbg-network", "-help", "-dbg-serial"};
  StdoutCapture capture;
  VORNS4_checkargs(args.argc(), args.argv());
  EXPECT_EQ(capture.Text(), std::string(kExpectedHelp));
  EXPECT_EQ(SwitchesOn(), 0);
}

// ---- _init (each in a fresh child: it runs once per process) ----

namespace {

// Passes both table options and options handled by _init itself (-debug, -dbgprotocolo, -dbg-curl,
// -dbg-json, -dbg-audio, -gqi). It then checks switches, trace text, stored state, timers, locks,
// the file system and the tick, and finally that a second call changes nothing.
void FullInit() {
  ChildChecks check;
  Args args{"/opt/Dravona/app/vorn-wd",
            "-debug",
            "-dbgprotocolo",
            "-dbg-curl",
            "-dbg-json",
            "-dbg-audio",
            "-gqi",
            "-dbg-network",
            "-dbg-fs-open"};
  std::string out;
  {
    StdoutCapture capture;
    _init(args.argc(), args.argv());
    out = capture.Text();
  }
  const Switch on[] = {&tpDEBUG_SWITCHES::trace,   &tpDEBUG_SWITCHES::protocol,
                       &tpDEBUG_SWITCHES::curl,    &tpDEBUG_SWITCHES::json,
                       &tpDEBUG_SWITCHES::audio,   &tpDEBUG_SWITCHES::gqi,
                       &tpDEBUG_SWITCHES::network, &tpDEBUG_SWITCHES::fs_open};
  for (Switch s : on) check.That(g_debug.*s == 1, "switch set");
  // Eight switches: -debug gives trace and each other option gives one. -dbg-network and
  // -dbg-fs-open add nothing further.
  check.That(SwitchesOn() == 8, "only the given switches");
  for (const char* text :
       {"DEBUG ATIVADO", "DEBUG PROTOCOLO ATIVADO", "DEBUG CURL", "DEBUG JSON", "DEBUG AUDIO",
        "[vorn-wd] _init:", "[vorn-wd] Tavel4_CPP_Init:",
        "--------------------------------------nmodel: -1\nmodel: UNDEF\ndescription: NOT "
        "DEFINED\n",
        "[vorn-wd] VORNS4_HW_Init:", "Utils hal...", "VORN-GUI init... Build Date:"}) {
    check.Contains(out, text);
  }

  // A reference to the platform state; it is read again after the second _init, where argv must
  // still be the first one.
  const tpPLATFORM_STATE& state = VORNS4_State();
  check.That(state.argc == args.argc() && state.argv == args.argv(), "argc and argv kept");
  // The file name is compared with the last path component of u_App_OwnProgramPath, so the argv[0]
  // passed in does not decide it.
  const std::string own = u_App_OwnProgramPath(nullptr);
  check.That(std::string(u_AppFileName(nullptr)) == own.substr(own.rfind('/') + 1),
             "the path set names the program's own file, not the argv[0] given");
  check.That(state.model.number == -1 && state.model.code == "UNDEF", "model of a PC");
  check.That(std::string(HAL_Timer_GetName(state.timer_enb_rs485)) == "timer_enb_rs485",
             "rs485 timer name");
  check.That(HAL_Timer_GetType(state.timer_enb_rs485) == HAL_TIMER_1MS, "rs485 timer rate");
  check.That(std::string(HAL_Timer_GetName(state.timer_pc_sem_dado)) == "VORNS4.pc_sem_dado",
             "timer name");
  check.That(HAL_Timer_GetType(state.timer_pc_sem_dado) == HAL_TIMER_1S, "pc_sem_dado rate");
  check.That(VORNS4_Lock(3) != nullptr, "platform locks");
  check.That(FS_OpenCount() == 0 && std::string(FS_PenDeviceName()).empty(),
             "file system initialised");
  // 20 ms of sleep must advance the tick by at least 15, leaving room for scheduling delay.
  uint32_t m0 = msCounter;
  usleep(20000);
  check.That(uint32_t(msCounter) - m0 >= 15, "msCounter advances");

  // A second call changes nothing, also with other arguments.
  HAL_Timer_Set(state.timer_enb_rs485, 1000000);
  Args other{"/other", "-dbg-fs", "-dbg-serial"};
  {
    StdoutCapture capture;
    _init(other.argc(), other.argv());
    check.That(capture.Text().empty(), "second call prints nothing");
  }
  // The -dbg-fs in the second argument list is ignored, so fs stays 0 and the count stays at 8.
  check.That(SwitchesOn() == 8 && g_debug.fs == 0, "switches unchanged");
  check.That(state.argv == args.argv(), "argv unchanged");
  check.That(HAL_Timer_Get(state.timer_enb_rs485) > 0, "timer table not reset");
  check.Exit();
}

void QuietInit() {
  ChildChecks check;
  // -Debug differs in case from -debug and so leaves the trace off. -dbg-network does not force it
  // either, so nothing is printed at all.
  Args args{"vorn-wd", "-dbg-network", "-Debug"};
  std::string out;
  {
    StdoutCapture capture;
    _init(args.argc(), args.argv());
    out = capture.Text();
  }
  check.That(out.empty(), "nothing printed without -debug: " + out);
  check.That(g_debug.network == 1 && g_debug.trace == 0, "-dbg-network leaves the trace off");
  check.Exit();
}

void SerialInit() {
  ChildChecks check;
  Args args{"vorn-wd", "-dbg-serial"};
  {
    // The capture only keeps the forced trace output out of the test log.
    StdoutCapture capture;
    _init(args.argc(), args.argv());
  }
  check.That(g_debug.serial == 1 && g_debug.trace == 1, "-dbg-serial turns the trace on");
  check.Exit();
}

void HelpInit() {
  ChildChecks check;
  // -help stops switches from being set but not initialisation: the timers are still created
  // afterwards.
  Args args{"vorn-wd", "-help", "-dbg-tcpip"};
  std::string out;
  {
    StdoutCapture capture;
    _init(args.argc(), args.argv());
    out = capture.Text();
  }
  check.That(out == kExpectedHelp, "the list, nothing else: " + out);
  check.That(SwitchesOn() == 0, "no switch set");
  check.That(VORNS4_State().timer_pc_sem_dado != nullptr, "initialisation went on to the end");
  check.Exit();
}

void NoArgvInit() {
  // Standard output is sent to stderr so the fatal message reaches the death test's matcher, which
  // reads stderr.
  dup2(2, 1);
  // argc 3 with a null argv must end the process with status 1 and the "ERRO FATAL" text. The
  // _exit(0) below is reached only if _init returns.
  _init(3, nullptr);
  _exit(0);
}

}  // namespace

TEST(PlatformInit, SetsSwitchesDetectsTheModelAndRunsOnce) {
  EXPECT_EXIT(FullInit(), ::testing::ExitedWithCode(0), "");
}

TEST(PlatformInit, NetworkSwitchAloneLeavesTheTraceOff) {
  EXPECT_EXIT(QuietInit(), ::testing::ExitedWithCode(0), "");
}

TEST(PlatformInit, SerialSwitchAloneTurnsTheTraceOn) {
  EXPECT_EXIT(SerialInit(), ::testing::ExitedWithCode(0), "");
}

TEST(PlatformInit, HelpListsTheCommandsAndTheProcessGoesOn) {
  EXPECT_EXIT(HelpInit(), ::testing::ExitedWithCode(0), "");
}

TEST(PlatformInit, MissingArgumentVectorIsFatal) {
  EXPECT_EXIT(NoArgvInit(), ::testing::ExitedWithCode(1), "ERRO FATAL");
}
