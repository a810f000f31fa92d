// Running code whose outcome is an exit status and bytes on stdout/stderr:
// a function in a forked child (for die() and print_usage), or the built
// zavozer binary. Every wait is bounded; a child that overstays is killed
// by its PID and reported as timed out.
#ifndef ZAVOZER_TESTS_DAEMON_CHILD_H
#define ZAVOZER_TESTS_DAEMON_CHILD_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace child {

struct result {
  bool timed_out = false;
  int exit_code = -1;  // -1 unless the child exited normally
  std::string out;
  std::string err;
};

inline long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Collects both pipes until they close or the deadline passes, then reaps
// the child (killing it first if it is late).
inline result collect(pid_t pid, int out_fd, int err_fd, int timeout_ms) {
  result r;
  const long long deadline = now_ms() + timeout_ms;
  int fds[2] = {out_fd, err_fd};
  std::string* sinks[2] = {&r.out, &r.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    const long long left = deadline - now_ms();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = {fds[i], POLLIN, 0};
    if (poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[65536];
      const ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  pid_t done = 0;
  while (!r.timed_out && (done = waitpid(pid, &status, WNOHANG)) == 0) {
    if (now_ms() >= deadline) {
      r.timed_out = true;
      break;
    }
    usleep(2000);
  }
  if (r.timed_out) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return r;
  }
  if (done == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// Runs fn in a forked child with stdout and stderr captured; a fn that
// returns exits the child with 0.
inline result run_in_child(const std::function<void()>& fn,
                           int timeout_ms = 10000) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    fn();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  return collect(pid, out[0], err[0], timeout_ms);
}

// A started program with its stdin fed from `input` (a temporary file, so
// no writer can block) and its output on pipes.
struct process {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

inline process spawn(const std::vector<std::string>& argv,
                     const std::string& input = "",
                     const std::string& cwd = "") {
  process p;
  char in_path[] = "/tmp/zavozer-stdin-XXXXXX";
  const int in_fd = mkstemp(in_path);
  if (in_fd < 0) return p;
  unlink(in_path);
  if (write(in_fd, input.data(), input.size()) !=
      static_cast<ssize_t>(input.size())) {
    close(in_fd);
    return p;
  }
  lseek(in_fd, 0, SEEK_SET);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    close(in_fd);
    return p;
  }
  fflush(stdout);
  fflush(stderr);
  p.pid = fork();
  if (p.pid == 0) {
    dup2(in_fd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in_fd, out[0], out[1], err[0], err[1]}) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_fd);
  close(out[1]);
  close(err[1]);
  p.out_fd = out[0];
  p.err_fd = err[0];
  return p;
}

inline result run(const std::vector<std::string>& argv,
                  const std::string& input = "", const std::string& cwd = "",
                  int timeout_ms = 10000) {
  process p = spawn(argv, input, cwd);
  if (p.pid < 0) return {};
  return collect(p.pid, p.out_fd, p.err_fd, timeout_ms);
}

}  // namespace child

#endif  // ZAVOZER_TESTS_DAEMON_CHILD_H
