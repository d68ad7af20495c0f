"""Social-network workload reads on a seeded network: tovlex against LadybugDB and Kùzu.

The network (bench/python/snb_network.py): persons who know each other with a skewed degree,
living in cities in countries in continents, studying and working at universities and companies,
forums with moderators and members, posts in forums, comments replying to posts and comments,
tags with tag classes, likes. The reads are of three kinds, written as a user writes them in
Cypher: short reads (a person's profile, their latest messages, a message's thread), complex
reads around one person (friends within two or three hops, their messages in a window, tags,
forums, work places) and analytic reads over the whole network (messages by year and length,
tags over a window, threads and their replies). Every read runs with 20 parameter sets drawn from
the data; its time is the 20 sets together, best of `--repeat`.

Every engine runs in a process of its own, pinned to one core (`taskset -c CORE`), builds the same
network from the same seed and loads it the way its users do (tovlex: pandas frames through
add_nodes and add_relationships; the peers: COPY from CSV files). The parent checks that the
answers agree (as sorted rows where the read has no ORDER BY) and prints one table of
milliseconds. A read that passes `--deadline` seconds is stopped (its engine's process is killed
and started again for the reads after it) and shows as "> deadline".

    python bench/python/snb_workload_bench.py --scale 10000 --core 13
    python bench/python/snb_workload_bench.py --scale 10000 --core 13 --queries ic6_tag_cooccurrence --engines tovlex

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import csv
import decimal
import json
import os
import random
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snb_network  # noqa: E402

SETS = 20

# Each read: (its text, whether its rows come in a fixed order, its parameter sets' maker).
# A maker gets the network's rows and a seeded Random and returns one parameter dict.


def _person(g, rng):
    return {"personId": rng.randrange(len(g["person"]))}


def _when(g, rng, days):
    """A window start and end in the network's yyyymmddhhmm form."""
    minute = rng.randrange(snb_network.SPAN_MINUTES - days * 24 * 60)
    return snb_network.stamp(minute), snb_network.stamp(minute + days * 24 * 60)


def _person_window(days):
    def make(g, rng):
        start, end = _when(g, rng, days)
        return {"personId": rng.randrange(len(g["person"])), "startDate": start, "endDate": end}
    return make


def _person_date(g, rng):
    return {"personId": rng.randrange(len(g["person"])), "maxDate": _when(g, rng, 1)[0]}


def _person_name(g, rng):
    return {"personId": rng.randrange(len(g["person"])), "firstName": rng.choice(snb_network.FIRST_NAMES)}


def _tag_name(g, rng):
    # the lower tags are the popular ones; draw from them so the reads find something
    return f"Tag{min(len(g['tag']) - 1, int(rng.paretovariate(1.0)) - 1)}"


def _person_tag(g, rng):
    return {"personId": rng.randrange(len(g["person"])), "tagName": _tag_name(g, rng)}


def _person_month(g, rng):
    return {"personId": rng.randrange(len(g["person"])), "month": 1 + rng.randrange(12)}


def _person_country_year(g, rng):
    return {"personId": rng.randrange(len(g["person"])), "countryName": rng.choice(g["country"])[1],
            "workFromYear": 1990 + rng.randrange(25)}


def _person_tagclass(g, rng):
    return {"personId": rng.randrange(len(g["person"])), "tagClassName": rng.choice(g["tagclass"][:12])[1]}


def _post(g, rng):
    return {"messageId": rng.randrange(len(g["post"]))}


def _comment(g, rng):
    return {"messageId": rng.choice(g["comment"])[0]}


def _date(g, rng):
    return {"date": _when(g, rng, 1)[0]}


def _window(days):
    def make(g, rng):
        start, end = _when(g, rng, days)
        return {"startDate": start, "endDate": end}
    return make


def _tagclass_window(g, rng):
    start, end = _when(g, rng, 100)
    return {"tagClassName": rng.choice(g["tagclass"])[1], "startDate": start, "endDate": end}


def _country_tagclass(g, rng):
    return {"countryName": rng.choice(g["country"])[1], "tagClassName": rng.choice(g["tagclass"])[1]}


def _country(g, rng):
    return {"countryName": rng.choice(g["country"])[1]}


def _tag(g, rng):
    return {"tagName": _tag_name(g, rng)}


def _forum(g, rng):
    return {"forumId": rng.randrange(len(g["forum"]))}


