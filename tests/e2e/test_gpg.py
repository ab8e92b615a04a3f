"""put -e and get with the system's gpg, in a throw-away GNUPGHOME, with the default command templates."""

from __future__ import annotations

import os
import shutil
import signal
import stat
import subprocess
import time

import pytest

GPG = shutil.which("gpg")
pytestmark = pytest.mark.skipif(GPG is None, reason="gpg is not installed")
MARKER = "quillon-gpgenc"


@pytest.fixture
def gpg_env(tmp_path):
    """A private GNUPGHOME and temporary directory; the second is checked for leftovers."""
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    yield {"GNUPGHOME": home, "TMP": tmp}
    stop_gpg_agent(home)


def stop_gpg_agent(home):
    """gpg starts an agent per home directory that outlives the test; stop it with the test."""
    subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "gpg-agent"], check=False, capture_output=True)


@pytest.fixture
def wrapper(tmp_path):
    """A gpg stand-in that logs every call and the output file's mode, fails for inputs named *bad*,
    and otherwise runs the real gpg."""
    log = tmp_path / "gpg-calls.log"
    script = tmp_path / "gpg-wrapper"
    script.write_text(f"""#!/bin/sh
out=""; prev=""; last=""
for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; last="$a"; done
echo "$(stat -c %a "$out") $last" >> {log}
case "$last" in *bad*) exit 2;; esac
exec {GPG} "$@"
""")
    script.chmod(0o755)
    return script, log


def gpg_config(passphrase="correct horse", command=GPG, **extra):
    return {"gpg_command": command, "gpg_passphrase": passphrase, **extra}


def test_put_encrypted_get_decrypted_round_trip(tevcli, s3, bucket, workdir, gpg_env):
    data = os.urandom(300_000)
    src = workdir / "with blank.bin"
    src.write_bytes(data)
    put = tevcli("put", "-e", src, f"tevra://{bucket}/enc.bin", config=gpg_config(), env=gpg_env)
    assert put.rc == 0, put
    stored = s3.get_object(Bucket=bucket, Key="enc.bin")
    assert stored["Metadata"].get(MARKER) == "gpg"
    body = stored["Body"].read()
    assert body != data and data[:64] not in body

    out = workdir / "back.bin"
    get = tevcli("get", f"tevra://{bucket}/enc.bin", out, config=gpg_config(), env=gpg_env)
    assert get.rc == 0, get
    assert out.read_bytes() == data
    assert f"({len(data)} bytes" in get.stdout
    assert list(gpg_env["TMP"].iterdir()) == []
    assert sorted(p.name for p in workdir.iterdir()) == ["back.bin", "with blank.bin"]


def test_concurrent_put_and_get_of_encrypted_files(tevcli, s3, bucket, workdir, gpg_env):
    src = workdir / "src"
    src.mkdir()
    files = {f"f{i}.txt": os.urandom(1000 + i) for i in range(5)}
    for name, data in files.items():
        (src / name).write_bytes(data)
    put = tevcli("put", "-e", "-r", "--concurrent-threads", "3", f"{src}/", f"tevra://{bucket}/d/",
                 config=gpg_config(), env=gpg_env)
    assert put.rc == 0, put
    dest = workdir / "dest"
    dest.mkdir()
    get = tevcli("get", "-r", "--concurrent-threads", "3", f"tevra://{bucket}/d/", f"{dest}/",
                 config=gpg_config(), env=gpg_env)
    assert get.rc == 0, get
    assert {p.name: p.read_bytes() for p in dest.rglob("*") if p.is_file()} == files
    assert list(gpg_env["TMP"].iterdir()) == []


