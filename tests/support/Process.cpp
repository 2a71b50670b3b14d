/*
 * Starts a program as a child process with pipes on its three standard streams, then collects its
 * standard output and error without ever blocking on a read. Every reader of that output (write,
 * output, errors, waitForLines and wait) goes through drainLocked under outputMutex_, so a feeder
 * thread writing input and the test thread waiting can both pull output. running reaps the child
 * with WNOHANG and records its status. wait polls running against a deadline; on expiry it adds
 * the threads' kernel wait points to the error text, kills and reaps the child, and returns -1.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

// Passed to posix_spawn so the child gets the test's environment unchanged.
extern char** environ;

namespace testing_support {

// ORVANTA_BIN_DIR comes from the build as a string literal.
std::string binary(const std::string& name) { return std::string(ORVANTA_BIN_DIR) + "/" + name; }

Child::Child(const std::string& program, const std::vector<std::string>& arguments) {
  int in[2], out[2], err[2];
  // All six ends are close-on-exec, so a child gets only the dup2 copies on 0, 1 and 2. A later
  // child cannot hold this child's pipes open, and each pipe reaches end of file when its own
  // child alone closes it.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // On failure pid_ stays -1, so running() reports false and kill() and the destructor leave it
  // alone.
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps only the write end of input and the read ends of output and error. The
  // child's ends were closed above. The read ends are then made non-blocking, so a read after poll
  // cannot stall. SIGPIPE is ignored so that writing to a child that has gone makes write() return
  // false instead of ending the test.
  input_ = in[1];
  output_ = out[0];
  error_ = err[0];
  ::fcntl(output_, F_SETFL, O_NONBLOCK);
  ::fcntl(error_, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
}

// Kills and reaps only a child that was never reaped, so an exit status already taken by running()
// or wait() is left as it is.
Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {input_, output_, error_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Loops over partial writes and retries on EINTR. Any other error, such as a closed pipe after the
// child exits, returns false.
bool Child::write(const void* bytes, size_t size) {
  auto* data = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t wrote = ::write(input_, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
    // Keeps the child's output pipe from filling; unless another thread is reading it already.
    std::unique_lock lock(outputMutex_, std::try_to_lock);
    if (lock.owns_lock()) drainLocked(false, std::chrono::milliseconds(0));
  }
  return true;
}

// Closing the write end gives the child end of file on its standard input.
void Child::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

// A reaped pid is never signalled, since the system may have handed that number to another
// process.
void Child::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

// What a hung child was blocked in, for the failure message: each thread's
// kernel wait channel and system call (number and arguments).
std::string Child::whereItWaits() const {
  // Errors are swallowed, so a child whose /proc entry is already gone yields only the heading
  // line.
  std::string report = "\n[watchdog] pid " + std::to_string(pid_) + " did not end; its threads:\n";
  std::error_code ignored;
  std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    auto first = [](const std::filesystem::path& path) {
      std::ifstream in(path);
      std::string line;
      std::getline(in, line);
      return line;
    };
    report += "  " + task.path().filename().string() + ": wchan " + first(task.path() / "wchan") + ", syscall " +
              first(task.path() / "syscall") + "\n";
  }
  return report;
}

void Child::drain(bool block, std::chrono::milliseconds budget) {
  std::lock_guard lock(outputMutex_);
  drainLocked(block, budget);
}

// The budget covers the whole loop through one deadline. The loop keeps reading while either pipe
// gives data and stops at the first poll with nothing ready.
void Child::drainLocked(bool block, std::chrono::milliseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    pollfd fds[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative remainder becomes 0 because poll treats -1 as wait forever.
    int ready = ::poll(fds, 2, block ? static_cast<int>(std::max<long>(0, left.count())) : 0);
    if (ready <= 0) return;
    bool any = false;
    char chunk[65536];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, because output a child wrote just before exiting can arrive with the
      // hangup.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        (i == 0 ? out_ : err_).append(chunk, static_cast<size_t>(got));
        any = true;
      }
    }
    // Stops when every ready pipe read 0 bytes (end of file) or failed, rather than spinning on a
    // hung-up pipe.
    if (!any) return;
  }
}

bool Child::running() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    reaped_ = true;
    // A child that exited gives its exit code; a signalled one gives 128 plus the signal, e.g.
    // SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds watchdog) {
  auto deadline = std::chrono::steady_clock::now() + watchdog;
  while (running()) {
    // Draining while waiting keeps a chatty child from blocking on a full output pipe before it
    // can exit.
    drain(true, std::chrono::milliseconds(5));
    if (std::chrono::steady_clock::now() > deadline) {
      // Read before the kill, since the /proc task entries disappear once the child is reaped.
      std::string where = whereItWaits();
      {
        std::lock_guard lock(outputMutex_);
        err_ += where;
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
  }
  // The final drain picks up output written just before the exit.
  drain(true, std::chrono::milliseconds(50));
  return status_;
}

std::string Child::output() {
  std::lock_guard lock(outputMutex_);
  drainLocked(false, std::chrono::milliseconds(0));
  return out_;
}

std::string Child::errors() {
  std::lock_guard lock(outputMutex_);
  drainLocked(false, std::chrono::milliseconds(0));
  return err_;
}

// Only lines ended by a newline count, so "a\nb" gives {"a"}. A partly written status line is
// never parsed early.
std::vector<std::string> Child::outputLines() {
  std::vector<std::string> lines;
  std::string text = output();
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Each round blocks in poll for at most 10 ms, so the deadline is checked often.
bool Child::waitForLines(size_t lines, std::chrono::milliseconds watchdog) {
  auto deadline = std::chrono::steady_clock::now() + watchdog;
  while (outputLines().size() < lines) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    drain(true, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
