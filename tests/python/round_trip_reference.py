"""Random graphs for the round-trip reference and the facts compared across a trip.

A graph holds labels and relationship types of mixed case and punctuation, labels beside a type
on some of its nodes, titles a link or a table reads as its own syntax, titles spelling a
type's name and titles of lists and maps, properties named like the formats' own keys and like
every key a vault build reads for itself, texts that read as links, tags or a front-matter
fence, ids of every kind (NaN, null and the empty text among them), lists, maps (nested and
empty), floats of every digit and NaN and infinities inside lists and maps, big integers, NaN
and infinities, time series and vectors. Its facts are every element with its kind: nodes by (type, id) with
every label they hold beside the type, relationships with their properties, the time series and
the vectors. What an export says it changes is applied to the facts that went out (each saying
with the count it names); what then still differs is a silent change."""

import datetime
import math
import random
from collections import Counter

import tovlex
from tovlex import _tovlex_okf as okf

LABELS = ["Person", "work_item", "Sub-Type"]
# Labels some nodes of a type hold beside it.
EXTRA_LABELS = ["VIP", "Gold-tier"]
# The facts' key for a node's labels beside its type: no property can be named so.
LABELS_FACT = ":labels"
REL_TYPES = ["KNOWS", "knows", "worksAt", "HAS-PART", "LINKS_TO"]
TITLES = ["C# basics", "Issue #12", "a ]] b", "x | y", "[draft] ^v2", "Person", "work_item",
          "Plain title", None]
