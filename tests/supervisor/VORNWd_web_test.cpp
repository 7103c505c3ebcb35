// The web front stack's passes: each of the three situations (program
// missing, server running, server absent) of nginx and php-fpm, with their
// records, pauses, clean-up and start commands; a server is running only
// while its master is, whatever workers it left behind.
#include "supervisor/VORNWd_web.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/supervisor/supervisor_fixture.h"

namespace VORN {
namespace {

using testing_support::Count;
using testing_support::ReadFile;
using testing_support::Shell;
using testing_support::SupervisorTest;
using testing_support::TakePauses;
using testing_support::WriteRecorder;

constexpr const char kNginx[] = "/opt/Dravona/app/nginx/sbin/vorn-nginx";
constexpr const char kPhp[] = "/opt/Dravona/app/php-7.4.14/sbin/vorn-php-fpm";
constexpr const char kRecord[] = "/tmp/web.calls";

// A long sleeper whose program file is path (so the process table shows it
// under path's name).
pid_t StartSleeper(const std::string& path) {
  Shell("mkdir -p \"$(dirname " + path + ")\" && cp /bin/sleep " + path);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), path.c_str(), "1000", nullptr);
    _exit(127);
  }
  for (int i = 0;
       i < 200 && sSystem::FindProcess(path.substr(path.rfind('/') + 1).c_str(), nullptr) == 0;
       ++i) {
    usleep(10000);
  }
  return pid;
}

// A long sleeper known to the kernel by image (its process name) that shows
// title as its command line, as a server's master or worker does once it has
// set its process title.
pid_t StartTitled(const std::string& image, const std::string& title) {
  const std::string path = "/tmp/titled/" + image;
  Shell("mkdir -p /tmp/titled && cp /bin/sleep " + path);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), title.c_str(), "1000", nullptr);
    _exit(127);
  }
  for (int i = 0; i < 200 && sSystem::FindProcessByCommand(title.c_str()) <= 0; ++i) usleep(10000);
  return pid;
}

bool Reaped(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    usleep(10000);
  }
  return false;
}

class WebTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    Shell("rm -rf /opt/Dravona /usr/sbin/nginx /tmp/web.calls /var/vorn/.data/tmp /tmp/titled");
  }
};

TEST_F(WebTest, NginxMissingIsReported) {
  NginxPass("VORN::tknginx");
  EXPECT_EQ(std::vector<int>({10000, 3000}), TakePauses());
  EXPECT_EQ(1, Count(Log(), "WARN  "));
  EXPECT_EQ(1, Count(Log(), "NGINX NAO EXISTE"));
}

TEST_F(WebTest, NginxRunningIsOnlyProbed) {
  const pid_t running = StartSleeper(kNginx);
  NginxPass("VORN::tknginx");
  EXPECT_EQ(std::vector<int>({5000, 3000}), TakePauses());
  EXPECT_EQ(1, Count(Log(), "JA ESTA RODANDO: nginx"));
  EXPECT_EQ(0, waitpid(running, nullptr, WNOHANG)) << "nothing killed";
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
}

TEST_F(WebTest, NginxAbsentClearsTheWayAndStartsFromItsDirectory) {
  const pid_t distribution = StartSleeper("/usr/sbin/nginx");
  WriteRecorder(kNginx, kRecord);
  NginxPass("VORN::tknginx");
  EXPECT_EQ(std::vector<int>({3000}), TakePauses());
  EXPECT_TRUE(Reaped(distribution)) << "the distribution's nginx is killed";
  struct stat st;
  ASSERT_EQ(0, stat("/usr/sbin/nginx", &st));
  EXPECT_EQ(0u, st.st_mode & S_IXUSR);
  EXPECT_EQ("vorn-nginx /opt/Dravona/app/nginx/sbin \n", ReadFile(kRecord));
  const std::string log = Log();
  EXPECT_LT(log.find("NGINX NAO ESTA RODANDO"), log.find("EXECUTANDO: " + std::string(kNginx)));
}

