// Child processes that report through a pipe: what each one did (records
// stored, records about to be deleted) reaches the parent even when the
// child is killed, since every message is written right after the call it
// reports. POSIX only.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "support/tempdir.h"

namespace merix::test {

// One message: what happened and to which record (by the serial number the
// test writes into each record image).
struct Note {
  char What = 0;  // 'S' stored, 'D' about to be deleted (may or may not be)
  int32_t Serial = 0;
};

// The writing end, in the child.
class Reporter {
 public:
  explicit Reporter(int fd) : Fd(fd) {}
  void Send(char what, int32_t serial) const {
    char b[5];
    b[0] = what;
    std::memcpy(b + 1, &serial, 4);
    // At most PIPE_BUF bytes: written whole or not at all.
    while (::write(Fd, b, sizeof b) < 0 && errno == EINTR) {
    }
  }

 private:
  int Fd;
};

struct Child {
  pid_t Pid = -1;
  int Fd = -1;  // the reading end, in the parent
};

// Forks a child (ForkChild) that runs `body` with its reporter.
inline Child StartChild(const std::function<int(const Reporter &)> &body) {
  int fds[2];
  Child c;
  if (::pipe(fds) != 0) return c;
  const pid_t pid = ForkChild([&] {
    ::close(fds[0]);
    return body(Reporter(fds[1]));
  });
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return c;
  }
  ::close(fds[1]);
  c.Pid = pid;
  c.Fd = fds[0];
  return c;
}

// Reads every message until the child's end is closed, then reaps the
// child. The exit status, or -signal when a signal ended it.
inline int FinishChild(Child &c, std::vector<Note> *notes) {
  std::vector<char> bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(c.Fd, buf, sizeof buf);
    if (n > 0) {
      bytes.insert(bytes.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(c.Fd);
  for (size_t at = 0; at + 5 <= bytes.size(); at += 5) {
    Note m;
    m.What = bytes[at];
    std::memcpy(&m.Serial, bytes.data() + at + 1, 4);
    notes->push_back(m);
  }
  int status = 0;
  while (::waitpid(c.Pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1000;
}

}  // namespace merix::test
#endif