# Friends within two hops, the person left out (a walk of two hops may come back to the start).
FRIENDS_2 = ("MATCH (p:Person {id: $personId})-[:KNOWS*1..2]-(f:Person) WHERE f.id <> $personId "
             "WITH DISTINCT f ")

QUERIES = {
    # ---- short reads
    "is1_profile": (
        "MATCH (p:Person {id: $personId})-[:IS_LOCATED_IN]->(c:City) "
        "RETURN p.firstName AS firstName, p.lastName AS lastName, p.birthday AS birthday, "
        "p.browserUsed AS browser, c.id AS cityId", False, _person),
    "is2_recent_messages": (
        "MATCH (p:Person {id: $personId})<-[:HAS_CREATOR]-(m) "
        "RETURN m.id AS id, m.creationDate AS created ORDER BY created DESC, id LIMIT 10", True, _person),
    "is3_friends": (
        "MATCH (p:Person {id: $personId})-[k:KNOWS]-(f:Person) "
        "RETURN f.id AS id, f.firstName AS firstName, k.creationDate AS since ORDER BY since DESC, id",
        True, _person),
    "is4_post_content": (
        "MATCH (m:Post {id: $messageId}) RETURN m.creationDate AS created, m.length AS length, "
        "m.language AS language", False, _post),
    "is5_comment_creator": (
        "MATCH (m:Comment {id: $messageId})-[:HAS_CREATOR]->(p:Person) "
        "RETURN p.id AS id, p.firstName AS firstName, p.lastName AS lastName", False, _comment),
    "is6_forum_of_comment": (
        "MATCH (m:Comment {id: $messageId})-[:REPLY_OF*1..10]->(post:Post)<-[:CONTAINER_OF]-(f:Forum)"
        "-[:HAS_MODERATOR]->(mod:Person) RETURN f.id AS forumId, f.title AS title, mod.id AS moderatorId",
        False, _comment),
    "is7_replies": (
        "MATCH (m:Post {id: $messageId})<-[:REPLY_OF]-(c:Comment)-[:HAS_CREATOR]->(a:Person) "
        "RETURN c.id AS id, c.creationDate AS created, a.id AS authorId ORDER BY created DESC, authorId, id",
        True, _post),
    # ---- complex reads around one person
    "ic1_friends_by_name": (
        "MATCH (p:Person {id: $personId})-[:KNOWS*1..3]-(f:Person) "
        "WHERE f.firstName = $firstName AND f.id <> $personId WITH DISTINCT f "
        "MATCH (f)-[:IS_LOCATED_IN]->(c:City) "
        "RETURN f.id AS id, f.lastName AS lastName, c.name AS city ORDER BY lastName, id LIMIT 20",
        True, _person_name),
    "ic2_friends_recent_messages": (
        "MATCH (p:Person {id: $personId})-[:KNOWS]-(f:Person)<-[:HAS_CREATOR]-(m) "
        "WHERE m.creationDate <= $maxDate "
        "RETURN f.id AS friendId, m.id AS id, m.creationDate AS created ORDER BY created DESC, id LIMIT 20",
        True, _person_date),
    "ic3_friends_messages_in_country": (
        FRIENDS_2 + "MATCH (f)<-[:HAS_CREATOR]-(m)-[:IS_LOCATED_IN]->(c:Country) "
        "WHERE m.creationDate >= $startDate AND m.creationDate < $endDate "
        "RETURN f.id AS id, count(*) AS n ORDER BY n DESC, id LIMIT 20", True, _person_window(60)),
    "ic4_friends_new_post_tags": (
        "MATCH (p:Person {id: $personId})-[:KNOWS]-(f:Person)<-[:HAS_CREATOR]-(post:Post)-[:HAS_TAG]->(t:Tag) "
        "WHERE post.creationDate >= $startDate AND post.creationDate < $endDate "
        "RETURN t.name AS tag, count(*) AS n ORDER BY n DESC, tag LIMIT 10", True, _person_window(120)),
    "ic5_forums_joined_after": (
        FRIENDS_2 + "MATCH (forum:Forum)-[m:HAS_MEMBER]->(f) WHERE m.joinDate > $maxDate "
        "WITH DISTINCT forum "
        "RETURN forum.id AS id, forum.title AS title ORDER BY id LIMIT 20", True, _person_date),
    "ic6_tag_cooccurrence": (
        FRIENDS_2 + "MATCH (f)<-[:HAS_CREATOR]-(post:Post)-[:HAS_TAG]->(t:Tag {name: $tagName}) "
        "MATCH (post)-[:HAS_TAG]->(other:Tag) WHERE other.name <> $tagName "
        "RETURN other.name AS tag, count(DISTINCT post) AS n ORDER BY n DESC, tag LIMIT 10", True, _person_tag),
    "ic7_recent_likers": (
        "MATCH (p:Person {id: $personId})<-[:HAS_CREATOR]-(m)<-[l:LIKES]-(liker:Person) "
        "RETURN liker.id AS id, max(l.creationDate) AS last, count(*) AS n ORDER BY last DESC, id LIMIT 20",
        True, _person),
    "ic8_recent_replies": (
        "MATCH (p:Person {id: $personId})<-[:HAS_CREATOR]-(m)<-[:REPLY_OF]-(c:Comment)-[:HAS_CREATOR]->(a:Person) "
        "RETURN a.id AS authorId, c.id AS id, c.creationDate AS created ORDER BY created DESC, id LIMIT 20",
        True, _person),
    "ic9_two_hop_recent_messages": (
        FRIENDS_2 + "MATCH (f)<-[:HAS_CREATOR]-(m) WHERE m.creationDate < $maxDate "
        "RETURN f.id AS friendId, m.id AS id, m.creationDate AS created ORDER BY created DESC, id LIMIT 20",
        True, _person_date),
    "ic10_birthday_window": (
        FRIENDS_2 + "WHERE (f.birthday / 100) % 100 = $month AND f.birthday % 100 >= 21 "
        "OR (f.birthday / 100) % 100 = $month % 12 + 1 AND f.birthday % 100 < 22 "
        "MATCH (f)-[:IS_LOCATED_IN]->(c:City) "
        "RETURN f.id AS id, f.gender AS gender, c.name AS city ORDER BY id LIMIT 10", True, _person_month),
    "ic11_work_places_by_country": (
        FRIENDS_2 + "MATCH (f)-[w:WORK_AT]->(c:Company)-[:IS_LOCATED_IN]->(:Country {name: $countryName}) "
        "WHERE w.workFrom < $workFromYear "
        "RETURN f.id AS id, c.name AS company, w.workFrom AS since ORDER BY since, id, company DESC LIMIT 10",
        True, _person_country_year),
    "ic12_expert_replies": (
        "MATCH (p:Person {id: $personId})-[:KNOWS]-(f:Person)<-[:HAS_CREATOR]-(c:Comment)-[:REPLY_OF]->(:Post)"
        "-[:HAS_TAG]->(t:Tag)-[:HAS_TYPE]->(:TagClass)-[:IS_SUBCLASS_OF*0..6]->(:TagClass {name: $tagClassName}) "
        "RETURN f.id AS id, count(DISTINCT c) AS n ORDER BY n DESC, id LIMIT 20", True, _person_tagclass),
    # ---- analytic reads over the network
    "bi1_posting_summary": (
        "MATCH (m)-[:HAS_CREATOR]->(:Person) WHERE m.creationDate < $date "
        "WITH m.creationDate / 100000000 AS year, m.length AS length "
        "RETURN year, CASE WHEN length < 40 THEN 0 WHEN length < 80 THEN 1 WHEN length < 160 THEN 2 "
        "ELSE 3 END AS lengthClass, count(*) AS n, sum(length) AS total "
        "ORDER BY year DESC, lengthClass", True, _date),
    "bi2_tag_class_window": (
        "MATCH (:TagClass {name: $tagClassName})<-[:HAS_TYPE]-(t:Tag)<-[:HAS_TAG]-(m) "
        "WHERE m.creationDate >= $startDate AND m.creationDate < $endDate "
        "RETURN t.name AS tag, count(*) AS n ORDER BY n DESC, tag LIMIT 20", True, _tagclass_window),
    "bi3_forum_tag_class_in_country": (
        "MATCH (:Country {name: $countryName})<-[:IS_PART_OF]-(:City)<-[:IS_LOCATED_IN]-(mod:Person)"
        "<-[:HAS_MODERATOR]-(f:Forum)-[:CONTAINER_OF]->(post:Post)-[:HAS_TAG]->(:Tag)-[:HAS_TYPE]->"
        "(:TagClass {name: $tagClassName}) "
        "RETURN f.id AS id, count(DISTINCT post) AS n ORDER BY n DESC, id LIMIT 20", True, _country_tagclass),
    "bi4_tag_classes_of_forum_posts": (
        "MATCH (f:Forum)-[:CONTAINER_OF]->(p:Post)-[:HAS_TAG]->(:Tag)-[:HAS_TYPE]->(tc:TagClass) "
        "WHERE f.creationDate >= $date "
        "RETURN tc.name AS tagClass, count(*) AS n ORDER BY n DESC, tagClass LIMIT 10", True, _date),
    # (Kùzu 0.11.3 answers an OPTIONAL MATCH over REPLY_OF, a relationship of two pairs of
    # labels, with no matches at all; the posters' comments are therefore matched plainly.)
    "bi5_tag_posters": (
        "MATCH (:Tag {name: $tagName})<-[:HAS_TAG]-(m:Post)-[:HAS_CREATOR]->(p:Person) "
        "WITH p, count(m) AS posts MATCH (p)<-[:HAS_CREATOR]-(c:Comment)-[:REPLY_OF]->(:Post) "
        "RETURN p.id AS id, posts, count(c) AS replies ORDER BY posts DESC, replies DESC, id LIMIT 20",
        True, _tag),
    "bi6_messages_by_thread": (
        "MATCH (post:Post)<-[:REPLY_OF*1..10]-(c:Comment) "
        "WHERE post.creationDate >= $startDate AND post.creationDate < $endDate "
        "RETURN post.id AS id, count(*) AS replies ORDER BY replies DESC, id LIMIT 20", True, _window(30)),
    "bi7_likes_per_tag_in_window": (
        "MATCH (t:Tag)<-[:HAS_TAG]-(m)<-[l:LIKES]-(:Person) "
        "WHERE l.creationDate >= $startDate AND l.creationDate < $endDate "
        "RETURN t.name AS tag, count(*) AS n ORDER BY n DESC, tag LIMIT 10", True, _window(20)),
    "bi8_best_connected_in_country": (
        "MATCH (:Country {name: $countryName})<-[:IS_PART_OF]-(:City)<-[:IS_LOCATED_IN]-(p:Person)"
        "-[:KNOWS]-(f:Person) RETURN p.id AS id, count(*) AS n ORDER BY n DESC, id LIMIT 10", True, _country),
    "bi9_alumni_by_class_year": (
        "MATCH (:Country {name: $countryName})<-[:IS_PART_OF]-(:City)<-[:IS_LOCATED_IN]-(u:University)"
        "<-[s:STUDY_AT]-(p:Person) RETURN s.classYear AS year, count(*) AS n ORDER BY year", True, _country),
    "bi10_forum_member_posts": (
        "MATCH (f:Forum {id: $forumId})-[:HAS_MEMBER]->(p:Person) "
        "OPTIONAL MATCH (p)<-[:HAS_CREATOR]-(post:Post)<-[:CONTAINER_OF]-(f) "
        "RETURN p.id AS id, count(post) AS posts", False, _forum),
}


