"""A first tour of tovlex: build an in-memory graph, ask it questions, change it, save it.

The data is a small tech community (people, companies, cities, skills) generated from a fixed
seed by examples/data/community.py, so every run prints the same tables. Run it with

    make demo            # or: .venv/bin/python examples/demo.py
"""

import os
import sys
import tempfile
import textwrap
import time

import tovlex

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
import community  # noqa: E402

# Steps that need MERGE/SET and .tvx files; each is skipped with a note where it is off.
RUN_MERGE_AND_SET = True
RUN_SAVE_AND_LOAD = True


def step(title):
    print(f"\n== {title} " + "=" * max(0, 74 - len(title)))


def show(kg, query, **params):
    """Runs one statement, prints it, its result table and how long it took."""
    print("\n" + textwrap.indent(textwrap.dedent(query).strip("\n"), "  "))
    start = time.perf_counter()
    result = kg.cypher(query, params=params) if params else kg.cypher(query)
    elapsed = (time.perf_counter() - start) * 1000
    rows = len(result)
    print(repr(result).rstrip("\n"))
    print(f"({rows} row{'' if rows == 1 else 's'}, {elapsed:.1f} ms)")
    return result


def build_graph():
    """Loads the data set with UNWIND: one statement per kind of node or relationship."""
    data = community.generate()
    kg = tovlex.KnowledgeGraph()
    statements = [
        ("cities", "UNWIND $rows AS r CREATE (:City {id: r.id, name: r.name, country: r.country})"),
        ("skills", "UNWIND $rows AS r CREATE (:Skill {id: r.id, name: r.name})"),
        ("companies", """UNWIND $rows AS r MATCH (c:City {id: r.city})
                         CREATE (:Company {id: r.id, name: r.name, sector: r.sector,
                                           founded: r.founded})-[:BASED_IN]->(c)"""),
        ("people", "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age})"),
        ("lives_in", """UNWIND $rows AS r MATCH (p:Person {id: r[0]}), (c:City {id: r[1]})
                        CREATE (p)-[:LIVES_IN]->(c)"""),
        ("works_at", """UNWIND $rows AS r MATCH (p:Person {id: r[0]}), (c:Company {id: r[1]})
                        CREATE (p)-[:WORKS_AT {since: r[2]}]->(c)"""),
        ("has_skill", """UNWIND $rows AS r MATCH (p:Person {id: r[0]}), (s:Skill {id: r[1]})
                         CREATE (p)-[:HAS_SKILL {level: r[2]}]->(s)"""),
        ("knows", """UNWIND $rows AS r MATCH (a:Person {id: r[0]}), (b:Person {id: r[1]})
                     CREATE (a)-[:KNOWS]->(b)"""),
    ]
    start = time.perf_counter()
    for key, statement in statements:
        kg.cypher(statement, params={"rows": data[key]})
    elapsed = time.perf_counter() - start
    nodes = kg.cypher("MATCH (n) RETURN count(n) AS n").scalar()
    rels = kg.cypher("MATCH ()-[r]->() RETURN count(r) AS n").scalar()
    print(f"\nloaded {nodes:,} nodes and {rels:,} relationships in {elapsed:.2f} s")
    return kg


def reads(kg):
    step("What is in the graph")
    show(kg, "MATCH (n) RETURN labels(n)[0] AS label, count(*) AS nodes ORDER BY label")
    show(kg, "MATCH ()-[r]->() RETURN type(r) AS type, count(*) AS relationships ORDER BY type")

    step("MATCH with WHERE: senior Rust people in Germany")
    show(kg, """
        MATCH (p:Person)-[h:HAS_SKILL]->(:Skill {name: $skill}), (p)-[:LIVES_IN]->(c:City)
        WHERE c.country = $country AND h.level >= 4
        RETURN p.name AS name, p.age AS age, c.name AS city, h.level AS level
        ORDER BY level DESC, name LIMIT 5""", skill="Rust", country="Germany")

    step("Aggregation, ORDER BY ... LIMIT: the biggest employers")
    show(kg, """
        MATCH (p:Person)-[:WORKS_AT]->(c:Company)-[:BASED_IN]->(city:City)
        RETURN c.name AS company, city.name AS city, count(p) AS staff,
               round(avg(p.age), 1) AS avg_age
        ORDER BY staff DESC, company LIMIT 5""")
    show(kg, """
        MATCH (s:Skill)<-[:HAS_SKILL]-(p:Person)-[:LIVES_IN]->(c:City)
        WITH c.country AS country, s.name AS skill, count(*) AS people
        ORDER BY people DESC, skill
        RETURN country, collect(skill)[0] AS top_skill, max(people) AS people
        ORDER BY country""")

    step("A 2-hop pattern: people the best-connected person may know")
    hub = show(kg, """
        MATCH (p:Person)-[:KNOWS]->(friend:Person)
        RETURN p.id AS id, p.name AS name, count(friend) AS knows
        ORDER BY knows DESC, id LIMIT 1""").one()
    show(kg, """
        MATCH (me:Person {id: $id})-[:KNOWS]->(friend:Person)-[:KNOWS]->(fof:Person)
        WHERE fof <> me AND NOT (me)-[:KNOWS]->(fof)
        RETURN fof.name AS suggestion, count(DISTINCT friend) AS mutual_friends,
               collect(DISTINCT friend.name)[0..2] AS via
        ORDER BY mutual_friends DESC, suggestion LIMIT 5""", id=hub["id"])
    return hub


