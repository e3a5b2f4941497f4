/* The plainest C program over the SQLite API that does the service's work on the benchmark
 * table: the yardstick of bench/bench.sh. SQLite is opened as it comes (default, serialized
 * mode), one prepared statement per task.
 *
 *   plain_sqlite load FILE.csv
 *       Loads the file (fgets, split at commas, bind, step; autocommit per row) and prints
 *       "load ROWS SECONDS PEAK_KIB".
 *   plain_sqlite select FILE.csv
 *       Loads the file untimed, then for every line read from standard input (a file name, such
 *       as /dev/null) answers "select * from B" as the service's table answer
 *       (sqlite3_column_text, a 256-entry escape table, fwrite through a 64 KiB buffer) into that
 *       file and prints "select BYTES SECONDS". The bench script feeds it one line per
 *       repetition, between its other runs.
 */
#define _GNU_SOURCE /* fwrite_unlocked: one thread, no stream lock per piece */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static const char* kCreate =
    "CREATE TABLE B (ServerID Integer, MemberID Integer, SiteID Text, ServerName Text, "
    "LicenseType Text, Location Text, TaskCount Integer, SuccessRate Real);";
static const char* kInsert = "INSERT INTO B values (?, ?, ?, ?, ?, ?, ?, ?);";

/* The service's number columns of the benchmark schema (fragments of lower-cased names). */
static const char* kNumberFragments[] = {"id", "count", "rate"};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void die(sqlite3* db, const char* what) {
  fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "failed");
  exit(1);
}

static long long load(sqlite3* db, const char* file) {
  if (sqlite3_exec(db, kCreate, NULL, NULL, NULL) != SQLITE_OK) die(db, "create");
  sqlite3_stmt* insert = NULL;
  if (sqlite3_prepare_v2(db, kInsert, -1, &insert, NULL) != SQLITE_OK) die(db, "prepare");
  FILE* in = fopen(file, "r");
  if (!in) die(NULL, file);
  static char line[1 << 16];
  long long rows = 0;
  if (!fgets(line, sizeof line, in)) die(NULL, "empty file"); /* the header */
  while (fgets(line, sizeof line, in)) {
    size_t n = strcspn(line, "\r\n");
    line[n] = '\0';
    if (n == 0) continue;
    char* field = line;
    for (int col = 1; col <= 8; ++col) {
      char* comma = strchr(field, ',');
      int len = comma ? (int)(comma - field) : (int)strlen(field);
      sqlite3_bind_text(insert, col, field, len, SQLITE_STATIC);
      field = comma ? comma + 1 : field + len;
    }
    if (sqlite3_step(insert) != SQLITE_DONE) die(db, "insert");
    sqlite3_reset(insert);
    ++rows;
  }
  fclose(in);
  sqlite3_finalize(insert);
  return rows;
}

static FILE* out;
static long long written;

static void put(const void* p, size_t n) {
  fwrite_unlocked(p, 1, n, out);
  written += (long long)n;
}

static void puts_(const char* s) { put(s, strlen(s)); }

/* 0: copied as it is; else the byte needs an escape. */
static unsigned char needsEscape[256];

static void initEscapes(void) {
  for (int c = 0; c < 0x20; ++c) needsEscape[c] = 1;
  needsEscape['"'] = needsEscape['\\'] = 1;
}

static void writeEscaped(const unsigned char* s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  size_t plain = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (!needsEscape[c]) continue;
    put(s + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': puts_("\\\""); break;
      case '\\': puts_("\\\\"); break;
      case '\n': puts_("\\n"); break;
      case '\r': puts_("\\r"); break;
      case '\t': puts_("\\t"); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        put(u, 6);
      }
    }
  }
  put(s + plain, n - plain);
}

static const char* columnType(const char* name) {
  char lower[256];
  size_t i = 0;
  for (; name[i] && i + 1 < sizeof lower; ++i) lower[i] = (char)(name[i] | (name[i] >= 'A' && name[i] <= 'Z' ? 0x20 : 0));
  lower[i] = '\0';
  if (strcmp(name, "DateCreated") == 0) return "time";
  for (size_t k = 0; k < sizeof kNumberFragments / sizeof *kNumberFragments; ++k) {
    if (strstr(lower, kNumberFragments[k])) return "number";
  }
  return "text";
}

/* Writes the table answer; texts are quoted, numbers written as SQLite prints them, less the
 * ".0" of a whole real. The service writes reals in their shortest round-trip form instead, which
 * for a few of the benchmark's values has more digits than SQLite's fifteen: the bench script
 * compares the two answers value by value. Returns the bytes written. */
static long long answer(sqlite3* db) {
  sqlite3_stmt* st = NULL;
  if (sqlite3_prepare_v2(db, "select * from B", -1, &st, NULL) != SQLITE_OK) die(db, "select");
  int n = sqlite3_column_count(st);
  written = 0;
  puts_("[\n  {\n    \"type\": \"table\",\n    \"columns\": [\n");
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    puts_(i ? ",{ \"text\": \"" : "{ \"text\": \"");
    puts_(name);
    puts_("\",\"type\":\"");
    puts_(columnType(name));
    puts_(i ? "\"  }" : "\" }");
  }
  puts_("\n ],\n    \"rows\": [\n\t");
  long long rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    puts_(rows++ ? ",[" : "[");
    for (int i = 0; i < n; ++i) {
      if (i) put(",", 1);
      int type = sqlite3_column_type(st, i);
      const unsigned char* v = sqlite3_column_text(st, i);
      size_t len = (size_t)sqlite3_column_bytes(st, i);
      if (type == SQLITE_TEXT) {
        put("\"", 1);
        writeEscaped(v, len);
        put("\"", 1);
      } else {
        if (type == SQLITE_FLOAT && len > 2 && v[len - 2] == '.' && v[len - 1] == '0') len -= 2;
        put(v, len);
      }
    }
    put("]", 1);
  }
  puts_("\n\t ]\n  }\n]\n");
  sqlite3_finalize(st);
  return written;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s load FILE.csv | %s select FILE.csv\n", argv[0], argv[0]);
    return 2;
  }
  sqlite3* db = NULL;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) die(db, "open");
  if (strcmp(argv[1], "load") == 0) {
    double start = now();
    long long rows = load(db, argv[2]);
    double secs = now() - start;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("load %lld %.3f %ld\n", rows, secs, ru.ru_maxrss);
  } else {
    load(db, argv[2]);
    initEscapes();
    static char buf[64 << 10];
    char name[4096];
    setvbuf(stdout, NULL, _IOLBF, 0);
    while (fgets(name, sizeof name, stdin)) {
      name[strcspn(name, "\n")] = '\0';
      out = fopen(name, "w");
      if (!out) die(NULL, name);
      setvbuf(out, buf, _IOFBF, sizeof buf);
      double start = now();
      long long bytes = answer(db);
      fflush(out);
      double secs = now() - start;
      fclose(out);
      printf("select %lld %.3f\n", bytes, secs);
    }
  }
  sqlite3_close(db);
  return 0;
}