def parameter_sets(g, seed):
    """Every read's 20 parameter sets, the same for every engine."""
    out = {}
    for name, (_, _, make) in QUERIES.items():
        rng = random.Random(f"{seed}:{name}")
        out[name] = [make(g, rng) for _ in range(SETS)]
    return out


class Tovlex:
    def __init__(self):
        import pandas
        import tovlex
        self.pd, self.tovlex, self.version = pandas, tovlex, tovlex.__version__

    def load(self, g):
        self.kg = self.tovlex.KnowledgeGraph()
        fill(self.kg, g, self.pd)

    def rows(self, query, params):
        return [list(r.values()) for r in self.kg.cypher(query, params=params).to_list()]


def fill(kg, g, pd):
    """The network from pandas frames, as tovlex's users load it."""
    for key, label, columns in snb_network.NODES:
        kg.add_nodes(pd.DataFrame(g[key], columns=[c for c, _ in columns]), label, "id")
    for key, rel, source, target, props in snb_network.RELATIONSHIPS:
        frame = pd.DataFrame(g[key], columns=["src", "dst", *[c for c, _ in props]])
        kg.add_relationships(frame, rel, source, "src", target, "dst")


class Kuzu:
    module = "kuzu"
    options = {}

    def __init__(self):
        self.db_module = __import__(self.module)
        self.version = self.db_module.__version__

    def load(self, g):
        self.db = self.db_module.Database(":memory:", **self.options)
        c = self.conn = self.db_module.Connection(self.db)
        for _, label, columns in snb_network.NODES:
            cols = ", ".join(f"{n} {t}" for n, t in columns)
            c.execute(f"CREATE NODE TABLE {label}({cols}, PRIMARY KEY (id))")
        pairs = {}
        for _, rel, source, target, props in snb_network.RELATIONSHIPS:
            pairs.setdefault(rel, ([], props))[0].append(f"FROM {source} TO {target}")
        for rel, (ends, props) in pairs.items():
            extra = "".join(f", {n} {t}" for n, t in props)
            c.execute(f"CREATE REL TABLE {rel}({', '.join(ends)}{extra})")
        with tempfile.TemporaryDirectory(prefix="snb_workload_") as scratch:
            for key, label, _ in snb_network.NODES:
                c.execute(f"COPY {label} FROM '{write_csv(scratch, key, g[key])}' (HEADER=false)")
            for key, rel, source, target, _ in snb_network.RELATIONSHIPS:
                ends = f", from='{source}', to='{target}'" if len(pairs[rel][0]) > 1 else ""
                c.execute(f"COPY {rel} FROM '{write_csv(scratch, key, g[key])}' (HEADER=false{ends})")

    def rows(self, query, params):
        result = self.conn.execute(query, params)
        out = []
        while result.has_next():
            out.append(list(result.get_next()))
        return out


