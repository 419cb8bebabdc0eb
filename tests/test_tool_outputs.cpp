// The tools' outputs under stop signals, in a child process of the test: the signal is sent
// from a worker thread of the child while its main thread, the outputs' thread, holds
// signals as it does around making, renaming and forgetting a temporary file.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "replay_test_util.h"
#include "tool_files.h"

namespace {

using replay_test::TempDir;

struct Ended {
  int status = -1;  // the exit status, or -1 if the child did not exit
  std::string err;  // its standard error
};

// Runs `body` in a child whose standard error goes to `err_path`; the child exits 0 if
// `body` returns.
template <typename Body>
Ended in_child(const std::string& err_path, Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen(err_path.c_str(), "w", stderr)) ::_exit(126);
    body();
    ::_exit(0);
  }
  Ended ended;
  int raw = 0;
  if (pid < 0 || ::waitpid(pid, &raw, 0) != pid) return ended;
  if (WIFEXITED(raw)) ended.status = WEXITSTATUS(raw);
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  ended.err = text.str();
  return ended;
}

void set_stop_signals(int how) {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  pthread_sigmask(how, &stops, nullptr);
}

TEST(ToolOutputs, AStopSignalOnAnotherThreadWaitsForTheOutputsThread) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    TempDir logs;
    const Ended ended = in_child(logs.file("err"), [&] {
      tool_files::remove_outputs_on_signals("tool");
      std::thread worker;
      {
        // The worker starts before the hold, so that only it can take the signal.
        std::mutex gate;
        std::unique_lock<std::mutex> closed(gate);
        worker = std::thread([&] {
          const std::lock_guard<std::mutex> open(gate);
          ::kill(::getpid(), signal);
        });
        set_stop_signals(SIG_BLOCK);
      }
      worker.join();
      // The signal waits while signals are held: this thread goes on, and the file it makes
      // shows that it did.
      std::ofstream(dir.file("made while held.txt")) << "x";
      tool_files::OutputFile out;
      std::string error;
      if (!out.create(dir.file("out.txt"), &error)) ::_exit(125);
      if (!out.write("partial", 7, &error)) ::_exit(125);
      set_stop_signals(SIG_UNBLOCK);
      ::_exit(124);  // the signal was lost
    });
    EXPECT_EQ(ended.status, 128 + signal);
    EXPECT_EQ(ended.err, "tool: interrupted\n");
    EXPECT_TRUE(replay_test::file_exists(dir.file("made while held.txt")));
    EXPECT_EQ(replay_test::names_starting(dir, ".out."), std::vector<std::string>{});
  }
}

}  // namespace
