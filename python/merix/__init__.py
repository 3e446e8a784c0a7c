"""merix: record-file databases with sorted secondary indexes, from Python.

- the library's 24 exported functions under Python names
  (:func:`setup_database`, :func:`add_record`, ... :func:`wep`), raising a
  :class:`merix.Error` subclass where the library answers 0;
- :class:`Database`, a pair of files held open, with iteration, finds and
  records decoded through a :class:`Layout`;
- whole files at once, read-only and in one pass: :func:`read_frame` (a
  pandas DataFrame), :func:`read_array` (a numpy structured array);
  :func:`write_frame` appends a DataFrame through the bulk writer;
  :func:`verify` returns the verifier's findings;
- many pairs on a Dask cluster: :func:`merix.dask.read_dask` (needs Dask;
  ``import merix`` does not).

See docs/PYTHON.md in the source tree for a guided tour.
"""

from __future__ import annotations

from ._api import (
    CHAR,
    FLOAT,
    IGNORED,
    INT16,
    INT16_ALT,
    INT32,
    KEYCHAR,
    STRING,
    UINT32,
    add_record,
    close_database,
    create_index,
    delete_record,
    find_index_entry,
    find_index_entry_partial,
    find_record,
    get_current_index,
    get_current_record,
    get_current_record_number,
    get_first_index_entry,
    get_first_record,
    get_last_record,
    get_next_index_entry,
    get_next_record,
    get_previous_index_entry,
    get_previous_record,
    open_database,
    purge_databases,
    record_deleted,
    record_size,
    set_index,
    setup_database,
    update_record,
    wep,
)
from .database import Database
from .errors import *  # noqa: F401,F403
from .errors import __all__ as _error_names
from .files import Finding, info, read_array, read_frame, verify, write_frame
from .layout import Field, Layout

__version__ = "1.0.0"

__all__ = [
    "Database", "Layout", "Field", "Finding",
    "read_frame", "read_array", "write_frame", "verify", "info",
    "setup_database", "open_database", "close_database", "add_record", "get_next_record",
    "get_previous_record", "get_first_record", "get_last_record", "get_current_record",
    "purge_databases", "delete_record", "update_record", "get_current_record_number",
    "record_deleted", "find_record", "create_index", "set_index", "get_first_index_entry",
    "get_next_index_entry", "get_previous_index_entry", "get_current_index",
    "find_index_entry", "find_index_entry_partial", "wep", "record_size",
    "INT16", "CHAR", "STRING", "FLOAT", "IGNORED", "UINT32", "INT32", "KEYCHAR", "INT16_ALT",
    *_error_names,
]