def write_csv(folder, key, rows):
    path = os.path.join(folder, key + ".csv")
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows(rows)
    return path


class Ladybug(Kuzu):
    module = "ladybug"
    options = {"compression": False}


ENGINES = {"tovlex": Tovlex, "ladybug": Ladybug, "kuzu": Kuzu}


def normalised(answer, ordered):
    """Floats to nine digits, a peer's Decimal sums to numbers, and the rows sorted where the
    read has no fixed order."""
    answer = rounded(answer)
    return answer if ordered else sorted(answer, key=json.dumps)


def rounded(answer):
    if isinstance(answer, decimal.Decimal):
        answer = int(answer) if answer == answer.to_integral_value() else float(answer)
    if isinstance(answer, float):
        return float(f"{answer:.9g}")
    if isinstance(answer, list):
        return [rounded(a) for a in answer]
    return answer


def run_query(engine, name, sets):
    """One read over its parameter sets: the answers, normalised."""
    query, ordered, _ = QUERIES[name]
    return [normalised(engine.rows(query, params), ordered) for params in sets]


def worker(name, scale, seed, repeat, queries):
    """Loads the network, then prints one JSON line per read as it finishes (the parent reads
    them as they come, so it can stop a read that passes the deadline)."""
    def say(obj):
        print(json.dumps(obj), flush=True)

    try:
        engine = ENGINES[name]()
    except ImportError as e:
        say({"missing": str(e)})
        return
    g = snb_network.generate(scale, seed)
    sets = parameter_sets(g, seed)
    start = time.perf_counter()
    engine.load(g)
    del g
    say({"version": engine.version, "load": time.perf_counter() - start})
    for q in queries:
        say({"start": q})
        best, answer = None, None
        for _ in range(repeat):
            t = time.perf_counter()
            answer = run_query(engine, q, sets[q])
            t = time.perf_counter() - t
            best = t if best is None else min(best, t)
        say({"query": q, "time": best, "answer": answer})


