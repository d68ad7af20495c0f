"""A seeded social network of the shape the social-network workload runs on, for snb_workload_bench.

Persons know persons (an undirected KNOWS, a few persons know very many), live in cities, which
lie in countries, which lie in continents; universities lie in cities and companies in countries,
and persons STUDY_AT (classYear) and WORK_AT (workFrom) them. Forums have one moderator
(HAS_MODERATOR) and members (HAS_MEMBER with a joinDate) and carry tags; posts sit in forums
(CONTAINER_OF), comments reply to posts or to other comments (REPLY_OF), every message has a
creator (HAS_CREATOR), tags (HAS_TAG) and a country (IS_LOCATED_IN); persons LIKE messages (with a
creationDate) and have interests (HAS_INTEREST); tags have a class (HAS_TYPE), tag classes form a
tree (IS_SUBCLASS_OF).

Dates are integers, so every engine compares and groups them alike: a birthday is yyyymmdd, a
creationDate or joinDate is yyyymmddhhmm. Ids are unique over all nodes of one kind and messages
share one id space (posts first, then comments). No relationship repeats a pair of one type.
The same scale and seed always give the same rows.

    python bench/python/snb_network.py --scale 1000     # prints the sizes of one network
"""

import argparse
import datetime
import random

CONTINENTS = ["Africa", "Asia", "Europe", "North_America", "Oceania", "South_America"]
COUNTRIES_PER_CONTINENT = 8
CITIES_PER_COUNTRY = 10
COMPANIES_PER_COUNTRY = 8
TAG_CLASSES = 40
TAGS = 800
FIRST_NAMES = ["Ada", "Ali", "Ana", "Ben", "Bo", "Chen", "Cleo", "Dov", "Eli", "Emma", "Fay", "Gus",
               "Hana", "Ivan", "Ivo", "Jan", "Jun", "Kai", "Karl", "Lea", "Li", "Maria", "Mo", "Nia",
               "Olga", "Otto", "Pia", "Quin", "Raj", "Rui", "Sol", "Tea", "Uma", "Vic", "Wei", "Yara"]
LAST_NAMES = [f"Surname{i}" for i in range(300)]
BROWSERS = ["Firefox", "Chrome", "Safari", "Opera", "Edge"]
LANGUAGES = ["en", "de", "es", "zh", "pt", "fr"]

START = datetime.datetime(2010, 1, 1)
SPAN_MINUTES = 3 * 365 * 24 * 60  # activity runs over three years

# Per person, on average
KNOWS_MEAN = 18          # friends (skewed)
FORUMS_PER_PERSON = 0.4
MEMBERS_PER_FORUM = 24
POSTS_PER_PERSON = 5
COMMENTS_PER_PERSON = 10
LIKES_PER_PERSON = 12
INTERESTS_PER_PERSON = 5
MAX_REPLY_DEPTH = 8


def stamp(minutes):
    """A minute offset from the start as a yyyymmddhhmm integer."""
    t = START + datetime.timedelta(minutes=minutes)
    return ((t.year * 100 + t.month) * 100 + t.day) * 10000 + t.hour * 100 + t.minute


