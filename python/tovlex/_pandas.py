"""Builds the pandas DataFrames that tovlex returns.

The compiled module hands over either column data (a dict of column name to a list or numpy
array, with the column order in ``columns``) or a list of row dicts. ``native_dtypes`` maps a
column to a dtype hint chosen from the engine's values: "Int64" for integers mixed with nulls
(pandas' nullable integers, so no integer is rounded through a float), "object" for integers
mixed with other kinds (the integers stay Python ints), "text" for a numpy object array of strs
and Nones (the dtype pandas gives a list of strs, without a look at each cell), None to let pandas
infer. ``dtypes`` maps
a column to a dtype the caller asked for and is applied last.

pandas is imported when a frame is built, never when tovlex is imported.
"""


def _text_dtype(pd):
    # pandas 3 gives texts its own string dtype, older versions object.
    global _TEXT_DTYPE
    if _TEXT_DTYPE is None:
        _TEXT_DTYPE = pd.Series(["a"]).dtype
    return _TEXT_DTYPE


_TEXT_DTYPE = None


def _column(pd, values, hint):
    if hint == "text":
        return pd.Series(values, dtype=_text_dtype(pd))
    if hint == "Int64":
        return pd.Series(pd.array(values, dtype="Int64"))
    if hint == "object":
        return pd.Series(values, dtype=object)
    if isinstance(values, list):
        # A list of containers (maps, lists) must stay one object per cell.
        return pd.Series(values, dtype=object) if _has_containers(values) else pd.Series(values)
    return pd.Series(values)


def _has_containers(values):
    # The distinct cell types are few; gathering them runs at C speed, where a test per cell
    # would cost more than building the column.
    return any(issubclass(t, (list, dict, tuple)) for t in set(map(type, values)))


def dataframe(data, columns=None, dtypes=None, native_dtypes=None):
    import pandas as pd

    if isinstance(data, dict):
        order = list(data) if columns is None else list(columns)
        hints = native_dtypes or {}
        # Columns are placed by position, so a name listed twice (two result columns of one
        # name) gives two columns holding the data stored under that name.
        frame = pd.DataFrame(
            {i: _column(pd, data[name], hints.get(name)) for i, name in enumerate(order)}
        )
        frame.columns = pd.Index(order, dtype=object)
    else:
        rows = list(data)
        frame = pd.DataFrame(rows, columns=None if columns is None else list(columns))
    for name, dtype in (dtypes or {}).items():
        if name in frame.columns:
            frame[name] = frame[name].astype(dtype)
    return frame
