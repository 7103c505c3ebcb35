// The console: Print (debug only, long texts as UTF-8 with CR LF), Write
// (always, as UTF-8), ReadLine and one write per call across threads.
// vorn-test-labels: tsan
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/utils/sSystem_test_util.h"
#include "utils/sSystem.h"

using VORN::sConsole;
using VORN::sSystem;
using vorn_test::ReadFile;

namespace {

// Runs body in a child process whose system object is initialised with the
// debug switch (in capitals, so the platform trace stays quiet), and returns
// what body wrote on standard output.
std::string DebugChildOutput(const std::function<void()>& body) {
  // The temporary directory lives in the parent until ReadFile, so the output file is still there
  // after the child exits.
  vorn_test::TempDir dir;
  std::string out = dir / "stdout";
  // Flushes the parent's buffered output before fork, so the child does not inherit it and write
  // it again into the captured file.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // Only the child's standard output goes to the file; the parent's stays as it was.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    static char arg0[] = "/opt/app/bin/vorn-wd";
    static char arg1[] = "-DEBUG";
    static char* argv[] = {arg0, arg1, nullptr};
    sSystem::Initialize(2, argv, "vorn-wd");
    std::fflush(stdout);  // drop the information block
    // Empties the file after Initialize's start-up output, so the result holds only what body
    // wrote; exit code 2 when that fails.
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) _exit(2);
    body();
    std::fflush(stdout);
    // Exit code 1 when Initialize did not turn debug on, which fails the parent's check on the
    // status.
    _exit(sSystem::Debug() ? 0 : 1);
  }
  const int status = vorn_test::Reap(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return ReadFile(out);
}

// Captures standard output inside the test process, without a child. Write needs no debug mode, so
// no child is needed.
std::string CapturedWrite(const std::function<void()>& body) {
  vorn_test::TempDir dir;
  vorn_test::StdoutCapture capture(dir / "stdout");
  body();
  return capture.Text();
}

TEST(Print, NothingWithoutDebug) {
  // This process was never initialised with the debug switch, so Print must write nothing and
  // return 0.
  ASSERT_FALSE(sSystem::Debug());
  int result = -1;
  EXPECT_EQ(CapturedWrite([&] { result = sConsole::Print("visible? %d", 1); }), "");
  EXPECT_EQ(result, 0);
}

TEST(Print, ShortTextsAsTheyAreLongOnesAsUtf8WithCrLf) {
  // Lengths on both sides of the limit: in the expected text the 255-byte text has no line end,
  // while the 256-byte one and the longer ones get CR LF.
  std::string len255(255, 'a'), len256(256, 'b');
  // 300 bytes ending in a byte that is not valid UTF-8. The expected text shows that byte
  // re-encoded as two bytes. The 300-byte text below is already UTF-8 and comes out unchanged.
  std::string latin_long = std::string(299, 'c') + "\xE3";
  std::string utf8_long = std::string(298, 'd') + "\xC3\xA3";
  std::string shown = DebugChildOutput([&] {
    sConsole::Print("%s=%d|", "twenty chars of text", 5);
    sConsole::Print("S\xE3o|");  // short: bytes unchanged
    sConsole::Print("%s", len255.c_str());
    sConsole::Print("%s", len256.c_str());
    sConsole::Print("%s", latin_long.c_str());
    sConsole::Print("%s", utf8_long.c_str());
  });
  EXPECT_EQ(shown, "twenty chars of text=5|S\xE3o|" + len255 + len256 + "\r\n" +
                       std::string(299, 'c') + "\xC3\xA3\r\n" + utf8_long + "\r\n");
}

TEST(Print, ReturnsTheFormattedLength) {
  std::string shown = DebugChildOutput([] {
    int short_len = sConsole::Print("%d", 12345);
    int long_len = sConsole::Print("%s", std::string(300, 'x').c_str());
    sConsole::Print("%d %d", short_len, long_len);
  });
  // The last five characters are the two returned lengths. 5 is for "12345"; 300 is for the long
  // text, so the CR LF added to long texts is not counted.
  EXPECT_EQ(shown.substr(shown.size() - 5), "5 300");
}

TEST(Write, AlwaysWritesAsUtf8WithoutLineEnd) {
  // 40000 bytes, so any fixed buffer cut would show in the comparison.
  std::string big(40000, 'w');
  std::string shown = CapturedWrite([&] {
    sConsole::Write("Menu %d\n", 1);
    sConsole::Write("Op\xE7\xE3o: ");
    sConsole::Write("j\xC3\xA1 UTF-8|");
    sConsole::Write("%s", big.c_str());
    // An unpaired surrogate cannot be converted by %ls, so the call writes nothing and the
    // expected text ends with big.
    sConsole::Write("%ls", L"\xD800");  // cannot be formatted: nothing
  });
  EXPECT_EQ(shown, "Menu 1\nOp\xC3\xA7\xC3\xA3o: j\xC3\xA1 UTF-8|" + big);
}

TEST(Write, OneWritePerCallAcrossThreads) {
  std::string shown = CapturedWrite([] {
    std::vector<std::thread> threads;
    // Four threads, letters a to d, each write 100 lines of 3000 copies of their letter.
    for (char letter = 'a'; letter < 'e'; ++letter) {
      threads.emplace_back([letter] {
        std::string line(3000, letter);
        for (int i = 0; i < 100; ++i) sConsole::Write("%s\n", line.c_str());
      });
    }
    for (auto& t : threads) t.join();
  });
  std::istringstream lines(shown);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), 3000u);
    // A line of any other length, or one mixing letters, means two calls' output interleaved.
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line " << count;
  }
  // 4 threads times 100 lines; fewer means a write was lost.
  EXPECT_EQ(count, 400);
}

TEST(ReadLine, StripsLineEndsAndTabsAndBoundsTheLine) {
  vorn_test::TempDir dir;
  std::string input = dir / "stdin";
  // Input lines: leading blanks with CR LF, tabs inside a line, 600 bytes, a hex-looking text, an
  // empty line and a last line without a line end.
  vorn_test::WriteFile(
      input, "  1\r\n\tabc\tdef\n" + std::string(600, 'z') + "\n0x1F\n\nlast without end", 0644);
  // Redirects stdin for the rest of this test process.
  ASSERT_NE(std::freopen(input.c_str(), "r", stdin), nullptr);
  // CR, LF and tabs are removed but leading spaces stay. The 600-byte line is cut to 511 bytes,
  // and its remainder is dropped because the next read gives "0x1F". After end of input, each
  // further read gives "".
  const std::vector<std::string> expected = {
      "  1", "abcdef", std::string(511, 'z'), "0x1F", "", "last without end", "", ""};
  for (const std::string& want : expected) EXPECT_EQ(sConsole::ReadLine().str(), want);
}

}  // namespace
