/* The public header as a C99 program sees it: it must compile as C on its own
 * and the shared library must answer through it. Creates a database with an
 * index in a fresh directory and checks the two headers reach the disk. */
#define _POSIX_C_SOURCE 200809L

#include <merix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>

/* Windows has no mkdtemp: _mktemp fills in the X's, _mkdir makes the
 * directory. */
static char *mkdtemp(char *tmpl) {
  if (_mktemp(tmpl) == NULL || _mkdir(tmpl) != 0) return NULL;
  return tmpl;
}
#define TEMP_VARIABLE "TEMP"
#else
#define TEMP_VARIABLE "TMPDIR"
#endif

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

static long file_size(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return (long)st.st_size;
}

int main(void) {
  char old_cwd[4096];
  char dir[4096];
  const char *tmp = getenv(TEMP_VARIABLE);
  if (tmp == NULL || tmp[0] == '\0') tmp = "/tmp";
  if (getcwd(old_cwd, sizeof old_cwd) == NULL) {
    perror("getcwd");
    return 2;
  }
  if ((size_t)snprintf(dir, sizeof dir, "%s/merix-c-XXXXXX", tmp) >= sizeof dir ||
      mkdtemp(dir) == NULL || chdir(dir) != 0) {
    perror("temporary directory");
    return 2;
  }

  check(SETUPDATABASE("C.DB", 10, "C.IDX") == 1, "SETUPDATABASE returns 1");
  check(OPENDATABASE("C.DB") == 1, "OPENDATABASE returns 1");
  check(CLOSEDATABASE("C.DB") == 1, "CLOSEDATABASE returns 1");
  check(file_size("C.DB") == 300, "C.DB holds the 300-byte header");
  check(file_size("C.IDX") == 1790, "C.IDX holds the 1790-byte header");
  check(WEP(0) == 1, "WEP returns 1");

  {
    int cleaned = 1;
    if (unlink("C.DB") != 0) cleaned = 0;
    if (unlink("C.IDX") != 0) cleaned = 0;
    if (chdir(old_cwd) != 0 || rmdir(dir) != 0) cleaned = 0;
    if (!cleaned) fprintf(stderr, "note: %s was not removed\n", dir);
  }

  if (failures == 0) {
    printf("1 passed, 0 failed\n");
    return 0;
  }
  printf("0 passed, 1 failed\n");
  return 1;
}
