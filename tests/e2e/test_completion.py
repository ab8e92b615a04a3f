"""Bash completion of tevcli, typed into a real interactive bash through a pseudo-terminal (pexpect).

The script is the one the build wrote beside the binary under test (tevcli.bash). Bash itself splits
the line, so "tevra://" reaches the completion in pieces, as it does for a user. A probe function
around _tevcli records what it offers and how long it took; remote candidates come from the
program's own listing against the local server, with the configuration named by -c on the line.
"""

from __future__ import annotations

import contextlib
import os
import socket
import time

import pytest

from conftest import free_port

pexpect = pytest.importorskip("pexpect")

# Records what the completion offered: its start and end time, then one candidate per line.
PROBE = r"""
_probe() {
    local t0=$EPOCHREALTIME
    _tevcli "$@"
    local t1=$EPOCHREALTIME
    { printf '%s\n' "$t0" "$t1"; ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"; } >"$PROBE_OUT.tmp"
    mv "$PROBE_OUT.tmp" "$PROBE_OUT"
}
complete -F _probe tevcli
"""


@pytest.fixture
def completion_script(tevcli):
    script = tevcli.binary.parent / "tevcli.bash"
    if not script.is_file():
        pytest.fail(f"no completion script at {script} (build the tevcli_docs target)", pytrace=False)
    return script


@pytest.fixture
def shell(tevcli, completion_script, tmp_path):
    """shell(*lines, env=None) -> an interactive bash with the completion loaded and `lines` run."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "tevcli").symlink_to(tevcli.binary)
    children = []

    def start(*lines, env=None):
        environ = tevcli.environment({"PATH": f"{bindir}:/usr/bin:/bin", "INPUTRC": "/dev/null", "PS1": "$ ",
                                      **(env or {})})
        child = pexpect.spawn("bash", ["--norc", "--noprofile", "-i"], env=environ, cwd=str(tevcli.tmp),
                              encoding="utf-8", timeout=10, dimensions=(24, 500))
        children.append(child)
        for line in (f"source {completion_script}", *lines, "echo READY"):
            child.sendline(line)
        child.expect_exact("READY\r\n")
        return child

    yield start
    for child in children:
        child.close(force=True)


@pytest.fixture
def complete(shell, tmp_path):
    """complete(line) -> (candidates, seconds): what TAB after `line` offers, as whole words."""
    (tmp_path / "probe.sh").write_text(PROBE)
    out = tmp_path / "completion.out"

    def run(line: str):
        child = shell(f"source {tmp_path / 'probe.sh'}", env={"PROBE_OUT": str(out)})
        out.unlink(missing_ok=True)
        child.send(line + "\t")
        deadline = time.monotonic() + 10
        while not out.exists():
            assert time.monotonic() < deadline, f"no completion for {line!r}"
            time.sleep(0.02)
        t0, t1, *offered = out.read_text().split("\n")[:-1]
        # Readline replaces only the text after the last ":" or "=": put back what came before.
        head = line.rsplit(" ", 1)[-1]
        cut = max(head.rfind(":"), head.rfind("=")) + 1
        return sorted(head[:cut] + c for c in offered), float(t1) - float(t0)

    return run


@contextlib.contextmanager
def silent_server():
    """A loopback port that accepts connections and never answers."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        yield s.getsockname()[1]


@pytest.mark.parametrize("line, expected", [
    ("tevcli l", ["la", "listmp", "ls"]),
    ("tevcli --restore-p", ["--restore-priority"]),
    ("tevcli --restore-priority=e", ["--restore-priority=expedited"]),
    ("tevcli --restore-priority ", ["bulk", "expedited", "standard"]),
    ("tevcli --storage-class ", ["GLACIER", "STANDARD", "STANDARD_IA"]),
    ("tevcli --storage-class=S", ["--storage-class=STANDARD", "--storage-class=STANDARD_IA"]),
    ("tevcli setversioning tevra://b ", ["disable", "enable"]),
    ("tevcli help setv", ["setversioning"]),
    ("tevcli put local", ["local-dir", "local-file.txt"]),
    ("tevcli -c local-f", ["local-file.txt"]),
])
def test_completes_from_the_tables(complete, tevcli, line, expected):
    (tevcli.tmp / "local-file.txt").write_text("x")
    (tevcli.tmp / "local-dir").mkdir()
    offered, _ = complete(line)
    assert offered == expected


