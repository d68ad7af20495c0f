"""The demo's data set: a small tech community, generated from a fixed seed.

About 3,000 people in a dozen cities, working at 60 companies, with skills and acquaintances:
a few thousand nodes and about 24,000 relationships, the same on every machine. Rows are plain
dicts and tuples, ready to pass to Cypher as parameters.

    python examples/data/community.py      # prints the sizes
"""

import random

SEED = 2024
PEOPLE = 3_000
TEAM = 12  # people per team inside a company

CITIES = [
    ("Lisbon", "Portugal"), ("Porto", "Portugal"), ("Berlin", "Germany"), ("Munich", "Germany"),
    ("Hamburg", "Germany"), ("Lyon", "France"), ("Paris", "France"), ("Madrid", "Spain"),
    ("Valencia", "Spain"), ("Milan", "Italy"), ("Turin", "Italy"), ("Vienna", "Austria"),
]
SKILLS = [
    "C++", "Python", "Rust", "Go", "SQL", "Cypher", "Kubernetes", "Terraform", "React",
    "TypeScript", "Java", "Kotlin", "Swift", "CUDA", "PyTorch", "Spark", "Kafka", "Postgres",
    "Linux", "Security", "UX", "Statistics", "Compilers", "Networking",
]
SECTORS = ["fintech", "health", "games", "logistics", "energy", "media"]
FIRST = [
    "Ana", "Bruno", "Carla", "Diogo", "Eva", "Filipe", "Greta", "Hugo", "Ines", "Jonas", "Klara",
    "Luis", "Marta", "Nuno", "Olga", "Pedro", "Rita", "Sofia", "Tomas", "Ursula", "Vera", "Yann",
]
LAST = [
    "Almeida", "Bauer", "Costa", "Dubois", "Esposito", "Fischer", "Garcia", "Huber", "Keller",
    "Lopes", "Martin", "Navarro", "Oliveira", "Pereira", "Rossi", "Schmidt", "Silva", "Weber",
]
COMPANY_WORDS = ["Graph", "Byte", "Cloud", "Quanta", "Pixel", "Vector", "Lambda", "Orbit", "Nimbus",
                 "Delta"]
COMPANY_ENDINGS = ["Labs", "Works", "Systems", "AI", "Data", "Soft"]


def generate(people=PEOPLE, seed=SEED):
    """Returns a dict of row lists: cities, skills, companies (each with the id of its city),
    people, and the relationship rows lives_in, works_at, has_skill, knows (each names its two
    ends by id, followed by the relationship's property where it has one)."""
    rng = random.Random(seed)
    cities = [{"id": i, "name": n, "country": c} for i, (n, c) in enumerate(CITIES)]
    skills = [{"id": i, "name": n} for i, n in enumerate(SKILLS)]
    companies = []
    for i in range(60):
        name = f"{COMPANY_WORDS[i % 10]}{COMPANY_ENDINGS[i // 10]}"
        companies.append({"id": i, "name": name, "sector": SECTORS[rng.randrange(len(SECTORS))],
                          "founded": 1995 + rng.randrange(28), "city": rng.randrange(len(cities))})
    persons, lives_in, works_at, has_skill, knows = [], [], [], [], []
    for p in range(people):
        persons.append({"id": p, "name": f"{rng.choice(FIRST)} {rng.choice(LAST)}",
                        "age": 21 + rng.randrange(45)})
        # Most people live where their employer is.
        company = int(len(companies) * rng.random() ** 1.6)  # a few big employers
        city = companies[company]["city"] if rng.random() < 0.8 else rng.randrange(len(cities))
        lives_in.append((p, city))
        works_at.append((p, company, 2005 + rng.randrange(20)))
        for s in rng.sample(range(len(skills)), 1 + rng.randrange(4)):
            has_skill.append((p, s, 1 + rng.randrange(5)))
    staff = [[] for _ in companies]
    for p, company, _ in works_at:
        staff[company].append(p)
    team_of = {}
    for members in staff:
        for k, p in enumerate(members):
            team_of[p] = members[k - k % TEAM:k - k % TEAM + TEAM]
    for p in range(people):
        # Acquaintances: mostly team mates (so friends of friends overlap), some strangers.
        team = team_of[p]
        for _ in range(2 + rng.randrange(5)):
            q = rng.choice(team) if rng.random() < 0.7 else rng.randrange(people)
            if q != p:
                knows.append((p, q))
    knows = sorted(set(knows))
    return {"cities": cities, "skills": skills, "companies": companies, "people": persons,
            "lives_in": lives_in, "works_at": works_at, "has_skill": has_skill, "knows": knows}


if __name__ == "__main__":
    data = generate()
    nodes = sum(len(data[k]) for k in ("cities", "skills", "companies", "people"))
    rels = len(data["companies"]) + sum(
        len(data[k]) for k in ("lives_in", "works_at", "has_skill", "knows"))
    print(f"{nodes:,} nodes, {rels:,} relationships")
