"""The SQLite extension through Python's sqlite3: every answer is checked
against the same query on the rows `merix export --sqlite` (the dump's rows)
gives, in an ordinary SQLite table."""

import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import merix

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("MERIX_CMAKE_BUILD_DIR", os.path.join(ROOT, "build"))
EXTENSION = os.environ.get("MERIX_SQLITE_EXTENSION",
                           os.path.join(BUILD, "sqlite", "merix_sqlite.so"))
TOOL = os.environ.get("MERIX_TOOL", os.path.join(BUILD, "tools", "merix", "merix"))

pytestmark = [
    pytest.mark.skipif(not os.path.exists(EXTENSION),
                       reason=f"the SQLite extension is not built ({EXTENSION}); "
                              "set MERIX_SQLITE_EXTENSION"),
    pytest.mark.skipif(not hasattr(sqlite3.Connection, "enable_load_extension"),
                       reason="this Python's sqlite3 cannot load extensions"),
]

SIZE = 64
KEYS = [  # (index, entry, type, name, offset, length): workload W's five
    (0, 0, merix.STRING, "Name", 0, 24), (1, 0, merix.STRING, "City", 24, 16),
    (1, 1, merix.STRING, "Name", 0, 24), (2, 0, merix.INT16, "Age", 40, 5),
    (3, 0, merix.FLOAT, "Salary", 42, 15), (4, 0, merix.UINT32, "Id", 46, 10),
]

# Keys that trip the text order of the lists: case, prefixes across two
# segments (York+zed after Yorkshire+abe), numbers as decimal text ("10" <
# "9", "-5" < "-10"), floats of one rounding.
ROWS = [
    ("Smith", "York", 9, 1000.5, 9), ("smith", "Yorkshire", 10, 2000.0, 10),
    ("SMITH", "York", 100, 3000.25, 100), ("zed", "York", -5, -10.0, 4000000000),
    ("abe", "Yorkshire", -10, 7.5, 1), ("Jones", "Leeds", 42, 42.0, 42),
    ("Yorkzed", "Hull", 42, 1.0000001, 5), ("Yo", "Hull", 0, 1.0000002, 6),
    ("a%b_c", "Leeds", 7, 0.0, 7), ("back\\slash", "York", 8, 8.0, 8),
    ("5.0", "Leeds", 3, 3.0, 3), ("1abc", "Hull", 2, 2.0, 2),
]


def image(name, city, age, salary, ident):
    import struct
    b = bytearray(SIZE)
    n, c = name.encode("cp1252"), city.encode("cp1252")
    b[0:len(n)] = n
    b[24:24 + len(c)] = c
    struct.pack_into("<hfI", b, 40, age, salary, ident)
    return bytes(b)


def make_pair(db, idx, rows=ROWS):
    merix.setup_database(db, SIZE, idx)
    for k in KEYS:
        merix.create_index(db, *k)
    for r in rows:
        merix.add_record(db, image(*r))


def connect(autocommit=True):
    con = sqlite3.connect(":memory:", isolation_level=None if autocommit else "")
    con.enable_load_extension(True)
    con.load_extension(EXTENSION)
    return con


def reference(con, db, idx):
    """The dump's rows of the pair as the ordinary table ref.records."""
    out = db + ".ref.sqlite"
    if os.path.exists(out):
        os.remove(out)
    subprocess.run([TOOL, "export", db, "--index", idx, "--sqlite", out, "--deleted", "include"],
                   check=True, capture_output=True)
    con.execute(f"ATTACH '{out}' AS ref")


@pytest.fixture
def pair(tmp_path):
    make_pair("P.DB", "P.IDX")
    con = connect()
    con.execute("CREATE VIRTUAL TABLE p USING merix(db='P.DB')")
    if not os.path.exists(TOOL):
        pytest.skip(f"the tool is not built ({TOOL})")
    reference(con, "P.DB", "P.IDX")
    yield con
    con.close()


