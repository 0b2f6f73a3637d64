// Runs brindleiap-cli as scripts do, and scratch files for it to read.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/scratch_dir.h"

namespace brindle {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `redirect` goes into the shell command after the arguments (">/dev/full", ">&-"), `prefix`
// before the program ("runuser -u nobody -- "); standard error is kept apart.
inline Outcome RunProgram(const std::string& program, const std::string& args,
                          const std::string& redirect = "", const std::string& prefix = "") {
  ScratchDir scratch;
  const auto err_file = scratch.path() / "stderr";
  const std::string command =
      prefix + program + " " + args + " " + redirect + " 2>" + err_file.string();
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    outcome.out.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.err = ReadWhole(err_file);
  return outcome;
}

// The command line this build made.
inline Outcome RunCli(const std::string& args, const std::string& redirect = "",
                      const std::string& prefix = "") {
  return RunProgram(BRINDLEIAP_CLI, args, redirect, prefix);
}

// The command line as a child whose standard output is a pipe we read piece by piece.
class CliProcess {
 public:
  explicit CliProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    err_file_ = scratch_.path() / "stderr";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      const int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      std::string program = BRINDLEIAP_CLI;
      argv.push_back(program.data());
      std::vector<std::string> copies = args;
      for (auto& arg : copies) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_fd_ = fds[0];
  }
  ~CliProcess() {
    CloseOutput();
    if (pid_ > 0 && exit_code_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Reads standard output until `marker` has come (true) or the output ends or 20 s pass.
  bool ReadUntil(const std::string& marker) {
    while (out_.find(marker) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }

  void Signal(int signal_number) const { kill(pid_, signal_number); }

  // Stops reading: later writes of the child find the pipe closed.
  void CloseOutput() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }

  // Reads the rest of the output (unless closed) and answers the exit code, -1 when the
  // child died of a signal.
  int Wait() {
    while (out_fd_ >= 0 && ReadSome()) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

  const std::string& out() const { return out_; }
  std::string err() const { return ReadWhole(err_file_); }

 private:
  static constexpr int kRunning = -2;

  bool ReadSome() {
    pollfd fd{.fd = out_fd_, .events = POLLIN, .revents = 0};
    if (poll(&fd, 1, 20000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  ScratchDir scratch_;
  std::filesystem::path err_file_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int exit_code_ = kRunning;
  std::string out_;
};

}  // namespace brindle
