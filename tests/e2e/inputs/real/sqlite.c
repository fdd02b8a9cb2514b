/* Runs a small SQL script through the SQLite library and prints each row. */
#include <sqlite3.h>
#include <stdio.h>

/* Called for each result row; returning 0 lets sqlite3_exec go on, and an SQL NULL arrives as a
   null pointer. */
static int row(void *tag, int n, char **values, char **names) {
  printf("%s:", (const char *)tag);
  for (int i = 0; i < n; i++) printf(" %s=%s", names[i], values[i] ? values[i] : "NULL");
  printf("\n");
  return 0;
}

/* Three named rows and 100 generated ones give a count of 103, which the rollback after the DELETE
   restores for the second count. The last query yields ann|bob|cy|u001. */
static const char script[] =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);"
    "INSERT INTO t(name, score) VALUES('ann', 3.5), ('bob', 2.25), ('cy', 9.0);"
    "CREATE INDEX t_score ON t(score);"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100)"
    "  INSERT INTO t(name, score) SELECT printf('u%03d', x), x * 0.5 FROM n;"
    "SELECT count(*), sum(score), max(name) FROM t;"
    "SELECT name, round(sqrt(score), 3) AS r FROM t WHERE score > 8 ORDER BY score DESC LIMIT 3;"
    "SELECT upper(name), length(name) FROM t WHERE name LIKE 'b%';"
    "BEGIN; DELETE FROM t WHERE id % 2 = 0; ROLLBACK;"
    "SELECT count(*) FROM t;"
    "SELECT group_concat(name, '|') FROM (SELECT name FROM t ORDER BY id LIMIT 4);";

int main(void) {
  sqlite3 *db;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  char *err = 0;
  int rc = sqlite3_exec(db, script, row, "row", &err);
  if (rc != SQLITE_OK) {
    printf("error %s\n", err);
    /* The message was allocated by SQLite, so its own free function must release it. */
    sqlite3_free(err);
  }
  printf("version ok %d\n", sqlite3_libversion_number() > 3000000);
  sqlite3_close(db);
  return rc;
}