FIELDS = "Name, City, Age, Salary, Id"
WHERES = [
    "Name = 'smith'", "Name = 'SMITH' COLLATE NOCASE", "Name = 'nobody'", "Name = 5",
    "Name = 5.0 COLLATE NOCASE", "Name = (SELECT 'smith') COLLATE NOCASE",
    "City = 'York'", "City = 'york'", "City = 'Yorkshire'", "Age = 42", "Age = 10", "Age = -5",
    "Age = 42.0", "Age = 42.5", "Age = '42'", "Id = 4000000000", "Salary = 42.0",
    "Salary = 1.0000001", "Salary = 7.5", "Age BETWEEN 9 AND 10", "Age > 9", "Id < 10",
    "Name > 'S'", "Name >= 'Smith' AND Name < 'Yorkzed'", "Name < 'b'", "Name <= 'Yo'",
    "Name > 5", "Name < 5", "Name = 5.0", "Name = '5.0'", "Name > x'00'",
    "Name = (SELECT 5.0)", "Name < (SELECT 5)", "Name LIKE 'sm%'", "Name LIKE 'yo%'",
    "Name LIKE 'a\\%b%'",
    "Name GLOB 'S*'", "Name GLOB '*h'", "City LIKE 'York%'", "City GLOB 'Yorks*'",
    "Name IN ('Smith', 'zed')", "Name LIKE '%'", "Name = 'back\\slash'",
    "recno = 3", "rowid = 3", "recno > 5",
]


@pytest.mark.parametrize("where", WHERES)
def test_where_equals_the_dump(pair, where):
    got = sorted(pair.execute(f"SELECT recno, {FIELDS} FROM p WHERE {where}").fetchall())
    want = sorted(pair.execute(
        f"SELECT recno, {FIELDS} FROM ref.records WHERE NOT deleted AND ({where})").fetchall())
    assert got == want


ORDERS = ["Name", "Name DESC", "City, Name", "City", "Age", "Salary", "Id", "recno",
          "recno DESC", "Name COLLATE NOCASE", "Age, Name"]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("where", ["1", "Name > 'S'", "Name < 'b'"])
def test_order_by_equals_the_dump(pair, order, where):
    # Ties may stand in any order: the sequence of ORDER BY values and the
    # rows as a set must both be SQL's.
    cols = ", ".join(c.split()[0] for c in order.split(","))
    q = f"SELECT {cols}, recno FROM {{}} WHERE {where} {{}} ORDER BY {order}"
    got = pair.execute(q.format("p", "")).fetchall()
    want = pair.execute(q.format("ref.records", "AND NOT deleted")).fetchall()
    assert [r[:-1] for r in got] == [r[:-1] for r in want]
    assert sorted(got) == sorted(want)
    got = pair.execute(q.format("p", "") + " LIMIT 3").fetchall()
    assert [r[:-1] for r in got] == [r[:-1] for r in want[:3]]


def plan(con, sql):
    return " ".join(r[-1] for r in con.execute("EXPLAIN QUERY PLAN " + sql))


def test_plan_names_the_list_it_uses(pair):
    plans = {
        "Name = 'x'": "list 0 (Name) =", "City = 'x'": "list 1 (City) =",
        "Age = 1": "list 2 (Age) =", "Salary = 1.5": "list 3 (Salary) =",
        "Id = 7": "list 4 (Id) =", "recno = 2": "recno =",
        "Name = 'x' COLLATE NOCASE": "list 0 (Name) =",
        "Name LIKE 'x%'": "list 0 (Name) LIKE prefix", "Name > 'x'": "list 0 (Name) range",
    }
    for where, want in plans.items():
        assert want in plan(pair, f"SELECT * FROM p WHERE {where}"), where
    # Ranges and orders only where the list's order is SQL's: not numbers
    # (decimal text), not a key of two segments.
    for where in ["Age > 1", "Id BETWEEN 1 AND 9", "Salary < 2"]:
        assert "INDEX 0:scan" in plan(pair, f"SELECT * FROM p WHERE {where}"), where
    assert "ORDER BY" in plan(pair, "SELECT * FROM p ORDER BY Name")
    assert "USE TEMP B-TREE FOR ORDER BY" not in plan(pair, "SELECT * FROM p ORDER BY Name")
    for order in ["Age", "Salary", "Name, City", "City DESC, Name"]:
        assert "USE TEMP B-TREE FOR ORDER BY" in plan(pair, f"SELECT * FROM p ORDER BY {order}")
    # City then Name: the list's order when no city is a prefix of another,
    # which the load checks (here York and Yorkshire: the rows are sorted).
    for order in ["City", "City, Name", "City DESC, Name DESC"]:
        assert "list 1 (City) in order, ORDER BY" in plan(pair,
                                                          f"SELECT * FROM p ORDER BY {order}")
    assert "USE TEMP B-TREE" not in plan(pair, "SELECT * FROM p ORDER BY recno")


