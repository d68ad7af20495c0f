"""A vault server never drops writes it has not saved: its own save into the vault is no change
of the notes (it used to wake the watcher, whose rebuild threw the next write away), a rebuild
after a note changed waits while writes are unsaved and the footer says so, and rebuild_graph
refuses to discard them. Driven over stdio by the official MCP client."""
import anyio

from test_mcp_save_after_write import call, count, session_run

COUNT_EXTRA = "MATCH (e:Extra) RETURN count(e) AS c"


def make_vault(tmp_path):
    notes = tmp_path / "notes"
    notes.mkdir()
    (notes / "hello.md").write_text("# Hello\n\nSee [[Other]].\n")
    (notes / "other.md").write_text("# Other\n")
    return notes


def test_a_save_into_the_vault_keeps_the_next_write(tmp_path):
    notes = make_vault(tmp_path)

    async def body(session):
        await call(session, "cypher_query", {"query": "CREATE (:Extra {id: 1})"})
        saved = await call(session, "save_graph_as", {"path": str(notes / "agent.tvx")})
        await call(session, "cypher_query", {"query": "CREATE (:Extra {id: 2})"})
        await anyio.sleep(2.5)  # past the watcher's debounce
        after = await call(session, "cypher_query", {"query": COUNT_EXTRA})
        again = await call(session, "save_graph", {})
        return saved, after, again

    (saved, after, again), err = session_run(tmp_path, ["--vault", str(notes), "--writable"], body)
    assert not saved[1] and saved[0].startswith("Saved "), saved
    assert not after[1] and "2" in after[0].split("\n\n")[0], after
    assert not again[1], again
    assert count(notes / "agent.tvx", "Extra") == 2
    assert "rebuilding workspace graph" not in err, err


def test_a_rebuild_waits_while_writes_are_unsaved(tmp_path):
    notes = make_vault(tmp_path)

    async def body(session):
        await call(session, "cypher_query", {"query": "CREATE (:Extra {id: 1})"})
        (notes / "third.md").write_text("# Third\n")
        await anyio.sleep(2.5)
        waited = await call(session, "cypher_query", {"query": COUNT_EXTRA})
        refused = await call(session, "rebuild_graph", {})
        kept = await call(session, "cypher_query", {"query": COUNT_EXTRA})
        return waited, refused, kept

    (waited, refused, kept), _ = session_run(tmp_path, ["--vault", str(notes), "--writable"], body)
    rows, footer = waited[0].split("\n\n— ", 1)
    assert "1" in rows, waited
    assert "unsaved changes" in footer and "clean" not in footer, footer
    assert "the rebuild waits until they are saved" in footer, footer
    assert refused[1] and "unsaved changes" in refused[0] and "save_graph_as" in refused[0], refused
    assert "1" in kept[0].split("\n\n")[0], kept
