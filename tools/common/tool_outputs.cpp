// The tools' outputs: written under a temporary name and renamed into place once whole, the
// temporary names removed on every way out, signals included.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "system_error.h"
#include "tool_files.h"

namespace tool_files {

namespace {

// Temporary outputs, known to the signal handlers. A fixed table of fixed-size names: the
// handlers may only read memory that is never allocated or freed while they run.

constexpr int max_outputs = 64;
constexpr std::size_t max_name = 4096;
char pending_names[max_outputs][max_name];
volatile std::sig_atomic_t pending[max_outputs];
const char* signal_tool = "";
// The thread that installed the handlers, which makes, renames and forgets the outputs.
pthread_t signal_thread;

int remember(const std::string& name) {
  if (name.size() >= max_name) return -1;
  for (int i = 0; i < max_outputs; ++i) {
    if (pending[i]) continue;
    std::memcpy(pending_names[i], name.c_str(), name.size() + 1);
    pending[i] = 1;
    return i;
  }
  return -1;
}

void forget(int slot) {
  if (slot >= 0) pending[slot] = 0;
}

void remove_pending() {
  for (int i = 0; i < max_outputs; ++i) {
    if (pending[i]) ::unlink(pending_names[i]);
  }
}

// Standard error as it was when the handlers were installed: a signal may arrive while a
// decoder runs with standard error silenced.
int signal_stderr = STDERR_FILENO;

void write_stderr(const char* text) {
  const std::size_t n = std::strlen(text);
  if (::write(signal_stderr, text, n) < 0) return;  // nothing more can be done in a handler
}

void on_stop_signal(int signal) {
  // A signal sent to the process goes to any thread that does not block it, and a thread
  // that holds signals (below) blocks them only for itself. Handled on another thread, the
  // signal would end the process in the middle of the held section it has to wait for: a
  // temporary file made but not yet known, or a writer reopening a name just removed. So it
  // is passed to the outputs' own thread, which takes it once it lets signals through.
  if (!pthread_equal(pthread_self(), signal_thread)) {
    pthread_kill(signal_thread, signal);
    return;
  }
  remove_pending();
  write_stderr(signal_tool);
  write_stderr(": interrupted\n");
  ::_exit(128 + signal);
}

void on_abort(int signal) {
  remove_pending();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Signals that must not arrive between a rename and forgetting its temporary name: the
// handler would remove nothing (the name is gone) but report an interrupted run whose
// output is in place.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(const std::string& doing, std::string* error) {
  const int code = errno;
  *error = "cannot " + doing + " " + quoted(path_) + ": " + system_error(code);
  discard();
  return false;
}

bool OutputFile::create(const std::string& path, std::string* error) {
  discard();
  path_ = path;
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
  const std::string stem = base.substr(0, base.size() - ext.size());
  std::string name = folder_of(path) + "/." + stem + ".XXXXXX" + ext;
  {
    const SignalsHeld held;  // the name is known to the handlers from its creation on
    fd_ = ::mkstemps(name.data(), static_cast<int>(ext.size()));
    if (fd_ < 0) return fail("write", error);
    temporary_ = name;
    slot_ = remember(temporary_);
  }
  if (slot_ < 0) {
    errno = ENAMETOOLONG;
    return fail("write", error);
  }
  // mkstemps makes the file private (0600); the output gets what a new file of the user gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd_, 0666 & ~mask) != 0) return fail("write", error);
  return true;
}

bool OutputFile::close_for_writer(std::string* error) {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail("write", error);
  return true;
}

bool OutputFile::write(const void* data, std::size_t size, std::string* error) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return fail("write", error);
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool OutputFile::commit(std::string* error) {
  if (temporary_.empty()) {
    errno = EBADF;
    return fail("write", error);
  }
  // A writer that opened the file by name has closed it: open it again to flush it.
  const int fd = fd_ >= 0 ? fd_ : ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
  fd_ = -1;
  if (fd < 0) return fail("write", error);
  // Delayed write errors (a full disk, a quota) show up in fsync and close, not in write.
  const bool synced = ::fsync(fd) == 0;
  const int sync_error = errno;
  if (::close(fd) != 0 || !synced) {
    if (!synced) errno = sync_error;
    return fail("write", error);
  }
  const SignalsHeld held;
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) return fail("write", error);
  forget(slot_);
  slot_ = -1;
  temporary_.clear();
  return true;
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    const SignalsHeld held;
    ::unlink(temporary_.c_str());
    forget(slot_);
  }
  slot_ = -1;
  temporary_.clear();
}

void remove_outputs_on_signals(const char* tool) {
  signal_tool = tool;
  signal_thread = pthread_self();
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved >= 0) signal_stderr = saved;
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  stop.sa_flags = SA_RESTART;  // the thread that passed the signal on goes on with its call
  sigfillset(&stop.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &stop, nullptr);
  struct sigaction abort_action {};
  abort_action.sa_handler = on_abort;
  sigfillset(&abort_action.sa_mask);
  sigaction(SIGABRT, &abort_action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool stdout_failed(std::string* error) {
  errno = 0;
  std::cout.flush();
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) || std::cout.fail();
  if (failed) *error = "cannot write to standard output: " + system_error(errno);
  return failed;
}

}  // namespace tool_files
