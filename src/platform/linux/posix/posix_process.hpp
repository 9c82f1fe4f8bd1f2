#pragma once
// Child processes without a shell: the program is looked up on PATH and every argument is one
// element of the vector, so no text can add a command.
#include <chrono>
#include <string>
#include <vector>

#include "framework/desktop.hpp"

namespace pv::posix {

// Starts the program in a session of its own with standard input, output and error on
// /dev/null and no descriptor of ours beyond them, in the user's home folder (HOME) as the
// desktop's own launcher starts programs, whichever folder we were started from. It outlives
// us; a reaper thread collects its exit status so no zombie remains. The error is the system's
// text for the failed start.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Runs the program with standard input and error on /dev/null, collects its standard output and
// waits for it to end.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

// A running child whose standard output comes to us through a pipe (standard input and error on
// /dev/null), for a caller that reads it as it comes, with bounds of its own. A child still
// running when this ends is killed and collected, so a caller that gives up leaves nothing.
class OutputChild {
 public:
  static Result<OutputChild> start(const std::vector<std::string>& argv);
  OutputChild(OutputChild&& other) noexcept;
  OutputChild& operator=(OutputChild&&) = delete;
  OutputChild(const OutputChild&) = delete;
  OutputChild& operator=(const OutputChild&) = delete;
  ~OutputChild();

  // The pipe's reading end (ours; closed with this).
  int output() const { return output_; }
  // Closes the pipe, waits for the child to end and gives its exit status (-1 when it ended by
  // a signal).
  int wait();

 private:
  OutputChild(int pid, int output) : pid_(pid), output_(output) {}
  int pid_ = 0;  // 0 once collected
  int output_ = -1;
};

// Runs a launcher such as gio, which starts the application in the background and ends, detached
// from us and in the home folder like spawn_detached, and waits for it to end: a launcher that
// fails (a name it cannot open, an entry whose program is missing) is a failure ("gio could not
// open it (exit status 2)"). Its output goes to /dev/null, so the application it starts holds no
// pipe of ours.
Result<void> run_handler(const std::vector<std::string>& argv);

// Ends the helper processes we started that are still running: our children in our own session
// (the web engine's processes, a tool's command; not what spawn_detached started, which is meant
// to outlive us). Each is asked to end (SIGTERM) and killed once `grace` has passed.
void end_child_processes(std::chrono::milliseconds grace);

// The full path of an executable file `name` found on PATH, or empty. A name with a "/" is
// checked as it is.
std::string find_on_path(const std::string& name);

}  // namespace pv::posix