def test_buckets_from_the_server(complete, tevcli, bucket_factory, s3):
    names = sorted(bucket_factory(prefix="tevcomp") for _ in range(2))
    cfg = tevcli.write_config()
    stem = "tevcomp-"
    offered, seconds = complete(f"tevcli -c {cfg} ls tevra://{stem}")
    assert offered == [f"tevra://{n}/" for n in names]
    assert {b["Name"] for b in s3.list_buckets()["Buckets"]} >= set(names)
    assert seconds < 1.5


@pytest.mark.parametrize("typed, level", [
    ("", ["a/", "ab.txt", "top.txt"]),
    ("a", ["a/", "ab.txt"]),
    ("a/", ["a/b/", "a/b2/", "a/d.txt"]),
    ("a/b", ["a/b/", "a/b2/"]),
    ("a/b/", ["a/b/c.txt"]),
    ("nothing", []),
])
def test_prefixes_one_level_at_a_time(complete, tevcli, bucket, s3, typed, level):
    for key in ("a/b/c.txt", "a/b2/e.txt", "a/d.txt", "ab.txt", "top.txt"):
        s3.put_object(Bucket=bucket, Key=key, Body=key.encode())
    cfg = tevcli.write_config()
    # --config=FILE too: the listing must use the file the line names, there is none under HOME
    offered, _ = complete(f"tevcli --config={cfg} get tevra://{bucket}/{typed}")
    assert offered == [f"tevra://{bucket}/{k}" for k in level]


@pytest.mark.parametrize("server", ["refused", "silent"])
def test_dead_server_does_not_hold_the_shell(complete, tevcli, server):
    with contextlib.ExitStack() as stack:
        port = free_port() if server == "refused" else stack.enter_context(silent_server())
        cfg = tevcli.write_config(endpoint=f"127.0.0.1:{port}", offline=True)
        started = time.monotonic()
        offered, seconds = complete(f"tevcli -c {cfg} ls tevra://")
        assert offered == []
        assert seconds < 1.5
        if server == "silent":
            assert seconds > 0.8, "the listing was cut by the timeout, not refused at once"
        assert time.monotonic() - started < 5


@pytest.fixture
def line_after_tab(shell):
    """line_after_tab(text, tabs=1) -> (the text on the command line after TAB as readline left it, shell)."""

    def run(text: str, tabs: int = 1):
        # Ctrl-X Ctrl-L shows the line being edited between markers.
        child = shell("bind -x '\"\\C-x\\C-l\": printf \"\\nLINE<%s>\\n\" \"$READLINE_LINE\"'")
        child.send(text + "\t" * tabs + "\x18\x0c")
        child.expect(r"LINE<(.*)>\r\n")
        return child.match.group(1), child

    return run


def test_the_scheme_is_typed_as_it_is_written(line_after_tab, tevcli, bucket_factory, s3):
    names = [bucket_factory(prefix="tevscheme") for _ in range(2)]
    cfg = tevcli.write_config()
    line, _ = line_after_tab(f"tevcli -c {cfg} ls ")
    # the longest beginning all the buckets share, the scheme unescaped
    shared = os.path.commonprefix([f"tevra://{b['Name']}/" for b in s3.list_buckets()["Buckets"]])
    assert line == f"tevcli -c {cfg} ls {shared}"
    # and the next TAB goes on from there
    line, _ = line_after_tab(f"tevcli -c {cfg} ls tevra://{names[0][:-1]}")
    assert line == f"tevcli -c {cfg} ls tevra://{names[0]}/"
    line, _ = line_after_tab(f"tevcli -c {cfg} put local-file.txt tevr")
    assert line == f"tevcli -c {cfg} put local-file.txt tevra://"