# (property name, value maker): one kind per name; names the formats use for themselves.
PROPERTIES = [
    ("type", lambda r, k: r.choice(["employee", "contractor"])),
    ("file_path", lambda r, k: f"src/mod{k}.py"),
    ("concept_id", lambda r, k: f"C-{k}"),
    ("source_id", lambda r, k: k),
    ("connection_type", lambda r, k: "x"),
    ("score", lambda r, k: k + 0.25),
    ("count", lambda r, k: -k),
    ("big", lambda r, k: 12345678901234567000 // 1000 + k),  # past the floats' exact integers
    ("flag", lambda r, k: k % 2 == 0),
    ("day", lambda r, k: datetime.date(2024, 1, 1 + k % 28)),
    ("names", lambda r, k: ["a", f"b{k}"]),
    ("nums", lambda r, k: [k, k + 1]),
    ("note", lambda r, k: r.choice(["a: b", "yes", "007", " lead", "x #y", "plain"])),
    # Texts a vault reads as its own syntax: links, a tag, a front-matter fence.
    ("see", lambda r, k: r.choice(["[[Person]]", "[[Nowhere]]", "#tag", "---", "[[a|b]]"])),
    ("refs", lambda r, k: ["[[Plain title]]", f"[[n{k}]]"]),
    ("m", lambda r, k: {"k": k, "j": "x", "n": {"z": [1, 2]}}),
    ("e", lambda r, k: {}),
    ("f", lambda r, k: r.choice([math.nan, math.inf, -math.inf, 1.5])),
]
# Floats inside lists and maps with more digits than two decimals hold, and NaN and the
# infinities inside them; drawn apart from PROPERTIES, so that the rest of a seed's graph stays
# as it was.
INNER_FLOATS = [
    ("fl", lambda r, k: [k / 3, 1e-7 * k, 123456.789, 2.0]),
    ("fm", lambda r, k: {"x": k / 7, "y": [0.1 + 0.2]}),
    ("nl", lambda r, k: [1.5, r.choice([math.nan, math.inf, -math.inf])]),
    ("nm", lambda r, k: {"q": r.choice([math.nan, math.inf, -math.inf]),
                         "d": {"z": [r.choice([math.nan, -math.inf])]}}),
]
# Properties named like every key a vault build reads for itself.
PROPERTIES += [(name, lambda r, k: r.choice(["urgent", "b"])) for name in
               ("tags", "aliases", "labels", "parent", "cssclasses", "kg_skip")]
OWN_NAMED_TYPE, OWN_NAMED_REL_TYPE = "sqlite_stat", "SQLite_link"
# Types keyed by floats, one infinity in each (a format may write two of them alike).
FLOAT_KEYS = [("Reading", 0.5), ("Reading", math.inf), ("Depth", -math.inf), ("Depth", 2.5)]
SERIES_TYPE = "Station"
VECTOR_TYPE, VECTOR_COLUMN = "Station", "s"


def _node_id(kind, k):
    return {"str": f"n{k}", "int": k, "float": k + 0.5, "bool": k == 1,
            "date": datetime.date(2023, 5, 1 + k)}[kind]


def _add_node(g, r, label, node_id, k, inner, collection_titles=True):
    """Creates a node of `label` with a drawn title (at times, with `collection_titles`, one of
    INNER_FLOATS), properties (those of INNER_FLOATS drawn by `inner`) and labels beside the
    type; its element id (an id such as NaN is matched by no equality)."""
    props = {"id": node_id}
    title = r.choice(TITLES)
    if title is not None:
        props["title"] = title
    for name, make in r.sample(PROPERTIES, r.randint(0, 5)):
        props[name] = make(r, k)
    for name, make in inner.sample(INNER_FLOATS, inner.randint(0, 2)):
        props[name] = make(inner, k)
    # Now and then a title of a list or map, floats and non-finite values inside.
    if inner.random() < 0.15:
        title = inner.choice(INNER_FLOATS)[1](inner, k)
        if collection_titles:
            props["title"] = title
    # A pattern map names only properties the type knows: the others are SET.
    fixed = {k: v for k, v in props.items() if k in ("id", "title")}
    rest = {k: v for k, v in props.items() if k not in fixed}
    keys = ", ".join(f"`{name}`: $f_{name}" for name in fixed)
    sets = ", ".join(f"n.`{name}` = $p{i}" for i, name in enumerate(rest))
    [row] = g.cypher(f"CREATE (n:`{label}` {{{keys}}})" + (f" SET {sets}" if sets else "") +
                     " RETURN elementId(n) AS e",
                     params={**{f"f_{k}": v for k, v in fixed.items()},
                             **{f"p{i}": v for i, v in enumerate(rest.values())}}).to_list()
    for extra in EXTRA_LABELS:
        if r.random() < 0.3:
            g.cypher(f"MATCH (n) WHERE elementId(n) = $e SET n:`{extra}`", params={"e": row["e"]})
    return row["e"]


# What a vault build adds to a note beyond what the note holds.
BUILD_OWN_PROPERTIES = ("file_path", "concept_id", "body")


def _copy_notes(g, want, root):
    """Copies into `g` the notes a vault build of `root` makes (each note with the values its
    front matter holds, the build's own fields and folders aside) and the relationships between
    them; checks first that the build holds `want`. Their element ids in `g`."""
    built = okf.build(str(root), dialect="obsidian")
    got = facts(built, skip_labels=("Folder", "Tag"), skip_properties=BUILD_OWN_PROPERTIES)
    assert got == want, "\n".join(want.differences(got))
    copied = {}
    for row in built.cypher("MATCH (n) WHERE NOT n:Folder RETURN labels(n)[0] AS l, n.id AS i, "
                            "n.title AS t, properties(n) AS p").to_list():
        props = {k: v for k, v in row["p"].items() if k not in BUILD_OWN_PROPERTIES
                 and k not in ("id", "title") and not (k == "type" and v == row["l"])}
        [made] = g.cypher(f"CREATE (n:`{row['l']}` {{id: $i, title: $t}}) SET n += $p "
                          "RETURN elementId(n) AS e",
                          params={"i": row["i"], "t": row["t"], "p": props}).to_list()
        copied[row["i"]] = made["e"]
    for row in built.cypher("MATCH (a)-[r]->(b) WHERE NOT a:Folder AND NOT b:Folder "
                            "RETURN a.id AS a, type(r) AS r, b.id AS b").to_list():
        g.cypher(f"MATCH (a), (b) WHERE elementId(a) = $a AND elementId(b) = $b "
                 f"CREATE (a)-[:`{row['r']}`]->(b)",
                 params={"a": copied[row["a"]], "b": copied[row["b"]]})
    return list(copied.values())


def random_graph(seed, g=None, notes=None, collection_titles=True):
    """A graph of about twenty nodes and thirty relationships, the same for the same seed. With
    `notes` (a folder), it also holds the build of hand-written notes written there; without
    `collection_titles`, no title is a list or map (the rest of the graph stays as it is)."""
    r = random.Random(seed)
    inner = random.Random(f"inner floats {seed}")
    g = g if g is not None else tovlex.KnowledgeGraph()
    nodes = []  # element ids
    if notes is not None:
        nodes += _copy_notes(g, hand_written_notes(seed, notes), notes)
    k = 0
    for label in LABELS:
        kinds = ["str", "str", "int", "float", "date", "bool"]
        r.shuffle(kinds)
        used_bool = False
        for kind in kinds[: r.randint(3, 6)]:
            k += 1
            if kind == "bool":
                if used_bool:
                    continue
                used_bool = True
            nodes.append(_add_node(g, r, label, _node_id(kind, 1 if kind == "bool" else k), k,
                                    inner, collection_titles))
    # Ids that equal no id (NaN, null) and an empty text, each on a node of a drawn type of
    # its own (a format may write two of them alike).
    for label, node_id in zip(r.sample(LABELS, 3), (math.nan, None, "")):
        k += 1
        nodes.append(_add_node(g, r, label, node_id, k, inner, collection_titles))
    stations = [f"st{i}" for i in range(3)]
    for i, sid in enumerate(stations):
        [row] = g.cypher(f"CREATE (n:{SERIES_TYPE} {{id: $id, title: $t, s: $s}}) "
                         "RETURN elementId(n) AS e",
                         params={"id": sid, "t": f"Station {i}", "s": f"text {i}"}).to_list()
        nodes.append(row["e"])
    g.set_timeseries(SERIES_TYPE, resolution="month", channels=["rain", "temp"])
    for i, sid in enumerate(stations[:2]):
        g.set_time_index(sid, ["2020-1", "2020-2"])
        g.add_ts_channel(sid, "rain", [1.5 + i, 2.5])
        g.add_ts_channel(sid, "temp", [-1.0, float(i)])
    g.set_embeddings(VECTOR_TYPE, VECTOR_COLUMN, {stations[0]: [1.0, 0.0], stations[1]: [0.5, 0.5]})
    pairs = set()
    for _ in range(30):
        a, b = r.sample(nodes, 2)
        rel = r.choice(REL_TYPES)
        if (a, rel, b) in pairs:
            continue
        pairs.add((a, rel, b))
        props = {}
        if r.random() < 0.4:
            props["w"] = r.randint(1, 9)
        if r.random() < 0.2:
            props["since"] = datetime.date(2020, 1, 2)
        for name, make in inner.sample(INNER_FLOATS, inner.randint(0, 1)):
            props[name] = make(inner, len(pairs))
        sets = ", ".join(f"r.{name} = $r_{name}" for name in props)
        g.cypher("MATCH (a), (b) WHERE elementId(a) = $a AND elementId(b) = $b "
                 f"CREATE (a)-[r:`{rel}`]->(b)" + (f" SET {sets}" if sets else ""),
                 params={"a": a, "b": b, **{f"r_{n}": v for n, v in props.items()}})
    # A node type and a relationship type named as SQLite names its own tables; a type keyed
    # by floats, an infinity among them, with relationships to each.
    k += 1
    own = _add_node(g, inner, OWN_NAMED_TYPE, f"n{k}", k, inner, collection_titles)
    g.cypher(f"MATCH (a), (b) WHERE elementId(a) = $a AND elementId(b) = $b "
             f"CREATE (a)-[:`{OWN_NAMED_REL_TYPE}`]->(b)",
             params={"a": own, "b": inner.choice(nodes)})
    for label, node_id in FLOAT_KEYS:
        k += 1
        e = _add_node(g, inner, label, node_id, k, inner, collection_titles)
        # A relationship type whose rows name only an infinity: its key column is text.
        rel = "KNOWS" if math.isfinite(node_id) else "PEAKS_AT"
        g.cypher("MATCH (a), (b) WHERE elementId(a) = $a AND elementId(b) = $b "
                 f"CREATE (a)-[:{rel}]->(b)", params={"a": inner.choice(nodes), "b": e})
    _vault_items(g, random.Random(f"vault items {seed}"))
    return g


# Nodes drawn apart as well, for what a vault export writes of them: a note whose body links
# state a relationship the graph holds, one the graph no longer holds (deleted, and linked
# twice), one to no node,
# and one to the title of one of two notes whose titles differ in case only (the graph relates
# it to that twin); tags written as a text or a list naming the node's own Tag nodes, and a
# TAGGED relationship no tag names; a value nested deeper than a vault build reads.
PAGE_TYPE, TAG_TYPE = "Page", "Tag"
TAG_NAMES = ["alpha", "Beta"]
# Where a vault build sends a link it finds no note for: a provisional node of that name.
PROVISIONAL_TYPE = "Concept"


def nested_value(r, depth):
    """Lists and maps nested `depth` levels, a list and a text innermost."""
    value = [1, "x"]
    for _ in range(depth - 1):
        value = [value] if r.random() < 0.7 else {"k": value}
    return value


def _vault_items(g, r):
    def page(node_id, title, **props):
        sets = "".join(f" SET n.`{name}` = $p_{name}" for name in props)
        g.cypher(f"CREATE (n:{PAGE_TYPE} {{id: $i, title: $t}})" + sets,
                 params={"i": node_id, "t": title, **{f"p_{k}": v for k, v in props.items()}})

    def relate(a, rel, b, label=PAGE_TYPE):
        g.cypher(f"MATCH (a:{PAGE_TYPE} {{id: $a}}), (b:{label} {{id: $b}}) "
                 f"CREATE (a)-[:{rel}]->(b)", params={"a": a, "b": b})

    twin = r.choice(["Twin", "twin"])
    page("pg-twin-1", twin)
    page("pg-twin-2", twin.upper())
    page("pg-kept", "Kept")
    page("pg-gone", "Gone")
    # The deleted one is linked twice, once by its title: a build makes one relationship of
    # the two.
    links = ["[[pg-kept]]", "[[pg-gone]]", r.choice(["[[Gone]]", "[[gone]]"]), "[[Nowhere]]",
             f"[[{twin.upper()}]]"]
    r.shuffle(links)
    page("pg-links", "Links", body="See " + ", ".join(links) + ".\n")
    for end in ("pg-kept", "pg-gone", "pg-twin-2"):
        relate("pg-links", "LINKS_TO", end)
    g.cypher(f"MATCH (:{PAGE_TYPE} {{id: 'pg-links'}})-[r:LINKS_TO]->(:{PAGE_TYPE} "
             "{id: 'pg-gone'}) DELETE r")
    for name in TAG_NAMES:
        g.cypher(f"CREATE (:{TAG_TYPE} {{id: $t, title: $t}})", params={"t": name})
    one = r.choice(TAG_NAMES)
    page("pg-tag-text", "Tag text", tags=one)
    relate("pg-tag-text", "TAGGED", one, TAG_TYPE)
    page("pg-tag-list", "Tag list", tags=list(TAG_NAMES))
    for name in TAG_NAMES:
        relate("pg-tag-list", "TAGGED", name, TAG_TYPE)
    # Tagged, but neither its `tags` nor its body names the tag.
    page("pg-tag-none", "Tag none", **({"tags": "other"} if r.random() < 0.5 else {}))
    relate("pg-tag-none", "TAGGED", r.choice(TAG_NAMES), TAG_TYPE)
    page("pg-deep", "Deep", deep=nested_value(r, 64), keep=1)


def tagged_pairs(g):
    """(node key, tag name lower-cased) of each TAGGED relationship to a Tag node."""
    return Counter(((row["l"], typed_id(row["i"])), row["t"].lower()) for row in g.cypher(
        f"MATCH (n)-[:TAGGED]->(t:{TAG_TYPE}) RETURN labels(n)[0] AS l, n.id AS i, "
        "t.id AS t").to_list())


def typed_id(v):
    """An id with its kind; a null id is None, as the readers of every format give it."""
    return None if v is None else typed(v)


def typed(v):
    """A value with its kind, lists element by element."""
    if isinstance(v, list):
        return ("list", tuple(typed(x) for x in v))
    if isinstance(v, dict):
        return ("map", tuple(sorted((k, typed(x)) for k, x in v.items())))
    if isinstance(v, float) and math.isnan(v):
        return ("float", "nan")  # equal to itself, as a fact must be
    return (type(v).__name__, v)


def display(t):
    """The text a typed value is written as where only text fits."""
    kind, v = t
    if kind == "float" and v == "nan":
        return "NaN"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (datetime.date, datetime.datetime)):
        return v.isoformat()
    return str(v)


