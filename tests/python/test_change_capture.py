"""Change data capture from Cypher: enabling, status, cursors, db.cdc.query and its selectors."""

import re

import pytest

import tovlex

PREFIX = "Cypher execution error: "
NOT_ENABLED = (
    "{}: change data capture is not enabled on this graph. Start it with CALL db.cdc.enable() "
    "— the log is opt-in runtime state, so nothing was recorded before it was enabled.")
NOT_A_CURSOR = (
    "db.cdc.query: '{}' is not a change-stream cursor. A cursor is the opaque string "
    "db.cdc.current() or db.cdc.earliest() returns — pass one of those back unmodified rather "
    "than building one.")
CURSOR = re.compile(r"^cdc:[0-9a-f]{16}:[0-9a-f]{16}$")


def failure(g, query):
    with pytest.raises(tovlex.CypherExecutionError) as info:
        g.cypher(query)
    text = str(info.value)
    assert text.startswith(PREFIX)
    return text[len(PREFIX):]


def rows(g, query):
    return g.cypher(query).to_list()


def one(g, query):
    [row] = rows(g, query)
    return row


def enable(g, args=""):
    return one(g, "CALL db.cdc.enable(%s)" % args)


def status(g):
    return one(g, "CALL db.cdc.status()")


def changes(g, args="", columns=("operation", "elementType", "nodeType", "nodeId")):
    out = rows(g, "CALL db.cdc.query(%s)" % args)
    return [tuple(r[c] for c in columns) for r in out]


def current(g):
    return one(g, "CALL db.cdc.current()")["id"]


@pytest.fixture
def g():
    return tovlex.KnowledgeGraph()


@pytest.fixture
def capturing():
    g = tovlex.KnowledgeGraph()
    enable(g)
    return g


def test_status_of_a_graph_that_never_captured(g):
    assert rows(g, "CALL db.cdc.status()") == [
        {"enabled": False, "epoch": None, "capacity": None, "enrichment": None,
         "buffered": None, "earliest": None, "current": None}]


@pytest.mark.parametrize("query, name", [
    ("CALL db.cdc.current()", "db.cdc.current"),
    ("CALL db.cdc.earliest()", "db.cdc.earliest"),
    ("CALL db.cdc.query()", "db.cdc.query"),
    # The capture check comes before the argument checks.
    ("CALL db.cdc.current({bogus: 1})", "db.cdc.current"),
    ("CALL db.cdc.query({bogus: 1})", "db.cdc.query"),
])
def test_reads_without_capture_are_refused(g, query, name):
    assert failure(g, query) == NOT_ENABLED.format(name)


def test_enable_then_a_create_is_read_back_from_the_cursor(g):
    row = enable(g)
    assert set(row) == {"enabled", "epoch", "capacity", "enrichment", "cursor"}
    assert row["enabled"] is True and row["capacity"] == 65536 and row["enrichment"] == "off"
    assert re.fullmatch(r"cdc:[0-9a-f]{16}:0{16}", row["cursor"])
    assert int(row["cursor"][4:20], 16) == row["epoch"]
    st = status(g)
    assert (st["enabled"], st["buffered"], st["earliest"], st["current"]) == (True, 0, 1, 0)
    assert current(g) == one(g, "CALL db.cdc.earliest()")["id"] == row["cursor"]
    assert changes(g, "{from: '%s'}" % row["cursor"]) == []
    g.cypher("CREATE (:T {id: 1})")
    assert changes(g, "{from: '%s'}" % row["cursor"]) == [("create", "node", "T", 1)]
    st = status(g)
    assert (st["buffered"], st["earliest"], st["current"]) == (1, 1, 1)