def test_a_nocase_column_is_answered_by_its_list_alone(pair):
    pair.execute("CREATE VIRTUAL TABLE pn USING merix(db='P.DB', nocase='Name')")
    assert "list 0 (Name) =, NOCASE" in plan(pair, "SELECT * FROM pn WHERE Name = 'x'")
    assert "NOCASE" not in plan(pair, "SELECT * FROM pn WHERE Name = 5")
    for where in ["Name = 'smith'", "Name = 'SMITH'", "Name = 5", "Name = '5.0'",
                  "Name > 'S'", "Name LIKE 's%'", "City = 'york'"]:
        got = sorted(pair.execute(f"SELECT recno FROM pn WHERE {where}").fetchall())
        ref = where.replace("Name", "Name COLLATE NOCASE", 1)
        want = sorted(pair.execute(
            f"SELECT recno FROM ref.records WHERE NOT deleted AND ({ref})").fetchall())
        assert got == want, where
    # NOCASE order is not the list's byte order: SQLite sorts.
    assert "USE TEMP B-TREE" in plan(pair, "SELECT * FROM pn ORDER BY Name")
    got = [r[0].lower() for r in pair.execute("SELECT Name FROM pn ORDER BY Name")]
    assert got == sorted(got)
    with pytest.raises(sqlite3.OperationalError, match="nocase: \"Age\" is no text field"):
        pair.execute("CREATE VIRTUAL TABLE bad USING merix(db='P.DB', nocase='Age')")


def test_full_scan_equals_the_dump(pair):
    pair.execute("CREATE VIRTUAL TABLE every USING merix(db='P.DB', deleted='include')")
    got = pair.execute(f"SELECT recno, deleted, {FIELDS}, lower(hex(image)) FROM every").fetchall()
    want = pair.execute(f"SELECT recno, deleted, {FIELDS}, image FROM ref.records").fetchall()
    assert got == want
    assert pair.execute("SELECT count(*) FROM merix_records('P.DB')").fetchone() == (len(ROWS),)


def test_join_with_an_ordinary_table(pair):
    pair.execute("CREATE TABLE region(city TEXT PRIMARY KEY, region TEXT)")
    pair.executemany("INSERT INTO region VALUES (?, ?)",
                     [("York", "North"), ("Leeds", "North"), ("Hull", "East")])
    q = ("SELECT r.region, count(*), sum(x.Age) FROM {} x JOIN region r ON r.city = x.City "
         "GROUP BY r.region ORDER BY r.region")
    assert pair.execute(q.format("p")).fetchall() == pair.execute(
        q.format("(SELECT * FROM ref.records WHERE NOT deleted)")).fetchall()
    # The vtab as the inner table of the join, found through list 1.
    q2 = "SELECT x.Name FROM region r JOIN p x ON x.City = r.city WHERE r.region = 'East'"
    assert sorted(pair.execute(q2).fetchall()) == [("1abc",), ("Yo",), ("Yorkzed",)]


def test_two_segment_order_walks_the_list_when_no_value_is_a_prefix(tmp_path):
    rows = [(n, c, i, 1.0, i) for i, (n, c) in enumerate(
        [("zed", "York"), ("abe", "Leeds"), ("Zed", "Hull"), ("bob", "York"), ("amy", "Hull"),
         ("abe", "York"), ("cy", "Leeds")])]
    make_pair("T.DB", "T.IDX", rows)
    con = connect()
    con.execute("CREATE VIRTUAL TABLE t USING merix(db='T.DB')")
    con.execute("CREATE TABLE ref(Name TEXT, City TEXT)")
    con.executemany("INSERT INTO ref VALUES (?, ?)", [(r[0], r[1]) for r in rows])
    for order in ["City, Name", "City DESC, Name DESC"]:
        for limit in ["", " LIMIT 3"]:
            q = f"SELECT City, Name FROM {{}} ORDER BY {order}{limit}"
            assert con.execute(q.format("t")).fetchall() == con.execute(
                q.format("ref")).fetchall(), (order, limit)
    # A city that is a prefix of another (and an empty one) breaks the
    # list's order: the rows are sorted instead, as promised.
    for extra in [("dan", "Yo", 8, 1.0, 8), ("eve", "", 9, 1.0, 9)]:
        merix.add_record("T.DB", image(*extra))
        con.execute("INSERT INTO ref VALUES (?, ?)", extra[:2])
        q = "SELECT City, Name FROM {} ORDER BY City, Name"
        assert con.execute(q.format("t")).fetchall() == con.execute(q.format("ref")).fetchall()