class Facts:
    """nodes: {(type, typed id): {"title": typed, name: typed value}}; rels: Counter of
    (source key, type, target key, sorted property pairs); series: {node key: series};
    vectors: {(type, column): {id: vector}}."""

    def __init__(self, nodes, rels, series, vectors):
        self.nodes, self.rels, self.series, self.vectors = nodes, rels, series, vectors

    def __eq__(self, other):
        return (self.nodes, self.rels, self.series, self.vectors) == (
            other.nodes, other.rels, other.series, other.vectors)

    def differences(self, other):
        """What differs from `other`, element by element, for the assertion message."""
        out = []
        for key in sorted(set(self.nodes) | set(other.nodes), key=repr):
            if self.nodes.get(key) != other.nodes.get(key):
                out.append(f"node {key}: {self.nodes.get(key)} != {other.nodes.get(key)}")
        for rel in sorted((self.rels - other.rels) + (other.rels - self.rels), key=repr):
            out.append(f"relationship {rel}: {self.rels[rel]} != {other.rels[rel]}")
        if self.series != other.series:
            out.append(f"series {self.series} != {other.series}")
        if self.vectors != other.vectors:
            out.append(f"vectors {self.vectors} != {other.vectors}")
        return out


def facts(g, skip_labels=(), skip_properties=()):
    """The facts of `g`, leaving out nodes of `skip_labels` and properties of `skip_properties`."""
    nodes = {}
    for row in g.cypher("MATCH (n) RETURN labels(n) AS ls, n.id AS id, n.title AS t, "
                        "properties(n) AS p").to_list():
        row["l"] = row["ls"][0]
        if row["l"] in skip_labels:
            continue
        # properties(n) names the id, the title and, without a property of that name, the type
        props = {k: typed(v) for k, v in row["p"].items()
                 if k not in ("id", "title") and k not in skip_properties and v is not None
                 and not (k == "type" and v == row["l"])}
        props["title"] = typed(row["t"])
        if row["ls"][1:]:
            props[LABELS_FACT] = ("labels", tuple(sorted(row["ls"][1:])))
        nodes[(row["l"], typed_id(row["id"]))] = props
    rels = Counter()
    for row in g.cypher("MATCH (a)-[r]->(b) RETURN labels(a)[0] AS la, a.id AS a, type(r) AS r, "
                        "properties(r) AS p, labels(b)[0] AS lb, b.id AS b").to_list():
        if row["la"] in skip_labels or row["lb"] in skip_labels:
            continue
        rels[((row["la"], typed_id(row["a"])), row["r"], (row["lb"], typed_id(row["b"])),
              tuple(sorted((k, typed(v)) for k, v in row["p"].items()
                           if not (k == "type" and v == row["r"]))))] += 1
    series = {}
    for label in sorted((g.timeseries_config() or {})):
        for row in g.cypher(f"MATCH (n:`{label}`) RETURN n.id AS id").to_list():
            ts = g.timeseries(row["id"])
            if ts and ts["keys"]:
                series[(label, typed(row["id"]))] = ts
    vectors = {}
    stored = g.embeddings(VECTOR_TYPE, VECTOR_COLUMN) if g.embedding_dim(
        VECTOR_TYPE, VECTOR_COLUMN) else None
    if stored:
        vectors[(VECTOR_TYPE, VECTOR_COLUMN)] = {k: [round(x, 6) for x in v]
                                                 for k, v in stored.items()}
    return Facts(nodes, rels, series, vectors)


