"""Where the keys come from: environment, AWS credentials file, STS (radosgw's own AssumeRole and a
fake web identity STS) and a fake instance metadata service. Every source is proven by a signed
request the real server accepts, and a wrong key by one it refuses."""

from __future__ import annotations

import re

import boto3
import pytest
from botocore.config import Config as BotoConfig

from fake_services import FakeMetadata, FakeSts, Issued

ROLE_ARN = "arn:aws:iam:::role/tevtest-role"
NO_KEYS = {"access_key": None, "secret_key": None}
NO_CONFIG = "Configuration file not available."


@pytest.fixture(scope="session")
def server_sts(s3_server):
    """boto3 STS client on the server when it serves AssumeRole for the test role, else None."""
    client = boto3.client("sts", endpoint_url=s3_server.endpoint, region_name="us-east-1",
                          aws_access_key_id=s3_server.access_key,
                          aws_secret_access_key=s3_server.secret_key,
                          config=BotoConfig(retries={"max_attempts": 1}))
    try:
        client.assume_role(RoleArn=ROLE_ARN, RoleSessionName="probe", DurationSeconds=900)
    except Exception:
        return None
    return client


@pytest.fixture
def issue(server_sts, s3_server):
    """Temporary credentials the server accepts: radosgw's own when it serves STS; otherwise the
    static keys with a token (a server without STS ignores the token)."""
    def make(expires_in: int = 6 * 3600) -> Issued:
        if server_sts is None:
            return Issued(s3_server.access_key, s3_server.secret_key, "tevtest-token", expires_in)
        c = server_sts.assume_role(RoleArn=ROLE_ARN, RoleSessionName="tevtest",
                                   DurationSeconds=900)["Credentials"]
        return Issued(c["AccessKeyId"], c["SecretAccessKey"], c["SessionToken"], expires_in)
    return make


def refused(res) -> bool:
    """The server turned the signature down."""
    return res.rc != 0 and re.search(r"SignatureDoesNotMatch|AccessDenied|denied", res.stderr) is not None


def put_and_check(tevcli, s3, bucket, workdir, name, **kw):
    src = workdir / name
    src.write_bytes(name.encode() * 100)
    res = tevcli("put", src, f"tevra://{bucket}/{name}", **kw)
    assert res.rc == 0, res
    assert s3.get_object(Bucket=bucket, Key=name)["Body"].read() == src.read_bytes()
    return res


