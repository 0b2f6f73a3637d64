// A PulseAudio daemon of the test's own: a sink behind a socket in a scratch directory,
// run as an ordinary user, since the daemon will not run as root outside system mode.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/scratch_dir.h"

namespace brindle::testing {

class PulseDaemon {
 public:
  PulseDaemon() = default;
  ~PulseDaemon() { Stop(); }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // Starts the daemon and waits for its socket; returns why not when it cannot.
  std::string Start() {
    const std::filesystem::path program = FindProgram("pulseaudio");
    if (program.empty()) return "pulseaudio is not installed";
    if (dir_.path().empty()) return "no scratch directory";
    const std::filesystem::path home = dir_ / "home";
    const std::filesystem::path runtime = dir_ / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(runtime, std::filesystem::perms(0700));

    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr) return "running as root and there is no user 'nobody' to run as";
      uid = nobody->pw_uid;
      gid = nobody->pw_gid;
      for (const auto& path : {home, runtime})
        if (chown(path.c_str(), uid, gid) != 0) return "cannot hand " + path.string() + " over";
    }

    socket_ = runtime / "native";
    log_ = dir_ / "pulseaudio.log";
    fifo_ = runtime / "sink";
    // The sink first, so that a socket to connect to means a sink to play on. A pipe sink
    // keeps time by the clock and follows a stream's latency, as a sound card's sink does (a
    // null sink may hold a stream's first samples for its whole two-second block); and it
    // passes samples in the stream's own format through unchanged, for the test to read.
    std::vector<std::string> args{
        program.string(),
        "-n",
        "--daemonize=no",
        "--use-pid-file=no",
        "--system=no",
        "--exit-idle-time=-1",
        "--disable-shm",
        "--realtime=no",
        "--high-priority=no",
        "--log-target=stderr",
        "-L",
        "module-pipe-sink use_system_clock_for_timing=yes format=s16ne "
        "rate=48000 channels=1 file=" +
            fifo_.string(),
        "-L",
        "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string()};
    std::vector<std::string> env{"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                 "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                 "PATH=/usr/bin:/bin"};
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(env);

    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
      }
      if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
        _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    pid_ = pid;

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The socket's file is there from bind(); only a connection shows that it listens.
    while (!Listening()) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "pulseaudio exited with status " + std::to_string(status) + ": " + Log();
      }
      if (std::chrono::steady_clock::now() > give_up) {
        Stop();
        return "pulseaudio does not listen after 10 s: " + Log();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // Whether the daemon takes connections.
  bool Listening() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (path.size() >= sizeof address.sun_path) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
  }

  // For the player: PULSE_SERVER's value.
  std::string Server() const { return "unix:" + socket_.string(); }
  // What the sink plays comes out here, silence included, once the daemon is up.
  const std::filesystem::path& SinkFifo() const { return fifo_; }

  // Returns once the daemon has stopped, so that nothing it was doing can still finish.
  bool Freeze() {
    int status = 0;
    return kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ &&
           WIFSTOPPED(status);
  }
  bool Thaw() { return kill(pid_, SIGCONT) == 0; }

  std::string Log() const {
    std::ostringstream text;
    text << std::ifstream(log_).rdbuf();
    return text.str();
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  const ScratchDir& dir() const { return dir_; }

 private:
  static std::filesystem::path FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
  }

  static std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  ScratchDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path fifo_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace brindle::testing