def retype_ids(f, label, make):
    """The facts with the ids of `label` made by `make` from the typed id (endpoints too)."""
    def key(k):
        return (k[0], make(k[1])) if k[0] == label else k
    f.nodes = {key(k): v for k, v in f.nodes.items()}
    f.rels = Counter({(key(a), t, key(b), p): n for (a, t, b, p), n in f.rels.items()})
    f.series = {key(k): v for k, v in f.series.items()}


# ---- hand-written notes ---------------------------------------------------------------------

# Values an anchor of a hand-written note names: (YAML, the value a build reads).
ANCHORED_SCALARS = [("Ann", "Ann"), ("7", 7), ('"007"', "007"), ("2.5", 2.5), ("true", True),
                    ("[1, two]", [1, "two"]), ("''", "")]
ANCHORED_MAPS = [{"color": "red", "size": 2}, {"size": 5, "shape": "round"},
                 {"font": {"size": 1, "face": "x"}, "w": 1}]
# The folder of the notes, and the type some of them name through an alias instead.
NOTES_FOLDER, ALIASED_TYPE = "Notes", "Memo"


class OneMap(dict):
    """A mapping written `!!map`: one map value rather than keys nested under a dotted name."""


def _yaml(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, dict):
        return "{" + ", ".join(f"{k}: {_yaml(x)}" for k, x in v.items()) + "}"
    if isinstance(v, str):
        return '"' + v + '"'
    return str(v)


