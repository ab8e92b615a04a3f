"""Command line front end of tevcli: options, help, start-up checks and exit codes.

These tests run the binary alone (no storage server): each gets a private HOME and its own
configuration file, and the environment carries no AWS credentials.
"""

import os
import signal
import socket
import threading
import time

import pytest

from conftest import free_port

USAGE = "Usage: tevcli [options] COMMAND [parameters]"
DESCRIPTION = (
    'tevcli is a tool for managing objects in Corvane Tevra. It allows for making and removing "buckets" '
    'and uploading, downloading and removing "objects" from these buckets.'
)
NOT_AVAILABLE = [
    "ERROR: Configuration file not available.",
    "ERROR: Consider using --configure parameter to create one.",
]


@pytest.fixture
def cli(tevcli):
    """The runner with dummy keys and an endpoint where nothing listens."""
    return tevcli.bound(offline=True, timeout=30)


def dump_values(text: str) -> dict:
    lines = text.splitlines()
    assert lines[0] == "[default]"
    return dict(line.split(" = ", 1) if " = " in line else (line.rstrip(" ="), "") for line in lines[1:])


def test_version_needs_no_configuration(cli):
    r = cli("--version", use_config=False)
    assert (r.returncode, r.stdout, r.stderr) == (0, "tevcli version 1.0.2\n", "")


def test_help_layout(cli):
    r = cli("--help", env={"COLUMNS": "100"})
    assert r.returncode == 0
    out = r.stdout
    assert out.startswith(USAGE + "\n\n")
    head = out.split("\n\nOptions:\n", 1)[0].split("\n\n", 1)[1]
    assert " ".join(head.split()) == DESCRIPTION
    assert all(len(line) <= 98 for line in head.splitlines())
    assert "\nOptions:\n  -h, --help            show this help message and exit\n" in out
    assert "  -c FILE, --config=FILE\n" in out
    assert "\n\nCommands:\n  Make bucket\n      tevcli mb tevra://BUCKET\n" in out
    assert "      tevcli la \n" in out
    assert "      tevcli setversioning tevra://BUCKET enable|disable\n" in out
    assert "\n\nFor more information, updates and news, visit the tevcli website:\nhttps://" in out
    assert r.stderr == ""
    short = cli("-h", "--bogus", env={"COLUMNS": "100"})
    assert (short.returncode, short.stdout) == (0, out)


@pytest.mark.parametrize("use_config", [True, False])
def test_no_arguments_prints_short_usage_and_fails(cli, use_config):
    r = cli(use_config=use_config)
    assert r.returncode == 64
    assert r.stdout == ""
    assert r.stderr.splitlines() == [
        USAGE, "Try 'tevcli --help' for the options and commands, or 'tevcli help COMMAND' for one command."]


@pytest.mark.parametrize("args", [["help", "put"], ["put", "--help"], ["put", "-h", "x"]])
def test_help_of_one_command(cli, args):
    r = cli(*args, env={"COLUMNS": "100"}, use_config=False)
    assert (r.returncode, r.stderr) == (0, ""), r
    usage, label, rest = r.stdout.split("\n\n", 2)
    assert usage == "Usage: tevcli [options] put FILE [FILE...] tevra://BUCKET[/PREFIX]"
    assert label == "Put file into bucket"
    own, common = rest.split("\n\nOptions of every command (see tevcli --help):\n")
    assert own.startswith("Options for put:\n")
    for option in ("--encrypt", "--continue-put", "--storage-class", "--stop-on-error", "--files-from"):
        assert f"  {option}" in own or f", {option}" in own, option
    for option in ("--list-md5", "--delete-removed", "--expiry-days", "--restore-days", "--host="):
        assert option not in own, option
    assert "--config" in common and "--verbose" in common and "--encrypt" not in common


def test_help_without_a_command_is_the_full_help(cli):
    r = cli("help", use_config=False)
    assert r.returncode == 0 and r.stdout == cli("--help", use_config=False).stdout


@pytest.mark.parametrize("args,code,lines", [
    (["frobnicate"], 64, ["ERROR: Invalid command: frobnicate"]),
    (["lss"], 64, ["ERROR: Invalid command: lss", "Did you mean: ls?"]),
    (["lx"], 64, ["ERROR: Invalid command: lx", "Did you mean: ls, la?"]),
    (["help", "lss"], 64, ["ERROR: Invalid command: lss", "Did you mean: ls?"]),
    (["put", "only-one"], 64, ["ERROR: Not enough parameters for command 'put'",
                               "Usage: tevcli [options] put FILE [FILE...] tevra://BUCKET[/PREFIX]"]),
])
def test_command_word_checks(cli, args, code, lines):
    r = cli(*args)
    assert r.returncode == code
    assert r.stderr.splitlines() == lines
    assert r.stdout == ""


