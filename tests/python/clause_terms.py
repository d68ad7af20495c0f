"""Builders of the clause terms the plain reference model reads (reference_model.run): the
tests that draw one shape and its variants write them with these."""


def prop(var, key):
    return ("prop", var, key)


def var(name):
    return ("var", name)


def lit(value):
    return ("lit", value)


def agg(fn, arg, distinct=False):
    return ("agg", fn, distinct, arg)


COUNT = ("agg", "count", False, None)


def match(patterns, where=None, optional=False):
    return ("match", patterns, optional, where)


def with_(items, where=None):
    return ("with", list(items), False, where, [], None, None)


def _sort_key(key):
    # a name sorts ascending by its variable; otherwise a (term, descending) pair
    return (var(key), False) if isinstance(key, str) else key


def ret(items, order=(), skip=None, limit=None):
    return ("return", list(items), False, None, [_sort_key(k) for k in order], skip, limit)


def asc(name):
    return (var(name), False)


def desc(name):
    return (var(name), True)
