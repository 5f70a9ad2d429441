"""The other side of the interop test: Python's own sqlite3 module.

  sqlite_peer.py write <path>          makes a UTF-8 file with table Mixed, cells of every storage class
  sqlite_peer.py dump <path> <table>   prints every cell of the table, row by row in rowid order

A dumped cell is one line "<row> <column> <cell>", the cell written as the C++ side writes it
(tests/support/CellText.h): integer:<decimal>, real:<64 bits in hex>, text:<UTF-16LE in hex>,
blob:<hex>, null.
"""
import sqlite3
import struct
import sys

ROWS = [
    (0, 0.0, "", b"", None),
    (2**31, 1.5, "plain", b"\x00", "x"),
    (-(2**31) - 1, -1.0e308, "h\u00e9llo \u4e16\U0001F30D", bytes(range(256)), 7),
    (2**32, 1.7976931348623157e308, "a\x00b", b"\xff" * 16, 2.5),
    (2**63 - 1, 5e-324, "\x00lead", b"\x01\x02", b"\x03"),
    (-(2**63), float("inf"), "trail\x00", b"x" * 70000, "\u00e9" * 600),
    (-1, float("-inf"), "\ufeffmarked", bytes(16), -(2**40)),
    (1, float("nan"), "x" * 3000, b"\x00" * 3, None),
]


def write(path):
    connection = sqlite3.connect(path)
    connection.execute("pragma encoding = 'UTF-8'")
    connection.execute("create table Mixed (I INTEGER, R REAL, T TEXT, B BLOB, A)")
    connection.executemany("insert into Mixed values (?, ?, ?, ?, ?)", ROWS)
    connection.commit()
    connection.close()


def cell(value):
    if value is None:
        return "null"
    if isinstance(value, int):
        return "integer:%d" % value
    if isinstance(value, float):
        return "real:%016x" % struct.unpack("<Q", struct.pack("<d", value))[0]
    if isinstance(value, str):
        return "text:" + value.encode("utf-16-le", "surrogatepass").hex().upper()
    return "blob:" + bytes(value).hex().upper()


def dump(path, table):
    connection = sqlite3.connect(path)
    # Bytes as they are stored: no decoding error can hide a text that is not valid UTF-8.
    connection.text_factory = lambda raw: raw.decode("utf-8", "surrogatepass")
    out = []
    for r, row in enumerate(connection.execute("select * from [%s] order by rowid" % table)):
        for c, value in enumerate(row):
            out.append("%d %d %s" % (r, c, cell(value)))
    connection.close()
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        dump(sys.argv[2], sys.argv[3])