@pytest.mark.parametrize("args,reason", [
    (["--bogus", "ls"], "no such option: --bogus"),
    (["--con", "ls"], None),
    (["ls", "--config"], "--config option requires 1 argument"),
    (["--mime-type=textplain", "ls"], "option --mime-type: invalid MIME-Type format: 'textplain'"),
    (["--restore-priority=Bulk", "ls"], None),
    (["--multipart-chunk-size-mb=big", "ls"], "option --multipart-chunk-size-mb: invalid integer value: 'big'"),
])
def test_bad_option_gives_usage_and_exit_2(cli, args, reason):
    r = cli(*args)
    assert r.returncode == 2
    lines = r.stderr.split("\n")
    assert lines[:2] == [USAGE, ""]
    assert lines[2].startswith("tevcli: error: ")
    if reason:
        assert lines[2] == "tevcli: error: " + reason
    assert r.stdout == ""


def test_option_forms_reach_configuration(cli):
    r = cli("--dump-config", "-rfH", "--mime-type=text/html; charset=utf-8", "--restore-priority=bulk",
                "--secret=SECRETFROMCLI", "--no-ssl", "--limit-rate=2k")
    assert r.returncode == 0, r
    v = dump_values(r.stdout)
    assert (v["recursive"], v["force"], v["human_readable_sizes"]) == ("True", "True", "True")
    assert v["mime_type"] == "text/html; charset=utf-8"
    assert v["restore_priority"] == "bulk"
    assert v["secret_key"] == "SECRETFROMCLI"
    assert v["use_https"] == "False"
    assert v["limitrate"] == "2048"


@pytest.mark.parametrize("size,code,message", [
    ("4", 64, "ERROR: Parameter problem: Chunk size 4 MB is too small, must be >= 5 MB. "
              "Please adjust --multipart-chunk-size-mb"),
    ("5120", 0, None),
    ("5121", 64, "ERROR: Parameter problem: Chunk size 5121 MB is too large, must be <= 5120 MB. "
                 "Please adjust --multipart-chunk-size-mb"),
])
def test_chunk_size_bounds(cli, size, code, message):
    r = cli("--multipart-chunk-size-mb=" + size, "--dump-config")
    assert r.returncode == code
    if message:
        assert r.stderr.splitlines() == [message]
    else:
        assert dump_values(r.stdout)["multipart_chunk_size_mb"] == size


def test_chunk_size_from_file_is_checked(cli):
    r = cli("--dump-config", config={"multipart_chunk_size_mb": "2"})
    assert r.returncode == 64
    assert "Chunk size 2 MB is too small, must be >= 5 MB." in r.stderr


@pytest.mark.parametrize("header,message", [
    ("NoColonHere", "Invalid header format: NoColonHere"),
    ("Bad Name:x", "Invalid character(s) in header name 'Bad Name': \"<space>\""),
    ("Bad\tName:x", "Invalid character(s) in header name 'Bad\tName': \"<tab>\""),
])
def test_header_validation(cli, header, message):
    r = cli("--add-header", "Cache-Control: no-cache", "--add-header", header, "ls")
    assert r.returncode == 64
    assert r.stderr.splitlines() == ["ERROR: Parameter problem: " + message]


def test_dump_config_round_trip(cli, tmp_path):
    first = cli("--dump-config", "--no-ssl", "--max-retries=2",
                config={"verbosity": "INFO", "bucket_location": "EU", "website_index": "start # here.html"})
    assert first.returncode == 0, first
    dumped = tmp_path / "dumped.cfg"
    dumped.write_text(first.stdout)
    second = cli("-c", str(dumped), "--dump-config", use_config=False)
    assert second.returncode == 0, second
    assert second.stdout == first.stdout
    v = dump_values(second.stdout)
    assert (v["verbosity"], v["bucket_location"], v["max_retries"]) == ("INFO", "EU", "2")
    assert v["website_index"] == "start # here.html"


def test_dollar_value_taken_from_environment(cli):
    r = cli("--dump-config", env={"CLI_TEST_LOCATION": "ap-south-1"},
            config={"bucket_location": "$CLI_TEST_LOCATION", "website_error": "$CLI_TEST_UNSET_VARIABLE"})
    assert r.returncode == 0, r
    v = dump_values(r.stdout)
    assert v["bucket_location"] == "ap-south-1"
    assert v["website_error"] == ""


