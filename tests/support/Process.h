// Runs the real programs in tests: a child with pipes on its standard
// streams and a watchdog, so a hang fails the test instead of blocking CI.
// Children inherit the test's private runtime directory.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class Child {
 public:
  // Starts `program` (a path) with `arguments`; standard input is a pipe
  // the test writes to, standard output and error are captured.
  Child(const std::string& program, const std::vector<std::string>& arguments);
  ~Child();  // kills and reaps a child that is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of `bytes` to the child's standard input; false if it closed it.
  bool write(const void* bytes, size_t size);
  void closeInput();
  // The write end of the child's standard input (-1 once closed).
  int input() const { return input_; }
  void kill(int signal);
  // Waits for the exit; on the watchdog's expiry kills the child and returns -1,
  // and errors() then says where its threads were blocked.
  // Otherwise the exit status, or 128 + signal number.
  int wait(std::chrono::milliseconds watchdog = std::chrono::seconds(60));
  bool running();
  // Everything read so far (wait() reads to the end). A copy: a feeder
  // thread's write() may read more meanwhile.
  std::string output();
  std::string errors();
  std::vector<std::string> outputLines();
  // Reads standard output until it holds `lines` lines or the watchdog expires.
  bool waitForLines(size_t lines, std::chrono::milliseconds watchdog = std::chrono::seconds(30));

 private:
  void drain(bool block, std::chrono::milliseconds budget);
  void drainLocked(bool block, std::chrono::milliseconds budget);
  std::string whereItWaits() const;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  // The output read so far. A test may feed the child from another thread
  // while it waits, and both read the output.
  std::mutex outputMutex_;
  std::string out_;  // under outputMutex_
  std::string err_;  // under outputMutex_
};

// The directory of the built programs.
std::string binary(const std::string& name);

}  // namespace testing_support
