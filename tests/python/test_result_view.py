"""ResultView and ResultIter: getters, row access, subscripts, slicing, iteration and deferred rows."""

import pytest

import tovlex
from tovlex import tovlex as native

view = native._result_view

STAT_KEYS = [
    "nodes_created", "relationships_created", "properties_set", "nodes_deleted",
    "relationships_deleted", "properties_removed", "indexes_added", "indexes_removed",
    "constraints_added", "constraints_removed",
]

ROWS = [[1, "a"], [2, "b"], [3, "c"], [4, "d"], [5, "e"]]


def five():
    return view(["n", "s"], ROWS)


def dicts(rows, columns=("n", "s")):
    return [{c: (r[i] if i < len(r) else None) for i, c in enumerate(columns)} for r in rows]


# ---- getters -----------------------------------------------------------------------------------


def full_view():
    return view(
        ["x"], [[1]],
        stats={"nodes_created": 3, "constraints_removed": 2**64 - 1},
        diagnostics={
            "elapsed_ms": 12, "row_limit": 10, "total_rows": 99, "warnings": ["w1", "w2"],
            "retrieval": [
                {"requested_policy": "auto", "actual_mode": "exact", "fallback_reason": "small",
                 "store": None},
            ],
        },
        profile=[("MATCH", 0, 5, 10), ("RETURN", 5, 5, 1)],
    )


def test_getters_of_a_query_result():
    v = full_view()
    assert list(v.stats) == STAT_KEYS
    assert v.stats["nodes_created"] == 3 and v.stats["constraints_removed"] == 2**64 - 1
    assert v.stats["properties_set"] == 0
    assert v.profile == [
        {"clause": "MATCH", "rows_in": 0, "rows_out": 5, "elapsed_us": 10},
        {"clause": "RETURN", "rows_in": 5, "rows_out": 5, "elapsed_us": 1},
    ]
    d = v.diagnostics
    assert list(d) == ["elapsed_ms", "timeout_ms", "row_limit", "total_rows", "warnings", "retrieval"]
    assert (d["elapsed_ms"], d["timeout_ms"], d["row_limit"], d["total_rows"]) == (12, None, 10, 99)
    assert d["warnings"] == ["w1", "w2"]
    assert d["retrieval"] == [
        {"requested_policy": "auto", "actual_mode": "exact", "fallback_reason": "small", "store": None}
    ]
    assert list(d["retrieval"][0]) == ["requested_policy", "actual_mode", "fallback_reason", "store"]
    assert v.warnings == ["w1", "w2"]
    # Every read gives a new list: changing one does not change the view.
    v.warnings.append("x")
    v.columns.append("y")
    assert v.warnings == ["w1", "w2"] and v.columns == ["x"]


@pytest.mark.parametrize("derive", [
    lambda v: v.head(), lambda v: v.tail(1), lambda v: v[0:1], lambda v: v[::-1],
])
def test_derived_views_carry_only_columns_and_rows(derive):
    d = derive(full_view())
    assert (d.stats, d.profile, d.diagnostics, d.warnings) == (None, None, None, [])
    assert d.columns == ["x"] and d.to_list() == [{"x": 1}]


def test_plain_view_has_no_extras():
    v = five()
    assert (v.stats, v.profile, v.diagnostics, v.warnings) == (None, None, None, [])


def test_view_cannot_be_built_from_python():
    with pytest.raises(TypeError):
        tovlex.ResultView()
    with pytest.raises(TypeError):
        tovlex.ResultIter()


# ---- rows --------------------------------------------------------------------------------------


def test_row_access_forms_agree():
    v = five()
    expected = dicts(ROWS)
    assert v.to_list() == expected
    assert v.to_dicts() == expected
    assert v["rows"] == expected
    assert list(v) == expected
    assert [v[i] for i in range(5)] == expected
    assert v.one() == expected[0]
    assert v.scalar() == 1
    assert v.column("s") == ["a", "b", "c", "d", "e"]
    assert v["columns"] == ["n", "s"]
    assert (len(v), bool(v)) == (5, True)


def test_to_list_shares_one_key_object_per_column():
    rows = five().to_list()
    assert all(a is b for r in rows[1:] for a, b in zip(r, rows[0]))