def test_change_rows_carry_identity_images_and_their_own_cursor(capturing):
    g = capturing
    g.cypher("CREATE (:P {id: 1, name: 'Ann'}), (:P {id: 2, name: 'Bo'})")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:KNOWS {since: 2020}]->(b)")
    g.cypher("MATCH (p:P {id: 2}) SET p.name = 'Bob'")
    out = rows(g, "CALL db.cdc.query()")
    assert [r["seq"] for r in out] == list(range(1, len(out) + 1))
    assert [(r["operation"], r["elementType"]) for r in out] == [
        ("create", "node"), ("create", "node"), ("create", "relationship"), ("update", "node")]
    rel = out[2]
    assert (rel["relationshipType"], rel["srcType"], rel["srcId"], rel["tgtType"], rel["tgtId"],
            rel["nodeType"], rel["nodeId"]) == ("KNOWS", "P", 1, "P", 2, None, None)
    assert rel["state"] == {"after": {"properties": {"since": 2020}}, "before": None}
    upd = out[3]
    assert upd["state"]["before"] is None  # enrichment 'off'
    assert upd["state"]["after"]["properties"]["name"] == "Bob"
    assert upd["state"]["after"]["labels"] == ["P"]
    # A row's id is a cursor addressing that event: from it come exactly the later rows.
    assert [r["seq"] for r in rows(g, "CALL db.cdc.query({from: '%s'})" % out[1]["id"])] == [3, 4]
    assert [r["seq"] for r in rows(g, "CALL db.cdc.query({maxRows: 2})")] == [1, 2]
    yielded = rows(g, "CALL db.cdc.query() YIELD seq AS s, operation RETURN s, operation")
    assert yielded[0] == {"s": 1, "operation": "create"}


def test_deletes_under_off_and_full(capturing):
    g = capturing
    g.cypher("CREATE (:P {id: 1, name: 'Ann'}), (:P {id: 2, name: 'Bo'})")
    mark = current(g)
    g.cypher("MATCH (p:P {id: 1}) DETACH DELETE p")
    [d] = rows(g, "CALL db.cdc.query({from: '%s'})" % mark)
    assert (d["operation"], d["nodeType"], d["nodeId"]) == ("delete", "P", 1)
    assert d["state"] == {"after": None, "before": None}
    enable(g, "{enrichment: 'full'}")
    mark = current(g)
    g.cypher("MATCH (p:P {id: 2}) DETACH DELETE p")
    [d] = rows(g, "CALL db.cdc.query({from: '%s'})" % mark)
    assert d["state"]["after"] is None
    assert d["state"]["before"]["properties"]["name"] == "Bo"


ONE_COMMIT_CASES = [
    # (statement, [(operation, nodeId, before properties or None, after properties or None)])
    ("CREATE (n:T {id: 5, x: 1}) SET n.x = 2",
     [("create", 5, None, {"x": 2})]),
    ("MATCH (n:T {id: 1}) SET n.x = 1 SET n.x = 2",
     [("update", 1, {"x": 0}, {"x": 2})]),
    ("CREATE (n:T {id: 5}) WITH n DELETE n",
     [("delete", 5, {}, None)]),
    # Each element is reported where the commit last touched it.
    ("MATCH (a:T {id: 1}) SET a.x = 1 CREATE (:T {id: 5}) SET a.x = 3",
     [("create", 5, None, {}), ("update", 1, {"x": 0}, {"x": 3})]),
    ("MATCH (a:T {id: 1}), (b:T {id: 2}) SET a.x = 1, b.x = 1",
     [("update", 1, {"x": 0}, {"x": 1}), ("update", 2, {"x": 0}, {"x": 1})]),
    ("MATCH (a:T {id: 1}), (b:T {id: 2}) SET a.x = 1, b.x = 1 SET a.x = 4",
     [("update", 2, {"x": 0}, {"x": 1}), ("update", 1, {"x": 0}, {"x": 4})]),
    # An update that changes nothing is still reported.
    ("MATCH (a:T {id: 1}) SET a.x = 0",
     [("update", 1, {"x": 0}, {"x": 0})]),
]


