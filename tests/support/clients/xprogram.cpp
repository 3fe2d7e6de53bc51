/*
 * Starts X programs as child processes for tests. runProgram forks one with stdout and stderr on
 * pipes and a deadline, runProgramUntil repeats that until the output shows a text, and
 * BackgroundProgram keeps one running until its destructor stops it. Each child's argv and
 * environment are built in ChildCommand before the fork, so the child does no allocation between
 * fork and exec. Every child asks for SIGTERM when its parent dies.
 */
#include "support/clients/xprogram.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/servers/xvfb.h"

namespace palvon::test {

namespace {

// What a child runs, made before the fork: a test may run threads that
// hold the allocator's lock at the fork, and a child that allocates before
// exec then waits for ever.
struct ChildCommand {
  // words point into the strings of argv, so argv must stay alive until exec; both callers keep it
  // alive across the fork. env borrows the parent's environ pointers, drops every DISPLAY= entry
  // and adds displayEntry when display is non-empty; an empty display passes environ through as it
  // is.
  ChildCommand(const std::vector<std::string>& argv, const std::string& display)
      : displayEntry("DISPLAY=" + display) {
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    for (char** entry = environ; *entry; entry++) {
      if (display.empty() || strncmp(*entry, "DISPLAY=", 8) != 0) env.push_back(*entry);
    }
    if (!display.empty()) env.push_back(displayEntry.data());
    env.push_back(nullptr);
  }
  [[noreturn]] void exec() {
    // execvpe searches PATH for words[0] and returns only on failure; the child then leaves with
    // 127 through _exit, which skips the atexit handlers and stdio buffers inherited from the
    // parent.
    execvpe(words[0], words.data(), env.data());
    _exit(127);
  }
  std::string displayEntry;
  std::vector<char*> words;
  std::vector<char*> env;
};

}  // namespace

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::string& display) {
  // Empty argv leaves pid_ at -1, so ok() is false and the destructor does nothing; a failed fork
  // leaves the same state.
  if (argv.empty()) return;
  ChildCommand command(argv, display);
  pid_ = fork();
  // The parent returns both for a pid and for -1; only the child, with 0, goes on.
  if (pid_ != 0) return;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  int devnull = open("/dev/null", O_RDWR);
  // Standard input and output go to /dev/null, while standard error stays the test's.
  if (devnull >= 0) dup2(devnull, 0), dup2(devnull, 1);
  command.exec();
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) stopProcess(pid_, SIGTERM, 3000);
}

bool BackgroundProgram::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and -1 on error; both count as still
  // running. Only a reaped child resets pid_ to -1, so later calls and the destructor leave it
  // alone.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& display, int timeoutMs) {
  ProgramResult result;
  int outPipe[2], errPipe[2];
  // On any pipe failure the result keeps status -1, timedOut false and no output. O_CLOEXEC keeps
  // the pipe ends out of the exec'd program except the copies dup2 makes on 1 and 2, since dup2
  // clears that flag on the copy.
  if (argv.empty() || pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  ChildCommand command(argv, display);
  pid_t pid = fork();
  if (pid == 0) {
    // A test that dies (a crash, a time-out) takes its server or program
    // with it instead of leaving an orphan that holds a display number.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    command.exec();
  }
  // The parent closes its write ends, so end of file arrives once the child and anything it
  // spawned have closed theirs.
  close(outPipe[1]);
  close(errPipe[1]);
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // open counts the streams not yet at end of file; a read of 0 or an error sets that slot's fd to
  // -1, which poll then ignores.
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    // A poll timeout or interruption loops back, so the deadline check at the top decides what
    // happens next.
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(chunk, n);
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (result.timedOut) {
    // After a time-out the child is killed and status stays -1.
    stopProcess(pid, SIGKILL, 2000);
    return result;
  }
  // The pipes closed; the program is ending. Bound the wait all the same.
  int status = 0;
  // 400 tries, 5 ms apart, wait about 2 seconds for the exit. A child killed by SIGSEGV (11)
  // reports 128 + 11 = 139.
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return result;
    }
    usleep(5000);
  }
  result.timedOut = true;
  stopProcess(pid, SIGKILL, 2000);
  return result;
}

ProgramResult runProgramUntil(const std::vector<std::string>& argv, const std::string& display,
                              const std::string& text, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  ProgramResult result;
  // The do-while runs at least once, even with ms at 0. Each try is capped at 3000 ms and tries
  // are 100 ms apart, so the last try can start just before the deadline and end up to 3 seconds
  // after it.
  do {
    result = runProgram(argv, display, 3000);
    if (result.status == 0 && result.out.find(text) != std::string::npos) break;
    usleep(100000);
  } while (std::chrono::steady_clock::now() < deadline);
  return result;
}

}  // namespace palvon::test