def spawn(name, args, queries):
    """Runs one engine over the reads, each in a fresh process after a read that passed the
    deadline. Returns the engine's report."""
    report = {"engine": name, "times": {}, "answers": {}, "timeouts": [], "errors": {}}
    todo = list(queries)
    while todo:
        cmd = ["taskset", "-c", str(args.core), sys.executable, os.path.abspath(__file__), "--worker", name,
               "--scale", str(args.scale), "--seed", str(args.seed), "--repeat", str(args.repeat),
               "--queries", ",".join(todo)]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        current, deadline = None, time.monotonic() + args.load_deadline
        # The worker's lines are read straight from the pipe (a buffered reader may hold a line
        # that select no longer sees).
        pending = b""
        while True:
            if b"\n" not in pending:
                wait = deadline - time.monotonic()
                ready = select.select([proc.stdout], [], [], wait)[0] if wait > 0 else []
                if not ready:
                    proc.kill()
                    proc.wait()
                    if current is None:
                        report["failed"] = "the load passed the deadline"
                        return report
                    report["timeouts"].append(current)
                    todo = todo[todo.index(current) + 1:]
                    break
                chunk = os.read(proc.stdout.fileno(), 1 << 20)
                pending += chunk
                if chunk:
                    continue
            line, _, pending = pending.partition(b"\n")
            if not line:
                proc.wait()
                err = proc.stderr.read().decode(errors="replace").strip().splitlines()[-3:]
                if current is None:
                    report["failed"] = err
                    return report
                report["errors"][current] = err
                todo = todo[todo.index(current) + 1:]
                break
            msg = json.loads(line)
            if "missing" in msg:
                report["missing"] = msg["missing"]
                proc.wait()
                return report
            if "load" in msg:
                report["version"] = msg["version"]
                report["times"].setdefault("load", msg["load"])
            elif "start" in msg:
                current, deadline = msg["start"], time.monotonic() + args.deadline
            elif "query" in msg:
                report["times"][msg["query"]] = msg["time"]
                report["answers"][msg["query"]] = msg["answer"]
                current = None
                deadline = time.monotonic() + args.deadline
                if msg["query"] == todo[-1]:
                    proc.wait()
                    todo = []
                    break
    return report


