"""Writes vector_indexes.tvx and vector_index_answers.json beside this script: a small graph with
a cosine node index, a euclidean node index and a dot-product relationship index, saved by the
build of the day, and the answers its searches gave before the save. The test that reopens the
file checks that a later build reads the saved indexes and answers as they did; run this again
only to make a new file on purpose (the old file is the point of the test).

    PYTHONPATH=build/dev/pkg .venv/bin/python tests/python/saved/make_vector_index_file.py
"""
import json
import pathlib
import random

import tovlex

HERE = pathlib.Path(__file__).parent
NODES = 400
# A small ef_search, so the answers follow the saved links: a rebuilt or differently linked
# index answers some of these queries otherwise.
EF_SEARCH = 3


def queries(dim, count, seed):
    rng = random.Random(seed)
    return [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(count)]


def answers(g):
    out = {}
    for column, dim in (("text", 16), ("title", 12)):
        out[column] = [[[r["id"], r["score"]] for r in
                        g.node_vector_search(column, q, top_k=5, returning=[])]
                       for q in queries(dim, 40, 11 if column == "text" else 12)]
    out["note"] = [[[r["source"], r["target"], r["score"]] for r in
                    g.relationship_vector_search("note", q, top_k=5)]
                   for q in queries(8, 40, 13)]
    return out


def main():
    rng = random.Random(2027)
    g = tovlex.KnowledgeGraph()
    g.cypher("UNWIND range(0, $n - 1) AS i CREATE (:Doc {id: i, text: 't', title: 'h'})",
             params={"n": NODES})
    g.cypher("UNWIND range(0, $n - 2) AS i MATCH (a:Doc {id: i}), (b:Doc {id: i + 1}) "
             "CREATE (a)-[:NEXT {note: 'n'}]->(b)", params={"n": NODES})
    g.set_node_embeddings("Doc", "text",
                          {i: [rng.gauss(0, 1) for _ in range(16)] for i in range(NODES)})
    g.set_node_embeddings("Doc", "title",
                          {i: [rng.gauss(0, 1) for _ in range(12)] for i in range(NODES)})
    pairs = [(i, i + 1) for i in range(NODES - 1)]
    g.set_relationship_embeddings("NEXT", "note",
                                  {p: [rng.gauss(0, 1) for _ in range(8)] for p in pairs})
    g.build_node_vector_index("Doc", "text", m=4, ef_construction=16, ef_search=EF_SEARCH)
    g.build_node_vector_index("Doc", "title", m=4, ef_construction=16, ef_search=EF_SEARCH,
                              metric="euclidean")
    g.build_relationship_vector_index("NEXT", "note", m=4, ef_construction=16,
                                      ef_search=EF_SEARCH, metric="dot_product")
    (HERE / "vector_index_answers.json").write_text(json.dumps(answers(g)) + "\n")
    g.save(str(HERE / "vector_indexes.tvx"))


if __name__ == "__main__":
    main()
