"""The social-network workload bench: its network is one every engine loads alike, every read runs
on tovlex, and a few reads answer what a plain Python walk over the generated rows answers."""

import collections
import sys
from pathlib import Path

import pandas as pd
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "python"))
import snb_network  # noqa: E402
import snb_workload_bench as bench  # noqa: E402

SCALE = 150
SEED = 11


@pytest.fixture(scope="module")
def network():
    return snb_network.generate(SCALE, SEED)


@pytest.fixture(scope="module")
def answers(network):
    engine = bench.Tovlex()
    engine.load(network)
    sets = bench.parameter_sets(network, SEED)
    return sets, {name: bench.run_query(engine, name, sets[name]) for name in bench.QUERIES}


def test_relationships_repeat_no_pair_and_join_loaded_nodes(network):
    # tovlex's bulk load folds a repeated pair of one type into one relationship while the peers
    # keep both, and a relationship to a missing node is dropped by one engine and refused by
    # another: either would make the engines answer about different networks.
    ids = {label: {row[0] for row in network[key]} for key, label, _ in snb_network.NODES}
    pairs = collections.defaultdict(set)
    for key, rel, source, target, props in snb_network.RELATIONSHIPS:
        for row in network[key]:
            assert len(row) == 2 + len(props), (key, row)
            assert row[0] in ids[source] and row[1] in ids[target], (key, row)
            pair = (source, row[0], target, row[1])
            assert pair not in pairs[rel], (key, row)
            pairs[rel].add(pair)
    for a, b, _ in network["knows"]:
        assert a < b, "a friendship is stored once, from the smaller id"


def test_same_scale_and_seed_give_the_same_network(network):
    assert snb_network.generate(SCALE, SEED) == network
    assert snb_network.generate(SCALE, SEED + 1)["knows"] != network["knows"]


def test_every_read_answers_every_parameter_set(answers):
    sets, got = answers
    for name in bench.QUERIES:
        assert len(sets[name]) == bench.SETS
        assert len(got[name]) == bench.SETS, name
    # the parameter sets are drawn so that the reads find something
    for name in ["is1_profile", "is3_friends", "ic4_friends_new_post_tags", "ic6_tag_cooccurrence",
                 "bi1_posting_summary", "bi6_messages_by_thread", "bi7_likes_per_tag_in_window"]:
        assert sum(1 for rows in got[name] if rows) >= bench.SETS // 2, name


# ---- a plain model of a few reads over the generated rows


class Model:
    def __init__(self, g):
        self.g = g
        self.person = {row[0]: row for row in g["person"]}
        self.friends = collections.defaultdict(dict)
        for a, b, since in g["knows"]:
            self.friends[a][b] = since
            self.friends[b][a] = since
        self.posts = {row[0]: row for row in g["post"]}
        self.messages = {row[0]: row for row in g["post"] + g["comment"]}
        self.creator = dict(g["post_creator"] + g["comment_creator"])
        self.tags = collections.defaultdict(set)
        for m, t in g["post_tag"] + g["comment_tag"]:
            self.tags[m].add(t)
        self.tag_name = dict(g["tag"])
        self.replies = collections.defaultdict(list)
        for c, parent in g["reply_post"] + g["reply_comment"]:
            self.replies[parent].append(c)
        self.forum = {row[0]: row for row in g["forum"]}
        self.likes = g["likes_post"] + g["likes_comment"]

    def within_two(self, p):
        out = set(self.friends[p])
        for f in list(out):
            out |= set(self.friends[f])
        out.discard(p)
        return out

    def is3_friends(self, personId):
        rows = [[f, self.person[f][1], since] for f, since in self.friends[personId].items()]
        return sorted(rows, key=lambda r: (-r[2], r[0]))

    def ic4_friends_new_post_tags(self, personId, startDate, endDate):
        n = collections.Counter()
        for m, (_, created, *_rest) in self.posts.items():
            if self.creator[m] in self.friends[personId] and startDate <= created < endDate:
                for t in self.tags[m]:
                    n[self.tag_name[t]] += 1
        return [[t, c] for t, c in sorted(n.items(), key=lambda x: (-x[1], x[0]))][:10]

    def ic5_forums_joined_after(self, personId, maxDate):
        reach = self.within_two(personId)
        forums = {f for f, p, joined in self.g["has_member"] if p in reach and joined > maxDate}
        return [[f, self.forum[f][1]] for f in sorted(forums)][:20]

    def ic6_tag_cooccurrence(self, personId, tagName):
        reach = self.within_two(personId)
        n = collections.Counter()
        for m in self.posts:
            names = {self.tag_name[t] for t in self.tags[m]}
            if self.creator[m] in reach and tagName in names:
                for other in names - {tagName}:
                    n[other] += 1
        return [[t, c] for t, c in sorted(n.items(), key=lambda x: (-x[1], x[0]))][:10]

    def bi1_posting_summary(self, date):
        groups = collections.defaultdict(lambda: [0, 0])
        for m, row in self.messages.items():
            created, length = row[1], row[2]
            if created < date:
                cls = 0 if length < 40 else 1 if length < 80 else 2 if length < 160 else 3
                g = groups[(created // 100000000, cls)]
                g[0] += 1
                g[1] += length
        return [[y, c, n, s] for (y, c), (n, s) in sorted(groups.items(), key=lambda x: (-x[0][0], x[0][1]))]

    def bi6_messages_by_thread(self, startDate, endDate):
        def descendants(m):
            return sum(1 + descendants(c) for c in self.replies[m])
        rows = [[m, descendants(m)] for m, row in self.posts.items() if startDate <= row[1] < endDate]
        return sorted((r for r in rows if r[1]), key=lambda r: (-r[1], r[0]))[:20]

    def bi7_likes_per_tag_in_window(self, startDate, endDate):
        n = collections.Counter()
        for _, m, liked in self.likes:
            if startDate <= liked < endDate:
                for t in self.tags[m]:
                    n[self.tag_name[t]] += 1
        return [[t, c] for t, c in sorted(n.items(), key=lambda x: (-x[1], x[0]))][:10]


@pytest.mark.parametrize("name", ["is3_friends", "ic4_friends_new_post_tags", "ic5_forums_joined_after",
                                  "ic6_tag_cooccurrence", "bi1_posting_summary", "bi6_messages_by_thread",
                                  "bi7_likes_per_tag_in_window"])
def test_reads_answer_as_a_walk_over_the_rows(network, answers, name):
    sets, got = answers
    model = Model(network)
    expected = [getattr(model, name)(**params) for params in sets[name]]
    assert got[name] == expected


@pytest.mark.parametrize("rows, ordered, expected", [
    ([[2, "b"], [1, "a"]], False, [[1, "a"], [2, "b"]]),
    ([[2, "b"], [1, "a"]], True, [[2, "b"], [1, "a"]]),
    ([[1, 0.1 + 0.2]], True, [[1, 0.3]]),
])
def test_answers_are_compared_in_order_only_where_the_read_fixes_it(rows, ordered, expected):
    assert bench.normalised(rows, ordered) == expected


def test_frames_of_the_network_load_into_tovlex_with_every_relationship(network):
    import tovlex
    kg = tovlex.KnowledgeGraph()
    bench.fill(kg, network, pd)
    loaded = kg.cypher("MATCH ()-[r]->() RETURN count(r) AS n").to_list()[0]["n"]
    assert loaded == sum(len(network[key]) for key, *_ in snb_network.RELATIONSHIPS)
    nodes = kg.cypher("MATCH (n) RETURN count(n) AS n").to_list()[0]["n"]
    assert nodes == sum(len(network[key]) for key, *_ in snb_network.NODES)