@pytest.mark.parametrize("statement, expected", ONE_COMMIT_CASES)
def test_one_commit_reports_each_element_once(g, statement, expected):
    g.cypher("CREATE (:T {id: 1, x: 0}), (:T {id: 2, x: 0})")
    enable(g, "{enrichment: 'full'}")
    g.cypher(statement)
    out = []
    for r in rows(g, "CALL db.cdc.query()"):
        state = r["state"]
        out.append((r["operation"], r["nodeId"],
                    state["before"] and state["before"]["properties"],
                    state["after"] and state["after"]["properties"]))
    assert out == expected


def test_a_small_ring_keeps_the_newest_events_of_a_commit(g):
    enable(g, "{capacity: 3}")
    g.cypher("UNWIND range(1, 5) AS i CREATE (:T {id: i})")
    out = rows(g, "CALL db.cdc.query()")
    assert [(r["seq"], r["nodeId"]) for r in out] == [(3, 3), (4, 4), (5, 5)]


SELECTOR_CASES = [
    ("[]", [1, 2, 3, 4, 5, 6]),
    ("[{operation: 'delete'}]", [6]),
    ("[{elementType: 'relationship'}]", [3]),
    ("[{nodeType: 'Q'}]", [2]),
    ("[{operation: 'delete'}, {nodeType: 'Q'}]", [2, 6]),
    ("[{nodeType: 'P'}, {operation: 'create'}]", [1, 2, 3, 4, 5, 6]),
    ("[{elementType: 'relationship', nodeType: 'P'}]", []),
    ("[{nodeId: 1}]", [1, 4]),
    ("[{nodeId: 1.0}]", []),
    ("[{nodeId: 3}]", [5, 6]),
    # A delete under 'off' carries no image, so no labels to match.
    ("[{labels: ['P']}]", [1, 4, 5]),
    ("[{labels: ['P', 'Missing']}]", []),
    ("[{relationshipType: 'R', srcId: 1, tgtType: 'Q'}]", [3]),
    ("[{srcId: 2}]", []),
]


@pytest.mark.parametrize("selectors, seqs", SELECTOR_CASES)
def test_selectors(capturing, selectors, seqs):
    g = capturing
    g.cypher("CREATE (:P {id: 1})")                                           # 1
    g.cypher("CREATE (:Q {id: 2})")                                           # 2
    g.cypher("MATCH (p:P {id: 1}), (q:Q {id: 2}) CREATE (p)-[:R]->(q)")       # 3
    g.cypher("MATCH (p:P {id: 1}) SET p.x = 1")                               # 4
    g.cypher("CREATE (:P {id: 3})")                                           # 5
    g.cypher("MATCH (p:P {id: 3}) DELETE p")                                  # 6
    assert status(g)["current"] == 6
    got = [r["seq"] for r in rows(g, "CALL db.cdc.query({selectors: %s})" % selectors)]
    assert got == seqs


def test_max_rows_counts_after_the_selectors(capturing):
    g = capturing
    for i in range(10):
        g.cypher("CREATE (:%s {id: %d})" % ("Hit" if i in (2, 5, 8) else "Miss", i))
    out = rows(g, "CALL db.cdc.query({selectors: [{nodeType: 'Hit'}], maxRows: 2})")
    assert [r["nodeId"] for r in out] == [2, 5]