def print_table(reports, args, queries):
    names = [r["engine"] for r in reports]
    print(f"scale {args.scale} persons, seed {args.seed}, {SETS} parameter sets per read, best of {args.repeat}, "
          f"one core (taskset -c {args.core}), deadline {args.deadline:g} s per read")
    for r in reports:
        if "missing" in r or "failed" in r:
            print(f"  {r['engine']}: {r.get('missing') or r.get('failed')}")
        for q, err in r.get("errors", {}).items():
            print(f"  {r['engine']} {q}: {err}")
    own = reports[0]
    print("| read | " + " | ".join(f"{n} ms" for n in names) + " | tovlex / faster peer |")
    print("|---|" + "---:|" * (len(names) + 1))
    for q in ["load", *queries]:
        cells = []
        for r in reports:
            t = r["times"].get(q)
            if q in r.get("timeouts", []):
                cells.append(f"> {args.deadline * 1000:,.0f}")
            elif q in r.get("errors", {}):
                cells.append("error")
            else:
                cells.append("-" if t is None else f"{t * 1000:,.1f}")
        peers = [r["times"][q] for r in reports[1:] if q in r["times"]]
        if peers and q in own["times"]:
            ratio = f"{own['times'][q] / min(peers):.2f}"
        elif peers and q in own.get("timeouts", []):
            ratio = f"> {args.deadline / min(peers):.0f}"
        else:
            ratio = "-"
        print(f"| {q} | " + " | ".join(cells) + f" | {ratio} |")
    differ = False
    for q in queries:
        answers = {r["engine"]: r["answers"][q] for r in reports if q in r["answers"]}
        if len({json.dumps(a) for a in answers.values()}) > 1:
            differ = True
            print(f"DIFF {q}: " + "; ".join(f"{e}: {json.dumps(a)[:300]}" for e, a in answers.items()))
    print("ANSWERS DIFFER" if differ else "answers equal")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=int, default=10_000, help="persons (default 10000)")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--repeat", type=int, default=3, help="best of this many runs (default 3)")
    ap.add_argument("--core", type=int, default=0, help="the one core every engine is pinned to")
    ap.add_argument("--engines", default="tovlex,ladybug,kuzu")
    ap.add_argument("--queries", help="only these reads (comma-separated names; default all)")
    ap.add_argument("--deadline", type=float, default=60.0, help="seconds one read may take, all its "
                                                                 "runs together (default 60)")
    ap.add_argument("--load-deadline", type=float, default=1800.0, help=argparse.SUPPRESS)
    ap.add_argument("--out", help="also write the engines' reports to this JSON file")
    ap.add_argument("--reports", help="print the table of JSON report files written by --out "
                                      "(comma-separated, tovlex's first) instead of running")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    queries = [q for q in QUERIES if not args.queries or q in args.queries.split(",")]
    unknown = set(args.queries.split(",")) - set(QUERIES) if args.queries else set()
    if unknown:
        ap.error(f"no such read: {', '.join(sorted(unknown))} (the reads: {', '.join(QUERIES)})")
    if args.worker:
        worker(args.worker, args.scale, args.seed, args.repeat, queries)
        return
    if args.reports:
        reports = [r for path in args.reports.split(",") for r in json.load(open(path))]
    else:
        reports = [spawn(name, args, queries) for name in args.engines.split(",")]
    if args.out:
        with open(args.out, "w") as f:
            json.dump(reports, f)
    print_table(reports, args, queries)


if __name__ == "__main__":
    main()
