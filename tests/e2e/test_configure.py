"""--configure typed as a person would, through a pseudo-terminal (pexpect)."""

from __future__ import annotations

import os
import shutil
import subprocess
import stat

import pytest

pexpect = pytest.importorskip("pexpect")

from fake_services import FakeMetadata, Issued  # noqa: E402

ABORTED = "Configuration aborted. Changes were NOT saved."
OLD_CONFIG = "[default]\nverbosity = WARNING\nsignature_v2 = False\ngpg_passphrase = s3cret phrase\n"


def spawn(tevcli, cfg, *args, env=None):
    full_env = tevcli.environment({"GNUPGHOME": str(gnupg_home(tevcli)), **(env or {})})
    return pexpect.spawn(str(tevcli.binary), ["-c", str(cfg), "--configure", *map(str, args)],
                         env=full_env, cwd=str(tevcli.tmp), encoding="utf-8", timeout=20)


@pytest.fixture(autouse=True)
def stop_gpg_agent(tevcli):
    """The GPG test of the dialogue starts an agent that would outlive the test."""
    yield
    home = tevcli.home / "gnupg"
    if home.exists():
        subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "gpg-agent"], check=False,
                       capture_output=True)


def gnupg_home(tevcli):
    home = tevcli.home / "gnupg"
    home.mkdir(mode=0o700, exist_ok=True)
    return home


def answer(child, question, text):
    child.expect_exact(question)
    child.sendline(text)


def answer_keys_and_endpoint(child, access, secret, endpoint):
    answer(child, "Access Key: ", access)
    answer(child, "Secret Key: ", secret)
    answer(child, "S3 Endpoint [s3.tevra.corvane.com]: ", endpoint)
    answer(child, "Use HTTPS protocol [Yes]: ", "n")
    answer(child, "Use Copy The Obj To Another Tevra Cluster [No]: ", "")


def masked(secret):
    return secret[:2] + f"...{len(secret) - 3}_chars..." + secret[-1]


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


def saved_values(path):
    return dict(line.split(" = ", 1) for line in path.read_text().splitlines() if " = " in line)


@pytest.fixture
def old_config(tmp_path):
    cfg = tmp_path / "tevcli.cfg"
    cfg.write_text(OLD_CONFIG)
    cfg.chmod(0o644)
    return cfg


@pytest.mark.skipif(shutil.which("gpg") is None, reason="gpg is not installed")
def test_dialogue_typed_through_tests_and_saves(tevcli, s3_server, bucket, old_config, http_proxy):
    child = spawn(tevcli, old_config, env={"http_proxy": f"http://{http_proxy.hostport}"})
    answer_keys_and_endpoint(child, s3_server.access_key, s3_server.secret_key, f"https://{s3_server.hostport}")
    child.expect_exact("New settings:")
    child.expect_exact(f"  Secret Key: {masked(s3_server.secret_key)}\r\n")
    child.expect_exact(f"  S3 Endpoint: {s3_server.hostport}\r\n  Use HTTPS protocol: False")
    answer(child, "Test access with supplied credentials? [Y/n] ", "")
    child.expect_exact("Please wait, attempting to list all buckets...")
    child.expect_exact("Success. Your access key and secret key worked fine :-)")
    child.expect_exact("Now verifying that encryption works...")
    child.expect_exact("Success. Encryption and decryption worked fine :-)")
    answer(child, "Save settings? [y/N] ", "y")
    child.expect_exact(f"Configuration saved to '{old_config}'")
    assert finish(child) == 0

    assert stat.S_IMODE(old_config.stat().st_mode) == 0o600
    values = saved_values(old_config)
    assert values["ak_sk_crypted"] == "True"
    for key, typed in (("access_key", s3_server.access_key), ("secret_key", s3_server.secret_key)):
        assert values[key] != typed and all(c in "0123456789abcdef" for c in values[key])
    assert values["host_base"] == s3_server.hostport
    assert values["host_bucket"] == s3_server.hostport + "%(bucket)"
    assert values["use_https"] == "False"
    assert values["gpg_passphrase"] == "s3cret phrase"
    assert (values["proxy_host"], values["proxy_port"]) == ("127.0.0.1", str(http_proxy.port))
    assert [p.name for p in old_config.parent.iterdir() if p.name.startswith(old_config.name)] == [old_config.name]

    res = tevcli("ls", config_path=old_config)
    assert res.rc == 0 and f"tevra://{bucket}" in res.stdout, res


@pytest.mark.parametrize("how", ["ctrl-d", "ctrl-c"])
def test_abort_at_a_question_leaves_the_old_file(tevcli, old_config, how):
    child = spawn(tevcli, old_config)
    answer(child, "Access Key: ", "AKIATYPED")
    child.expect_exact("Secret Key: ")
    if how == "ctrl-d":
        child.sendeof()
    else:
        child.sendintr()
    child.expect_exact(ABORTED)
    assert finish(child) == 0
    assert old_config.read_text() == OLD_CONFIG
    assert stat.S_IMODE(old_config.stat().st_mode) == 0o644


