"""Python values of awkward types shared by the conversion tests (values and query parameters)."""

import collections
import enum

DEPTH_MESSAGE = "Python value exceeds the 64-container conversion depth"
RECURSION_MESSAGE = "Recursive Python containers cannot be converted"


class Color(enum.IntEnum):
    RED = 7


class Text(str):
    pass


class MyDict(dict):
    pass


class MyList(list):
    pass


Pair = collections.namedtuple("Pair", "a b")


def nested(depth, inner=1):
    value = inner
    for _ in range(depth):
        value = [value]
    return value
