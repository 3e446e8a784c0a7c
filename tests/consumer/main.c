/* A program of the library's users, built out of tree against an installed
 * copy: it sees only <merix.h> and the installed library. It makes a
 * database with one index in the current directory, adds three records and
 * reads the first one back in key order. Exits 0 when every call answered
 * as expected. */
#include <merix.h>
#include <stdio.h>
#include <string.h>

struct Person {
  char Name[12];
  int16_t Age;
};

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  static const char *const names[] = {"Miller", "Adams", "Young"};
  struct Person p;
  size_t i;

  check(SETUPDATABASE("USERS.DB", (int32_t)sizeof p, "USERS.IDX") == 1, "SETUPDATABASE");
  /* Index 0: the name, a string field at the start of the record. */
  check(CREATEINDEX("USERS.DB", 0, 0, 3, "Name", 0, (int32_t)sizeof p.Name) == 1, "CREATEINDEX");
  check(OPENDATABASE("USERS.DB") == 1, "OPENDATABASE");
  for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
    memset(&p, 0, sizeof p);
    strcpy(p.Name, names[i]);
    p.Age = (int16_t)(30 + i);
    check(ADDRECORD("USERS.DB", &p) == 1, "ADDRECORD");
  }
  memset(&p, 0, sizeof p);
  check(GETFIRSTINDEXENTRY("USERS.DB", 0, &p) == 1, "GETFIRSTINDEXENTRY");
  check(strcmp(p.Name, "Adams") == 0 && p.Age == 31, "the first name in key order is Adams, 31");
  check(CLOSEDATABASE("USERS.DB") == 1, "CLOSEDATABASE");

  if (failures != 0) return 1;
  printf("consumer: ok (first by name: %s, %d)\n", p.Name, (int)p.Age);
  return 0;
}