def test_changes_to_needs_before_images(capturing):
    g = capturing
    g.cypher("CREATE (:P {id: 1, name: 'Ann', age: 3})")
    off_text = failure(g, "CALL db.cdc.query({selectors: [{changesTo: ['name']}]})")
    assert off_text.startswith("db.cdc.query: the 'changesTo' selector compares an event's "
                               "before- and after-images, and this log captures no before-image "
                               "(enrichment is 'off').")
    g.cypher("MATCH (p:P) SET p.name = 'Ann'")  # committed without a before-image
    enable(g, "{enrichment: 'full'}")
    mark = current(g)
    g.cypher("MATCH (p:P) SET p.name = 'Ann'")        # the same value again
    g.cypher("MATCH (p:P) SET p.age = 4")
    g.cypher("MATCH (p:P) REMOVE p.name")
    q = "CALL db.cdc.query({selectors: [{changesTo: ['name']}]%s})"
    # Of the events from before the switch only the create can tell what it set.
    assert [r["operation"] for r in rows(g, q % "")] == ["create", "update"]
    after_switch = rows(g, q % (", from: '%s'" % mark))
    assert len(after_switch) == 1 and "name" not in after_switch[0]["state"]["after"]["properties"]
    assert after_switch[0]["state"]["before"]["properties"]["name"] == "Ann"


ENABLE_REFUSALS = [
    ("{capacity: 0}", "db.cdc.enable: 'capacity' must be a positive integer number of events, "
                      "got Int64(0)."),
    ("{capacity: -5}", "db.cdc.enable: 'capacity' must be a positive integer number of events, "
                       "got Int64(-5)."),
    ("{capacity: 1.5}", "db.cdc.enable: 'capacity' must be a positive integer number of events, "
                        "got Float64(1.5)."),
    ("{capacity: 10000001}", "Invalid argument: change-data-capture capacity 10000001 exceeds "
                             "the maximum of 10000000 events. The log is held in memory, so its "
                             "bound is a memory bound; keep a retention window a consumer can "
                             "actually catch up across, not an unbounded one."),
    ("{enrichment: 1}", "db.cdc.enable: 'enrichment' must be the string 'off' or 'full', "
                        "got Int64(1)."),
    ("{enrichment: 'both'}", "db.cdc.enable: 'both' is not a change-capture enrichment mode. "
                             "Accepted: 'off' (after-image only, the default), 'full' (before "
                             "and after images)."),
    ("{size: 3}", "db.cdc.enable: unknown parameter 'size'. Accepted: capacity, enrichment."),
]


@pytest.mark.parametrize("args, message", ENABLE_REFUSALS)
def test_enable_refusals_leave_the_log_as_it_was(g, args, message):
    assert failure(g, "CALL db.cdc.enable(%s)" % args) == message
    assert status(g)["enabled"] is False
    enable(g, "{capacity: 7, enrichment: 'full'}")
    g.cypher("CREATE (:T {id: 1})")
    before = status(g)
    assert failure(g, "CALL db.cdc.enable(%s)" % args) == message
    assert status(g) == before


def test_enable_diff_and_case(g):
    assert failure(g, "CALL db.cdc.enable({enrichment: 'Diff'})").startswith(
        "db.cdc.enable: 'enrichment' does not accept 'diff'.")
    assert enable(g, "{enrichment: 'FULL', capacity: 10000000}")["enrichment"] == "full"
    assert status(g)["capacity"] == 10000000


def test_reconfigure_keeps_the_epoch_and_evicts(capturing):
    g = capturing
    epoch = status(g)["epoch"]
    old = current(g)
    for i in range(5):
        g.cypher("CREATE (:T {id: %d})" % i)
    row = enable(g, "{capacity: 2}")
    assert (row["epoch"], row["capacity"]) == (epoch, 2)
    st = status(g)
    assert (st["buffered"], st["earliest"], st["current"]) == (2, 4, 5)
    assert [r["nodeId"] for r in rows(g, "CALL db.cdc.query()")] == [3, 4]
    assert failure(g, "CALL db.cdc.query({from: '%s'})" % old).startswith(
        "db.cdc.query: this cursor is too old — it asks for change 1 but the oldest change "
        "still retained is 4.")
    # Omitted keys go back to their defaults.
    assert enable(g)["capacity"] == 65536