def test_declining_test_and_save_keeps_file(tevcli, old_config):
    child = spawn(tevcli, old_config, env={"http_proxy": "http://proxy.invalid"})
    answer_keys_and_endpoint(child, "", "", "")
    answer(child, "Test access with supplied credentials? [Y/n] ", "n")
    answer(child, "Save settings? [y/N] ", "")
    answer(child, "Retry configuration? [Y/n] ", "n")
    child.expect_exact(ABORTED)
    assert finish(child) == 0
    assert old_config.read_text() == OLD_CONFIG


# The meter and the encoding are detected at start-up: a file written on a terminal keeps them only
# when the user chose another value. (lines in the old file, what the saved file says of the two keys)
DETECTED_KEYS = [
    ("", {}),
    ("progress_meter = True\nencoding = UTF-8\n", {}),
    ("progress_meter = False\nencoding = ISO-8859-1\n",
     {"progress_meter": "False", "encoding": "ISO-8859-1"}),
]


@pytest.mark.parametrize("old, kept", DETECTED_KEYS)
def test_saved_file_keeps_only_chosen_meter_and_encoding(tevcli, old_config, old, kept):
    old_config.write_text(OLD_CONFIG + old)
    child = spawn(tevcli, old_config, env={"LC_ALL": "C.UTF-8"})
    answer_keys_and_endpoint(child, "AKIAKEY", "secret", "")
    answer(child, "Test access with supplied credentials? [Y/n] ", "n")
    answer(child, "Save settings? [y/N] ", "y")
    child.expect_exact("Configuration saved")
    assert finish(child) == 0
    values = saved_values(old_config)
    assert {k: values[k] for k in ("progress_meter", "encoding") if k in values} == kept
    assert values["verbosity"] == "WARNING"


def test_failed_test_offers_retry_and_bad_bucket_uri(tevcli, s3_server, old_config):
    child = spawn(tevcli, old_config, "not-a-uri")
    answer_keys_and_endpoint(child, s3_server.access_key, s3_server.secret_key, s3_server.hostport)
    answer(child, "Test access with supplied credentials? [Y/n] ", "y")
    child.expect_exact("Please wait, attempting to list bucket: not-a-uri")
    child.expect_exact("ERROR: Test failed: Invalid bucket uri: not-a-uri")
    # retry: the typed values are now the defaults; a wrong secret fails against the server
    answer(child, "Retry configuration? [Y/n] ", "")
    answer(child, f"Access Key [{s3_server.access_key}]: ", "")
    answer(child, f"Secret Key [{masked(s3_server.secret_key)}]: ", "wrong" * 8)
    answer(child, f"S3 Endpoint [{s3_server.hostport}]: ", "")
    answer(child, "Use HTTPS protocol [No]: ", "")
    answer(child, "Use Copy The Obj To Another Tevra Cluster [No]: ", "")
    answer(child, "Test access with supplied credentials? [Y/n] ", "n")
    answer(child, "Save settings? [y/N] ", "n")
    answer(child, "Retry configuration? [Y/n] ", "n")
    child.expect_exact(ABORTED)
    assert finish(child) == 0
    assert old_config.read_text() == OLD_CONFIG


def test_failed_save_keeps_the_old_file(tevcli, tmp_path):
    # a name so long that no temporary name can be made beside it: the save fails, nothing is lost
    cfg = tmp_path / ("c" * 250)
    cfg.write_text(OLD_CONFIG)
    child = spawn(tevcli, cfg)
    answer_keys_and_endpoint(child, "AKIATYPED", "typed-secret", "127.0.0.1:9")
    answer(child, "Test access with supplied credentials? [Y/n] ", "n")
    answer(child, "Save settings? [y/N] ", "y")
    child.expect_exact(f"Writing config file failed: {cfg}: File name too long")
    assert finish(child) == 74
    assert cfg.read_text() == OLD_CONFIG
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("c")) == [cfg.name]


def test_role_credentials_are_saved_only_when_typed(tevcli, old_config, s3_server):
    issued = Issued("ASIAROLEKEY00000001", "role-secret-not-to-be-saved", "role-session-token")
    with FakeMetadata(lambda: issued) as imds:
        env = {"AWS_EC2_METADATA_DISABLED": None, "AWS_EC2_METADATA_SERVICE_ENDPOINT": imds.url}
        child = spawn(tevcli, old_config, env=env)
        # the role's key is offered, kept with Enter; the secret is typed over
        answer(child, "Access Key [ASIAROLEKEY00000001]: ", "")
        answer(child, "Secret Key [", "typed-secret")
        answer(child, "S3 Endpoint [s3.tevra.corvane.com]: ", "127.0.0.1:9")
        answer(child, "Use HTTPS protocol [Yes]: ", "n")
        answer(child, "Use Copy The Obj To Another Tevra Cluster [No]: ", "")
        answer(child, "Test access with supplied credentials? [Y/n] ", "n")
        answer(child, "Save settings? [y/N] ", "y")
        child.expect_exact("Configuration saved")
        assert finish(child) == 0
    values = saved_values(old_config)
    assert values["access_key"] == "" and values["access_token"] == ""
    # the typed secret, scrambled
    assert values["secret_key"] and all(c in "0123456789abcdef" for c in values["secret_key"])
    text = old_config.read_text()
    assert "role-secret" not in text and "role-session-token" not in text