@pytest.mark.parametrize("ak_var,sk_var", [("AWS_ACCESS_KEY", "AWS_SECRET_KEY"),
                                           ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY")])
def test_environment_keys_both_spellings(tevcli, s3, s3_server, bucket, workdir, ak_var, sk_var):
    env = {ak_var: s3_server.access_key, sk_var: s3_server.secret_key}
    put_and_check(tevcli, s3, bucket, workdir, "env.txt", config=NO_KEYS, env=env)

    wrong = tevcli("ls", f"tevra://{bucket}", config=NO_KEYS, env={**env, sk_var: "wrong" * 8})
    assert refused(wrong), wrong


def test_environment_access_key_without_secret_is_parameter_problem(tevcli):
    res = tevcli("ls", offline=True, config=NO_KEYS, env={"AWS_ACCESS_KEY": "AKIAONLY"})
    assert res.rc == 64, res
    assert "AWS_ACCESS_KEY environment variable is used but AWS_SECRET_KEY variable is missing" in res.stderr


def test_configuration_keys_beat_environment_and_environment_beats_metadata(tevcli, s3_server, bucket,
                                                                             issue):
    wrong_env = {"AWS_ACCESS_KEY_ID": s3_server.access_key, "AWS_SECRET_ACCESS_KEY": "wrong" * 8}
    with FakeMetadata(issue) as imds:
        meta = {"AWS_EC2_METADATA_DISABLED": None, "AWS_EC2_METADATA_SERVICE_ENDPOINT": imds.url}
        # keys in the file: the environment's wrong secret is never read
        assert tevcli("ls", f"tevra://{bucket}", env={**wrong_env, **meta}).rc == 0
        # keys in the environment: the metadata service is not asked
        good_env = {"AWS_ACCESS_KEY_ID": s3_server.access_key, "AWS_SECRET_ACCESS_KEY": s3_server.secret_key}
        assert tevcli("ls", f"tevra://{bucket}", config=NO_KEYS, env={**good_env, **meta}).rc == 0
        assert imds.requests == []
        # neither: the metadata service supplies them
        assert tevcli("ls", f"tevra://{bucket}", config=NO_KEYS, env=meta).rc == 0
        assert imds.credential_fetches == 1


def server_options(s3_server):
    return ["--host", s3_server.hostport, "--host-bucket", s3_server.hostport, "--no-ssl"]


def test_aws_credentials_file_profiles(tevcli, s3, s3_server, bucket, workdir, tmp_path):
    cred = tmp_path / "aws-credentials"
    cred.write_text(f"[default]\naws_access_key_id = {s3_server.access_key}\n"
                    f"aws_secret_access_key = {'wrong' * 8}\n\n"
                    f"[tevtest]\naws_access_key_id = {s3_server.access_key}\n"
                    f"aws_secret_access_key = {s3_server.secret_key}\n")
    missing_cfg = tmp_path / "no-such.cfg"
    args = ["ls", f"tevra://{bucket}", *server_options(s3_server)]

    def run(**env):
        return tevcli(*args, config_path=missing_cfg, env={"AWS_CREDENTIAL_FILE": cred, **env})

    assert run(AWS_PROFILE="tevtest").rc == 0
    wrong = run()  # profile "default" holds the wrong secret
    assert refused(wrong), wrong

    absent = run(AWS_PROFILE="nobody")
    assert absent.rc == 78 and NO_CONFIG in absent.stderr, absent
    assert absent.stderr.count("Couldn't find AWS Profile 'nobody'") == 1

    # without AWS_CREDENTIAL_FILE the file in ~/.aws is read, chosen by AWS_PROFILE
    (tevcli.home / ".aws").mkdir()
    (tevcli.home / ".aws" / "credentials").write_text(cred.read_text())
    res = tevcli(*args, config_path=missing_cfg, env={"AWS_PROFILE": "tevtest"})
    assert res.rc == 0, res


@pytest.mark.parametrize("with_token_file", [False, True], ids=["role-arn", "web-identity"])
def test_role_variables_beside_environment_keys_leave_the_keys_as_they_are(
        tevcli, s3, s3_server, bucket, workdir, tmp_path, issue, with_token_file):
    # Keys in the environment name who the user is; a role variable beside them must not swap them
    # for another identity's keys, and no role source is asked.
    token_file = tmp_path / "web-identity-token"
    token_file.write_text("eyJ.token")
    with FakeSts(issue) as sts:
        env = {"AWS_ROLE_ARN": ROLE_ARN, "AWS_ENDPOINT_URL_STS": sts.url,
               "AWS_ACCESS_KEY_ID": s3_server.access_key, "AWS_SECRET_ACCESS_KEY": s3_server.secret_key}
        if with_token_file:
            env["AWS_WEB_IDENTITY_TOKEN_FILE"] = token_file
        src = workdir / "env.txt"
        src.write_bytes(b"environment keys" * 50)
        res = tevcli("-d", "put", src, f"tevra://{bucket}/env.txt", config=NO_KEYS, env=env)
        assert res.rc == 0, res
        assert s3.get_object(Bucket=bucket, Key="env.txt")["Body"].read() == src.read_bytes()
        assert sts.requests == []
        key = s3_server.access_key  # debug lines show a key masked
        assert f"Credential={key[:2]}...{len(key) - 3}_chars...{key[-1]}" in res.stderr
        assert "x-amz-security-token" not in res.stderr

        wrong = tevcli("ls", f"tevra://{bucket}", config=NO_KEYS,
                       env={**env, "AWS_SECRET_ACCESS_KEY": "wrong" * 8})
        assert refused(wrong), wrong
        assert sts.requests == []


def test_session_token_from_environment_both_spellings(tevcli, server_sts, bucket, issue):
    if server_sts is None:
        pytest.skip("the S3 server does not serve STS, so a session token cannot be checked")
    for var in ("AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN"):
        c = issue()
        env = {"AWS_ACCESS_KEY_ID": c.access_key, "AWS_SECRET_ACCESS_KEY": c.secret_key, var: c.token}
        assert tevcli("ls", f"tevra://{bucket}", config=NO_KEYS, env=env).rc == 0
        bad = tevcli("ls", f"tevra://{bucket}", config=NO_KEYS, env={**env, var: c.token[:-8] + "A" * 8})
        assert refused(bad), bad


def test_web_identity_through_fake_sts(tevcli, s3, bucket, workdir, tmp_path, issue):
    token_file = tmp_path / "web-identity-token"
    token_file.write_text("eyJ.web+identity/token=")
    with FakeSts(issue) as sts:
        env = {"AWS_ROLE_ARN": ROLE_ARN, "AWS_WEB_IDENTITY_TOKEN_FILE": token_file,
               "AWS_ENDPOINT_URL_STS": sts.url}
        put_and_check(tevcli, s3, bucket, workdir, "web.txt", config=NO_KEYS, env=env)
        assert len(sts.requests) == 1
        req = sts.requests[0]
        assert req.method == "POST" and req.path == "/"
        assert "authorization" not in req.headers
        params = sts.params()
        assert list(params) == ["Action", "Version", "RoleArn", "RoleSessionName", "WebIdentityToken"]
        assert params["Action"] == "AssumeRoleWithWebIdentity"
        assert params["Version"] == "2011-06-15"
        assert params["RoleArn"] == ROLE_ARN
        assert re.fullmatch(r"role-session-\d{10}", params["RoleSessionName"])
        assert params["WebIdentityToken"] == "eyJ.web+identity/token="

    with FakeSts(issue, root="ErrorResponse") as sts:
        env["AWS_ENDPOINT_URL_STS"] = sts.url
        res = tevcli("ls", config=NO_KEYS, env=env)
        assert res.rc == 78, res
        assert "Unexpected XML message from STS server: <ErrorResponse />" in res.stderr


def test_instance_metadata_token_first_and_refresh(tevcli, s3, bucket, workdir, issue):
    with FakeMetadata(lambda: issue(expires_in=6 * 3600)) as imds:
        env = {"AWS_EC2_METADATA_DISABLED": None, "AWS_EC2_METADATA_SERVICE_ENDPOINT": imds.url}
        for i in range(3):
            (workdir / f"f{i}").write_text(str(i))
        res = tevcli("put", workdir / "f0", workdir / "f1", workdir / "f2", f"tevra://{bucket}/",
                     config=NO_KEYS, env=env)
        assert res.rc == 0, res
        assert len(s3.list_objects_v2(Bucket=bucket)["Contents"]) == 3
        assert [(r.method, r.path) for r in imds.requests[:1]] == [("PUT", "/latest/api/token")]
        assert all(r.headers.get("x-aws-ec2-metadata-token") == FakeMetadata.TOKEN for r in imds.requests[1:])
        # credentials good for hours: fetched once for the whole command
        assert imds.credential_fetches == 1

    # credentials that expire within 15 minutes are fetched again before the next request
    answers = iter([14 * 60, 6 * 3600])
    with FakeMetadata(lambda: issue(expires_in=next(answers, 6 * 3600))) as imds:
        env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.url
        res = tevcli("ls", f"tevra://{bucket}", config=NO_KEYS, env=env)
        assert res.rc == 0, res
        assert imds.credential_fetches == 2


def test_instance_metadata_without_session_token(tevcli, bucket, issue):
    # a service that gives no IMDSv2 token is asked without one
    with FakeMetadata(issue, token_status=403) as imds:
        env = {"AWS_EC2_METADATA_DISABLED": None, "AWS_EC2_METADATA_SERVICE_ENDPOINT": imds.url}
        assert tevcli("ls", f"tevra://{bucket}", config=NO_KEYS, env=env).rc == 0
        assert imds.credential_fetches == 1


@pytest.mark.parametrize("body,rc", [(b"{not json", 64), (b'{"AccessKeyId": "A"}', 1)])
def test_instance_metadata_bad_answers(tevcli, issue, body, rc):
    with FakeMetadata(issue, credentials_body=body) as imds:
        res = tevcli("ls", config=NO_KEYS, offline=True,
                     env={"AWS_EC2_METADATA_DISABLED": None, "AWS_EC2_METADATA_SERVICE_ENDPOINT": imds.url})
        assert res.rc == rc, res


def test_metadata_disabled_makes_no_request(tevcli, issue):
    with FakeMetadata(issue) as imds:
        res = tevcli("ls", config=NO_KEYS, offline=True,
                     env={"AWS_EC2_METADATA_DISABLED": "true", "AWS_EC2_METADATA_SERVICE_ENDPOINT": imds.url})
        assert res.rc == 78 and NO_CONFIG in res.stderr, res
        assert imds.requests == []


def test_role_credentials_never_shown_nor_saved(tevcli, bucket, tmp_path, issue):
    """Keys from a role source stay out of the debug output and out of --dump-config."""
    token_file = tmp_path / "token"
    token_file.write_text("web-token")
    with FakeMetadata(issue) as imds, FakeSts(issue) as sts:
        sources = {
            "metadata": {"AWS_EC2_METADATA_DISABLED": None, "AWS_EC2_METADATA_SERVICE_ENDPOINT": imds.url},
            "sts": {"AWS_ROLE_ARN": ROLE_ARN, "AWS_WEB_IDENTITY_TOKEN_FILE": token_file,
                    "AWS_ENDPOINT_URL_STS": sts.url},
        }
        for name, env in sources.items():
            res = tevcli("-d", "ls", f"tevra://{bucket}", config=NO_KEYS, env=env)
            assert res.rc == 0, res
            dump = tevcli("--dump-config", config=NO_KEYS, env=env)
            assert dump.rc == 0, dump
            lines = dict(line.split(" = ", 1) for line in dump.stdout.splitlines() if " = " in line)
            assert (lines["access_key"], lines["secret_key"], lines["access_token"]) == ("", "", ""), name
            for cred in (imds.issued + sts.issued):
                for secret in (cred.secret_key, cred.token):
                    assert secret not in res.stderr + res.stdout, name
                    assert secret not in dump.stdout, name