def test_cursor_form(capturing):
    g = capturing
    g.cypher("CREATE (:T {id: 1})")
    cur = current(g)
    epoch_part = cur[4:20]
    assert changes(g, "{from: '%s'}" % cur.upper().replace("CDC", "cdc")) == []
    for bad in ["bogus", "cdc:", cur[:-1], cur + "0", "xdc" + cur[3:],
                "cdc:%s:%s" % (epoch_part, "000000000000000g"),
                "cdc:%s:%s" % (epoch_part, "-000000000000001"),
                "cdc:%s:%s" % (epoch_part, " 000000000000001"),
                "cdc:%s:%s" % (epoch_part, "0x00000000000001")]:
        assert failure(g, "CALL db.cdc.query({from: '%s'})" % bad) == NOT_A_CURSOR.format(bad)
    ahead = "cdc:%s:%016x" % (epoch_part, 9)
    assert failure(g, "CALL db.cdc.query({from: '%s'})" % ahead).startswith(
        "db.cdc.query: this cursor addresses change 9, and this log has published only up to "
        "change 1.")
    assert failure(g, "CALL db.cdc.query({from: 3})") == (
        "db.cdc.query: 'from' must be a cursor string from db.cdc.current() or "
        "db.cdc.earliest(), got Int64(3).")


QUERY_REFUSALS = [
    ("{maxRows: 0}", "db.cdc.query: 'maxRows' must be a positive integer number of rows, "
                     "got Int64(0)."),
    ("{selectors: [{}]}", "db.cdc.query: an empty selector map constrains nothing, so it would "
                          "match every change while looking like a filter — which is what a "
                          "selector built from an empty set of conditions produces. Omit "
                          "'selectors' entirely to read everything."),
    ("{selectors: [{operation: 'c'}]}", "db.cdc.query: 'operation' must be 'create', 'update' "
                                        "or 'delete', got 'c'. These are the values the "
                                        "operation column reports — Tovlex does not use Neo4j's "
                                        "single-letter 'c'/'u'/'d' spelling on either side."),
    ("{selectors: [{operation: 'Create'}]}", None),
    ("{selectors: [{labels: []}]}", "db.cdc.query: selector key 'labels' was given an empty "
                                    "list, which constrains nothing. Drop the key instead."),
    ("{selectors: [{nodeId: null}]}", "db.cdc.query: selector key 'nodeId' must be a single id "
                                      "value, got Null."),
    ("{selectors: [{colour: 'red'}]}", "db.cdc.query: unknown selector key 'colour'. Accepted: "
                                       "elementType, operation, nodeType, relationshipType, "
                                       "srcType, tgtType, nodeId, srcId, tgtId, labels, "
                                       "changesTo."),
    ("{selectors: [{elementType: 'edge'}]}", "db.cdc.query: 'elementType' must be 'node' or "
                                             "'relationship', got 'edge'. These are the values "
                                             "the elementType column reports."),
    ("{selectors: [{nodeType: 3}]}", "db.cdc.query: selector key 'nodeType' must be a string, "
                                     "got Int64(3)."),
    ("{selectors: [1]}", "db.cdc.query: every entry in 'selectors' must be a map of "
                         "constraints, got Int64(1)."),
    ("{selectors: {}}", None),
    ("{size: 1}", "db.cdc.query: unknown parameter 'size'. Accepted: from, selectors, maxRows."),
]


@pytest.mark.parametrize("args, message", QUERY_REFUSALS)
def test_query_refusals(capturing, args, message):
    g = capturing
    g.cypher("CREATE (:T {id: 1})")
    before = status(g)
    text = failure(g, "CALL db.cdc.query(%s)" % args)
    if message is not None:
        assert text == message
    else:
        assert text.startswith("db.cdc.query: ")
    assert status(g) == before


