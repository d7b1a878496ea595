// Statements that the grammar accepts, shared by the parser tests: together
// they reduce every rule of the grammar at least once.
#pragma once

namespace parsetest {

// Statements that must parse: every statement kind, every clause, every
// operator, joins, compounds, CTEs, triggers, pragmas, virtual tables.
inline const char* const kCorpus[] = {
    "BEGIN",
    "BEGIN DEFERRED",
    "BEGIN IMMEDIATE TRANSACTION",
    "BEGIN EXCLUSIVE TRANSACTION t1",
    "COMMIT",
    "COMMIT TRANSACTION",
    "END",
    "END TRANSACTION",
    "ROLLBACK",
    "ROLLBACK TRANSACTION",
    "ROLLBACK TO s",
    "ROLLBACK TRANSACTION TO SAVEPOINT s",
    "SAVEPOINT s",
    "RELEASE s",
    "RELEASE SAVEPOINT s",
    "CREATE TABLE t(a)",
    "CREATE TEMP TABLE IF NOT EXISTS main.t(a INTEGER PRIMARY KEY DESC ON CONFLICT REPLACE "
    "AUTOINCREMENT, b VARCHAR(10) NOT NULL ON CONFLICT FAIL DEFAULT 'x', c DECIMAL(10, -2) "
    "UNIQUE ON CONFLICT IGNORE CHECK (c > 0) COLLATE nocase, d REFERENCES p(x) ON DELETE "
    "CASCADE ON UPDATE SET NULL MATCH full DEFERRABLE INITIALLY DEFERRED, e DEFAULT -5 DEFAULT "
    "+1.5 DEFAULT (1+2) DEFAULT abc DEFAULT indexed NULL, f CONSTRAINT c1 NOT NULL, "
    "g unsigned big int(+3) PRIMARY KEY ASC, "
    "CONSTRAINT pk PRIMARY KEY (a, b AUTOINCREMENT) ON CONFLICT ABORT, UNIQUE (b) , "
    "CHECK (a<b) ON CONFLICT ROLLBACK FOREIGN KEY (d, e) REFERENCES p(x, y) ON INSERT SET "
    "DEFAULT ON DELETE RESTRICT ON UPDATE NO ACTION NOT DEFERRABLE INITIALLY IMMEDIATE, "
    "CONSTRAINT c2 CHECK (1)) WITHOUT ROWID",
    "CREATE TEMPORARY TABLE 'q'.\"t\"([a] 'text', `b`)",
    "CREATE TABLE t AS SELECT 1",
    "CREATE TABLE t(key, action, replace, match, if, temp, x current_date)",
    "CREATE VIEW v AS SELECT * FROM t",
    "CREATE TEMP VIEW IF NOT EXISTS s.v(a, b COLLATE x DESC) AS VALUES (1, 2)",
    "DROP TABLE t",
    "DROP TABLE IF EXISTS s.t",
    "DROP VIEW v",
    "DROP VIEW IF EXISTS v",
    "DROP INDEX i",
    "DROP INDEX IF EXISTS s.i",
    "DROP TRIGGER tr",
    "DROP TRIGGER IF EXISTS s.tr",
    "CREATE INDEX i ON t(a)",
    "CREATE UNIQUE INDEX IF NOT EXISTS s.i ON t (a COLLATE nocase DESC, b + 1 ASC) WHERE a > 0",
    "SELECT 1",
    "SELECT ALL 1",
    "SELECT DISTINCT a AS x, b y, c 'z', t.*, * FROM t",
    "SELECT * FROM t AS t1 INDEXED BY i LEFT OUTER JOIN u ON t1.a = u.a NATURAL JOIN v USING "
    "(a, b) CROSS JOIN w NOT INDEXED, x JOIN y INNER JOIN z WHERE a GROUP BY a, b HAVING "
    "count(*) > 1 ORDER BY 1 ASC, b DESC LIMIT 10 OFFSET 5",
    "SELECT * FROM (SELECT 1) AS s, (t JOIN u) JOIN f(1, 2) AS g LIMIT 1, 2",
    "SELECT * FROM ((t)) x, (t, u USING (a)) ON 1, s.t AS 'q', main.f() z",
    "SELECT * FROM t LEFT JOIN u NATURAL LEFT OUTER JOIN v",
    "SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 EXCEPT SELECT 4 INTERSECT VALUES (5), (6)",
    "VALUES (1, 2), (3, 4), ()",
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 10), "
    "d AS (SELECT 2) SELECT * FROM c, d",
    "WITH c AS (SELECT 1) SELECT * FROM c",
    "SELECT -a, +b, ~c, NOT d, a || b, a * b / c % d, a + b - c, a << b >> c & d | e",
    "SELECT a < b, a <= b, a > b, a >= b, a = b, a == b, a != b, a <> b, a IS b, a IS NOT b",
    "SELECT a ISNULL, a NOTNULL, a NOT NULL, a IS NULL, a IS NOT NULL",
    "SELECT a LIKE b, a NOT LIKE b ESCAPE c, a GLOB b, a REGEXP b, a MATCH b, a NOT MATCH b",
    "SELECT a BETWEEN b AND c, a NOT BETWEEN b AND c AND d",
    "SELECT a IN (1, 2), a NOT IN (), a IN (SELECT 1), a IN t, a NOT IN s.t(1), a IN s.t",
    "SELECT EXISTS (SELECT 1), (SELECT 1), (VALUES (1)), CASE a WHEN 1 THEN 2 ELSE 3 END",
    "SELECT CASE WHEN a THEN b WHEN c THEN d END, CAST(a AS INTEGER), CAST(a AS), "
    "CAST(a AS VARCHAR(3, 4))",
    "SELECT count(*), count(DISTINCT a), f(), f(ALL a, b), a COLLATE nocase, b COLLATE 'x'",
    "SELECT (a, b) = (1, 2), (a, b, c), s.t.c, t.c, 't'.c, left.c, indexed, left, indexed(1)",
    "SELECT ?, ?12, :a, @b, $c, #d, x'00ff', 1.5e10, .5, 0x1F, NULL, CURRENT_TIMESTAMP, "
    "current_date, 'str', \"quoted\", [br], `bt`",
    "SELECT like(a, b), glob(1, 2), replace(a, 'b', 'c'), key, action, rowid FROM t",
    "SELECT RAISE(IGNORE), RAISE(ABORT, 'msg'), RAISE(FAIL, m), RAISE(ROLLBACK, 'x')",
    "INSERT INTO t VALUES (1)",
    "INSERT OR REPLACE INTO s.t (a, b) SELECT 1, 2",
    "INSERT OR ROLLBACK INTO t DEFAULT VALUES",
    "REPLACE INTO t DEFAULT VALUES",
    "WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c",
    "UPDATE OR IGNORE t INDEXED BY i SET a = 1, (b, c) = (2, 3) WHERE d",
    "UPDATE t SET (a) = (1), b = 2",
    "WITH c AS (SELECT 1) UPDATE t NOT INDEXED SET a = 1",
    "DELETE FROM s.t NOT INDEXED WHERE a = 1",
    "WITH x AS (SELECT 1) DELETE FROM t",
    "VACUUM",
    "VACUUM main",
    "PRAGMA cache_size",
    "PRAGMA main.cache_size = 100",
    "PRAGMA cache_size = -100",
    "PRAGMA journal_mode = DELETE",
    "PRAGMA foreign_keys = ON",
    "PRAGMA x(default)",
    "PRAGMA x(-1)",
    "PRAGMA x('str')",
    "PRAGMA x = +5",
    "PRAGMA x = 1.5",
    "PRAGMA s.x(y)",
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS s.tr BEFORE UPDATE OF a, b ON t FOR EACH ROW WHEN "
    "new.a > 0 BEGIN UPDATE OR ROLLBACK u SET x = new.a WHERE y = old.a; INSERT INTO u (x) "
    "VALUES (new.a); REPLACE INTO u SELECT 1; DELETE FROM u WHERE x = old.a; "
    "SELECT RAISE(ABORT, 'no'); WITH c AS (SELECT 1) SELECT * FROM c; END",
    "CREATE TRIGGER tr INSTEAD OF DELETE ON v BEGIN SELECT 1; END",
    "CREATE TRIGGER tr UPDATE ON t BEGIN SELECT 1; END",
    "CREATE TRIGGER tr DELETE ON t BEGIN UPDATE main.u INDEXED BY i SET a = 1; "
    "DELETE FROM u NOT INDEXED; END",
    "ATTACH DATABASE 'file' AS aux KEY 'k'",
    "ATTACH 'f' AS a",
    "DETACH DATABASE aux",
    "DETACH aux",
    "REINDEX",
    "REINDEX nocase",
    "REINDEX main.t",
    "ANALYZE",
    "ANALYZE main",
    "ANALYZE main.t",
    "ALTER TABLE s.t RENAME TO u",
    "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 0 NOT NULL",
    "ALTER TABLE t ADD c",
    "ALTER TABLE t ADD COLUMN column",
    "CREATE VIRTUAL TABLE t USING fts(a, b(c, (d)), 'x' + 1 ; e select from)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS s.t USING m",
    "CREATE VIRTUAL TABLE t USING m()",
    "CREATE VIRTUAL TABLE t USING m(,,)",
    "EXPLAIN SELECT 1",
    "EXPLAIN QUERY PLAN SELECT 1",
    "explain query plan delete from t",
    "SELECT 1;",
    "  SELECT 1  ;  ",
    "SELECT 1 -- comment",
    "/* c */ SELECT /* d */ 1",
    "DROP TABLE indexed",
    "CREATE TABLE t(a int 'x' \"y\", b COLLATE 'nocase')",
    "PRAGMA x = +1.5",
    "PRAGMA x = -1.5",
    "CREATE VIEW v(a COLLATE 'x') AS SELECT 1",
    "CREATE TABLE t(a REFERENCES p DEFERRABLE, FOREIGN KEY (a) REFERENCES p)",
    "SELECT indexed(*), a OR b",
};

}  // namespace parsetest