@pytest.mark.parametrize("enabled", [True, False])
def test_to_list_leaves_the_cycle_collector_as_it_found_it(enabled):
    import gc

    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        for v in (five(), view(["n"], []), view(["n"], [[{"k": [1]}]] * 3)):
            assert v.to_list() == list(v)
            assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_short_rows_read_as_none_and_extra_cells_are_ignored():
    v = view(["a", "b", "c"], [[1], [], [1, 2, 3, 4]])
    assert v.to_list() == [
        {"a": 1, "b": None, "c": None}, {"a": None, "b": None, "c": None}, {"a": 1, "b": 2, "c": 3},
    ]
    assert v.column("c") == [None, None, 3]
    assert v[1] == {"a": None, "b": None, "c": None}
    # row 0 of a view with columns but an empty first row
    assert view(["a"], [[]]).scalar() is None


def test_duplicate_column_names():
    v = view(["x", "x", "y"], [[1, 2, 3]])
    assert v[0] == {"x": 2, "y": 3}
    assert list(v[0]) == ["x", "y"]
    assert v.to_list() == [{"x": 2, "y": 3}]
    assert v.column("x") == [1]
    assert v.columns == ["x", "x", "y"]


def test_values_are_converted_to_python():
    cell = {"k": [1, 2.5, None, True, "t"]}
    v = view(["m", "id"], [[cell, ("UniqueId", 7)]])
    assert v.one() == {"m": cell, "id": 7}


def test_view_without_columns():
    v = view([], [[], []])
    assert (len(v), v.one(), v.scalar(), v.to_list()) == (2, {}, None, [{}, {}])


def test_empty_view():
    v = view(["a", "b"], [])
    assert (len(v), bool(v), v.one(), v.scalar(), v.to_list(), list(v)) == (0, False, None, None, [], [])
    with pytest.raises(IndexError, match=r"^index 0 out of range for ResultView with 0 rows$"):
        v[0]
    for derived in (v[:], v.head(), v.tail(3)):
        assert (len(derived), derived.columns) == (0, ["a", "b"])
    assert str(v) == "shape: (0, 2)\n(empty)"


def test_unknown_column():
    v = view(["a", "it's"], [[1, 2]])
    with pytest.raises(KeyError) as err:
        v.column('q"\\\n')
    assert err.value.args == (
        "no column \"q\\\"\\\\\\n\" in ResultView; available columns: ['a', 'it's']",
    )
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'") as err:
        v.column(1)
    assert "while processing 'name'" in err.value.__notes__[0]


def test_column_name_matches_byte_for_byte():
    v = view(["Name"], [[1]])
    with pytest.raises(KeyError):
        v.column("name")


def test_text_form_is_the_table_text():
    v = view(["n", "s"], ROWS * 5)
    expected = native._render_result_table(["n", "s"], ROWS * 5)
    assert str(v) == repr(v) == expected


# ---- subscripts --------------------------------------------------------------------------------


class Index:
    def __init__(self, i):
        self.i = i

    def __index__(self):
        return self.i


@pytest.mark.parametrize("key, row", [
    (0, 0), (4, 4), (-1, 4), (-5, 0), (True, 1), (Index(2), 2), (Index(-2), 3),
])
def test_integer_keys(key, row):
    assert five()[key] == dicts(ROWS)[row]


@pytest.mark.parametrize("key, shown", [(5, 5), (-6, -6), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63))])
def test_index_out_of_range(key, shown):
    with pytest.raises(IndexError) as err:
        five()[key]
    assert str(err.value) == f"index {shown} out of range for ResultView with 5 rows"


@pytest.mark.parametrize("key", [2**63, -(2**63) - 1, 1.0, None, (0,), b"rows", [0]])
def test_other_keys_are_type_errors(key):
    with pytest.raises(TypeError) as err:
        five()[key]
    assert str(err.value) == "indices must be integers, slices, or string keys ('columns', 'rows')"


@pytest.mark.parametrize("key", ["n", "Rows", "", "\ud800"])
def test_other_string_keys_are_key_errors(key):
    with pytest.raises(KeyError) as err:
        five()[key]
    assert err.value.args == (key,)


