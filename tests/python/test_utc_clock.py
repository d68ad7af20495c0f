"""datetime(), localdatetime(), time() and localtime() called without an argument read UTC,
whatever zone the machine's local time is in."""

import json
import os
import subprocess
import sys
import textwrap
from datetime import datetime, timedelta

import pytest

PROBE = textwrap.dedent("""
    import datetime, json, time
    import tovlex

    def utc_now():
        return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)

    g = tovlex.KnowledgeGraph()
    before = utc_now()
    row = g.cypher("RETURN datetime() AS now, localdatetime() AS local, time() AS t, "
                   "localtime() AS lt")[0]
    after = utc_now()
    print(json.dumps({
        "offset": time.localtime().tm_gmtoff,
        "before": before.isoformat(), "after": after.isoformat(),
        "now": row["now"].isoformat(), "local": row["local"].isoformat(),
        "t": row["t"], "lt": row["lt"],
    }))
""")


# POSIX zone strings need no zone database: "-05:30" is east of UTC, "+09" west of it.
@pytest.mark.parametrize("zone", ["XYZ-05:30", "ABC+09"])
def test_argumentless_temporal_functions_read_utc(zone):
    out = subprocess.run([sys.executable, "-c", PROBE], env={**os.environ, "TZ": zone},
                         capture_output=True, text=True, check=True)
    seen = json.loads(out.stdout)
    assert seen["offset"] != 0, "the zone does not move local time off UTC"

    before = datetime.fromisoformat(seen["before"]) - timedelta(seconds=1)
    after = datetime.fromisoformat(seen["after"]) + timedelta(seconds=1)
    for key in ["now", "local"]:
        assert before <= datetime.fromisoformat(seen[key]) <= after, key
    for key in ["t", "lt"]:
        clock = datetime.combine(before.date(), datetime.strptime(seen[key], "%H:%M:%S").time())
        if clock < before - timedelta(hours=12):
            clock += timedelta(days=1)  # the run crossed midnight
        assert before - timedelta(seconds=1) <= clock <= after, key