def _map_yaml(r, m, indent):
    """A map as flow or as block YAML, after its key and anchor."""
    if r.random() < 0.5:
        return " " + _yaml(m)
    pad = " " * indent
    return "".join(f"\n{pad}{k}:" + (_map_yaml(r, v, indent + 2) if isinstance(v, dict)
                                     else f" {_yaml(v)}") for k, v in m.items())


def _merged(*maps):
    """The keys of `maps` merged as a YAML merge key does: the first map holding a key gives it."""
    out = {}
    for m in reversed(maps):
        out.update(m)
    return out


def _flat(props, prefix=""):
    out = {}
    for k, v in props.items():
        name = prefix + k
        if isinstance(v, dict) and not isinstance(v, OneMap):
            out.update(_flat(v, name + "."))
        else:
            out[name] = typed(dict(v) if isinstance(v, OneMap) else v)
    return out


def hand_written_notes(seed, root):
    """Writes into `root` notes by hand, as a person does: front matter whose values are YAML
    aliases of anchored texts, numbers, lists and maps, of links and of the keys a build reads
    for itself (the type, the title), and merge keys (`<<: *a`, `<<: [*a, *b]`, into the note
    itself). Returns the facts a vault build of `root` should hold (its folders, tags and own
    fields aside)."""
    r = random.Random(seed)
    count = r.randint(3, 5)
    types = [ALIASED_TYPE if r.random() < 0.4 else NOTES_FOLDER for _ in range(count)]
    nodes, rels = {}, Counter()
    (root / NOTES_FOLDER).mkdir(parents=True)
    for k in range(count):
        lines, props = [f"id: m{k}"], {}
        key = (types[k], ("str", f"m{k}"))
        if types[k] == ALIASED_TYPE:
            lines += [f"kind: &t {ALIASED_TYPE}", "type: *t"]
            props["kind"] = ALIASED_TYPE
        title = f"Title {k}"
        if r.random() < 0.5:
            lines += [f"caption: &n {title}", "title: *n"]
            props["caption"] = title
        else:
            title = f"m{k}"  # after the file name
        text, value = r.choice(ANCHORED_SCALARS)
        lines.append(f"who: &s {text}")
        props["who"] = value
        for name in r.sample(["owner", "lead"], r.randint(1, 2)):
            lines.append(f"{name}: *s")
            props[name] = value
        if r.random() < 0.5:
            lines.append("team: [*s, Bob]")
            props["team"] = [value, "Bob"]
        a, b = r.sample(ANCHORED_MAPS, 2)
        lines.append("base: &a" + _map_yaml(r, a, 2))
        lines.append("more: &b" + _map_yaml(r, b, 2))
        props["base"], props["more"] = a, b
        if r.random() < 0.7:
            lines.append("style: *a")
            props["style"] = a
        # A merge with a key of the map's own, which wins whether it is written first or last.
        own = r.choice(sorted(a) + ["extra"])
        first = r.random() < 0.5
        lines.append("look: {" + (f"{own}: 9, <<: *a" if first else f"<<: *a, {own}: 9") + "}")
        props["look"] = {**a, own: 9}
        lines.append(r.choice(["both: {<<: [*a, *b]}", "both:\n  <<: [*a, *b]"]))
        props["both"] = _merged(a, b)
        if r.random() < 0.5:
            lines.append("whole: !!map {<<: *b, k: 1}")
            props["whole"] = OneMap({**b, "k": 1})
        if r.random() < 0.4:
            lines.append("<<: *b")  # into the note itself, beside its own keys
            props = {**b, **props}
        if k > 0:
            j = r.randrange(k)
            lines += [f'see: &l "[[m{j}]]"', "also: *l"]
            for rel in ("SEE", "ALSO"):
                rels[(key, rel, (types[j], ("str", f"m{j}")), ())] += 1
        (root / NOTES_FOLDER / f"m{k}.md").write_text(
            "---\n" + "\n".join(lines) + "\n---\nText.\n")
        nodes[key] = {**_flat(props), "title": ("str", title)}
    want = Facts(nodes, rels, {}, {})
    want.floated = floats_beside_integers(nodes.items())
    return want