@pytest.mark.parametrize("sl", [
    slice(None), slice(1, 3), slice(-2, None), slice(None, None, -1), slice(None, None, 2),
    slice(4, 0, -2), slice(10, 20), slice(-100, 2), slice(3, 1), slice(None, None, -3),
])
def test_slices_follow_python_rules(sl):
    sliced = five()[sl]
    assert isinstance(sliced, tovlex.ResultView)
    assert sliced.to_list() == dicts(ROWS)[sl]
    assert sliced.columns == ["n", "s"]


def test_zero_slice_step():
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        five()[::0]


# ---- head and tail -----------------------------------------------------------------------------


@pytest.mark.parametrize("n, head, tail", [
    (0, [], []), (2, ROWS[:2], ROWS[3:]), (5, ROWS, ROWS), (100, ROWS, ROWS),
    (2**64 - 1, ROWS, ROWS), (Index(1), ROWS[:1], ROWS[4:]),
])
def test_head_and_tail(n, head, tail):
    assert five().head(n).to_list() == dicts(head)
    assert five().tail(n=n).to_list() == dicts(tail)


def test_head_and_tail_default_to_five_rows():
    rows = ROWS + [[6, "f"]]
    v = view(["n", "s"], rows)
    assert v.head().to_list() == dicts(rows[:5])
    assert v.tail().to_list() == dicts(rows[1:])


@pytest.mark.parametrize("n, exc", [(-1, OverflowError), ("2", TypeError), (1.0, TypeError)])
def test_head_refuses_bad_n(n, exc):
    for method in (five().head, five().tail):
        with pytest.raises(exc) as err:
            method(n)
        assert "while processing 'n'" in err.value.__notes__[0]


# ---- iteration ---------------------------------------------------------------------------------


def test_iterator():
    v = view(["n"], [[1], [2]])
    it = iter(v)
    assert type(it) is tovlex.ResultIter
    assert iter(it) is it
    assert next(it) == {"n": 1}
    assert next(it) == {"n": 2}
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert list(iter(v)) == [{"n": 1}, {"n": 2}]


def test_iterator_keeps_its_view_alive():
    it = iter(view(["n"], [[1]]))
    assert list(it) == [{"n": 1}]


# ---- deferred rows -----------------------------------------------------------------------------

AT_ONCE = 10_000  # deferred results of at most this many rows are read when the view is built
N = AT_ONCE + 40  # rows of a view that stays deferred
NUMS = [[i] for i in range(N)]
holds_snapshot = native._view_holds_snapshot


def deferred(rows, columns=("n",), stale=False):
    log = []
    return view(list(columns), rows, deferred=log, stale=stale), log


@pytest.mark.parametrize("rows, columns, materialised", [
    (AT_ONCE, 1, True), (AT_ONCE + 1, 1, False), (40, 4, True), (3, 11, True), (0, 0, True),
    (AT_ONCE + 100, 0, True), (AT_ONCE + 1, 3, False),
])
def test_small_deferred_results_are_read_at_once(rows, columns, materialised):
    v, log = deferred([list(range(columns))] * rows, columns=[f"c{i}" for i in range(columns)])
    assert log == ([("range", 0, rows)] if materialised else [])
    assert holds_snapshot(v) is not materialised
    assert len(v) == rows
    v.to_list()
    if materialised:
        assert log == [("range", 0, rows)]  # nothing is read again


def test_deferred_row_is_read_once():
    v, log = deferred(NUMS)
    assert (len(v), bool(v), v.columns, v.stats) == (N, True, ["n"], None)
    assert log == []
    first, second = v[3], v[3 - N]
    assert first == second == {"n": 3} and first is not second
    assert log == [("row", 3)]
    assert v.one() == {"n": 0} and v.scalar() == 0
    assert log == [("row", 3), ("row", 0)]


def test_deferred_whole_reads_fill_the_cache():
    v, log = deferred(NUMS)
    assert v.to_list() == dicts(NUMS, ("n",))
    assert log == [("range", 0, N)]
    # Everything is cached now: no access reads again.
    assert v[5] == {"n": 5}
    assert v.head(3).to_list() == dicts(NUMS[:3], ("n",))
    assert v.column("n") == list(range(N))
    assert str(v) == native._render_result_table(["n"], NUMS)
    assert [r["n"] for r in v] == list(range(N))
    assert v[::-7].to_list() == dicts(NUMS[::-7], ("n",))
    assert log == [("range", 0, N)]


