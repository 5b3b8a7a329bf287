#include "server/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "server/platform/clock.h"
#include "server/platform/thread.h"

extern char** environ;

namespace vessor::platform {

namespace {
constexpr std::size_t kReadChunk = 4096;

std::string ErrnoText(int Code) {
  char buffer[256];
  // GNU strerror_r returns the text, which need not be in the buffer.
  return ::strerror_r(Code, buffer, sizeof buffer);
}

[[noreturn]] void ThrowStartError(int Code) {
  throw EProcessStartError(Code, ErrnoText(Code));
}

// Closes a descriptor when it goes out of scope.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int Fd) : Fd(Fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return Fd; }
  int Release() {
    int fd = Fd;
    Fd = -1;
    return fd;
  }
  void Reset(int NewFd = -1) {
    if (Fd >= 0) ::close(Fd);
    Fd = NewFd;
  }

 private:
  int Fd = -1;
};

int OpenNullDevice() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) ThrowStartError(errno);
  return fd;
}

// File actions and attributes shared by both kinds of start: the three standard
// descriptors as given, every other one closed, signals as a fresh program
// expects them.
class TSpawnSetup {
 public:
  TSpawnSetup(int StdIn, int StdOut, int StdErr, bool NewSession) {
    int rc = ::posix_spawn_file_actions_init(&Actions);
    if (rc != 0) ThrowStartError(rc);
    rc = ::posix_spawnattr_init(&Attributes);
    if (rc != 0) {
      ::posix_spawn_file_actions_destroy(&Actions);
      ThrowStartError(rc);
    }
    const int standard[3] = {StdIn, StdOut, StdErr};
    for (int target = 0; target < 3 && rc == 0; ++target)
      rc = ::posix_spawn_file_actions_adddup2(&Actions, standard[target], target);
    // Descriptors opened elsewhere without close-on-exec never reach the child.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (NewSession) flags |= POSIX_SPAWN_SETSID;
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&Attributes, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&Attributes, &all);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&Attributes, flags);
    if (rc != 0) {
      Destroy();
      ThrowStartError(rc);
    }
  }
  ~TSpawnSetup() { Destroy(); }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;

  pid_t Spawn(const std::string& Executable, const std::vector<std::string>& Arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(Executable.c_str()));
    for (const std::string& argument : Arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, Executable.c_str(), &Actions, &Attributes, argv.data(), environ);
    if (rc != 0) ThrowStartError(rc);
    return pid;
  }

 private:
  void Destroy() {
    if (!Alive) return;
    Alive = false;
    ::posix_spawnattr_destroy(&Attributes);
    ::posix_spawn_file_actions_destroy(&Actions);
  }
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attributes;
  bool Alive = true;
};

int DecodeStatus(int Status) {
  if (WIFEXITED(Status)) return WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) return 128 + WTERMSIG(Status);
  return -1;
}

// Reaps a detached child when it ends, so it never lingers as a zombie. The
// thread touches nothing but the process id and is never joined.
void* ReapDetached(void* Arg) {
  pid_t pid = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(Arg));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}
}  // namespace

struct TChildProcess::TState {
  pid_t Pid = -1;
  TFd Output;
  TFd Input;
  bool OutputEnded = false;
  bool Exited = false;
  int ExitCode = -1;
};

TChildProcess::TChildProcess(std::unique_ptr<TState> State) : State(std::move(State)) {}

std::unique_ptr<TChildProcess> TChildProcess::Start(const std::string& Executable,
                                                    const std::vector<std::string>& Arguments,
                                                    const TChildStdio& Stdio) {
  int fds[2];
  // Close-on-exec from the start, so a program another thread starts meanwhile
  // cannot receive our pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) ThrowStartError(errno);
  TFd readEnd(fds[0]);
  TFd writeEnd(fds[1]);
  // Only our end is non-blocking; the child's writes block as usual.
  int flags = ::fcntl(readEnd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(readEnd.Get(), F_SETFL, flags | O_NONBLOCK) != 0) ThrowStartError(errno);
  TFd null(OpenNullDevice());
  TFd inputRead;
  TFd inputWrite;
  if (Stdio.InputPipe) {
    if (::pipe2(fds, O_CLOEXEC) != 0) ThrowStartError(errno);
    inputRead.Reset(fds[0]);
    inputWrite.Reset(fds[1]);
  }

  auto state = std::make_unique<TState>();
  {
    TSpawnSetup setup(Stdio.InputPipe ? inputRead.Get() : null.Get(), writeEnd.Get(),
                      Stdio.ErrorToOutput ? writeEnd.Get() : null.Get(), false);
    state->Pid = setup.Spawn(Executable, Arguments);
  }
  state->Output.Reset(readEnd.Release());
  state->Input.Reset(inputWrite.Release());
  return std::unique_ptr<TChildProcess>(new TChildProcess(std::move(state)));
}