def test_missing_configuration_without_credentials(cli, tmp_path):
    missing = tmp_path / "nowhere" / "tevcli.cfg"
    r = cli("-c", str(missing), "ls", use_config=False)
    assert r.returncode == 78
    lines = r.stderr.splitlines()
    assert lines[0].startswith(f"ERROR: {missing}: ")
    assert lines[1:] == NOT_AVAILABLE


def test_version_wins_over_missing_configuration(cli, tmp_path):
    r = cli("-c", str(tmp_path / "nowhere.cfg"), "--version", use_config=False)
    assert (r.returncode, r.stdout) == (0, "tevcli version 1.0.2\n")


def test_empty_configuration_path(cli):
    r = cli("-c", "", "ls", use_config=False)
    assert r.returncode == 78
    assert r.stderr.splitlines() == ["ERROR: Can't find a config file. Please use --config option."]


def test_encrypt_without_passphrase_stops_unless_no_encrypt(cli):
    cfg = {"encrypt": "True", "gpg_passphrase": ""}
    for args in (["ls"], ["--dump-config"]):
        r = cli(*args, config=cfg)
        assert r.returncode == 78
        assert r.stderr.splitlines() == ["ERROR: Encryption requested but no passphrase set in config file.",
                                         "ERROR: Please re-run 'tevcli --configure' and supply it."]
    assert cli("--no-encrypt", "--dump-config", config=cfg).returncode == 0


def test_quiet_silences_stdout(cli):
    r = cli("-q", "--dump-config")
    assert (r.returncode, r.stdout) == (0, "")


def test_ctrl_c_ends_with_see_ya(cli):
    # A server that accepts and never answers keeps the command waiting until the interrupt.
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    port = srv.getsockname()[1]
    accepted = threading.Event()
    conns = []

    def accept():
        try:
            conn, _ = srv.accept()
            conns.append(conn)
            accepted.set()
        except OSError:
            pass

    threading.Thread(target=accept, daemon=True).start()
    try:
        with cli.popen("ls", endpoint=f"127.0.0.1:{port}") as proc:
            assert accepted.wait(20), "tevcli never connected"
            time.sleep(0.2)  # let it send the request and wait for the answer
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=20)
    finally:
        srv.close()
        for c in conns:
            c.close()
    assert proc.returncode == 130
    assert err.endswith(b"See ya!\n")


def test_handler_failure_is_a_parameter_problem(cli):
    # Nothing listens on the port: the failure escapes the command and is reported as a parameter problem.
    r = cli("ls", endpoint=f"127.0.0.1:{free_port()}", config={"max_retries": "0"}, timeout=60)
    assert r.returncode == 64
    lines = r.stderr.splitlines()
    assert lines[-1].startswith("ERROR: Parameter problem: the parameters is Invalid, the error ")


def test_kms_with_signature_v2_is_a_parameter_problem(cli):
    # A settings conflict is the user's to fix: one error line, no crash report.
    r = cli("ls", config={"kms_key": "key-1", "signature_v2": "True"})
    assert r.returncode == 64
    assert r.stderr.splitlines() == [
        "ERROR: Parameter problem: KMS encryption requires signature v4. Please set signature_v2 to False"]


def test_crash_report_masks_credentials(cli):
    # A failed write of the dump outside any command (a full disk) ends in the crash report.
    with open("/dev/full", "w") as full:
        r = cli("--secret_key", "CLISECRETVALUE123", "--access_k=AKIACLIVALUE999", "--dump-config",
                stdout=full)
    assert r.returncode == 74
    assert "    An unexpected error has occurred." in r.stderr
    assert "CLISECRETVALUE123" not in r.stderr and "AKIACLIVALUE999" not in r.stderr
    invoked = [line for line in r.stderr.splitlines() if line.startswith("Invoked as: ")]
    assert invoked and invoked[0].endswith("--secret_key CL...14_chars...3 --access_k=AK...12_chars...9 --dump-config")
    assert "\ntevcli:   1.0.2\n" in r.stderr
    assert "\nenvironment LANG=C.UTF-8\n" in r.stderr


@pytest.mark.parametrize("args", [["--dump-config"], ["--help"], ["help", "put"]])
def test_failed_stdout_write_is_not_success(cli, args):
    # A reader that went away ends the run quietly with 74; a full device is an input/output failure.
    r_fd, w_fd = os.pipe()
    os.close(r_fd)
    try:
        gone = cli(*args, stdout=w_fd)
    finally:
        os.close(w_fd)
    assert (gone.returncode, gone.stderr) == (74, "")
    with open("/dev/full", "w") as full:
        r = cli(*args, stdout=full)
    assert r.returncode == 74
    assert "Unable to write to standard output" in r.stderr
