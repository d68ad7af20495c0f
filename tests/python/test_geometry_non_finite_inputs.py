"""Geometry functions refuse what the geometry library cannot compute instead of handing it over:
geom_buffer() with a NaN or infinite distance, or a geometry holding a NaN, infinite or huge
coordinate, fails with a message; no geometry function ends the process. Each probe runs in a
child process, through Python, the command line and a read-only MCP server."""
import subprocess
import sys
import textwrap

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import tovlex

HUGE_POLYGON = "POLYGON((0 0, 1e308 0, 1e308 1e308, 0 0))"

BUFFER_REFUSALS = [
    ("RETURN geom_buffer(point(10, 10), toFloat('nan')) AS w", None,
     "the distance must be a finite number of metres, not NaN"),
    ("RETURN geom_buffer('LINESTRING(0 0, 1 1)', $m) AS w", {"m": float("nan")},
     "the distance must be a finite number of metres, not NaN"),
    ("RETURN geom_buffer('POINT(1 1)', $m) AS w", {"m": float("inf")},
     "the distance must be a finite number of metres, not infinity"),
    ("RETURN geom_buffer('POINT(1 1)', 1e308) AS w", None, "past the largest a buffer takes"),
    (f"RETURN geom_buffer('{HUGE_POLYGON}', 1000) AS w", None,
     "the geometry holds the coordinate 1e+308, past the largest a buffer takes"),
    ("RETURN geom_buffer('POLYGON((0 0, 1e150 0, 1e150 1e150, 0 0))', 1000) AS w", None,
     "past the largest a buffer takes"),
    ("RETURN geom_buffer('POINT(1e308 1e308)', 1000) AS w", None,
     "past the largest a buffer takes"),
    ("RETURN geom_buffer('LINESTRING(0 0, inf 1)', 1000) AS w", None,
     "a coordinate that is not a finite number"),
    ("RETURN geom_buffer('MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, nan 5, 6 6, 5 5)))', 10) "
     "AS w", None, "a coordinate that is not a finite number"),
]


def in_child(code):
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    return run.stdout


@pytest.mark.parametrize("query, params, message", BUFFER_REFUSALS)
def test_geom_buffer_refuses_what_it_cannot_compute(query, params, message):
    str_params = {k: str(v) for k, v in (params or {}).items()}
    out = in_child(f"""
        import tovlex
        params = {{k: float(v) for k, v in {str_params!r}.items()}}
        try:
            print(tovlex.KnowledgeGraph().cypher({query!r}, params=params or None).to_list())
        except tovlex.CypherError as e:
            print(e)
    """)
    assert "buffer(): " in out and message in out, out


def test_geom_buffer_still_buffers_ordinary_geometries():
    g = tovlex.KnowledgeGraph()
    rows = g.cypher("RETURN geom_buffer('POINT(10 60)', 1000) AS a, "
                    "geom_buffer('POLYGON((0 0, 1 0, 1 1, 0 0))', 0) AS b").to_list()
    assert rows[0]["a"].startswith("MULTIPOLYGON(((") and rows[0]["b"].startswith("MULTIPOLYGON")


ODD_GEOMETRIES = [HUGE_POLYGON, "POINT(1e308 1e308)", "LINESTRING(0 0, inf 1)",
                  "POLYGON((0 0, nan 0, 1 1, 0 0))", "POINT(nan nan)",
                  "POLYGON((0 0, 1e150 0, 1e150 1e150, 0 0))"]
SQUARE = "'POLYGON((0 0, 1 0, 1 1, 0 0))'"


@pytest.mark.parametrize("call", [
    "area(g)", "centroid(g)", "geom_length(g)", "geom_is_valid(g)", "contains(g, point(1, 1))",
    f"intersects(g, {SQUARE})", "distance(g, point(1, 1))", f"geom_union(g, {SQUARE})",
    f"geom_intersection(g, {SQUARE})", f"geom_difference(g, {SQUARE})",
    "geom_convex_hull([g, 'POINT(1 1)', 'POINT(0 3)'])", "geom_buffer(g, 10)",
])
def test_no_geometry_function_ends_the_process_on_odd_coordinates(call):
    out = in_child(f"""
        import tovlex
        g = tovlex.KnowledgeGraph()
        for wkt in {ODD_GEOMETRIES!r}:
            try:
                g.cypher("WITH $g AS g RETURN {call} AS w", params={{"g": wkt}}).to_list()
                print("answered")
            except tovlex.CypherError as e:
                print("refused")
    """)
    assert out.split() and set(out.split()) <= {"answered", "refused"}, out


@pytest.fixture
def zone_file(tmp_path):
    g = tovlex.KnowledgeGraph()
    g.cypher("CREATE (:Zone {id: 1, wkt: $w})", params={"w": HUGE_POLYGON})
    path = tmp_path / "g.tvx"
    g.save(str(path))
    return path


def test_the_command_line_reports_a_stored_huge_geometry(zone_file):
    run = subprocess.run([sys.executable, "-m", "tovlex", "query", str(zone_file),
                          "MATCH (z:Zone) RETURN geom_buffer(z.wkt, 100) AS b"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode not in (0, -11, 139), run.returncode
    assert "past the largest a buffer takes" in run.stdout + run.stderr


def test_a_read_only_mcp_server_survives_a_stored_huge_geometry(zone_file):
    params = StdioServerParameters(
        command=sys.executable,
        args=["-c", "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])", "--graph",
              str(zone_file)],
        cwd=str(zone_file.parent))

    async def ask():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                first = await session.call_tool("cypher_query", {
                    "query": "MATCH (z:Zone) RETURN geom_buffer(z.wkt, 100) AS b"})
                after = await session.call_tool("cypher_query", {
                    "query": "MATCH (z:Zone) RETURN z.id AS id"})
                return first, after

    first, after = anyio.run(ask)
    assert first.is_error and "past the largest a buffer takes" in first.content[0].text
    assert not after.is_error and "1" in after.content[0].text