def generate(scale, seed):
    """The network's rows: a dict of lists of tuples (nodes: id first; relationships: the two
    ends first, then the relationship's properties)."""
    rng = random.Random(seed)
    g = {}
    g["continent"] = [(i, name) for i, name in enumerate(CONTINENTS)]
    countries, cities = [], []
    country_part_of, city_part_of = [], []
    for ci in range(len(CONTINENTS)):
        for k in range(COUNTRIES_PER_CONTINENT):
            cid = len(countries)
            countries.append((cid, f"Country{cid}"))
            country_part_of.append((cid, ci))
            for _ in range(CITIES_PER_COUNTRY):
                city = len(cities)
                cities.append((city, f"City{city}"))
                city_part_of.append((city, cid))
    g["country"], g["city"] = countries, cities
    g["country_part_of"], g["city_part_of"] = country_part_of, city_part_of
    city_country = [c for _, c in city_part_of]

    g["university"] = [(i, f"University{i}") for i in range(len(cities))]
    g["university_in"] = [(i, i) for i in range(len(cities))]
    companies = len(countries) * COMPANIES_PER_COUNTRY
    g["company"] = [(i, f"Company{i}") for i in range(companies)]
    g["company_in"] = [(i, i // COMPANIES_PER_COUNTRY) for i in range(companies)]

    g["tagclass"] = [(i, f"TagClass{i}") for i in range(TAG_CLASSES)]
    # a tree: every class but the root is a subclass of an earlier one
    g["subclass_of"] = [(i, rng.randrange(max(1, i // 3)) if i > 3 else 0) for i in range(1, TAG_CLASSES)]
    g["tag"] = [(i, f"Tag{i}") for i in range(TAGS)]
    g["has_type"] = [(i, rng.randrange(TAG_CLASSES)) for i in range(TAGS)]

    def popular_tag():
        # a few tags are on very many messages
        return min(TAGS - 1, int(rng.paretovariate(1.2)) - 1 + (rng.randrange(TAGS) if rng.random() < 0.5 else 0))

    persons, person_in, person_city = [], [], []
    for i in range(scale):
        year = 1950 + rng.randrange(45)
        birthday = (year * 100 + 1 + rng.randrange(12)) * 100 + 1 + rng.randrange(28)
        persons.append((i, rng.choice(FIRST_NAMES), rng.choice(LAST_NAMES), rng.choice(["male", "female"]),
                        birthday, stamp(rng.randrange(SPAN_MINUTES // 3)), rng.choice(BROWSERS)))
        city = rng.randrange(len(cities))
        person_city.append(city)
        person_in.append((i, city))
    g["person"], g["person_in"] = persons, person_in

    # KNOWS: skewed degrees, each unordered pair once (stored from the smaller id)
    knows = {}
    weights = [rng.paretovariate(1.6) for _ in range(scale)]
    total = sum(weights)
    target_edges = scale * KNOWS_MEAN // 2
    cumulative, acc = [], 0.0
    for w in weights:
        acc += w
        cumulative.append(acc)
    import bisect
    tries = 0
    while len(knows) < target_edges and tries < target_edges * 3:
        tries += 1
        a = rng.randrange(scale)
        b = min(scale - 1, bisect.bisect_left(cumulative, rng.random() * total))
        if a == b:
            continue
        pair = (a, b) if a < b else (b, a)
        if pair not in knows:
            knows[pair] = stamp(rng.randrange(SPAN_MINUTES))
    g["knows"] = [(a, b, d) for (a, b), d in knows.items()]
    friends = [[] for _ in range(scale)]
    for a, b in knows:
        friends[a].append(b)
        friends[b].append(a)

    g["study_at"] = [(p, person_city[p], 1970 + rng.randrange(40)) for p in range(scale) if rng.random() < 0.8]
    work = set()
    for p in range(scale):
        for _ in range(rng.randrange(4)):
            work.add((p, rng.randrange(companies)))
    g["work_at"] = [(p, c, 1985 + rng.randrange(30)) for p, c in sorted(work)]
    interests = set()
    for p in range(scale):
        for _ in range(INTERESTS_PER_PERSON):
            interests.add((p, popular_tag()))
    g["has_interest"] = sorted(interests)

    # forums, their moderators, members and tags
    forum_count = max(1, int(scale * FORUMS_PER_PERSON))
    forums, moderator, members, forum_tags = [], [], {}, set()
    forum_members = []
    for f in range(forum_count):
        mod = rng.randrange(scale)
        created = rng.randrange(SPAN_MINUTES // 2)
        forums.append((f, f"Forum{f}", stamp(created)))
        moderator.append((f, mod))
        pool = friends[mod] or [mod]
        chosen = {mod}
        for _ in range(rng.randrange(2 * MEMBERS_PER_FORUM)):
            chosen.add(rng.choice(pool) if rng.random() < 0.6 else rng.randrange(scale))
        mlist = sorted(chosen)
        forum_members.append(mlist)
        for m in mlist:
            members[(f, m)] = stamp(created + rng.randrange(SPAN_MINUTES // 2))
        for _ in range(1 + rng.randrange(3)):
            forum_tags.add((f, popular_tag()))
    g["forum"], g["has_moderator"] = forums, moderator
    g["has_member"] = [(f, p, d) for (f, p), d in members.items()]
    g["forum_tag"] = sorted(forum_tags)

    # posts in forums, by members of the forum
    post_count = scale * POSTS_PER_PERSON
    posts, container_of, post_creator, post_tag, post_in = [], [], [], set(), []
    message_minute = []
    for m in range(post_count):
        f = rng.randrange(forum_count)
        creator = rng.choice(forum_members[f])
        minute = rng.randrange(SPAN_MINUTES)
        message_minute.append(minute)
        length = int(rng.expovariate(1 / 90))
        posts.append((m, stamp(minute), length, rng.choice(LANGUAGES), rng.choice(BROWSERS)))
        container_of.append((f, m))
        post_creator.append((m, creator))
        post_in.append((m, city_country[person_city[creator]] if rng.random() < 0.9
                        else rng.randrange(len(countries))))
        for _ in range(rng.randrange(4)):
            post_tag.add((m, popular_tag()))
    g["post"], g["container_of"], g["post_creator"] = posts, container_of, post_creator
    g["post_tag"], g["post_in"] = sorted(post_tag), post_in

    # comments reply to a post or to an earlier comment, a few levels deep at most
    comment_count = scale * COMMENTS_PER_PERSON
    comments, reply_post, reply_comment, comment_creator, comment_tag, comment_in = [], [], [], [], set(), []
    depth = {}
    for k in range(comment_count):
        cid = post_count + k
        if k == 0 or rng.random() < 0.55:
            parent, level = rng.randrange(post_count), 0
            reply_post.append((cid, parent))
        else:
            parent = post_count + rng.randrange(k)
            level = depth[parent]
            if level >= MAX_REPLY_DEPTH:
                parent, level = rng.randrange(post_count), 0
                reply_post.append((cid, parent))
            else:
                reply_comment.append((cid, parent))
        depth[cid] = level + 1
        creator = rng.randrange(scale)
        minute = min(SPAN_MINUTES + 60 * 24 * 30, message_minute[parent] + 1 + rng.randrange(60 * 24 * 20))
        message_minute.append(minute)
        comments.append((cid, stamp(minute), int(rng.expovariate(1 / 50)), rng.choice(BROWSERS)))
        comment_creator.append((cid, creator))
        comment_in.append((cid, city_country[person_city[creator]]))
        for _ in range(rng.randrange(3)):
            comment_tag.add((cid, popular_tag()))
    g["comment"], g["reply_post"], g["reply_comment"] = comments, reply_post, reply_comment
    g["comment_creator"], g["comment_tag"], g["comment_in"] = comment_creator, sorted(comment_tag), comment_in

    likes = {}
    for _ in range(scale * LIKES_PER_PERSON):
        p = rng.randrange(scale)
        m = rng.randrange(post_count + comment_count)
        if (p, m) not in likes:
            likes[(p, m)] = stamp(message_minute[m] + rng.randrange(60 * 24 * 60))
    g["likes_post"] = [(p, m, d) for (p, m), d in likes.items() if m < post_count]
    g["likes_comment"] = [(p, m, d) for (p, m), d in likes.items() if m >= post_count]
    return g


# Node tables: (key in the rows, label, columns with their peer types); the first column is the key.
NODES = [
    ("continent", "Continent", [("id", "INT64"), ("name", "STRING")]),
    ("country", "Country", [("id", "INT64"), ("name", "STRING")]),
    ("city", "City", [("id", "INT64"), ("name", "STRING")]),
    ("university", "University", [("id", "INT64"), ("name", "STRING")]),
    ("company", "Company", [("id", "INT64"), ("name", "STRING")]),
    ("tagclass", "TagClass", [("id", "INT64"), ("name", "STRING")]),
    ("tag", "Tag", [("id", "INT64"), ("name", "STRING")]),
    ("person", "Person", [("id", "INT64"), ("firstName", "STRING"), ("lastName", "STRING"),
                          ("gender", "STRING"), ("birthday", "INT64"), ("creationDate", "INT64"),
                          ("browserUsed", "STRING")]),
    ("forum", "Forum", [("id", "INT64"), ("title", "STRING"), ("creationDate", "INT64")]),
    ("post", "Post", [("id", "INT64"), ("creationDate", "INT64"), ("length", "INT64"),
                      ("language", "STRING"), ("browserUsed", "STRING")]),
    ("comment", "Comment", [("id", "INT64"), ("creationDate", "INT64"), ("length", "INT64"),
                            ("browserUsed", "STRING")]),
]

# Relationships: (key in the rows, type, source label, target label, property columns with types)
RELATIONSHIPS = [
    ("country_part_of", "IS_PART_OF", "Country", "Continent", []),
    ("city_part_of", "IS_PART_OF", "City", "Country", []),
    ("university_in", "IS_LOCATED_IN", "University", "City", []),
    ("company_in", "IS_LOCATED_IN", "Company", "Country", []),
    ("person_in", "IS_LOCATED_IN", "Person", "City", []),
    ("post_in", "IS_LOCATED_IN", "Post", "Country", []),
    ("comment_in", "IS_LOCATED_IN", "Comment", "Country", []),
    ("subclass_of", "IS_SUBCLASS_OF", "TagClass", "TagClass", []),
    ("has_type", "HAS_TYPE", "Tag", "TagClass", []),
    ("knows", "KNOWS", "Person", "Person", [("creationDate", "INT64")]),
    ("study_at", "STUDY_AT", "Person", "University", [("classYear", "INT64")]),
    ("work_at", "WORK_AT", "Person", "Company", [("workFrom", "INT64")]),
    ("has_interest", "HAS_INTEREST", "Person", "Tag", []),
    ("has_moderator", "HAS_MODERATOR", "Forum", "Person", []),
    ("has_member", "HAS_MEMBER", "Forum", "Person", [("joinDate", "INT64")]),
    ("forum_tag", "HAS_TAG", "Forum", "Tag", []),
    ("container_of", "CONTAINER_OF", "Forum", "Post", []),
    ("post_creator", "HAS_CREATOR", "Post", "Person", []),
    ("comment_creator", "HAS_CREATOR", "Comment", "Person", []),
    ("post_tag", "HAS_TAG", "Post", "Tag", []),
    ("comment_tag", "HAS_TAG", "Comment", "Tag", []),
    ("reply_post", "REPLY_OF", "Comment", "Post", []),
    ("reply_comment", "REPLY_OF", "Comment", "Comment", []),
    ("likes_post", "LIKES", "Person", "Post", [("creationDate", "INT64")]),
    ("likes_comment", "LIKES", "Person", "Comment", [("creationDate", "INT64")]),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    g = generate(args.scale, args.seed)
    for key, rows in g.items():
        print(f"{key}: {len(rows):,}")


if __name__ == "__main__":
    main()