def test_epochs_across_disable_enable_and_save(capturing, tmp_path):
    g = capturing
    first = status(g)["epoch"]
    assert enable(g)["epoch"] == first  # enabling again keeps the log
    for i in range(5):
        g.cypher("CREATE (:T {id: %d})" % i)
    behind3 = "cdc:%016x:%016x" % (first, 2)
    behind1 = "cdc:%016x:%016x" % (first, 4)
    caught_up = current(g)
    assert one(g, "CALL db.cdc.disable()") == {"enabled": False, "wasEnabled": True}
    assert status(g)["enabled"] is False
    assert one(g, "CALL db.cdc.disable()") == {"enabled": False, "wasEnabled": False}
    second = enable(g)["epoch"]
    assert second > first
    head = ("db.cdc.query: this cursor belongs to change-stream epoch %d, and this graph is "
            "serving epoch %d. The log is in-process runtime state, so a new epoch means a "
            "different log: capture was restarted, the graph was loaded from a file, or this is an "
            "independent copy." % (first, second))
    tail = (" Resync with db.cdc.earliest() to read what this log holds, or db.cdc.current() to "
            "take only what happens next.")
    ended = " That epoch ended at change 5, recorded when this graph was last saved."
    q = "CALL db.cdc.query({from: '%s'})"
    assert failure(g, q % caught_up) == head + ended + (
        " You were caught up at that point, so nothing published before the save was missed."
    ) + tail
    assert failure(g, q % behind3) == head + ended + (
        " You had consumed up to change 2, so 3 changes published before the save were never "
        "delivered — and are not recoverable, because the log is not persisted.") + tail
    assert "so 1 change published" in failure(g, q % behind1)

    # A save writes the live log's end; the loaded graph starts with capture off.
    g.cypher("CREATE (:T {id: 9})")
    path = str(tmp_path / "g.tvx")
    g.save(path)
    loaded = tovlex.load(path)
    assert status(loaded)["enabled"] is False
    third = enable(loaded)["epoch"]
    assert third > second
    text = failure(loaded, q % ("cdc:%016x:%016x" % (second, 1)))
    assert "That epoch ended at change 1, recorded when this graph was last saved." in text
    assert "You were caught up at that point" in text
    # A cursor of an epoch the graph holds no record of gets the plain resync text.
    assert failure(loaded, q % caught_up).endswith(
        " Resync with db.cdc.earliest() — the changes the old cursor addressed are not in this "
        "log.")


def test_disk_graph_refuses_capture(tmp_path):
    g = tovlex.KnowledgeGraph(storage="disk", path=str(tmp_path / "d"))
    assert failure(g, "CALL db.cdc.enable()").startswith(
        "Invalid argument: change data capture is not supported for storage='disk'.")
    assert status(g)["enabled"] is False


def test_write_scope_refuses_switching_capture(g):
    with pytest.raises(tovlex.CypherExecutionError, match="write scope violation"):
        g.cypher("CALL db.cdc.enable()", write_scope=["T"])
    assert status(g)["enabled"] is False
    enable(g)
    with pytest.raises(tovlex.CypherExecutionError, match="write scope violation"):
        g.cypher("CALL db.cdc.disable()", write_scope=["T"])
    assert status(g)["enabled"] is True


def test_transaction_commits_publish_and_copies_start_without_capture(capturing):
    g = capturing
    tx = g.begin()
    tx.cypher("CREATE (:T {id: 1})")
    assert changes(g) == []  # nothing until the commit
    tx.commit()
    g.cypher("CREATE (:T {id: 2})")
    assert changes(g) == [("create", "node", "T", 1), ("create", "node", "T", 2)]
    copy = g.copy()
    assert status(copy)["enabled"] is False
    copy.cypher("CREATE (:T {id: 3})")
    assert status(g)["current"] == 2