def test_non_ascii_text_orders_by_sql_not_by_bytes(tmp_path):
    # cp1252 bytes 0x80 (euro) < 0xE9 (e acute), but in UTF-8 U+00E9 < U+20AC.
    make_pair("U.DB", "U.IDX", [("\u20ac", "x", 1, 1.0, 1), ("\u00e9", "x", 2, 2.0, 2),
                                ("e", "x", 3, 3.0, 3)])
    con = connect()
    con.execute("CREATE VIRTUAL TABLE u USING merix(db='U.DB')")
    assert con.execute("SELECT Name FROM u ORDER BY Name").fetchall() == [
        ("e",), ("\u00e9",), ("\u20ac",)]
    assert sorted(con.execute("SELECT Name FROM u WHERE Name > 'z'").fetchall()) == [
        ("\u00e9",), ("\u20ac",)]
    assert con.execute("SELECT Id FROM u WHERE Name = '\u00e9'").fetchall() == [(2,)]


# ---- writes -------------------------------------------------------------------------


def copy_pair(src, dst):
    for ext in ("DB", "IDX"):
        shutil.copyfile(f"{src}.{ext}", f"{dst}.{ext}")


def position(db, number):
    merix.get_first_record(db)
    while merix.get_current_record_number(db) != number:
        merix.get_next_record(db)


def test_writes_give_the_exports_bytes(tmp_path):
    make_pair("P.DB", "P.IDX")
    copy_pair("P", "A")
    copy_pair("P", "B")
    con = connect()
    con.execute("CREATE VIRTUAL TABLE a USING merix(db='A.DB')")
    cur = con.execute(
        "INSERT INTO a(Name, City, Age, Salary, Id) VALUES ('New', 'Hull', 5, 2.5, 77)")
    assert cur.lastrowid == len(ROWS) + 1
    con.execute("INSERT INTO a(Name, City, Age, Salary, Id) SELECT Name || '2', City, Age, "
                "Salary, Id FROM a WHERE City = 'York' ORDER BY recno")
    con.execute("UPDATE a SET Age = 55 WHERE Name = 'Jones'")
    con.execute("UPDATE a SET image = ? WHERE rowid = 2", (image("Img", "Hull", 1, 1.0, 1),))
    con.execute("DELETE FROM a WHERE Name = 'zed' OR Id = 9")
    con.execute("DELETE FROM a WHERE Name = 'zed'")  # gone already: nothing happens

    merix.setup_database("B.DB", SIZE, "B.IDX")
    merix.add_record("B.DB", image("New", "Hull", 5, 2.5, 77))
    york = [r for r in ROWS if r[1] == "York"]
    for r in york:
        merix.add_record("B.DB", image(r[0] + "2", *r[1:]))
    jones = ROWS.index(next(r for r in ROWS if r[0] == "Jones")) + 1
    position("B.DB", jones)
    merix.update_record("B.DB", image("Jones", "Leeds", 55, 42.0, 42))
    position("B.DB", 2)
    merix.update_record("B.DB", image("Img", "Hull", 1, 1.0, 1))
    for n in (1, 4, len(ROWS) + 2):  # Smith, zed and Smith2 (Id 9 too)
        position("B.DB", n)
        merix.delete_record("B.DB")
    for ext in ("DB", "IDX"):
        assert open(f"A.{ext}", "rb").read() == open(f"B.{ext}", "rb").read(), ext


