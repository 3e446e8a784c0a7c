/*
 * Draws a one-line bar or an elapsed-time counter on stderr by going back to the line's start and
 * writing over it. The constructor decides once whether anything is drawn, and both kinds of
 * update share Last, which limits how often they redraw. Clear blanks the line and turns the
 * object off for good.
 */
#include "progress.h"

#include <cstdio>
#ifdef _WIN32
#include <io.h>
#define MERIX_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define MERIX_ISATTY(fd) isatty(fd)
#endif

namespace merix::tool {

namespace {
constexpr int kWidth = 30;
constexpr auto kEvery = std::chrono::milliseconds(100);
}  // namespace

Progress::Progress(std::string label, bool quiet) : Label(std::move(label)) {
  Enabled = !quiet && MERIX_ISATTY(2) != 0;
  Start = Last = std::chrono::steady_clock::now();
}

Progress::~Progress() { Clear(); }

void Progress::Clear() {
  if (Drawn) {
    // The blanks reach 16 columns past label and bar; the brackets, spaces and "100%" need 8 of
    // them.
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(Label.size()) + kWidth + 16, "");
    std::fflush(stderr);
  }
  Drawn = false;
  Enabled = false;
}

void Progress::Draw(const std::string &line) {
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  Drawn = true;
}

void Progress::Update(double fraction) {
  if (!Enabled) return;
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  const int percent = static_cast<int>(fraction * 100);
  const auto now = std::chrono::steady_clock::now();
  // 100 % passes the time limit, so that a finished phase shows a full bar.
  if (percent == LastPercent || (now - Last < kEvery && percent != 100)) return;
  LastPercent = percent;
  Last = now;
  const int filled = static_cast<int>(fraction * kWidth);
  std::string bar = Label + " [" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(kWidth - filled), ' ') + "] " +
                    std::to_string(percent) + "%";
  Draw(bar);
}

void Progress::Tick() {
  if (!Enabled) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call draws at once, since Drawn is still false.
  if (now - Last < kEvery && Drawn) return;
  Last = now;
  const double s = std::chrono::duration<double>(now - Start).count();
  char t[32];
  std::snprintf(t, sizeof t, " %.1f s", s);
  Draw(Label + " ..." + t);
}

}  // namespace merix::tool