def test_deferred_partial_reads():
    v, log = deferred(NUMS)
    assert v.tail(2).to_list() == [{"n": N - 2}, {"n": N - 1}]
    assert v.tail(2).to_list() == [{"n": N - 2}, {"n": N - 1}]
    assert v[1:4].to_list() == dicts(NUMS[1:4], ("n",))
    assert v[2:4].to_list() == dicts(NUMS[2:4], ("n",))
    assert v.head(0).to_list() == []
    assert log == [("range", N - 2, N), ("row", 1), ("row", 2), ("row", 3), ("range", 0, 0)]
    # Derived views own their rows.
    h = v.head(2)
    log.clear()
    assert h.to_list() == dicts(NUMS[:2], ("n",)) and h[1] == {"n": 1}
    assert log == []


def test_deferred_rows_shorter_than_the_columns():
    v, _ = deferred(NUMS, columns=("a", "b"))
    assert v[0] == {"a": 0, "b": None}
    assert v.column("b") == [None] * N


# ---- letting go of the snapshot ------------------------------------------------------------------


def test_walking_a_deferred_view_lets_go_of_its_snapshot_at_the_last_row():
    v, log = deferred(NUMS)
    it = iter(v)
    for _ in range(N - 1):
        next(it)
    # Rows read again count once; the last row is still unread.
    assert v[0] == {"n": 0} and v[N - 2] == {"n": N - 2}
    assert holds_snapshot(v)
    assert next(it) == {"n": N - 1}
    assert not holds_snapshot(v)
    with pytest.raises(StopIteration):
        next(it)
    reads = list(log)
    # Every later access is served from the cache, an empty range included.
    assert v.to_list() == dicts(NUMS, ("n",))
    assert [v[-1], v.one(), v.scalar()] == [{"n": N - 1}, {"n": 0}, 0]
    assert v.head(0).to_list() == [] and v.tail(2).column("n") == [N - 2, N - 1]
    assert v[5:1:-2].to_list() == [{"n": 5}, {"n": 3}]
    assert log == reads


@pytest.mark.parametrize("reads", [
    [lambda v: v.head(N // 2), lambda v: v.tail(N - N // 2)],
    [lambda v: v[N - 1], lambda v: v[:N - 1]],
    [lambda v: v[7], lambda v: v.tail(N - 8), lambda v: v.head(7)],
    [lambda v: v[7], lambda v: v.to_list()],
    [lambda v: v.column("n")],
    [lambda v: str(v)],
    [lambda v: v["rows"]],
])
def test_every_way_of_reading_the_last_rows_lets_go_of_the_snapshot(reads):
    v, log = deferred(NUMS)
    for read in reads[:-1]:
        read(v)
        assert holds_snapshot(v)
    reads[-1](v)
    assert not holds_snapshot(v)
    count = len(log)
    assert v.to_list() == dicts(NUMS, ("n",)) and len(log) == count


def test_a_failed_read_keeps_the_snapshot():
    v, _ = deferred(NUMS, stale=True)
    with pytest.raises(tovlex.ArgumentError):
        v.to_list()
    assert holds_snapshot(v)


def test_holds_snapshot_takes_only_views():
    assert holds_snapshot(five()) is False
    with pytest.raises(TypeError):
        holds_snapshot([1])


STALE = "Invalid argument 'graph': expected snapshot version 1, found snapshot version 2"


@pytest.mark.parametrize("size", [2, N])
def test_deferred_reads_of_a_changed_graph_fail(size):
    v, log = deferred([[i] for i in range(size)], stale=True)
    assert len(v) == size  # the count needs no read
    for access in (lambda: v[0], lambda: v.to_list(), lambda: v.one(), lambda: v.scalar(),
                   lambda: str(v), lambda: v.to_df(), lambda: v.head(1), lambda: v[0:1],
                   lambda: next(iter(v)), lambda: v.column("n"), lambda: v["rows"]):
        with pytest.raises(tovlex.ArgumentError) as err:
            access()
        assert str(err.value) == STALE
    assert len(v) == size


def test_failed_step_keeps_the_iterator_position():
    v, _ = deferred([[i] for i in range(40)], stale=True)
    it = iter(v)
    for _ in range(2):
        with pytest.raises(tovlex.ArgumentError):
            next(it)