// Where no distribution nginx is installed, its clean-up says nothing on the
// daemon's standard error (the journal, under the unit).
TEST_F(WebTest, NginxCleanUpIsQuietWithoutADistributionNginx) {
  WriteRecorder(kNginx, kRecord);
  constexpr const char kErrors[] = "/tmp/web.stderr";
  const int saved = dup(2);
  const int file = open(kErrors, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_TRUE(saved >= 0 && file >= 0);
  dup2(file, 2);
  NginxPass("VORN::tknginx");
  dup2(saved, 2);
  close(saved);
  close(file);
  EXPECT_EQ("", ReadFile(kErrors));
  EXPECT_EQ("vorn-nginx /opt/Dravona/app/nginx/sbin \n", ReadFile(kRecord)) << "still started";
}

// The processes each server leaves or keeps, by their titles: workers left
// by a master killed alone do not make the server running; they are cleared
// out and the server started. A master, by its title, does.
TEST_F(WebTest, OnlyAMasterMakesAServerRunning) {
  struct Case {
    const char* name;
    bool nginx;  // else php-fpm
    std::vector<std::string> titles;
    bool running;
  };
  const Case cases[] = {
      {"nginx workers without their master",
       true,
       {"nginx: worker process", "nginx: worker process", "nginx: cache manager process"},
       false},
      {"nginx master and worker",
       true,
       {"nginx: master process /opt/Dravona/app/nginx/sbin/vorn-nginx", "nginx: worker process"},
       true},
      {"php-fpm pool workers without their master",
       false,
       {"php-fpm: pool www", "php-fpm: pool www"},
       false},
      {"php-fpm master and pool worker",
       false,
       {"php-fpm: master process (/var/vorn/.etc/php/7.4/fpm/php-fpm.conf)", "php-fpm: pool www"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = c.nginx ? kNginx : kPhp;
    const std::string image = c.nginx ? "vorn-nginx" : "vorn-php-fpm";
    unlink(kRecord);
    WriteRecorder(program, kRecord);
    std::vector<pid_t> left;
    for (const std::string& title : c.titles) left.push_back(StartTitled(image, title));
    const std::string running =
        c.nginx ? "JA ESTA RODANDO: nginx" : "JA ESTA RODANDO: vorn-php-fpm";
    const int probes = Count(Log(), running);
    if (c.nginx) {
      NginxPass("VORN::tknginx");
    } else {
      PhpFpmPass("VORN::tkphp_fpm");
    }
    EXPECT_EQ(c.running ? 1 : 0, Count(Log(), running) - probes);
    EXPECT_EQ(c.running, ReadFile(kRecord).empty()) << "started only when absent";
    for (pid_t pid : left) {
      if (c.running) {
        EXPECT_EQ(0, waitpid(pid, nullptr, WNOHANG)) << "nothing killed";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      } else {
        EXPECT_TRUE(Reaped(pid)) << "the orphaned worker is cleared out";
      }
    }
  }
}

TEST_F(WebTest, NginxPreparationMakesDirectoriesAndStopsTheSystemService) {
  NginxPrepare("VORN::tknginx");
  struct stat st;
  EXPECT_EQ(0, stat("/var/vorn/.data//tmp/temp", &st));
  EXPECT_EQ(0, stat("/var/vorn/.data//tmp/logs", &st));
  EXPECT_EQ(0, stat("/var/log/nginx", &st));
  const std::string calls = ToolCalls();
  const char* expected[] = {"stop nginx\n", "disable nginx\n", "stop vorn-nginx\n",
                            "disable vorn-nginx\n"};
  size_t at = 0;
  for (const char* call : expected) {
    const size_t found = calls.find(call, at);
    ASSERT_NE(std::string::npos, found) << call << " in order, in " << calls;
    at = found;
  }
  EXPECT_EQ(4, Count(calls, "systemctl "));
  NginxPrepare("VORN::tknginx");  // directories already there: nothing breaks
  EXPECT_EQ(0, stat("/var/vorn/.data//tmp/temp", &st));
}

TEST_F(WebTest, PhpFpmPasses) {
  // Missing.
  PhpFpmPass("VORN::tkphp_fpm");
  EXPECT_EQ(std::vector<int>({30000, 500}), TakePauses());
  EXPECT_EQ(1, Count(Log(), "WARN  "));
  EXPECT_EQ(1, Count(Log(), std::string(kPhp) + " NAO EXISTE"));
  // Absent: started with its configuration.
  WriteRecorder(kPhp, kRecord);
  PhpFpmPass("VORN::tkphp_fpm");
  EXPECT_EQ(std::vector<int>({500}), TakePauses());
  const std::string record = ReadFile(kRecord);
  EXPECT_EQ(0u, record.find("vorn-php-fpm ")) << record;
  EXPECT_EQ(1, Count(record, " -y /var/vorn/.etc/php/7.4/fpm/php-fpm.conf\n")) << record;
  EXPECT_EQ(1, Count(Log(), std::string("EXECUTANDO: ") + kPhp +
                                " -y /var/vorn/.etc/php/7.4/fpm/php-fpm.conf"));
  // Running: probed, no restart.
  const pid_t running = StartSleeper(kPhp);
  PhpFpmPass("VORN::tkphp_fpm");
  EXPECT_EQ(std::vector<int>({5000, 500}), TakePauses());
  EXPECT_EQ(1, Count(Log(), "JA ESTA RODANDO: vorn-php-fpm"));
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
}

}  // namespace
}  // namespace VORN
