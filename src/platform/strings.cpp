// The classic string functions: byte-wise, the same on every system (no
// locale, no code page).
#include <cstring>

#include "platform/platform.h"

namespace merix::platform {

// Copies and compares zero-terminated strings byte by byte and puts error codes into words. Of the
// string functions only the copy accepts null; the comparisons read both pointers at once.
char *lstrcpy(char *dst, const char *src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  // The + 1 carries the terminator along, and memmove allows overlapping strings.
  std::memmove(dst, src, std::strlen(src) + 1);
  return dst;
}

int lstrcmp(const char *a, const char *b) {
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  while (*p != 0 && *p == *q) {
    ++p;
    ++q;
  }
  // Unsigned bytes put 0xE9 after 'z' (233 - 122 = 111).
  return static_cast<int>(*p) - static_cast<int>(*q);
}

namespace {
// Bytes from 0x80 up stay as they are.
inline int FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
}  // namespace

int lstrcmpi(const char *a, const char *b) {
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  while (*p != 0 && FoldAscii(*p) == FoldAscii(*q)) {
    ++p;
    ++q;
  }
  return FoldAscii(*p) - FoldAscii(*q);
}

const char *ErrorText(int err) {
  return err == kNotRegularFile ? "not a regular file" : std::strerror(err);
}

}  // namespace merix::platform
