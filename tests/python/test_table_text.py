"""The framed table text of a query result."""

import datetime as dt
import io
import math
import sys

import pytest

from tovlex import tovlex as native

render = native._render_result_table

BOX_EXAMPLE = (
    "shape: (1, 2)\n"
    "┌────────┬──────┐\n"
    "│ n.name ┆ n.id │\n"
    "╞════════╪══════╡\n"
    "│ \"Ann\"  ┆ 1    │\n"
    "└────────┴──────┘\n"
)
ASCII_EXAMPLE = (
    "shape: (1, 2)\n"
    "+--------+------+\n"
    "| n.name | n.id |\n"
    "+========+======+\n"
    "| \"Ann\"  | 1    |\n"
    "+--------+------+\n"
)


def example():
    return render(["n.name", "n.id"], [["Ann", 1]])


class Stream:
    """A stand-in for sys.stdout with a chosen `encoding` attribute (or none)."""

    def __init__(self, *encoding):
        if encoding:
            self.encoding = encoding[0]

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def box(monkeypatch):
    monkeypatch.setenv("TOVLEX_ASCII_TABLE", "0")


@pytest.fixture
def ascii_frame(monkeypatch):
    monkeypatch.setenv("TOVLEX_ASCII_TABLE", "1")


@pytest.fixture
def detect(monkeypatch):
    monkeypatch.delenv("TOVLEX_ASCII_TABLE", raising=False)


def body_lines(text):
    """The data lines between the header rule and the bottom rule."""
    return text.splitlines()[4:-1]


def cells(line):
    return [c.strip() for c in line.strip("│|").replace("┆", "|").split("|")]


def test_layout_of_one_row(box):
    assert example() == BOX_EXAMPLE


def test_layout_of_one_row_in_ascii(ascii_frame):
    assert example() == ASCII_EXAMPLE


@pytest.mark.parametrize("columns", [[], ["a", "b", "c"]])
def test_no_rows_give_the_shape_and_empty_alone(box, columns):
    assert render(columns, []) == f"shape: (0, {len(columns)})\n(empty)"


def test_twenty_rows_are_all_shown(box):
    text = render(["i"], [[i] for i in range(20)])
    assert text.startswith("shape: (20, 1)\n")
    assert [cells(line) for line in body_lines(text)] == [[str(i)] for i in range(20)]


def test_more_than_twenty_rows_show_head_ellipsis_and_tail(box):
    text = render(["i"], [[i] for i in range(21)])
    assert text.startswith("shape: (21, 1)\n")
    shown = [cells(line)[0] for line in body_lines(text)]
    assert shown == [str(i) for i in range(10)] + ["…"] + [str(i) for i in range(16, 21)]


def test_ellipsis_widens_a_narrow_column(ascii_frame):
    text = render(["i", "name"], [[i, "x"] for i in range(25)])
    lines = text.splitlines()
    assert lines[1] == "+-----+------+"
    assert lines[2] == "| i   | name |"
    assert lines[4 + 10] == "| ... | ...  |"
    # Every line of the frame has the same width.
    assert len({len(line) for line in lines[1:]}) == 1


@pytest.mark.parametrize(
    "value, shown",
    [
        ("a" * 28, '"' + "a" * 28 + '"'),  # 30 characters with its quotes: whole
        ("0123456789" * 2 + "abcdefghi", '"01234567890 ... 89abcdefghi"'),  # 29 + quotes: cut
        ("ż" * 40, '"' + "ż" * 11 + " ... " + "ż" * 11 + '"'),
        (list(range(20)), "[0, 1, 2, 3, ...  17, 18, 19]"),
    ],
)
def test_long_cells_keep_twelve_characters_of_each_end(box, value, shown):
    text = render(["c"], [[value]])
    assert cells(body_lines(text)[0]) == [shown]


def test_column_names_are_never_cut_and_set_the_width(box):
    name = "a_rather_long_column_name_that_goes_on_and_on"
    text = render([name], [[1]])
    assert text.splitlines()[2] == f"│ {name} │"
    assert text.splitlines()[4] == "│ 1" + " " * (len(name) - 1) + " │"


