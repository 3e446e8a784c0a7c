// A progress bar on stderr for long work (check, reindex, purge, and the
// other commands that want one), drawn only when stderr is a terminal:
// redirected output and pipes get nothing, and neither does a command run
// with --quiet. Work in phases shows one bar per phase, each from 0 to 100 %.
#pragma once

#include <chrono>
#include <string>

namespace merix::tool {

class Progress {
 public:
  explicit Progress(std::string label, bool quiet = false);
  ~Progress();  // clears the bar
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // The fraction done, 0 to 1; redrawn at most every 100 ms.
  void Update(double fraction);
  // Work whose share done is unknown: the time it has taken so far.
  void Tick();
  bool Shown() const { return Enabled; }
  // Takes the bar off the line, for the next phase's; nothing is drawn
  // after.
  void Clear();

 private:
  void Draw(const std::string &line);
  std::string Label;
  bool Enabled = false;
  bool Drawn = false;
  int LastPercent = -1;
  std::chrono::steady_clock::time_point Start, Last;
};

}  // namespace merix::tool
