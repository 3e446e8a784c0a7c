"""The exceptions of the merix package.

Every exported call of the library answers 1 or 0 and nothing else; where a
0 has a reason the package can name, it raises the matching class below.
All of them derive from :class:`merix.Error`.
"""

from __future__ import annotations


class Error(Exception):
    """A merix call failed. Base class of every merix exception."""


class NoSuchDatabase(Error, KeyError):
    """No set-up database answers this name."""

    def __str__(self) -> str:  # KeyError would quote the message
        return str(self.args[0]) if self.args else "no such database"


class RegistryFull(Error):
    """All five registry slots are taken (close a Database to give one back)."""


class InvalidArgument(Error, ValueError):
    """An argument lies outside what the library takes (a name longer than 79
    characters, a record size outside 1 to 65534, a key segment outside 0 to 4,
    a segment name longer than 41 characters, ...)."""


class IndexOutOfRange(Error, IndexError):
    """An index number outside 0 to 4."""


class RecordSizeMismatch(Error, ValueError):
    """A record buffer whose length is not the database's record size."""


class CannotOpen(Error, OSError):
    """A file of the pair cannot be opened or created, or is not a file of
    this format (a database file of 1 to 299 bytes, an index file of 1 to
    1789 bytes, a stored record size outside 1 to 65534)."""


class NotWritable(CannotOpen):
    """The call would write to a file that may only be read."""


class NoIndexFile(Error):
    """The database has no index file attached, or it cannot be used."""


class NotFound(Error, LookupError):
    """Nothing to read: no match, an empty database or list, no current record."""


class NotOpen(Error):
    """CLOSEDATABASE without an OPENDATABASE holding the files."""


class DatabaseClosed(Error):
    """The Database object has been closed."""


class LayoutError(Error, ValueError):
    """A layout that cannot be parsed, or a value its field cannot hold."""


class EncodingError(Error, UnicodeError):
    """Text that the chosen encoding cannot carry under errors="strict"."""


class IndexFileFound(UserWarning):
    """A warning, not an error: no index file was named, and the one beside
    the database (same stem, ".idx" in any case) is used."""


__all__ = [
    "Error",
    "NoSuchDatabase",
    "RegistryFull",
    "InvalidArgument",
    "IndexOutOfRange",
    "RecordSizeMismatch",
    "CannotOpen",
    "NotWritable",
    "NoIndexFile",
    "NotFound",
    "NotOpen",
    "DatabaseClosed",
    "LayoutError",
    "EncodingError",
    "IndexFileFound",
]