@pytest.mark.parametrize(
    "value, shown",
    [
        (0.005, "5.00e-3"),
        (0.001234, "1.23e-3"),
        (-0.00005, "-5.00e-5"),
        (0.0, "0.00"),
        (-0.0, "-0.00"),
        (0.01, "0.01"),
        (123.456, "123.46"),
        (math.nan, "NULL"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        ([0.005], "[0.01]"),  # only a float cell itself takes the scientific form
        (None, "NULL"),
        (True, "true"),
        ("x", '"x"'),
        (dt.date(2024, 2, 29), '"2024-02-29"'),
        (dt.datetime(2024, 1, 2, 3, 4, 5, 678000), '"2024-01-02T03:04:05"'),
        ({"k": 1}, "{k: 1}"),
    ],
)
def test_cell_texts(box, value, shown):
    assert cells(body_lines(render(["c"], [[value]]))[0]) == [shown]


def test_widths_count_characters_not_bytes_or_columns(box):
    text = render(["名前", "n"], [["żółw", 1], ["猫", 22]])
    assert text.splitlines()[1:] == [
        "┌────────┬────┐",
        "│ 名前     ┆ n  │",
        "╞════════╪════╡",
        '│ "żółw" ┆ 1  │',
        '│ "猫"    ┆ 22 │',
        "└────────┴────┘",
    ]


def test_rows_shorter_or_longer_than_the_columns(box):
    text = render(["a", "b"], [[1], [1, 2, "ignored"]])
    assert body_lines(text) == ["│ 1 ┆   │", "│ 1 ┆ 2 │"]


def test_cells_are_not_escaped(box):
    text = render(["c"], [["line1\nline2"]])
    assert '"line1\nline2"' in text


@pytest.mark.parametrize("setting", ["FALSE", "  off ", "0", "No", "\tfalse\n"])
def test_environment_can_ask_for_box_drawing_on_an_ascii_stream(monkeypatch, setting):
    monkeypatch.setenv("TOVLEX_ASCII_TABLE", setting)
    monkeypatch.setattr(sys, "stdout", Stream("ascii"))
    assert example() == BOX_EXAMPLE


@pytest.mark.parametrize("setting", ["1", "yes", "ascii", "true", " on "])
def test_environment_can_ask_for_ascii_on_a_utf8_stream(monkeypatch, setting):
    monkeypatch.setenv("TOVLEX_ASCII_TABLE", setting)
    monkeypatch.setattr(sys, "stdout", Stream("utf-8"))
    assert example() == ASCII_EXAMPLE


@pytest.mark.parametrize("setting", ["", "   ", "\u3000"])
def test_blank_environment_value_leaves_the_choice_to_detection(monkeypatch, setting):
    monkeypatch.setenv("TOVLEX_ASCII_TABLE", setting)
    monkeypatch.setattr(sys, "stdout", Stream("ascii"))
    assert example() == ASCII_EXAMPLE
    monkeypatch.setattr(sys, "stdout", Stream("utf-8"))
    assert example() == BOX_EXAMPLE


@pytest.mark.parametrize(
    "stream, expected",
    [
        (Stream("ascii"), ASCII_EXAMPLE),
        (Stream("latin-1"), ASCII_EXAMPLE),
        (Stream("utf-8"), BOX_EXAMPLE),
        (Stream(), BOX_EXAMPLE),
        (Stream(None), BOX_EXAMPLE),
        (Stream(42), BOX_EXAMPLE),
        (Stream("no-such-codec"), BOX_EXAMPLE),
        (None, BOX_EXAMPLE),
        (io.TextIOWrapper(io.BytesIO(), encoding="ascii"), ASCII_EXAMPLE),
    ],
)
def test_detection_from_the_stdout_encoding(detect, monkeypatch, stream, expected):
    monkeypatch.setattr(sys, "stdout", stream)
    assert example() == expected


def test_detection_keeps_a_pending_error_and_leaves_none_behind(detect, monkeypatch):
    monkeypatch.setattr(sys, "stdout", Stream("no-such-codec"))
    try:
        raise KeyError("pending")
    except KeyError:
        assert example() == BOX_EXAMPLE
        assert sys.exc_info()[0] is KeyError
