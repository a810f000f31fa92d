// Runs a built program with arguments, optional standard input and extra
// environment, and collects its exit status, standard output and standard
// error. Every run is bounded in time: a child still running after the limit
// is killed by its PID and reported as status -1.
#ifndef ZAVOZER_TESTS_TOOLS_RUN_PROCESS_H
#define ZAVOZER_TESTS_TOOLS_RUN_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

struct run_result {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `scratch` is a directory for the captured streams.
inline run_result run_process(const std::vector<std::string>& argv,
                              const std::string& scratch,
                              const std::string& input = "",
                              const std::vector<std::string>& env = {},
                              int limit_seconds = 120) {
  const std::string in_path = scratch + "/.stdin";
  const std::string out_path = scratch + "/.stdout";
  const std::string err_path = scratch + "/.stderr";
  {
    std::ofstream f(in_path, std::ios::binary);
    f << input;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const std::string& e : env) env_text.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  run_result r;
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  int wstatus = 0;
  bool done = false;
  for (int i = 0; i < limit_seconds * 100 && !done; ++i) {
    if (waitpid(pid, &wstatus, WNOHANG) == pid) {
      done = true;
    } else {
      usleep(10000);
    }
  }
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  } else if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  }
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
}

#endif  // ZAVOZER_TESTS_TOOLS_RUN_PROCESS_H