def test_wrong_passphrase_keeps_encrypted_file_and_reports_it(tevcli, s3, bucket, workdir, gpg_env):
    src = workdir / "secret.txt"
    src.write_bytes(b"attack at dawn\n" * 100)
    assert tevcli("put", "-e", src, f"tevra://{bucket}/secret.txt", config=gpg_config(), env=gpg_env).rc == 0
    ciphertext = s3.get_object(Bucket=bucket, Key="secret.txt")["Body"].read()

    dest = workdir / "dest"
    dest.mkdir()
    get = tevcli("get", f"tevra://{bucket}/secret.txt", f"{dest}/", "--delete-after-fetch",
                 config=gpg_config(passphrase="wrong"), env=gpg_env)
    assert get.rc == 2, get
    assert f"Decryption of '{dest}/secret.txt' failed" in get.stderr
    # the encrypted download stays, alone: no partial plaintext beside it
    assert [p.name for p in dest.iterdir()] == ["secret.txt"]
    assert (dest / "secret.txt").read_bytes() == ciphertext
    # and the object, which could not be read back, is not deleted
    assert s3.head_object(Bucket=bucket, Key="secret.txt")

    stop = tevcli("get", "--force", "--stop-on-error", f"tevra://{bucket}/secret.txt", f"{dest}/",
                  config=gpg_config(passphrase="wrong"), env=gpg_env)
    assert stop.rc == 65 and "Exiting now because of --stop-on-error" in stop.stderr, stop


def test_failed_encryption_is_not_uploaded(tevcli, s3, bucket, workdir, gpg_env, wrapper):
    script, log = wrapper
    src = workdir / "src"
    src.mkdir()
    (src / "a-bad.txt").write_text("bad")
    (src / "b-good.txt").write_text("good")
    cfg = gpg_config(command=script)

    res = tevcli("put", "-e", "-r", f"{src}/", f"tevra://{bucket}/", config=cfg, env=gpg_env)
    assert res.rc == 2, res
    assert f"Encryption of '{src}/a-bad.txt' failed (gpg exit code 2); it was not uploaded" in res.stderr
    keys = [o["Key"] for o in s3.list_objects_v2(Bucket=bucket).get("Contents", [])]
    assert keys == ["b-good.txt"]
    # every encrypted copy was private and is gone, the failed one included
    assert {line.split()[0] for line in log.read_text().splitlines()} == {"600"}
    assert list(gpg_env["TMP"].iterdir()) == []

    s3.delete_object(Bucket=bucket, Key="b-good.txt")
    stop = tevcli("put", "-e", "-r", "--stop-on-error", f"{src}/", f"tevra://{bucket}/", config=cfg,
                  env=gpg_env)
    assert stop.rc == 65 and "Exiting now because of --stop-on-error" in stop.stderr, stop
    assert s3.list_objects_v2(Bucket=bucket).get("KeyCount") == 0
    assert list(gpg_env["TMP"].iterdir()) == []


def test_plain_object_never_goes_to_gpg(tevcli, s3, bucket, workdir, gpg_env, wrapper):
    script, log = wrapper
    s3.put_object(Bucket=bucket, Key="plain.txt", Body=b"plain")
    out = workdir / "plain.txt"
    res = tevcli("get", f"tevra://{bucket}/plain.txt", out, config=gpg_config(command=script, encrypt=True),
                 env=gpg_env)
    assert res.rc == 0, res
    assert out.read_bytes() == b"plain"
    assert not log.exists()


def test_encrypting_standard_input_is_refused(tevcli, bucket, gpg_env):
    res = tevcli("put", "-e", "-", f"tevra://{bucket}/x", config=gpg_config(), env=gpg_env, input=b"x")
    assert res.rc == 64 and "Cannot encrypt standard input" in res.stderr, res


def test_ctrl_c_during_encrypted_upload_removes_the_encrypted_copy(tevcli, s3, bucket, workdir, gpg_env):
    src = workdir / "big.bin"
    src.write_bytes(os.urandom(3_000_000))
    with tevcli.popen("put", "-e", "--limit-rate=200k", src, f"tevra://{bucket}/big.bin",
                      config=gpg_config(), env=gpg_env) as proc:
        deadline = time.monotonic() + 30
        while not list(gpg_env["TMP"].iterdir()) and time.monotonic() < deadline:
            time.sleep(0.05)
        leftovers = list(gpg_env["TMP"].iterdir())
        assert len(leftovers) == 1
        assert stat.S_IMODE(leftovers[0].stat().st_mode) == 0o600
        time.sleep(1.0)  # gpg done, the upload under way
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        assert proc.returncode == 130, err
    assert list(gpg_env["TMP"].iterdir()) == []