def test_write_errors_change_nothing(tmp_path):
    make_pair("P.DB", "P.IDX")
    before = [open(f, "rb").read() for f in ("P.DB", "P.IDX")]
    con = connect()
    con.execute("CREATE VIRTUAL TABLE p USING merix(db='P.DB')")
    bad = [
        ("INSERT INTO p(Name) VALUES ('%s')" % ("x" * 25), "24"),
        ("INSERT INTO p(Age) VALUES (70000)", "out of range"),
        ("INSERT INTO p(Age) VALUES ('old')", "numbers"),
        ("INSERT INTO p(rowid, Name) VALUES (99, 'x')", "record numbers"),
        ("INSERT INTO p(Name, deleted) VALUES ('x', 1)", "deleted"),
        ("INSERT INTO p(image) VALUES (x'00')", "64 bytes"),
        ("INSERT INTO p(Name) VALUES ('\u4e00')", "Name"),
        ("UPDATE p SET rowid = 99 WHERE rowid = 1", "record numbers"),
        ("UPDATE p SET Name = NULL WHERE rowid = 1", "NULL"),
    ]
    for sql, words in bad:
        with pytest.raises(sqlite3.Error, match=words):
            con.execute(sql)
    assert [open(f, "rb").read() for f in ("P.DB", "P.IDX")] == before


def test_transactions_refuse_writes_unless_rows_commit_at_once(tmp_path):
    make_pair("P.DB", "P.IDX")
    con = connect()
    con.execute("CREATE VIRTUAL TABLE p USING merix(db='P.DB')")
    con.execute("BEGIN")
    with pytest.raises(sqlite3.Error, match="no transactions"):
        con.execute("INSERT INTO p(Name) VALUES ('x')")
    con.execute("ROLLBACK")
    # Python's default mode opens a transaction before each write.
    legacy = connect(autocommit=False)
    legacy.execute("CREATE VIRTUAL TABLE p USING merix(db='P.DB')")
    with pytest.raises(sqlite3.Error, match="no transactions"):
        legacy.execute("DELETE FROM p")
    legacy.rollback()
    assert con.execute("SELECT count(*) FROM p").fetchone() == (len(ROWS),)
    # autocommit_rows=1: each row is written at once; ROLLBACK leaves it.
    con.execute("CREATE VIRTUAL TABLE q USING merix(db='P.DB', autocommit_rows=1)")
    con.execute("BEGIN")
    con.execute("INSERT INTO q(Name) VALUES ('kept')")
    con.execute("ROLLBACK")
    assert con.execute("SELECT count(*) FROM p WHERE Name = 'kept'").fetchone() == (1,)


def test_read_only_tables_and_files(tmp_path):
    make_pair("P.DB", "P.IDX")
    con = connect()
    con.execute("CREATE VIRTUAL TABLE p USING merix(db='P.DB', readonly=1)")
    with pytest.raises(sqlite3.OperationalError, match="read-only"):
        con.execute("DELETE FROM p")
    assert con.execute("SELECT count(*) FROM p").fetchone() == (len(ROWS),)
    if os.geteuid() == 0:
        return  # root writes any file: the mode alone makes no read-only pair
    os.chmod("P.DB", 0o444)
    os.chmod("P.IDX", 0o444)
    con.execute("CREATE VIRTUAL TABLE r USING merix(db='P.DB')")
    assert con.execute("SELECT count(*) FROM r WHERE Name = 'Jones'").fetchone() == (1,)
    with pytest.raises(sqlite3.OperationalError, match="not be written"):
        con.execute("INSERT INTO r(Name) VALUES ('x')")


# ---- other processes ---------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys, merix
    sys.path.insert(0, {here!r})
    from test_sql import image
    merix.setup_database("P.DB", 64, "P.IDX")
    merix.add_record("P.DB", image("Child", "York", 1, 1.0, 1))