def test_sessions_over_a_capturing_graph_read_but_do_not_write(g):
    enable(g, "{enrichment: 'full'}")
    g.cypher("CREATE (:T {id: 1})")
    s = g.session()
    # A session's writes fork its data from g, whose change stream it shares: refused, so the
    # stream never reports a change g does not hold.
    with pytest.raises(tovlex.ArgumentError,
                       match="A Session cannot execute write queries while change-data capture"):
        s.execute("CREATE (:T {id: 2})")
    assert s.cypher("MATCH (t:T) RETURN count(*) AS c").scalar() == 1
    assert changes(g) == [("create", "node", "T", 1)]
    # Its cursors share the stream too.
    with pytest.raises(tovlex.KgError, match="change-data capture"):
        s.cursor().cypher("CREATE (:T {id: 3})")
    # A session made before capture was switched on holds data of its own and writes freely.
    plain = tovlex.KnowledgeGraph()
    early = plain.session()
    enable(plain)
    early.execute("CREATE (:T {id: 4})")
    assert changes(plain) == []


def test_a_failed_statement_publishes_nothing(capturing):
    g = capturing
    g.cypher("CREATE (:T {id: 1})")
    with pytest.raises(tovlex.CypherExecutionError):
        g.cypher("CREATE (:T {id: 2}) WITH 1 AS x CALL db.cdc.enable({capacity: 0}) YIELD enabled "
                 "RETURN enabled")
    g.cypher("CREATE (:T {id: 3})")
    assert changes(g) == [("create", "node", "T", 1), ("create", "node", "T", 3)]
    assert status(g)["capacity"] == 65536


def test_capture_on_a_durable_graph_keeps_the_write_ahead_log_whole(tmp_path):
    path = str(tmp_path / "g.tvx")
    g = tovlex.open(path, durable="normal")
    g.cypher("CREATE (:T {id: 1})")
    enable(g, "{enrichment: 'full'}")
    g.cypher("CREATE (:T {id: 2})")
    g.cypher("MATCH (t:T {id: 1}) SET t.x = 5")
    out = rows(g, "CALL db.cdc.query()")
    assert [(r["operation"], r["nodeId"]) for r in out] == [("create", 2), ("update", 1)]
    assert out[1]["state"]["before"]["properties"] == {}
    assert out[1]["state"]["after"]["properties"] == {"x": 5}
    one(g, "CALL db.cdc.disable()")
    g.cypher("CREATE (:T {id: 3})")
    g.close()
    reopened = tovlex.open(path, durable="normal")
    assert rows(reopened, "MATCH (t:T) RETURN t.id AS id, t.x AS x ORDER BY id") == [
        {"id": 1, "x": 5}, {"id": 2, "x": None}, {"id": 3, "x": None}]


def test_full_images_of_relationships_and_labels(g):
    g.cypher("CREATE (:P {id: 1}), (:P {id: 2})")
    enable(g, "{enrichment: 'full'}")
    g.cypher("MATCH (a:P {id: 1}), (b:P {id: 2}) CREATE (a)-[:R {w: 1}]->(b)")
    g.cypher("MATCH ()-[r:R]->() SET r.w = 2")
    g.cypher("MATCH ()-[r:R]->() DELETE r")
    g.cypher("MATCH (p:P {id: 1}) SET p:Extra")
    g.cypher("MATCH (p:P {id: 1}) DETACH DELETE p")
    out = [(r["operation"], r["elementType"], r["state"]) for r in rows(g, "CALL db.cdc.query()")]
    assert out[:3] == [
        ("create", "relationship", {"after": {"properties": {"w": 1}}, "before": None}),
        ("update", "relationship", {"after": {"properties": {"w": 2}},
                                    "before": {"properties": {"w": 1}}}),
        ("delete", "relationship", {"after": None, "before": {"properties": {"w": 2}}}),
    ]
    (op, kind, state), (op2, kind2, state2) = out[3:]
    assert (op, kind, state["before"]["labels"], state["after"]["labels"]) == (
        "update", "node", ["P"], ["P", "Extra"])
    assert (op2, kind2, state2["after"], state2["before"]["labels"][0]) == (
        "delete", "node", None, "P")
    assert [r["seq"] for r in rows(
        g, "CALL db.cdc.query({selectors: [{labels: ['Extra'], operation: 'delete'}]})")] == [5]


