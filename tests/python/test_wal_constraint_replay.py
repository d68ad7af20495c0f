"""Durable graphs: constraint declarations made and withdrawn after the last save are replayed in
order after a crash, so a withdrawn one stays withdrawn and a standing one is enforced again."""
import shutil

import pytest

import tovlex


def crash_copy(tmp_path, path):
    """The graph file and sidecar as a crash right now would leave them."""
    copy = str(tmp_path / "crashed.tvx")
    shutil.copyfile(path, copy)
    shutil.copyfile(path + "-wal", copy + "-wal")
    return copy


def constraint_names(g):
    return sorted(r["name"] for r in g.cypher("SHOW CONSTRAINTS").to_list())


# (requirement, a write the constraint refuses)
KINDS = [
    ("n.k IS UNIQUE", "CREATE (:P {id: 9, k: 1})"),
    ("n.k IS NOT NULL", "CREATE (:P {id: 9})"),
    ("(n.k, n.j) IS NODE KEY", "CREATE (:P {id: 9, k: 1, j: 1})"),
    ("n.k IS :: INTEGER", "CREATE (:P {id: 9, k: 'text'})"),
]


@pytest.mark.parametrize("requirement, refused", KINDS)
def test_create_then_drop_in_one_window_leaves_no_constraint(tmp_path, requirement, refused):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.cypher("CREATE (:P {id: 1, k: 1, j: 1})")
    g.save()
    g.cypher(f"CREATE CONSTRAINT c1 FOR (n:P) REQUIRE {requirement}")
    with pytest.raises(tovlex.ConstraintViolationError):
        g.cypher(refused)
    g.cypher("DROP CONSTRAINT c1")
    g.cypher(refused)

    r = tovlex.open(crash_copy(tmp_path, path))
    assert constraint_names(r) == []
    assert r.cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 2}]
    r.cypher("MATCH (n:P {id: 9}) DETACH DELETE n")
    r.cypher(refused)


@pytest.mark.parametrize("requirement, refused", KINDS)
def test_a_constraint_declared_after_the_save_is_enforced_after_a_crash(tmp_path, requirement,
                                                                        refused):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path)
    g.cypher("CREATE (:P {id: 1, k: 1, j: 1})")
    g.save()
    g.cypher(f"CREATE CONSTRAINT c1 FOR (n:P) REQUIRE {requirement}")

    r = tovlex.open(crash_copy(tmp_path, path))
    assert constraint_names(r) == ["c1"]
    with pytest.raises(tovlex.ConstraintViolationError):
        r.cypher(refused)
    assert r.cypher("MATCH (n:P) RETURN count(n) AS c").to_list() == [{"c": 1}]
