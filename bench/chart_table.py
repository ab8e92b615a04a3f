"""Turns a CSV of bench/compare.sh (and the .info file beside it) into what bench/plot.sh hands gnuplot.

    chart_table.py CSV INFO OUT_DIR

Writes to OUT_DIR: time.dat and rss.dat (a row per workload, a column per client, "-" for no figure),
time-labels.gp and rss-labels.gp (a label where a bar is missing, saying why), notes.gp (the lines below
the charts), settings.gp (gnuplot variables) and height (the SVG's height in pixels).
"""

import csv
import os
import sys

WIDTH, CHART_HEIGHT, NOTE_HEIGHT = 1100, 900, 20

# What each client of compare.sh runs (see its command_for).
CLIENTS = {
    "tevcli": "tevcli: this build, default settings but 8 files at a time in put1k, get1k and sync, as the others",
    "tevcli-mp4": "tevcli-mp4: tevcli put with --multipart-concurrent-threads 4 (4 parts of the file at a time)",
    "tevcli-1r": "tevcli-1r: tevcli get with --download-ranges=1 (one stream instead of parallel ranges)",
    "rclone": "rclone: rclone with its S3 backend (copyto, copy, ls, lsf, size, sync --checksum, purge)",
    "aws": "aws: the AWS CLI (aws s3 cp, ls, sync)",
    "boto3": "boto3: boto3's list_objects paginator (listings only)",
    "curl": "curl: one signed PUT or GET of the object, the reference",
    "curl-md5": "curl-md5: curl | tee FILE | md5sum, the reference of a verified download",
}


def read_info(path):
    """The "key: value" lines of the run's .info file; nothing when there is none."""
    info = {}
    if os.path.exists(path):
        for line in open(path):
            key, sep, value = line.partition(":")
            if sep:
                info[key.strip()] = value.strip()
    return info


def notes(info, workloads, clients, missing):
    lines = []
    if any(w.endswith(" N") for w in workloads):
        n = info.get("n")
        lines.append("N = %s objects: the bucket that ls N, ls -r N and du N list" % n if n
                     else "N: the object count of the ls N, ls -r N and du N bucket (not recorded for this run)")
    lines += [CLIENTS[c] for c in clients if c in CLIENTS]
    server = info.get("server")
    rounds = ", median of %s rounds (%s for 1 GiB)" % (info["runs"], info.get("runs_1g", "?")) if "runs" in info else ""
    lines.append("Server: %s on loopback%s" % (server, rounds) if server
                 else "Server: not recorded for this run (compare.sh writes it to the .info file)")
    versions = [info["version " + c] for c in dict.fromkeys(["tevcli"] + clients) if "version " + c in info]
    if versions:
        lines.append("Versions: " + ", ".join(versions))
    if missing:
        lines.append('No bar: "failed" = the client ran and failed; "not run" = compare.sh does not run that '
                     "client in that workload, or it was not installed")
    return lines


def gp_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(csv_path, info_path, out):
    rows = list(csv.DictReader(open(csv_path, newline="")))
    ok = [r for r in rows if r["status"] == "ok"]
    if not ok:
        sys.exit("plot.sh: no measured rows in " + csv_path)
    workloads, clients = [], []
    for r in rows:
        if r["label"] not in workloads:
            workloads.append(r["label"])
        if r["client"] not in clients:
            clients.append(r["client"])
    failed = {(r["label"], r["client"]) for r in rows if r["status"] != "ok"}
    measured = {(r["label"], r["client"]) for r in ok}
    # Where each bar of a clustered histogram with gap 1 stands: its cluster's x plus its offset in it.
    missing = [(k + (i - (len(clients) - 1) / 2) / (len(clients) + 1), "failed" if (w, c) in failed else "not run")
               for k, w in enumerate(workloads) for i, c in enumerate(clients) if (w, c) not in measured]
    settings = ["clients = %d" % len(clients), "many = %d" % (len(workloads) > 6)]
    for column, name in (("wall_s", "time"), ("rss_mib", "rss")):
        value = {(r["label"], r["client"]): float(r[column]) for r in ok}
        with open("%s/%s.dat" % (out, name), "w") as dat:
            dat.write(" ".join(gp_text(c) for c in ["workload"] + clients) + "\n")
            for w in workloads:
                cells = ["%g" % value[w, c] if (w, c) in value else "-" for c in clients]
                dat.write(" ".join([gp_text(w)] + cells) + "\n")
        shown = [v for v in value.values() if v > 0]
        low, high = min(shown), max(shown)
        settings.append("%s_log = %d" % (name, high > 20 * low))
        settings.append("%s_low = %g" % (name, low / 2))
        with open("%s/%s-labels.gp" % (out, name), "w") as labels:
            for x, why in missing:
                labels.write("set label %s at first %.4f, graph 0.02 rotate by 90 left font \",8\" noenhanced "
                             "textcolor \"gray30\"\n" % (gp_text(why), x))
    lines = notes(read_info(info_path), workloads, clients, missing)
    height = CHART_HEIGHT + NOTE_HEIGHT * (len(lines) + 1)
    band = NOTE_HEIGHT * (len(lines) + 1) / height
    settings.append("band = %.4f" % band)
    with open(out + "/notes.gp", "w") as gp:
        for n, line in enumerate(lines):
            y = (NOTE_HEIGHT * (len(lines) - n)) / height
            gp.write("set label %s at screen 0.01, %.4f left font \",11\" noenhanced\n" % (gp_text(line), y))
    open(out + "/settings.gp", "w").write("\n".join(settings) + "\n")
    open(out + "/height", "w").write("%d\n" % height)


if __name__ == "__main__":
    main(*sys.argv[1:4])
