"""A seeded, typed social graph for the peer benchmark: persons, cities and interests.

Every person lives in one city, follows a handful of interests and knows about sixteen other
persons, about 24 relationships per person in all. Who knows whom is skewed: a few persons are
known by many, as in a real social network, so top-k and 2-hop questions have something to find.
The same seed and scale always give the same graph, so every engine loads identical rows and a
rerun on another machine asks the same questions.

    python bench/python/social_graph.py --scale 1000     # prints the sizes of one graph
"""

import argparse
import random
from dataclasses import dataclass, field

KNOWS_PER_PERSON = 16
INTERESTS_PER_PERSON = 7
COUNTRIES = [
    "Austria", "Brazil", "Canada", "Denmark", "Egypt", "Finland", "Ghana", "India",
    "Japan", "Kenya", "Mexico", "Norway", "Peru", "Spain", "Turkey", "Vietnam",
]
FIRST = ["Ada", "Ben", "Cleo", "Dov", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jun", "Kai", "Lea",
         "Mo", "Nia", "Oto", "Pia", "Quin", "Rui", "Sol", "Tea", "Uma", "Vic", "Wen", "Yara"]
TOPICS = ["chess", "jazz", "hiking", "rust", "baking", "cycling", "poetry", "sailing", "go",
          "pottery", "opera", "climbing", "birding", "film", "tea", "robots"]


@dataclass
class SocialGraph:
    """Plain rows; ids are dense per type (persons 0..n-1, cities 0..c-1, interests 0..i-1)."""

    persons: list = field(default_factory=list)    # {"id", "name", "age", "score"}
    cities: list = field(default_factory=list)     # {"id", "name", "country", "population"}
    interests: list = field(default_factory=list)  # {"id", "name"}
    knows: list = field(default_factory=list)      # (from person, to person, since)
    lives_in: list = field(default_factory=list)   # (person, city)
    interested_in: list = field(default_factory=list)  # (person, interest)

    def relationship_count(self):
        return len(self.knows) + len(self.lives_in) + len(self.interested_in)


def _skewed_pick(rng, n, exclude, count):
    """`count` distinct persons other than `exclude`, biased towards low ids (the 'popular' ones)."""
    chosen = set()
    while len(chosen) < count:
        # Half uniform, half from a power-law: a rank r is drawn with weight ~ 1/r.
        if rng.random() < 0.5:
            other = rng.randrange(n)
        else:
            other = int(n ** rng.random()) - 1
        if other != exclude:
            chosen.add(other)
    return sorted(chosen)


def generate(scale=100_000, seed=42):
    """A graph of `scale` persons; cities and interests grow with it (one city per 100 persons)."""
    if scale < 2 * KNOWS_PER_PERSON:
        raise ValueError(f"scale must be at least {2 * KNOWS_PER_PERSON}, got {scale}")
    rng = random.Random(seed)
    g = SocialGraph()
    n_cities = max(4, scale // 100)
    n_interests = max(16, min(2_000, scale // 50))
    for c in range(n_cities):
        g.cities.append({"id": c, "name": f"City{c}", "country": COUNTRIES[c % len(COUNTRIES)],
                         "population": 10_000 + rng.randrange(2_000_000)})
    for i in range(n_interests):
        g.interests.append({"id": i, "name": f"{TOPICS[i % len(TOPICS)]}-{i}"})
    # The score comes from a generator of its own, so that adding it left the rest of the graph
    # as it was.
    score_rng = random.Random(seed * 31 + 7)
    for p in range(scale):
        g.persons.append({"id": p, "name": f"{rng.choice(FIRST)} {p}", "age": 16 + rng.randrange(70),
                          "score": round(score_rng.random(), 6)})
    for p in range(scale):
        for q in _skewed_pick(rng, scale, p, KNOWS_PER_PERSON):
            g.knows.append((p, q, 1990 + rng.randrange(35)))
        g.lives_in.append((p, rng.randrange(n_cities)))
        for i in sorted(rng.sample(range(n_interests), INTERESTS_PER_PERSON)):
            g.interested_in.append((p, i))
    return g


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=1_000)
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    g = generate(args.scale, args.seed)
    print(f"persons {len(g.persons):,}  cities {len(g.cities):,}  interests {len(g.interests):,}  "
          f"relationships {g.relationship_count():,} "
          f"({g.relationship_count() / len(g.persons):.1f} per person)")


if __name__ == "__main__":
    main()