def writes(kg, hub):
    step("Writes: CREATE a newcomer and connect them")
    show(kg, """
        MATCH (c:Company {name: 'GraphLabs'}), (city:City {name: 'Lisbon'}), (s:Skill {name: 'Cypher'})
        CREATE (n:Person {id: 100000, name: 'Nova Reyes', age: 29}),
               (n)-[:WORKS_AT {since: 2025}]->(c), (n)-[:LIVES_IN]->(city),
               (n)-[:HAS_SKILL {level: 3}]->(s)
        RETURN n.name AS name, c.name AS company, city.name AS city""")
    show(kg, """
        MATCH (n:Person {id: 100000}), (hub:Person {id: $hub})
        CREATE (n)-[:KNOWS]->(hub), (hub)-[:KNOWS]->(n)
        RETURN n.name AS newcomer, hub.name AS now_knows""", hub=hub["id"])
    changed = {k: v for k, v in kg.last_mutation_stats.items() if v}
    print(f"kg.last_mutation_stats, the counters that moved: {changed}")

    step("MERGE and SET: find-or-create, then update in place")
    if not RUN_MERGE_AND_SET:
        print("\n(skipped: MERGE/SET are switched off in this demo; set RUN_MERGE_AND_SET = True)")
        return
    # MERGE finds the existing skill and creates the missing one; a second run creates nothing.
    merge_skills = """
        UNWIND ['Cypher', 'Graph Theory'] AS name
        MERGE (s:Skill {name: name})
        RETURN s.name AS skill"""
    for run in ("first", "second"):
        show(kg, merge_skills)
        print(f"{run} run: {kg.last_mutation_stats['nodes_created']} node(s) created")
    show(kg, """
        MATCH (n:Person {id: 100000}), (s:Skill {name: 'Graph Theory'})
        MERGE (n)-[h:HAS_SKILL]->(s)
        ON CREATE SET h.level = 4
        RETURN n.name AS name, s.name AS skill, h.level AS level""")
    show(kg, """
        MATCH (p:Person)-[:WORKS_AT]->(:Company {name: 'GraphLabs'})
        SET p.badge = 'graph-pioneer', p.age = p.age + 1
        RETURN count(p) AS updated""")
    show(kg, """
        MATCH (p:Person {badge: 'graph-pioneer'})-[h:HAS_SKILL]->(s:Skill)
        RETURN s.name AS skill, count(*) AS pioneers, max(h.level) AS best_level
        ORDER BY pioneers DESC, skill LIMIT 5""")


FINAL_QUERIES = [
    """
    MATCH (p:Person)-[:WORKS_AT]->(c:Company)
    RETURN c.sector AS sector, count(DISTINCT c) AS companies, count(p) AS people
    ORDER BY people DESC, sector""",
    """
    MATCH (n:Person {id: 100000})-[r]-(other)
    RETURN type(r) AS relationship, labels(other)[0] AS label, other.name AS name
    ORDER BY relationship, name""",
]


def save_and_reload(kg):
    step("Save to a .tvx file, load it again")
    if not RUN_SAVE_AND_LOAD:
        print("\n(skipped: save/load are switched off in this demo; set RUN_SAVE_AND_LOAD = True)")
        print("the same questions on the graph in memory:")
        for query in FINAL_QUERIES:
            show(kg, query)
        return
    with tempfile.TemporaryDirectory(prefix="tovlex_demo_") as folder:
        path = os.path.join(folder, "community.tvx")
        start = time.perf_counter()
        kg.save(path)
        saved = time.perf_counter() - start
        start = time.perf_counter()
        loaded = tovlex.load(path)
        reloaded = time.perf_counter() - start
        print(f"\nsaved {os.path.getsize(path) / 1024:.0f} KiB in {saved * 1000:.0f} ms, "
              f"loaded in {reloaded * 1000:.0f} ms")
        for query in FINAL_QUERIES:
            after = show(loaded, query).to_list()
            before = kg.cypher(query).to_list()
            print("same as before saving" if after == before else "DIFFERS from before saving")


def main():
    print(f"tovlex {tovlex.__version__}: a tech community of people, companies, cities and skills")
    started = time.perf_counter()
    step("Build the graph from examples/data")
    kg = build_graph()
    hub = reads(kg)
    writes(kg, hub)
    save_and_reload(kg)
    print(f"\ndone in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