def test_a_key_with_shell_characters_is_escaped_and_names_that_key(line_after_tab, tevcli, bucket, s3):
    key = "we$ird `key` with blanks.txt"
    s3.put_object(Bucket=bucket, Key=key, Body=b"the odd one")
    s3.put_object(Bucket=bucket, Key="plain.txt", Body=b"plain")
    cfg = tevcli.write_config()
    line, child = line_after_tab(f"tevcli -c {cfg} get tevra://{bucket}/w")
    word = r"we\$ird\ \`key\`\ with\ blanks.txt"
    assert line == f"tevcli -c {cfg} get tevra://{bucket}/{word} "
    # the line, run as it stands, fetches that very object
    child.sendline("out.bin; echo RC=$?")
    child.expect(r"RC=(\d+)\r\n")
    assert child.match.group(1) == "0"
    assert (tevcli.tmp / "out.bin").read_bytes() == b"the odd one"
    # a key typed half-escaped completes from there
    line, _ = line_after_tab(f"tevcli -c {cfg} get tevra://{bucket}/we\\$ird\\ ")
    assert line == f"tevcli -c {cfg} get tevra://{bucket}/{word} "


@pytest.mark.parametrize("typed, expected", [
    ("--storage-class=STANDARD_", "--storage-class=STANDARD_IA "),
    ("--storage-class G", "--storage-class GLACIER "),
])
def test_storage_class_values(line_after_tab, typed, expected):
    line, _ = line_after_tab(f"tevcli {typed}")
    assert line == f"tevcli {expected}"


def test_a_dead_server_leaves_the_line_as_it_was(line_after_tab, tevcli):
    cfg = tevcli.write_config(endpoint=f"127.0.0.1:{free_port()}", offline=True)
    line, child = line_after_tab(f"tevcli -c {cfg} ls tevra://", tabs=2)
    assert line == f"tevcli -c {cfg} ls tevra://"
    child.sendline("")  # the shell still answers
    child.expect_exact("$ ")


# ---- zsh: the same tables through its own completion system ---------------------------------------


@pytest.fixture
def zsh_line_after_tab(tevcli, tmp_path):
    """zsh_line_after_tab(text) -> the text on the zsh command line after TAB."""
    script = tevcli.binary.parent / "_tevcli"
    if not script.is_file():
        pytest.fail(f"no zsh completion at {script} (build the tevcli_docs target)", pytrace=False)
    functions = tmp_path / "zfunc"
    functions.mkdir()
    (functions / "_tevcli").symlink_to(script)
    bindir = tmp_path / "zbin"
    bindir.mkdir()
    (bindir / "tevcli").symlink_to(tevcli.binary)
    env = tevcli.environment({"PATH": f"{bindir}:/usr/bin:/bin", "TERM": "xterm"})
    children = []

    def run(text: str):
        child = pexpect.spawn("zsh", ["-f", "-i"], env=env, cwd=str(tevcli.tmp), encoding="utf-8", timeout=10,
                              dimensions=(24, 500))
        children.append(child)
        for line in (f"fpath=({functions} $fpath); autoload -Uz compinit; compinit -u -d {tmp_path}/zdump",
                     "show-line() { print -rn -- $'\\nLI'NE'<'\"$BUFFER\"$'>\\n' }; zle -N show-line",
                     "bindkey '^X^L' show-line; PS1='$ '", "echo RE''ADY"):
            child.sendline(line)
        child.expect_exact("READY\r\n")
        child.send(text + "\t\x18\x0c")
        child.expect(r"LINE<(.*)>\r\n")
        return child.match.group(1)

    yield run
    for child in children:
        child.close(force=True)


def test_zsh_completes_from_the_same_tables(zsh_line_after_tab, tevcli, bucket, s3):
    key = "we$ird `key` with blanks.txt"
    s3.put_object(Bucket=bucket, Key=key, Body=b"odd")
    cfg = tevcli.write_config()
    cases = [
        ("tevcli sy", "tevcli sync "),
        ("tevcli --storage-class=GL", "tevcli --storage-class=GLACIER "),
        ("tevcli --restore-priority=exp", "tevcli --restore-priority=expedited "),
        ("tevcli help setv", "tevcli help setversioning "),
        (f"tevcli -c {cfg} ls tevra://{bucket[:-1]}", f"tevcli -c {cfg} ls tevra://{bucket}/"),
        (f"tevcli -c {cfg} get tevra://{bucket}/we",
         f"tevcli -c {cfg} get tevra://{bucket}/" + r"we\$ird\ \`key\`\ with\ blanks.txt "),
    ]
    for typed, expected in cases:
        assert zsh_line_after_tab(typed) == expected, typed