def floats_beside_integers(nodes):
    """What a vault build makes of the (key, properties) of `nodes`: the integers of a type
    under a key that holds floats of that type too come back as floats. The (type, key) pairs
    of those, in order."""
    nodes = list(nodes)
    kinds = {}
    for (label, _), props in nodes:
        for name, (kind, _) in props.items():
            kinds.setdefault((label, name), set()).add(kind)
    for (label, _), props in nodes:
        for name, (kind, v) in props.items():
            if kind == "int" and "float" in kinds[(label, name)]:
                props[name] = ("float", float(v))
    return sorted(k for k, seen in kinds.items() if {"int", "float"} <= seen)


# ---- a linked vault, built and edited -------------------------------------------------------

LINKED_STEMS = ["Ann", "Bob", "Cy", "Dee", "Eve", "Fay"]
# Two notes whose file names differ in case only; the upper one has an id of its own.
TWIN_FILES = {"NOTE.md": "id: n-upper", "Note.md": None}
LINKED_TAGS = ["alpha", "beta"]
# The relationship types the bodies' links make: plain links, links under a Related heading,
# and a directive's.
BODY_LINK_TYPES = ("LINKS_TO", "RELATED", "DEPENDS_ON")
INLINE_TAGS = ["gamma", "delta"]


def linked_vault(seed, root):
    """Writes into `root` notes that link each other in their bodies (by file name, by another
    case of it, with a label, to the case-only twins, to a note not written), with tags as a
    text, as a list and inline. Returns the inline tags of each note, by the note's id."""
    r = random.Random(f"linked vault {seed}")
    root.mkdir(parents=True)
    names = LINKED_STEMS + ["NOTE", "Note"]
    inline = {}
    for name, front in TWIN_FILES.items():
        (root / name).write_text((f"---\n{front}\n---\n" if front else "") + f"{name[:-3]} twin.\n")
    for stem in LINKED_STEMS:
        front = []
        kind = r.choice(["text", "list", "none"])
        if kind == "text":
            front.append(f"tags: {r.choice(LINKED_TAGS)}")
        elif kind == "list":
            front.append(f"tags: [{', '.join(r.sample(LINKED_TAGS, r.randint(1, 2)))}]")
        links = []
        others = [n for n in names if n != stem]
        for target in r.sample(others, r.randint(1, 4)):
            links.append(r.choice([f"[[{target}]]", f"[[{target.lower()}]]",
                                   f"[[{target}|that one]]", f"[that one]({target}.md)"]))
        if r.random() < 0.3:
            links.append("[[Missing]]")
        tags = r.sample(INLINE_TAGS, r.randint(0, 1))
        inline[stem] = {t.lower() for t in tags}
        body = "Works with " + ", ".join(links) + "." + "".join(f" #{t}" for t in tags) + "\n"
        # Links of other types: under a heading that types them, and in a directive.
        if r.random() < 0.5:
            body += f"\n## Related\n- [[{r.choice(others)}]]\n"
        if r.random() < 0.5:
            body += f"\n<!-- tovlex depends_on: [[{r.choice(others)}]] -->\n"
        (root / f"{stem}.md").write_text((f"---\n" + "\n".join(front) + "\n---\n" if front else "")
                                         + body)
    return inline


