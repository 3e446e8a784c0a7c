/*
 * merix_demo: a tour of the library as an application uses it.
 *
 * It keeps a small staff list in PEOPLE.DB with five indexes in PEOPLE.IDX,
 * in the current directory (which should be empty: the demo refuses to
 * touch files of those names that are there already). Step by step it
 * defines the indexes, creates both files and shows their headers, adds,
 * steps through, deletes, updates and searches records, walks them in key
 * order, finds them by key and by fragment, and purges the deleted ones.
 *
 * Every result is checked against what the library promises. The exit
 * status is 0 when everything behaved, 1 when something did not (each such
 * result is printed with "UNEXPECTED"), 2 when the demo could not start.
 *
 * Only <merix.h> and the standard C library are used; the files are read
 * directly (never written) to show what the library put in them.
 */
#include <merix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Drives the merix calls through nine numbered sections and compares what they return, and what
   they leave on disk, with results written out as literals. Data goes in as a Person packed into a
   64-byte image and comes back as an image that unpack turns into text and numbers. The sections
   must run in this order, because record numbers, deleted marks, the current record and the
   position in an index carry over from one step to the next. A check goes through expect, which
   counts a failure in the shared counter and lets the run continue; that counter decides between
   exit status 0 and 1. The files are read back with plain stdio and taken apart with the layout
   constants. */
#define DB "PEOPLE.DB"
#define IDX "PEOPLE.IDX"

/* ---- the record -------------------------------------------------------- */

/* A record image is 64 bytes, laid out explicitly (little-endian, no
 * padding, unused bytes 0x00) so the file means the same on every machine:
 *
 *   offset  size  field   type code
 *   0       24    name    3  NUL-terminated string
 *   24      16    city    3  NUL-terminated string
 *   40      2     age     1  signed 16-bit
 *   42      4     salary  4  32-bit float
 *   46      4     id      6  unsigned 32-bit
 *   50      14    unused (0x00)
 */
enum {
  REC_BYTES = 64,
  NAME_AT = 0,
  NAME_BYTES = 24,
  CITY_AT = 24,
  CITY_BYTES = 16,
  AGE_AT = 40,
  /* Offset 42 is not a multiple of 4, and neither is 46 for the id, so these fields are reached
     through the byte helpers and never through a cast pointer. */
  SALARY_AT = 42,
  ID_AT = 46
};

/* File layout constants the demo checks against. */
enum {
  DB_HEADER = 300,
  MARK = 5,
  /* Distance from one record to the next in the database file, 5 + 64 = 69 bytes. Record r starts
     at 300 + 69 * (r - 1), so record 4 starts at 507 with its mark and its image follows at 512. */
  SLOT = MARK + REC_BYTES,
  /* Five list headers in a row, 5 * 358 = 1790; the first node follows directly. */
  IDX_HEADER = 1790,
  /* 80 bytes, then the first and last node offsets of 4 bytes each, then five segment descriptors:
     80 + 8 + 5 * 54 = 358. */
  LIST_HEADER = 358,
  SEGMENT = 54,
  /* The 5-byte mark and the key reach up to byte 262; three 4-byte offsets (record, next,
     previous) fill the rest, 262 + 12 = 274. */
  NODE = 274
};

/* The record in the machine's own form. Its layout is up to the compiler, so it is never written
   as it stands; pack and unpack convert it to and from the image. */
typedef struct {
  char name[NAME_BYTES];
  char city[CITY_BYTES];
  int age;
  float salary;
  uint32_t id;
} Person;

static void put_u16(unsigned char *p, unsigned v) {
  p[0] = (unsigned char)(v & 0xFF);
  p[1] = (unsigned char)((v >> 8) & 0xFF);
}
static void put_u32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v & 0xFF);
  p[1] = (unsigned char)((v >> 8) & 0xFF);
  p[2] = (unsigned char)((v >> 16) & 0xFF);
  p[3] = (unsigned char)((v >> 24) & 0xFF);
}
/* Each byte is widened to uint32_t before the shift, since a top byte of 0x80 or more shifted by
   24 as a plain int would overflow. */
