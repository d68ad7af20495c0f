"""A line typed into the shell's terminal loop that holds a byte which is no text (no part of a
UTF-8 character, or a NUL) is refused, naming the byte, as a script that is no UTF-8 text is
refused; the line editor used to drop such bytes and run what was left. Driven through a
pseudo-terminal."""
import os
import sys

import pexpect
import pytest

NOT_UTF8 = "stream did not contain valid UTF-8"


def spawn(tmp_path):
    env = dict(os.environ)
    env.pop("COLUMNS", None)
    child = pexpect.spawn(sys.executable, ["-m", "tovlex"], cwd=str(tmp_path), env=env,
                          encoding="utf-8", codec_errors="replace", timeout=30,
                          dimensions=(40, 200))
    child.expect_exact("Type .help for commands, .quit to exit.")
    child.expect_exact("tovlex> ")
    child.sendline(".mode csv")
    child.expect_exact("output mode: csv")
    child.expect_exact("tovlex> ")
    return child


def type_bytes(child, data):
    os.write(child.child_fd, data)


def leave(child):
    child.expect_exact("tovlex> ")  # an end of input typed ahead of the prompt would be lost
    child.sendcontrol("d")
    child.expect(pexpect.EOF)


@pytest.mark.parametrize("typed, message", [
    (b'RETURN "\xff\xfe" AS x;\r', f"error: {NOT_UTF8} (byte 0xFF) — nothing of the line was run"),
    (b'RETURN "a\xe2\x82b" AS x;\r', f"error: {NOT_UTF8} (byte 0xE2) — nothing of the line was run"),
    (b'RETURN "\xc0\xaf" AS x;\r', f"error: {NOT_UTF8} (byte 0xC0) — nothing of the line was run"),
    (b'RETURN "\xed\xa0\x80" AS x;\r', f"error: {NOT_UTF8} (byte 0xED) — nothing of the line was run"),
    (b'RETURN "a\x00b" AS x;\r', "error: the line holds a NUL byte (0x00), which a statement typed "
                                 "here cannot — nothing of it was run"),
])
def test_a_typed_line_with_a_byte_that_is_no_text_is_refused(tmp_path, typed, message):
    child = spawn(tmp_path)
    type_bytes(child, typed)
    child.expect_exact(message)
    child.expect_exact("tovlex> ")
    # Nothing of it ran, and the next line is read afresh.
    child.sendline("RETURN 'next' AS y;")
    index = child.expect([r"y\r\nnext\r\n", r"\r\nx\r\n"])
    assert index == 0, child.before
    leave(child)


def test_an_entry_over_lines_is_dropped_with_its_refused_line(tmp_path):
    child = spawn(tmp_path)
    child.sendline("CREATE (:A {v: 1})")
    type_bytes(child, b'CREATE (:A {v: "\xff"});\r')
    child.expect_exact("(byte 0xFF)")
    child.expect_exact("tovlex> ")
    child.sendline("MATCH (n:A) RETURN count(n) AS c;")
    child.expect(r"c\r\n0\r\n")
    leave(child)


def test_typed_characters_of_every_length_are_kept(tmp_path):
    child = spawn(tmp_path)
    text = "aé€😀"
    type_bytes(child, f'RETURN "{text}" AS x, size("{text}") AS n;\r'.encode())
    child.expect_exact(f"x,n\r\n{text},4\r\n")
    leave(child)