TChildProcess::~TChildProcess() {
  if (!HasExited()) Terminate(1);
}

std::size_t TChildProcess::ReadAvailable(std::string& Output) {
  std::size_t total = 0;
  char buffer[kReadChunk];
  while (!State->OutputEnded) {
    ssize_t n = ::read(State->Output.Get(), buffer, sizeof buffer);
    if (n > 0) {
      Output.append(buffer, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) State->OutputEnded = true;
    break;
  }
  return total;
}

bool TChildProcess::HasExited() {
  if (State->Exited) return true;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(State->Pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == State->Pid) {
    State->Exited = true;
    State->ExitCode = DecodeStatus(status);
  } else if (rc < 0) {
    // Not our child any more (reaped elsewhere): nothing left to wait for.
    State->Exited = true;
  }
  return State->Exited;
}

void TChildProcess::WaitForActivity(std::uint32_t TimeoutMs) {
  if (State->Exited) return;
  if (State->OutputEnded) {
    // The pipe cannot wake us any more; the caller checks for the exit.
    SleepMs(TimeoutMs);
    return;
  }
  pollfd entry{State->Output.Get(), POLLIN, 0};
  const int rc = ::poll(&entry, 1, static_cast<int>(TimeoutMs));
  // A hang-up with nothing left to read returns at once on every poll: a caller
  // waiting for the exit would spin through its slices. Sleep the slice instead.
  if (rc > 0 && (entry.revents & POLLIN) == 0 && (entry.revents & (POLLHUP | POLLERR)) != 0)
    SleepMs(TimeoutMs);
}

void TChildProcess::Terminate(int) {
  if (State->Exited) return;
  // A signal cannot carry an exit code; the child ends with 128 + SIGKILL.
  ::kill(State->Pid, SIGKILL);
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(State->Pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  State->Exited = true;
  if (rc == State->Pid) State->ExitCode = DecodeStatus(status);
}

int TChildProcess::ExitCode() const {
  return State->ExitCode;
}

std::uint64_t TChildProcess::ProcessId() const {
  return static_cast<std::uint64_t>(State->Pid);
}

bool TChildProcess::WriteInput(const std::string& Text) {
  if (State->Input.Get() < 0) return false;
  // A child that closed its input would raise SIGPIPE here: hold the signal back
  // for this thread and take a pending one away before letting it through again.
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  bool ok = true;
  bool raised = false;
  std::size_t done = 0;
  while (done < Text.size()) {
    ssize_t n = ::write(State->Input.Get(), Text.data() + done, Text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    raised = n < 0 && errno == EPIPE;
    ok = false;
    break;
  }
  if (raised && !sigismember(&previous, SIGPIPE)) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void TChildProcess::CloseInput() {
  State->Input.Reset();
}

void StartDetachedProcess(const std::string& Executable,
                          const std::vector<std::string>& Arguments) {
  TFd null(OpenNullDevice());
  pid_t pid;
  {
    TSpawnSetup setup(null.Get(), null.Get(), null.Get(), true);
    pid = setup.Spawn(Executable, Arguments);
  }
  pthread_attr_t attr;
  pthread_t reaper;
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, kThreadStackSize);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = ::pthread_create(&reaper, &attr, &ReapDetached,
                               reinterpret_cast<void*>(static_cast<std::intptr_t>(pid))) == 0;
    ::pthread_attr_destroy(&attr);
  }
  // Without a reaper the ended program stays a zombie until we exit; the start
  // itself has still succeeded.
  (void)started;
}

}  // namespace vessor::platform