static uint32_t get_u32(const unsigned char *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
/* Turns the unsigned pattern into a signed value without an out-of-range conversion. For
   0xFFFFFFFF the subtraction leaves 0x7FFFFFFF, and taking off 0x7FFFFFFF and then 1 gives -1;
   0x80000000 gives the smallest int32. */
static int32_t get_i32(const unsigned char *p) {
  uint32_t u = get_u32(p);
  return u <= 0x7FFFFFFFu ? (int32_t)u : (int32_t)(u - 0x80000000u) - 0x7FFFFFFF - 1;
}
/* Values from 0x8000 up are negative: 0xFFFF is 65535 - 65536 = -1. */
static int get_i16(const unsigned char *p) {
  unsigned u = (unsigned)p[0] | ((unsigned)p[1] << 8);
  return u < 0x8000u ? (int)u : (int)u - 0x10000;
}

/* Copies a string into a zeroed field of `room` bytes, leaving room for
 * its NUL. */
static void put_text(unsigned char *field, const char *text, size_t room) {
  size_t n = strlen(text);
  /* A longer text is cut, 30 characters to 23 in the name field. No NUL is written here: the byte
     after the text is one the caller has already zeroed. */
  if (n > room - 1) n = room - 1;
  memcpy(field, text, n);
}

static void pack(const Person *in, unsigned char rec[REC_BYTES]) {
  uint32_t bits;
  /* Clearing first gives the strings their NUL and keeps the tails of the fields and bytes 50 to
     63 at 0x00, as the layout demands. */
  memset(rec, 0, REC_BYTES);
  put_text(rec + NAME_AT, in->name, NAME_BYTES);
  put_text(rec + CITY_AT, in->city, CITY_BYTES);
  /* The mask keeps the low 16 bits of a negative age: -1 is stored as FF FF, which get_i16 reads
     back as -1. */
  put_u16(rec + AGE_AT, (unsigned)(in->age & 0xFFFF));
  /* The float's bit pattern is copied into an integer, so put_u32 can store it low byte first
     whatever the machine's byte order. unpack reverses this. */
  memcpy(&bits, &in->salary, sizeof bits);
  put_u32(rec + SALARY_AT, bits);
  put_u32(rec + ID_AT, in->id);
}

static void unpack(const unsigned char rec[REC_BYTES], Person *out) {
  uint32_t bits = get_u32(rec + SALARY_AT);
  memcpy(out->name, rec + NAME_AT, NAME_BYTES);
  /* The whole field was copied, so a field with no NUL in it still ends as a string here, at the
     price of its last character. The city gets the same treatment. */
  out->name[NAME_BYTES - 1] = '\0';
  memcpy(out->city, rec + CITY_AT, CITY_BYTES);
  out->city[CITY_BYTES - 1] = '\0';
  out->age = get_i16(rec + AGE_AT);
  memcpy(&out->salary, &bits, sizeof bits);
  out->id = get_u32(rec + ID_AT);
}

/* A search image: a record whose key fields hold what is looked for. */
static void search_image(unsigned char rec[REC_BYTES], const char *name, const char *city) {
  memset(rec, 0, REC_BYTES);
  if (name != NULL) put_text(rec + NAME_AT, name, NAME_BYTES);
  if (city != NULL) put_text(rec + CITY_AT, city, CITY_BYTES);
}

/* ---- checking and printing --------------------------------------------- */

static int failures = 0;

/* Reports and counts a failed check but does not stop the run. The condition is handed back so
   that a caller can skip code that needs it, such as decoding a header that could not be read. */
static int expect(int ok, const char *what) {
  if (!ok) {
    printf("    UNEXPECTED: %s\n", what);
    ++failures;
  }
  return ok;
}

static void print_person(const unsigned char rec[REC_BYTES]) {
  Person p;
  unpack(rec, &p);
  printf("%-8s %-6s age %2d  salary %9.2f  id %lu", p.name, p.city, p.age, (double)p.salary,
         (unsigned long)p.id);
}

/* Prints the outcome of a call that reads a record and checks it: the call
 * returned 1, the record read is `name`, the current record is `recno` and
 * its deleted flag is `deleted`. */
static void expect_read(const char *call, int result, const unsigned char rec[REC_BYTES],
                        const char *name, int32_t recno, int deleted) {
  Person p;
  /* The library call under test is an argument, so it has finished before this body starts. The
     number and the deleted flag read here therefore describe the position that call left, and rec
     already holds its result. */
  const int32_t current = GETCURRENTRECORDNUMBER(DB);
  const int del = RECORDDELETED(DB);
  char what[160];
  printf("  %-34s -> ", call);
  if (result != 1) {
    printf("%d\n", result);
    snprintf(what, sizeof what, "%s returned %d, expected 1 with %s", call, result, name);
    expect(0, what);
    /* Without a result of 1 there is no record to compare, so the failure is counted once and the
       image is left undecoded. */
    return;
  }
  printf("#%ld ", (long)current);
  print_person(rec);
  printf("%s\n", del ? "  [deleted]" : "");
  unpack(rec, &p);
  snprintf(what, sizeof what, "%s: expected #%ld %s%s", call, (long)recno, name,
           deleted ? " (deleted)" : "");
  expect(strcmp(p.name, name) == 0 && current == recno && del == deleted, what);
}

/* Prints the outcome of a call that is expected to find nothing. */
static void expect_none(const char *call, int result, int32_t recno_after) {
  char what[160];
  const int32_t current = GETCURRENTRECORDNUMBER(DB);
  printf("  %-34s -> %d (nothing; current record stays #%ld)\n", call, result, (long)current);
  snprintf(what, sizeof what, "%s: expected 0 with current record #%ld", call, (long)recno_after);
  /* A search that finds nothing has to leave the position where it was, so the caller passes the
     number of the record reached before the search. */
  expect(result == 0 && current == recno_after, what);
}

/* ---- looking at the files ---------------------------------------------- */

static long file_size(const char *path) {
  FILE *f = fopen(path, "rb");
  long n;
  if (f == NULL) return -1;
  if (fseek(f, 0, SEEK_END) != 0) {
    fclose(f);
    return -1;
  }
  n = ftell(f);
  fclose(f);
  return n;
}

/* Reads n bytes at offset; 1 when all of them were there. */
static int read_at(const char *path, long offset, unsigned char *buf, size_t n) {
  /* The file is opened afresh for each read, so no stdio buffer from an earlier look can show old
     bytes. A short read gives 0 and may leave part of buf filled. */
  FILE *f = fopen(path, "rb");
  size_t got = 0;
  if (f == NULL) return 0;
  if (fseek(f, offset, SEEK_SET) == 0) got = fread(buf, 1, n, f);
  fclose(f);
  return got == n;
}

/* Hex and text, 16 bytes a line; a run of lines equal to the one before is
 * shown as one "*". */
static void hex_dump(const unsigned char *p, size_t n, long base) {
  size_t at;
  int starred = 0;
  for (at = 0; at < n; at += 16) {
    const size_t len = n - at < 16 ? n - at : 16;
    size_t k;
    /* The last line is never folded, so the end of the block stays visible. In the new database
       header the lines at 16 and 32 are both spaces: 16 is printed, 32 becomes the star, 48 and 64
       add nothing, and 80 is printed because the counts begin there. */
    if (at >= 16 && len == 16 && at + 16 < n && memcmp(p + at, p + at - 16, 16) == 0) {
      if (!starred) printf("    *\n");
      starred = 1;
      continue;
    }
    starred = 0;
    printf("    %05lx  ", (unsigned long)(base + (long)at));
    for (k = 0; k < 16; ++k) {
      if (k < len)
        printf("%02x ", p[at + k]);
      else
        printf("   ");
      if (k == 7) printf(" ");
    }
    printf(" |");
    for (k = 0; k < len; ++k) putchar(p[at + k] >= 0x20 && p[at + k] < 0x7F ? p[at + k] : '.');
    printf("|\n");
  }
}

typedef struct {
  /* One byte more than the 80-byte field in the file, so there is room for a NUL even if the field
     has none. */
  char name[81];
  int32_t records, deleted, size;
} DbHeader;

static int read_db_header(DbHeader *h, unsigned char raw[DB_HEADER]) {
  if (!read_at(DB, 0, raw, DB_HEADER)) return 0;
  memcpy(h->name, raw, 80);
  h->name[80] = '\0';
  h->records = get_i32(raw + 80);
  h->deleted = get_i32(raw + 84);
  h->size = get_i32(raw + 88);
  return 1;
}

static void show_db_header(int dump, int32_t records, int32_t deleted) {
  unsigned char raw[DB_HEADER];
  DbHeader h;
  char what[120];
  /* raw and h are filled only when the read succeeds, so a failure ends the function here. */
  if (!expect(read_db_header(&h, raw), "the database header can be read")) return;
  if (dump) {
    printf("  %s header, 300 bytes:\n", DB);
    hex_dump(raw, DB_HEADER, 0);
  }
  printf("  FileName \"%s\"  NumberOfRecs %ld  NumberOfDeletedRecs %ld  SizeOfRecord %ld\n", h.name,
         (long)h.records, (long)h.deleted, (long)h.size);
  snprintf(what, sizeof what, "header says %ld records, %ld deletions, 64-byte records",
           (long)records, (long)deleted);
  expect(strcmp(h.name, DB) == 0 && h.records == records && h.deleted == deleted &&
             h.size == REC_BYTES,
         what);
}

static void expect_sizes(long db, long idx) {
  const long have_db = file_size(DB), have_idx = file_size(IDX);
  char what[120];
  printf("  file sizes: %s %ld bytes, %s %ld bytes\n", DB, have_db, IDX, have_idx);
  snprintf(what, sizeof what, "sizes %ld and %ld", db, idx);
  expect(have_db == db && have_idx == idx, what);
}

/* File offset of the node a record has in a list, valid as long as nodes have only been appended.
   Record 4 in list 0 gives 1790 + 274 * 15 = 5900, and record 2 in list 1 gives 1790 + 274 * 6 =
   3434. */
static long node_of(int32_t record, int list) {
  /* Each added record appends one node to each list, lists 0 to 4 in turn. */
  return IDX_HEADER + (long)NODE * (5L * (record - 1) + list);
}

static const char *type_name(int type) {
  switch (type) {
    case 1: return "int16";
    case 2: return "char";
    case 3: return "string";
    case 4: return "float";
    case 6: return "uint32";
    case 7: return "int32";
    default: return "other";
  }
}

/* ---- the data ---------------------------------------------------------- */

static const Person staff[] = {
    {"Smith", "Leeds", 42, 31000.5f, 1001},  {"Jones", "York", 35, 28500.0f, 1002},
    {"Brown", "Leeds", 29, 45250.25f, 1003}, {"Taylor", "Bath", 51, 52000.0f, 1004},
    {"Wilson", "York", 35, 30100.75f, 1005}, {"Evans", "Bath", 23, 19999.5f, 1006},
    {"Thomas", "Leeds", 64, 61000.0f, 1007}, {"Roberts", "Derby", 47, 38750.5f, 1008},
};
/* As an enum constant this is a plain int, which keeps the size and count arithmetic below signed.
   It is 8, and adding or removing a person changes it, but the expected record numbers are
   literals and must then be redone by hand. */
enum { STAFF = sizeof staff / sizeof staff[0] };

/* Walks index `index` from its first entry through `n` further entries and
 * compares the record numbers met with `expected` (n + 1 of them; a
 * negative number means "this one is deleted"). */
static void walk_index(int index, const int32_t *expected, int n) {
  unsigned char rec[REC_BYTES];
  int k;
  char what[120];
  for (k = 0; k <= n; ++k) {
    const int r = k == 0 ? GETFIRSTINDEXENTRY(DB, index, rec) : GETNEXTINDEXENTRY(DB, index, rec);
    const int32_t current = GETCURRENTRECORDNUMBER(DB);
    const int del = RECORDDELETED(DB);
    /* The sign carries the deleted flag: -2 means record 2 met with its deleted mark. This works
       because record numbers start at 1. */
    const int32_t want = expected[k] < 0 ? -expected[k] : expected[k];
    printf("    %s #%ld ", k == 0 ? "first" : "next ", (long)current);
    print_person(rec);
    printf("%s\n", del ? "  [deleted]" : "");
    snprintf(what, sizeof what, "step %d of index %d: expected #%ld%s", k, index, (long)want,
             expected[k] < 0 ? " (deleted)" : "");
    expect(r == 1 && current == want && del == (expected[k] < 0), what);
  }
}

static void section(const char *title) { printf("\n== %s\n", title); }

int main(void) {
  /* key holds what an index search looks for and found receives the answer, so the two are not
     mixed up. value has room for the widest number searched for, a uint32. */
  unsigned char rec[REC_BYTES], found[REC_BYTES], key[REC_BYTES], value[4];
  Person p;
  int k;
  int32_t n;

  /* Must come before the first library call: the checks below assume new files in which numbering
     starts at 1. This exit leaves whatever is there untouched. */
  if (file_size(DB) >= 0 || file_size(IDX) >= 0) {
    fprintf(stderr,
            "merix_demo: %s or %s exists here already; run the demo in an empty "
            "directory\n",
            DB, IDX);
    return 2;
  }

  /* ------------------------------------------------------------------ */
  section("1. Set-up and index definitions (memory only, no file yet)");
  expect(SETUPDATABASE(DB, REC_BYTES, IDX) == 1, "SETUPDATABASE returns 1");
  printf("  SETUPDATABASE(\"%s\", %d, \"%s\")\n", DB, REC_BYTES, IDX);
  /* Index 0: by name. Index 1: by city, then name. 2: age. 3: salary. 4: id.
   * Definitions must come before the first call that opens the files: that
   * call creates the index file with them. */
  expect(CREATEINDEX(DB, 0, 0, 3, "Name", NAME_AT, 24) == 1, "CREATEINDEX index 0");
  expect(CREATEINDEX(DB, 1, 0, 3, "City", CITY_AT, 16) == 1, "CREATEINDEX index 1 segment 0");
  /* The same index number with segment 1 makes the name a second key, compared when two cities are
     equal. */
  expect(CREATEINDEX(DB, 1, 1, 3, "Name", NAME_AT, 24) == 1, "CREATEINDEX index 1 segment 1");
  /* The last argument is not the field's size in the image for the numeric types: age takes 2
     bytes and is given 5, salary takes 4 and is given 15. The header check in section 2 expects
     these numbers back unchanged. */
  expect(CREATEINDEX(DB, 2, 0, 1, "Age", AGE_AT, 5) == 1, "CREATEINDEX index 2");
  expect(CREATEINDEX(DB, 3, 0, 4, "Salary", SALARY_AT, 15) == 1, "CREATEINDEX index 3");
  expect(CREATEINDEX(DB, 4, 0, 6, "Id", ID_AT, 10) == 1, "CREATEINDEX index 4");
  printf("  CREATEINDEX: 0 = Name; 1 = City + Name; 2 = Age; 3 = Salary; 4 = Id\n");
  /* The refusal must also leave no trace: section 2 checks that the unused segments of index 0 are
     still zero bytes. */
  k = CREATEINDEX(DB, 0, 5, 3, "Nickname", 0, 10);
  printf("  CREATEINDEX(index 0, segment 5)  -> %d (only segments 0 to 4 exist)\n", k);
  expect(k == 0, "segment number 5 is refused");
  expect(SETINDEX(DB, 1) == 1 && GETCURRENTINDEX(DB) == 1, "SETINDEX 1, GETCURRENTINDEX 1");
  printf("  SETINDEX(1), GETCURRENTINDEX     -> %d (a number kept for the application)\n",
         GETCURRENTINDEX(DB));
  SETINDEX(DB, 0);
  printf("  GETCURRENTRECORDNUMBER           -> %ld (nothing positioned yet)\n",
         (long)GETCURRENTRECORDNUMBER(DB));
  expect(GETCURRENTRECORDNUMBER(DB) == 0, "no current record before the first open");
  expect(file_size(DB) < 0 && file_size(IDX) < 0, "no file is made by these calls");
  memset(rec, 0, sizeof rec);
  /* Has to run before PEOPLE.DB exists. On a file system that ignores case, the test for people.db
     would otherwise find that file and the check would fail. */
  k = ADDRECORD("people.db", rec);
  printf("  ADDRECORD(\"people.db\", ...)      -> %d (names are matched exactly)\n", k);
  expect(k == 0 && file_size("people.db") < 0, "an unregistered name is refused");

  /* ------------------------------------------------------------------ */
  section("2. Creating the files: OPENDATABASE then CLOSEDATABASE");
  expect(OPENDATABASE(DB) == 1, "OPENDATABASE returns 1");
  /* Closed before the sizes and headers are looked at, so what is measured is what the library has
     put in the files. */
  expect(CLOSEDATABASE(DB) == 1, "CLOSEDATABASE returns 1");
  expect_sizes(DB_HEADER, IDX_HEADER);
  show_db_header(1, 0, 0);
  {
    unsigned char raw[DB_HEADER];
    /* If the read fails, the result is already 0 and the && in the loops keeps them from looking
       at the unfilled buffer. */
    int filler_ok = read_at(DB, 0, raw, DB_HEADER) && raw[299] == 0x00;
    for (k = 92; k < 299; ++k) filler_ok = filler_ok && raw[k] == 0x20;
    /* The name is 9 characters with its NUL at offset 9, so the spaces run from 10 to 79. Bytes 80
       to 91 hold the three counts and are checked by show_db_header. */
    for (k = (int)strlen(DB) + 1; k < 80; ++k) filler_ok = filler_ok && raw[k] == 0x20;
    expect(filler_ok, "spaces behind the name and in the filler, NUL at byte 299");
  }
  {
    unsigned char h[IDX_HEADER];
    /* ok gathers the comparisons over the five lists and their 25 segment places, and is reported
       once after the loops. */
    int i, j, ok = 1;
    static const struct {
      int index, segment, type, offset, length;
      const char *name;
    } defs[] = {{0, 0, 3, NAME_AT, 24, "Name"},     {1, 0, 3, CITY_AT, 16, "City"},
                {1, 1, 3, NAME_AT, 24, "Name"},     {2, 0, 1, AGE_AT, 5, "Age"},
                {3, 0, 4, SALARY_AT, 15, "Salary"}, {4, 0, 6, ID_AT, 10, "Id"}};
    if (expect(read_at(IDX, 0, h, IDX_HEADER), "the index header can be read")) {
      printf("  %s header, 1790 bytes = five list headers of 358 bytes:\n", IDX);
      for (i = 0; i < 5; ++i) {
        const unsigned char *l = h + LIST_HEADER * i;
        printf("    index %d at %4d: first node %ld, last node %ld\n", i, LIST_HEADER * i,
               (long)get_i32(l + 80), (long)get_i32(l + 84));
        /* With no records yet, 0 in both places stands for an empty list. */
        ok = ok && get_i32(l + 80) == 0 && get_i32(l + 84) == 0;
        for (j = 0; j < 5; ++j) {
          /* A descriptor holds the in-use flag at 0, the name at 2, the offset at 44, the length
             at 48 and the type at 52, which makes 54 bytes. */
          const unsigned char *s = l + 88 + SEGMENT * j;
          size_t d;
          int want = 0;
          if (get_i16(s) != 0)
            printf(
                "      segment %d at %4d: InUse %d  Name \"%.41s\"  Offset %ld  Length %ld  "
                "Type %d (%s)\n",
                j, LIST_HEADER * i + 88 + SEGMENT * j, get_i16(s), (const char *)s + 2,
                (long)get_i32(s + 44), (long)get_i32(s + 48), get_i16(s + 52),
                type_name(get_i16(s + 52)));
          for (d = 0; d < sizeof defs / sizeof defs[0]; ++d) {
            if (defs[d].index != i || defs[d].segment != j) continue;
            want = 1;
            ok = ok && get_i16(s) == 1 && strcmp((const char *)s + 2, defs[d].name) == 0 &&
                 get_i32(s + 44) == defs[d].offset && get_i32(s + 48) == defs[d].length &&
                 get_i16(s + 52) == defs[d].type;
          }
          /* No definition matched this index and segment, so the whole descriptor must be 0x00.
             Index 0 has one definition, which leaves its segments 1 to 4 to be tested here. */
          if (!want) {
            int b;
            for (b = 0; b < SEGMENT; ++b) ok = ok && s[b] == 0;
          }
        }
      }
      printf("  bytes 438 to 553: index 1's list ends, then its segments 0 (City) and 1 (Name):\n");
      /* Starts at 358 + 80 = 438, the two list ends of index 1, and runs over 8 + 2 * 54 = 116
         bytes, up to 553. */
      hex_dump(h + LIST_HEADER + 80, 8 + 2 * SEGMENT, LIST_HEADER + 80);
      expect(ok, "empty lists, the six definitions as given, unused segments all 0x00");
    }
  }

  /* ------------------------------------------------------------------ */
  section("3. Adding eight records");
  for (k = 0; k < STAFF; ++k) {
    pack(&staff[k], rec);
    expect(ADDRECORD(DB, rec) == 1, "ADDRECORD returns 1");
    /* Records are numbered from 1 in the order they are added, so the person at staff[k] becomes
       record k + 1. The later sections rely on these numbers. */
    expect(GETCURRENTRECORDNUMBER(DB) == k + 1, "the new record is the current one");
    printf("  ADDRECORD -> #%ld ", (long)GETCURRENTRECORDNUMBER(DB));
    print_person(rec);
    printf("\n");
  }
  /* Eight slots and forty nodes: 300 + 8 * 69 = 852 bytes and 1790 + 40 * 274 = 12750 bytes. */
  expect_sizes(DB_HEADER + STAFF * SLOT, IDX_HEADER + STAFF * 5L * NODE);
  show_db_header(0, STAFF, 0);
  {
    unsigned char slot[SLOT], node[NODE], h[IDX_HEADER];
    if (expect(read_at(DB, DB_HEADER, slot, SLOT), "slot 1 can be read")) {
      printf("  slot of record 1 at 300: 5-byte mark (four spaces, NUL), then the image:\n");
      hex_dump(slot, SLOT, DB_HEADER);
      /* The mark includes its NUL, so it is compared as 5 bytes with memcmp; a string compare
         would stop before that byte. */
      expect(memcmp(slot, "    \0", MARK) == 0, "record 1 carries the live mark");
    }
    /* The index-0 node of record 1 (Smith): between Roberts and Taylor. */
    if (expect(read_at(IDX, node_of(1, 0), node, NODE) && read_at(IDX, 0, h, IDX_HEADER),
               "a node and the index header can be read")) {
      printf(
          "  index-0 node of record 1 at %ld: mark \"%.4s\", key \"%s\", DBOffset %ld, "
          "Next %ld, Previous %ld\n",
          node_of(1, 0), (const char *)node, (const char *)node + 5, (long)get_i32(node + 262),
          (long)get_i32(node + 266), (long)get_i32(node + 270));
      printf("  index 0 list: first node %ld (Brown's), last node %ld (Wilson's)\n",
             (long)get_i32(h + 80), (long)get_i32(h + 84));
      /* The record offset in the node points at the slot's mark (300), not at the image behind it.
         By name Smith lies between Roberts (record 8) and Taylor (record 4), so previous is 11380
         and next is 5900; the list runs from Brown at 4530 to Wilson at 7270. */
      expect(strcmp((const char *)node + 5, "Smith") == 0 && get_i32(node + 262) == DB_HEADER &&
                 get_i32(node + 266) == node_of(4, 0) && get_i32(node + 270) == node_of(8, 0) &&
                 get_i32(h + 80) == node_of(3, 0) && get_i32(h + 84) == node_of(5, 0),
             "Smith's node links Roberts before and Taylor after; Brown first, Wilson last");
    }
  }

  /* ------------------------------------------------------------------ */
  section("4. Stepping in file order (it wraps around at both ends)");
  expect_read("GETFIRSTRECORD", GETFIRSTRECORD(DB, rec), rec, "Smith", 1, 0);
  expect_read("GETNEXTRECORD", GETNEXTRECORD(DB, rec), rec, "Jones", 2, 0);
  expect_read("GETLASTRECORD", GETLASTRECORD(DB, rec), rec, "Roberts", 8, 0);
  expect_read("GETNEXTRECORD (after the last)", GETNEXTRECORD(DB, rec), rec, "Smith", 1, 0);
  expect_read("GETPREVIOUSRECORD (before the 1st)", GETPREVIOUSRECORD(DB, rec), rec, "Roberts", 8,
              0);
  expect_read("GETPREVIOUSRECORD", GETPREVIOUSRECORD(DB, rec), rec, "Thomas", 7, 0);
  expect_read("GETCURRENTRECORD", GETCURRENTRECORD(DB, rec), rec, "Thomas", 7, 0);

  /* ------------------------------------------------------------------ */
  section("5. Deleting record 2 (Jones): the slot is only marked");
  expect_read("GETFIRSTRECORD", GETFIRSTRECORD(DB, rec), rec, "Smith", 1, 0);
  /* DELETERECORD takes no record number and works on the current record, so the two reads bring
     the position to record 2 first. */
  expect_read("GETNEXTRECORD", GETNEXTRECORD(DB, rec), rec, "Jones", 2, 0);
  k = DELETERECORD(DB);
  printf("  DELETERECORD                       -> %d\n", k);
  expect(k == 1, "DELETERECORD returns 1");
  /* A deleted record can still be read and stays the current one; the flag is what tells it apart. */
  expect_read("GETCURRENTRECORD", GETCURRENTRECORD(DB, rec), rec, "Jones", 2, 1);
  {
    unsigned char mark[MARK], node[NODE];
    /* Slot 2 starts at 300 + 69 = 369, and the record's node in index 0 at 1790 + 274 * 5 = 3160. */
    if (expect(read_at(DB, DB_HEADER + SLOT, mark, MARK) && read_at(IDX, node_of(2, 0), node, NODE),
               "the mark and the node can be read")) {
      printf(
          "  mark of slot 2 at %d: %02x %02x %02x %02x %02x; its index-0 node's mark: "
          "%02x %02x %02x %02x %02x\n",
          DB_HEADER + SLOT, mark[0], mark[1], mark[2], mark[3], mark[4], node[0], node[1], node[2],
          node[3], node[4]);
      expect(memcmp(mark, "*   \0", MARK) == 0 && memcmp(node, "*   \0", MARK) == 0,
             "slot and node carry the deleted mark");
    }
  }
  /* The record count stays at 8 because it counts slots, deleted ones included; the file sizes do
     not change either. */
  show_db_header(0, STAFF, 1);
  expect_sizes(DB_HEADER + STAFF * SLOT, IDX_HEADER + STAFF * 5L * NODE);
  expect_read("GETNEXTRECORD", GETNEXTRECORD(DB, rec), rec, "Brown", 3, 0);
  expect_read("GETPREVIOUSRECORD (meets it again)", GETPREVIOUSRECORD(DB, rec), rec, "Jones", 2, 1);

  /* ------------------------------------------------------------------ */
  section("6. Sequential search (FINDRECORD) and an update");
  /* The searched value is given in the byte form the image uses, so the number goes through
     put_u32 and not in as a native integer. */
  put_u32(value, 1004);
  expect_read("FINDRECORD id 1004 (code 6, at 46)", FINDRECORD(DB, rec, value, 6, ID_AT), rec,
              "Taylor", 4, 0);
  /* The new image is built from the record just read, so name, age and id carry over. UPDATERECORD
     acts on the current record, which the search has just set to 4. */
  unpack(rec, &p);
  strcpy(p.city, "Derby");
  p.salary = 54500.0f;
  pack(&p, rec);
  k = UPDATERECORD(DB, rec);
  printf("  UPDATERECORD (Taylor moves to Derby, is paid more) -> %d\n", k);
  expect(k == 1, "UPDATERECORD returns 1");
  /* The update appends the new version as record 9 and makes it current. Record 4 keeps its slot,
     so the counts become 9 records and 2 deletions. */
  expect_read("GETCURRENTRECORD (the new version)", GETCURRENTRECORD(DB, rec), rec, "Taylor", 9, 0);
  {
    unsigned char mark[MARK];
    expect(read_at(DB, DB_HEADER + 3 * SLOT, mark, MARK) && mark[0] == '*',
           "the old version, record 4, carries the deleted mark");
    printf("  the old version stays as record 4 under the deleted mark\n");
  }
  show_db_header(0, STAFF + 1, 2);
  /* Two slots now hold id 1004. The sequential search passes over deleted record 4 and gives
     record 9. */
  expect_read("FINDRECORD id 1004 again", FINDRECORD(DB, rec, value, 6, ID_AT), rec, "Taylor", 9,
              0);
  expect_read("FINDRECORD city \"leeds\" (code 3)", FINDRECORD(DB, rec, "leeds", 3, CITY_AT), rec,
              "Smith", 1, 0);
  /* Only the first two bytes of value are set, which is what type code 1 needs. Jones (2) and
     Wilson (5) are both 35, and Jones is deleted. */
  put_u16(value, 35);
  expect_read("FINDRECORD age 35 (Jones is deleted)", FINDRECORD(DB, rec, value, 1, AGE_AT), rec,
              "Wilson", 5, 0);
  put_u32(value, 9999);
  k = FINDRECORD(DB, rec, value, 6, ID_AT);
  expect_none("FINDRECORD id 9999", k, 5);
  /* rec is used again without another read: the failed search is expected to have put the current
     record, Wilson, back into it. A failed index search in section 8 leaves its buffer alone
     instead. */
  unpack(rec, &p);
  expect(strcmp(p.name, "Wilson") == 0, "the current record is read back after a failed search");

  /* ------------------------------------------------------------------ */
  section("7. Key order: walking index 0 (Name) and index 1 (City + Name)");
  {
    /* Deleted records stay in the lists; equal keys keep the order they
     * were added in here (old Taylor before new Taylor). */
    static const int32_t by_name[] = {3, 6, -2, 8, 1, -4, 9, 7, 5, 3};
    /* Bath has 6 and the old 4, Derby 8 and 9, Leeds 3, 1, 7, York 2 and 5, sorted by name within
       each city. The old Taylor still stands under Bath, because the update left its nodes in
       place. */
    static const int32_t by_city[] = {6, -4, 8, 9, 3, 1, 7, -2, 5, 6};
    printf("  index 0, GETFIRSTINDEXENTRY then GETNEXTINDEXENTRY (the tenth wraps):\n");
    /* Nine entries are in the list, so the first entry and nine steps make ten reads; the last
       must come round to the first again. */
    walk_index(0, by_name, 9);
    printf("  index 1:\n");
    walk_index(1, by_city, 9);
    expect_read("GETFIRSTINDEXENTRY index 1", GETFIRSTINDEXENTRY(DB, 1, rec), rec, "Evans", 6, 0);
    expect_read("GETPREVIOUSINDEXENTRY (wraps)", GETPREVIOUSINDEXENTRY(DB, 1, rec), rec, "Wilson",
                5, 0);
  }

  /* ------------------------------------------------------------------ */
  section("8. Finding by key (ignoring case) and by fragment (case counts)");
  /* Sets the position in index 0 to Brown, which the GETNEXTINDEXENTRY after the find depends on. */
  expect_read("GETFIRSTINDEXENTRY index 0", GETFIRSTINDEXENTRY(DB, 0, rec), rec, "Brown", 3, 0);
  search_image(key, "tHoMaS", NULL);
  expect_read("FINDINDEXENTRY 0 \"tHoMaS\"", FINDINDEXENTRY(DB, 0, key, found), found, "Thomas", 7,
              0);
  /* Evans follows Brown. Had the find for Thomas moved the index position, the next entry would be
     Wilson. */
  expect_read("GETNEXTINDEXENTRY 0 (from Brown)", GETNEXTINDEXENTRY(DB, 0, rec), rec, "Evans", 6,
              0);
  printf("  (a find moves the current record, not the index position)\n");
  search_image(key, "SMITH", "leeds");
  expect_read("FINDINDEXENTRY 1 \"leeds\"+\"SMITH\"", FINDINDEXENTRY(DB, 1, key, found), found,
              "Smith", 1, 0);
  search_image(key, "Nobody", NULL);
  /* Fills the buffer with a recognisable byte, so the check after the failed find can tell whether
     it was written to. */
  memset(found, 0xAB, sizeof found);
  k = FINDINDEXENTRY(DB, 0, key, found);
  expect_none("FINDINDEXENTRY 0 \"Nobody\"", k, 1);
  expect(found[0] == 0xAB && found[REC_BYTES - 1] == 0xAB, "a failed find leaves RData alone");
  printf("  A find meets deleted records too; RECORDDELETED tells:\n");
  search_image(key, "jones", NULL);
  expect_read("FINDINDEXENTRY 0 \"jones\"", FINDINDEXENTRY(DB, 0, key, found), found, "Jones", 2,
              1);
  memset(key, 0, sizeof key);
  put_u32(key + ID_AT, 1004);
  /* Both versions have id 1004, and equal keys stand in the order they were added, so the deleted
     record 4 is met before the live record 9. */
  expect_read("FINDINDEXENTRY 4 id 1004", FINDINDEXENTRY(DB, 4, key, found), found, "Taylor", 4, 1);
  printf("  (the old version of the updated record stands first in the list)\n");
  search_image(key, "om", NULL);
  expect_read("FINDINDEXENTRYPARTIAL 0 \"om\"", FINDINDEXENTRYPARTIAL(DB, 0, key, found), found,
              "Thomas", 7, 0);
  /* The first match in name order wins. Smith contains "th" and comes before Thomas, whose capital
     "Th" would not match anyway; searching for "Th" passes Smith and stops at Thomas. */
  search_image(key, "th", NULL);
  expect_read("FINDINDEXENTRYPARTIAL 0 \"th\"", FINDINDEXENTRYPARTIAL(DB, 0, key, found), found,
              "Smith", 1, 0);
  search_image(key, "Th", NULL);
  expect_read("FINDINDEXENTRYPARTIAL 0 \"Th\"", FINDINDEXENTRYPARTIAL(DB, 0, key, found), found,
              "Thomas", 7, 0);
  search_image(key, "son", NULL);
  expect_read("FINDINDEXENTRYPARTIAL 0 \"son\"", FINDINDEXENTRYPARTIAL(DB, 0, key, found), found,
              "Wilson", 5, 0);
  search_image(key, "xyz", NULL);
  expect_none("FINDINDEXENTRYPARTIAL 0 \"xyz\"", FINDINDEXENTRYPARTIAL(DB, 0, key, found), 5);

  /* ------------------------------------------------------------------ */
  section("9. PURGEDATABASES: the deleted records leave both files");
  printf("  before:\n");
  show_db_header(0, STAFF + 1, 2);
  /* The update added one slot and five nodes: 300 + 9 * 69 = 921 bytes and 1790 + 45 * 274 = 14120
     bytes. After the purge seven records remain, which gives 783 and 11380. */
  expect_sizes(DB_HEADER + (STAFF + 1) * SLOT, IDX_HEADER + (STAFF + 1) * 5L * NODE);
  k = PURGEDATABASES();
  printf("  PURGEDATABASES                     -> %d\n", k);
  expect(k == 1, "PURGEDATABASES returns 1");
  printf("  after:\n");
  show_db_header(0, STAFF - 1, 0);
  expect_sizes(DB_HEADER + (STAFF - 1) * SLOT, IDX_HEADER + (STAFF - 1) * 5L * NODE);
  n = GETCURRENTRECORDNUMBER(DB);
  k = GETCURRENTRECORD(DB, rec);
  printf("  GETCURRENTRECORDNUMBER -> %ld, GETCURRENTRECORD -> %d (that record is gone now)\n",
         (long)n, k);
  /* The number expected is 9, the highest before the purge, although the last successful find had
     left 5. Seven records remain, so nothing can be read at 9. */
  expect(n == STAFF + 1 && k == 0, "the old position designates no record after the purge");
  /* Here 0 means there was nothing to purge. */
  k = PURGEDATABASES();
  printf("  PURGEDATABASES again               -> %d (nothing is deleted now)\n", k);
  expect(k == 0, "a second purge finds nothing to do");
  printf("  file order now:\n");
  {
    static const char *const order[] = {"Smith",  "Brown",   "Wilson", "Evans",
                                        "Thomas", "Roberts", "Taylor"};
    /* The purge closes the gaps and keeps the file order, so the old records 1, 3, 5, 6, 7, 8, 9
       are now 1 to 7, and order[k] is expected at record k + 1. */
    for (k = 0; k < STAFF - 1; ++k)
      expect_read(k == 0 ? "GETFIRSTRECORD" : "GETNEXTRECORD",
                  k == 0 ? GETFIRSTRECORD(DB, rec) : GETNEXTRECORD(DB, rec), rec, order[k], k + 1,
                  0);
  }
  {
    static const int32_t by_name[] = {2, 4, 6, 1, 7, 5, 3, 2};
    printf("  index 0 now (no deleted entries left):\n");
    /* The old name order 3, 6, 8, 1, 9, 7, 5 becomes 2, 4, 6, 1, 7, 5, 3 with the new numbers.
       Seven further steps over seven entries end at Brown again. */
    walk_index(0, by_name, 7);
  }

  printf("\n%s: %d unexpected result%s\n", failures == 0 ? "demo passed" : "demo FAILED", failures,
         failures == 1 ? "" : "s");
  /* Both files stay in the directory, so a second run there ends at the check at the top of main
     with status 2. */
  return failures == 0 ? 0 : 1;
}