""")


def run_child(background=False):
    args = [sys.executable, "-c", CHILD.format(here=HERE)]
    if background:
        return subprocess.Popen(args)
    subprocess.run(args, check=True, timeout=60)


def test_another_process_writes_between_statements(tmp_path):
    make_pair("P.DB", "P.IDX")
    con = connect()
    con.execute("CREATE VIRTUAL TABLE p USING merix(db='P.DB')")
    q = "SELECT count(*) FROM p WHERE City = 'York'"
    york = con.execute(q).fetchone()[0]
    assert con.execute("SELECT count(*) FROM p WHERE Name = 'Child'").fetchone() == (0,)
    run_child()
    assert con.execute(q).fetchone() == (york + 1,)  # the lists were loaded again
    assert con.execute("SELECT recno FROM p WHERE Name = 'Child'").fetchall() == [(len(ROWS) + 1,)]
    # SQL's equality is case-sensitive; the list's match is not: SQLite checks.
    assert con.execute("SELECT recno FROM p WHERE Name = 'child'").fetchall() == []


def test_a_scan_holds_one_state(tmp_path):
    make_pair("P.DB", "P.IDX")
    con = connect()
    con.execute("CREATE VIRTUAL TABLE p USING merix(db='P.DB')")
    cur = con.execute("SELECT Name FROM p")
    seen = [cur.fetchone()]
    child = run_child(background=True)
    time.sleep(0.5)
    assert child.poll() is None  # the writer waits for the statement
    seen += cur.fetchall()
    assert child.wait(timeout=60) == 0
    assert len(seen) == len(ROWS)
    assert con.execute("SELECT count(*) FROM p").fetchone() == (len(ROWS) + 1,)


def test_a_write_in_this_connection_ends_its_open_scans(tmp_path):
    make_pair("P.DB", "P.IDX")
    con = connect()
    con.execute("CREATE VIRTUAL TABLE p USING merix(db='P.DB')")
    reading = con.execute("SELECT Name FROM p")
    reading.fetchone()
    con.execute("INSERT INTO p(Name) VALUES ('x')")  # does not wait for the scan
    with pytest.raises(sqlite3.OperationalError, match="written in this process"):
        reading.fetchall()
    other = connect()
    other.execute("CREATE VIRTUAL TABLE p USING merix(db='P.DB')")
    held = other.execute("SELECT Name FROM p")
    held.fetchone()
    with pytest.raises(sqlite3.OperationalError, match="another connection"):
        con.execute("INSERT INTO p(Name) VALUES ('y')")
    held.fetchall()
    con.execute("INSERT INTO p(Name) VALUES ('y')")


# ---- bad input and damage --------------------------------------------------------------


def test_create_errors_name_the_problem(tmp_path):
    make_pair("P.DB", "P.IDX")
    open("SHORT.DB", "wb").write(b"x" * 10)
    con = connect()
    cases = [
        ("db='NONE.DB'", "NONE.DB: no such file"),
        ("db='SHORT.DB'", "not a database file"),
        ("db='P.DB', index='NONE.IDX'", "NONE.IDX: no such file"),
        ("db='P.DB', layout='x:str:60:10'", "outside the 64-byte record"),
        ("db='P.DB', layout='recno:i16:0'", "recno"),
        ("db='P.DB', colour=1", "unknown option \"colour\""),
        ("db='P.DB', deleted='some'", "deleted takes exclude, include or only"),
        ("db='P.DB', errors='loud'", "errors takes strict, replace or escape"),
        ("db='P.DB', encoding='no-such-code'", "encoding"),
        ("db='P.DB', readonly=2", "readonly takes 0 or 1"),
        ("index='P.IDX'", "no database file"),
        ("db='P.DB', index='P.DB'", "both"),
    ]
    for args, words in cases:
        with pytest.raises(sqlite3.OperationalError, match=words):
            con.execute(f"CREATE VIRTUAL TABLE t USING merix({args})")


def test_options_choose_layout_index_encoding_and_deleted(tmp_path):
    make_pair("P.DB", "P.IDX")
    merix.setup_database("P.DB", SIZE, "P.IDX")
    merix.get_first_record("P.DB")
    merix.delete_record("P.DB")
    con = connect()
    con.execute("CREATE VIRTUAL TABLE d USING merix(db='P.DB', deleted='only')")
    assert con.execute("SELECT recno, deleted, Name FROM d").fetchall() == [(1, 1, "Smith")]
    con.execute("CREATE VIRTUAL TABLE n USING merix(db='P.DB', index='none', "
                "layout='Who:str:0:24,Years:i16:40')")
    assert [r[1] for r in con.execute("PRAGMA table_info(n)")] == ["Who", "Years"]
    assert "scan" in plan(con, "SELECT * FROM n WHERE Who = 'abe'")
    assert con.execute("SELECT Years FROM n WHERE Who = 'abe'").fetchall() == [(-10,)]
    merix.add_record("P.DB", image("caf\u00e9", "x", 1, 1.0, 1))
    con.execute("CREATE VIRTUAL TABLE a USING merix(db='P.DB', encoding='ascii', errors='escape')")
    assert con.execute("SELECT Name FROM a WHERE Name LIKE 'caf%'").fetchall() == [("caf\\xe9",)]
    assert con.execute("SELECT Name FROM a WHERE Name = 'caf\\xe9'").fetchall() == [("caf\\xe9",)]
    assert con.execute("SELECT Name FROM a WHERE Name = 'CAF\\XE9' COLLATE NOCASE").fetchall() == [
        ("caf\\xe9",)]
    # Under replace the byte shows as U+FFFD, which other bytes give too:
    # such a value is found by a scan, not by the list.
    con.execute("CREATE VIRTUAL TABLE r USING merix(db='P.DB', encoding='ascii', errors='replace')")
    for where in ["Name = 'caf\ufffd'", "Name LIKE 'caf\ufffd%'", "Name GLOB 'caf\ufffd'"]:
        assert con.execute(f"SELECT Name FROM r WHERE {where}").fetchall() == [("caf\ufffd",)]
    con.execute("CREATE VIRTUAL TABLE s USING merix(db='P.DB', encoding='ascii')")
    with pytest.raises(sqlite3.OperationalError, match=f"record {len(ROWS) + 1}, field \"Name\""):
        con.execute("SELECT Name FROM s").fetchall()


def node_at(idx, list_no, nth):
    """The offset of the nth node (0-based) of a list, walking it."""
    import struct
    data = open(idx, "rb").read()
    pos = struct.unpack_from("<i", data, 358 * list_no + 80)[0]
    for _ in range(nth):
        pos = struct.unpack_from("<i", data, pos + 266)[0]
    return pos


def test_damaged_lists_never_give_wrong_rows(pair):
    import struct
    # A node whose key no longer is its record's, and a list whose link
    # runs off into the middle of a node: the lists are not used, the file
    # is scanned, the answers stay SQL's.
    data = bytearray(open("P.IDX", "rb").read())
    at = node_at("P.IDX", 0, 2)
    data[at + 5:at + 5 + 6] = b"Zzzzz\0"
    at = node_at("P.IDX", 2, 3)
    struct.pack_into("<i", data, at + 266, 1790 + 7)
    open("P.IDX", "wb").write(bytes(data))
    for where in ["Name = 'smith'", "Name > 'S'", "Age = 42", "Name LIKE 'y%'"]:
        got = sorted(pair.execute(f"SELECT recno FROM p WHERE {where}").fetchall())
        want = sorted(pair.execute(
            f"SELECT recno FROM ref.records WHERE NOT deleted AND ({where})").fetchall())
        assert got == want, where
    assert [r[0] for r in pair.execute("SELECT Name FROM p ORDER BY Name")] == [
        r[0] for r in pair.execute("SELECT Name FROM ref.records ORDER BY Name")]
    codes = {r[0] for r in pair.execute("SELECT code FROM merix_check('P.DB', 'P.IDX')")}
    assert codes, "the verifier reports the damage"
    assert pair.execute("SELECT count(*) FROM merix_check('P.DB')").fetchone()[0] == len(
        pair.execute("SELECT * FROM merix_check('P.DB', 'P.IDX')").fetchall())


def test_a_cut_database_file_shows_its_whole_slots(pair):
    # An append cut short leaves part of a slot: it is no record, and list
    # 0's node for it points past the whole slots, so the list is not used.
    data = open("P.DB", "rb").read()
    open("P.DB", "wb").write(data[:-10])
    names = [r[0] for r in ROWS[:-1]]
    assert [r[0] for r in pair.execute("SELECT Name FROM p")] == names
    assert sorted(r[0] for r in pair.execute("SELECT Name FROM p ORDER BY Name")) == sorted(names)
    assert pair.execute("SELECT count(*) FROM p WHERE Name = ?", (ROWS[-1][0],)).fetchone() == (0,)
    assert pair.execute("SELECT count(*) FROM p WHERE Name = 'Jones'").fetchone() == (1,)


def test_functions_refuse_what_they_cannot_read(tmp_path):
    con = connect()
    with pytest.raises(sqlite3.OperationalError, match="NONE.DB: no such file"):
        con.execute("SELECT * FROM merix_records('NONE.DB')").fetchall()
    with pytest.raises(sqlite3.OperationalError, match="merix_check"):
        con.execute("SELECT * FROM merix_check('NONE.DB')").fetchall()
    with pytest.raises(sqlite3.OperationalError):
        con.execute("SELECT * FROM merix_records").fetchall()