@pytest.mark.parametrize("call", [
    "CALL db.cdc.enable({capacity: 1, enrichment: 'full'}) YIELD enabled",
    "CALL db.cdc.disable() YIELD enabled",
])
def test_a_statement_that_fails_after_the_call_leaves_capture_as_it_was(capturing, call):
    g = capturing
    for i in range(3):
        g.cypher("CREATE (:T {id: %d})" % i)
    before = status(g)
    with pytest.raises(tovlex.CypherExecutionError, match="division by zero"):
        g.cypher(call + " WITH enabled CREATE (:T {id: 9}) WITH 1 AS x RETURN 1/0")
    assert status(g) == before
    g.cypher("CREATE (:T {id: 3})")
    assert [r["nodeId"] for r in rows(g, "CALL db.cdc.query()")] == [0, 1, 2, 3]


def test_a_failed_first_enable_leaves_capture_off(g):
    with pytest.raises(tovlex.CypherExecutionError, match="division by zero"):
        g.cypher("CALL db.cdc.enable() YIELD enabled WITH enabled CREATE (:T {id: 1}) "
                 "WITH 1 AS x RETURN 1/0")
    assert status(g)["enabled"] is False
    g.cypher("CREATE (:T {id: 2})")
    enable(g)
    g.cypher("CREATE (:T {id: 3})")
    # Nothing captured while capture was off reaches the new log.
    assert changes(g) == [("create", "node", "T", 3)]


# Each case: statements before capture's changes are read, then the one change whose before-image
# is checked, and the labels that image must list.
BEFORE_LABEL_CASES = {
    "labels set by an earlier statement": (
        ["MATCH (n:P) SET n:L", "MATCH (n:P) SET n:M"], "MATCH (n:P) SET n.v = 2",
        ["P", "L", "M"]),
    "a label removed by an earlier statement": (
        ["MATCH (n:P) SET n:L:M", "MATCH (n:P) REMOVE n:M"], "MATCH (n:P) SET n.v = 2",
        ["P", "L"]),
    "a property then a label in one statement": (
        ["MATCH (n:P) SET n:L"], "MATCH (n:P) SET n.v = 2, n:M", ["P", "L"]),
    "a label then a property in one statement": (
        ["MATCH (n:P) SET n:L"], "MATCH (n:P) SET n:M SET n.v = 2", ["P", "L"]),
    "a property removed": (
        ["MATCH (n:P) SET n:L, n.w = 1"], "MATCH (n:P) REMOVE n.w", ["P", "L"]),
    "the title changed": (
        ["MATCH (n:P) SET n:L"], "MATCH (n:P) SET n.title = 'other'", ["P", "L"]),
}


@pytest.mark.parametrize("case", BEFORE_LABEL_CASES)
@pytest.mark.parametrize("storage", ["memory", "mapped"])
def test_a_before_image_lists_the_labels_before_the_statement(case, storage):
    earlier, change, labels = BEFORE_LABEL_CASES[case]
    g = tovlex.KnowledgeGraph(storage=storage)
    g.cypher("CREATE (:P {id: 1, title: 'p', v: 1})")
    enable(g, "{enrichment: 'full'}")
    for statement in earlier:
        g.cypher(statement)
    start = current(g)
    g.cypher(change)
    [row] = rows(g, "CALL db.cdc.query({from: '%s'})" % start)
    assert row["operation"] == "update"
    before = row["state"]["before"]["labels"]
    # The type comes first, the other labels in the graph's order.
    assert before[0] == labels[0] and sorted(before[1:]) == sorted(labels[1:])
    # The after-image reads the labels at the commit.
    after = one(g, "MATCH (n:P) RETURN labels(n) AS l")["l"]
    assert sorted(row["state"]["after"]["labels"]) == sorted(after)
