"""bench/plot.sh: the chart says what N and each client are, the server and versions, and why a bar is missing."""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

CSV = """workload,label,client,wall_s,cpu_s,rss_mib,wall_x_best,cpu_x_best,rss_x_best,wall_x_curl,status
put1g,put 1 GiB,tevcli,11.4,5.0,55.9,0.86,0.71,0.55,1.73,ok
put1g,put 1 GiB,tevcli-mp4,11.7,5.1,71.0,0.88,0.72,0.70,1.78,ok
put1g,put 1 GiB,rclone,,,,,,,,failed
put1g,put 1 GiB,curl,6.6,1.1,11.0,,,,1.00,ok
ls,ls N,tevcli,0.05,0.02,10.2,0.2,0.1,0.2,,ok
ls,ls N,rclone,0.2,0.1,44.0,1.0,1.0,1.0,,ok
"""

INFO = """date: 2026-12-16
machine: Test CPU, 2 cores
n: 1234
runs: 3
runs_1g: 2
server: radosgw (Ceph version 16.2.15) with memstore
version tevcli: tevcli version 1.0.2
version rclone: rclone v1.60.1
version curl: curl 7.88.1
"""


@pytest.mark.skipif(not shutil.which("gnuplot"), reason="gnuplot (gnuplot-nox) is not installed")
@pytest.mark.parametrize("with_info", [True, False])
def test_chart_labels(tmp_path, with_info):
    (tmp_path / "run.csv").write_text(CSV)
    if with_info:
        (tmp_path / "run.info").write_text(INFO)
    subprocess.run([str(ROOT / "bench/plot.sh"), str(tmp_path / "run.csv")], check=True, capture_output=True,
                   env={"PATH": "/usr/bin:/bin"}, timeout=60)
    svg = (tmp_path / "run.svg").read_text()
    # the failed client and the clients compare.sh does not run in a workload are named, in both charts
    assert svg.count(">failed<") == 2
    assert svg.count(">not run<") == 2 * 2  # ls N: tevcli-mp4 and curl
    assert "tevcli-mp4: tevcli put with --multipart-concurrent-threads 4" in svg
    assert "curl: one signed PUT or GET of the object, the reference" in svg
    if with_info:
        assert "N = 1234 objects" in svg
        assert "Server: radosgw (Ceph version 16.2.15) with memstore on loopback, median of 3 rounds (2 for 1 GiB)" in svg
        assert "Versions: tevcli version 1.0.2, rclone v1.60.1, curl 7.88.1" in svg
        assert "bench/compare.sh, 2026-12-16, Test CPU, 2 cores" in svg
    else:
        assert "N: the object count" in svg and "not recorded for this run" in svg
        assert "Versions:" not in svg