def random_vault_edits(g, seed):
    """Edits a build of `linked_vault` as a user does: relationships deleted, a note deleted
    with its relationships, tags taken away, changed and added."""
    r = random.Random(f"vault edits {seed}")
    rels = g.cypher("MATCH (a:Note)-[r]->(b) WHERE type(r) IN $types RETURN elementId(r) AS e "
                    "ORDER BY a.id, type(r), b.id",
                    params={"types": list(BODY_LINK_TYPES)}).to_list()
    for row in r.sample(rels, len(rels) // 3):
        g.cypher("MATCH ()-[r]->() WHERE elementId(r) = $e DELETE r", params={"e": row["e"]})
    g.cypher("MATCH (n:Note {id: $i}) DETACH DELETE n", params={"i": r.choice(LINKED_STEMS)})
    tagged = g.cypher("MATCH (n:Note)-[r:TAGGED]->(:Tag) RETURN elementId(r) AS e, n.id AS n "
                      "ORDER BY n, e").to_list()
    if tagged:
        g.cypher("MATCH ()-[r]->() WHERE elementId(r) = $e DELETE r",
                 params={"e": r.choice(tagged)["e"]})
    left = [row["i"] for row in g.cypher("MATCH (n:Note) WHERE n.tags IS NOT NULL "
                                         "RETURN n.id AS i ORDER BY i").to_list()]
    if left:
        g.cypher("MATCH (n:Note {id: $i}) SET n.tags = $t",
                 params={"i": r.choice(left), "t": r.choice(["other", LINKED_TAGS[0]])})
    notes = [row["i"] for row in g.cypher("MATCH (n:Note) RETURN n.id AS i ORDER BY i").to_list()]
    g.cypher("MERGE (t:Tag {id: $t}) WITH t MATCH (n:Note {id: $i}) CREATE (n)-[:TAGGED]->(t)",
             params={"t": r.choice(LINKED_TAGS), "i": r.choice(notes)})
    # A relationship no body states, and a note retitled, at times as a link of another names
    # a note not written.
    a, b = r.sample(notes, 2)
    g.cypher(f"MATCH (a:Note {{id: $a}}), (b:Note {{id: $b}}) "
             f"CREATE (a)-[:{r.choice(BODY_LINK_TYPES)}]->(b)", params={"a": a, "b": b})
    g.cypher("MATCH (n:Note {id: $i}) SET n.title = $t",
             params={"i": r.choice(notes), "t": r.choice(["Retitled", "Missing", "bob"])})
