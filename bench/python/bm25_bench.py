"""BM25 text search: tovlex's text index against bm25s, checked against rank-bm25.

A seeded corpus of --docs short documents (8 to 30 words each, drawn from a Zipf vocabulary of
--vocab words) and --queries queries of 1 to 4 distinct words. Words are lower-case ASCII, so
every engine sees the same tokens (str.split gives what the tovlex analyzer gives).

  build   tovlex: CALL db.node_text_index.build over the loaded documents;
          bm25s: BM25(method="lucene", k1=1.2, b=0.75).index(tokens)
  query   tovlex: MATCH (d:Doc) RETURN d.id, text_bm25(d, 'body', $q) AS s ORDER BY s DESC
          LIMIT 10 per query; bm25s: retrieve(tokens, k=10) per query

Before timing, a --check-docs corpus is scored by both tovlex and rank-bm25 (BM25Okapi, k1 1.2,
b 0.75, its idf replaced by ln((N - df + 0.5) / (df + 0.5) + 1)): every query's top 10 must be
the same documents in the same order (ties by document id), or the run stops.

    PYTHONPATH=build/<dir>/pkg python bench/python/bm25_bench.py [--docs 100000] [--queries 1000]

Times are wall-clock on a possibly shared machine: compare ratios, not absolute numbers.
"""

import argparse
import math
import random
import sys
import time

import tovlex


def vocabulary(size):
    return ["w%x" % i for i in range(size)]


def zipf_weights(size, s=1.07):
    return [1.0 / (rank ** s) for rank in range(1, size + 1)]


def corpus(n, vocab, weights, rng):
    docs = []
    for _ in range(n):
        docs.append(rng.choices(vocab, weights=weights, k=rng.randint(8, 30)))
    return docs


def queries(n, vocab, weights, rng):
    out = []
    for _ in range(n):
        words = []
        while len(words) < rng.randint(1, 4):
            w = rng.choices(vocab, weights=weights, k=1)[0]
            if w not in words:
                words.append(w)
        out.append(words)
    return out


def tovlex_graph(docs):
    g = tovlex.KnowledgeGraph()
    rows = [{"id": i, "body": " ".join(d)} for i, d in enumerate(docs)]
    for start in range(0, len(rows), 20000):
        g.cypher("UNWIND $rows AS r CREATE (:Doc {id: r.id, body: r.body})",
                 params={"rows": rows[start:start + 20000]})
    return g


TOP_QUERY = ("MATCH (d:Doc) RETURN d.id AS id, text_bm25(d, 'body', $q) AS s "
             "ORDER BY s DESC LIMIT 10")


def tovlex_top(g, words):
    return [(r["id"], r["s"]) for r in g.cypher(TOP_QUERY, params={"q": " ".join(words)}).to_list()]


def check_against_rank_bm25(docs, qs):
    from rank_bm25 import BM25Okapi

    class Plain(BM25Okapi):
        def _calc_idf(self, nd):
            for word, freq in nd.items():
                self.idf[word] = math.log((self.corpus_size - freq + 0.5) / (freq + 0.5) + 1.0)

    peer = Plain(docs, k1=1.2, b=0.75)
    g = tovlex_graph(docs)
    g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body'})")
    for words in qs:
        scores = peer.get_scores(words)
        want = sorted(range(len(docs)), key=lambda i: (-scores[i], i))[:10]
        got = tovlex_top(g, words)
        if [i for i, _ in got] != want:
            # Equal scores may differ in the last bit between the two sums: accept a swap only
            # where the scores agree to 1e-9.
            for (gi, gs), wi in zip(got, want):
                if gi != wi and abs(gs - scores[wi]) > 1e-9:
                    sys.exit("top-10 differs from rank-bm25 for %r: %r vs %r" % (words, got, want))
    print("check: %d queries over %d documents give rank-bm25's top 10" % (len(qs), len(docs)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100000)
    ap.add_argument("--vocab", type=int, default=50000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--check-docs", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=71)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    vocab = vocabulary(args.vocab)
    weights = zipf_weights(args.vocab)
    check_docs = corpus(args.check_docs, vocab, weights, rng)
    check_qs = queries(200, vocab, weights, rng)
    check_against_rank_bm25(check_docs, check_qs)

    docs = corpus(args.docs, vocab, weights, rng)
    qs = queries(args.queries, vocab, weights, rng)

    g = tovlex_graph(docs)
    t0 = time.perf_counter()
    g.cypher("CALL db.node_text_index.build({type: 'Doc', text_column: 'body'})")
    t_build = time.perf_counter() - t0
    t0 = time.perf_counter()
    for words in qs:
        tovlex_top(g, words)
    t_query = time.perf_counter() - t0

    import bm25s
    t0 = time.perf_counter()
    peer = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    peer.index(docs, show_progress=False)
    p_build = time.perf_counter() - t0
    t0 = time.perf_counter()
    for words in qs:
        peer.retrieve([words], k=10, show_progress=False)
    p_query = time.perf_counter() - t0

    print("%d documents, vocabulary %d, %d queries" % (args.docs, args.vocab, args.queries))
    print("%-28s %12s %12s %8s" % ("", "tovlex", "bm25s", "ratio"))
    print("%-28s %11.3fs %11.3fs %7.2fx" % ("index build", t_build, p_build, p_build / t_build))
    print("%-28s %12.1f %12.1f %7.2fx" % ("queries per second (top 10)", len(qs) / t_query,
                                           len(qs) / p_query, p_query / t_query))


if __name__ == "__main__":
    main()
