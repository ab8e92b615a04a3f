#!/usr/bin/python3
"""boto3 helper for compare.sh: fills the benchmark bucket and serves as the baseline lister.

  boto3_tool.py fill BUCKET N [WORKERS]   create BUCKET holding N small objects (concurrent puts)
  boto3_tool.py count BUCKET [PREFIX]     print the number of objects in BUCKET (under PREFIX); 0 when
                                          the bucket does not exist
  boto3_tool.py rm BUCKET PREFIX          delete every object under PREFIX (batch deletes)
  boto3_tool.py upload-dir BUCKET PREFIX DIR [WORKERS]   upload the files of DIR as PREFIX<name>
  boto3_tool.py mb BUCKET                 create BUCKET unless it exists
  boto3_tool.py ls BUCKET                 top level of BUCKET (delimiter "/"), one line per entry
  boto3_tool.py ls-r BUCKET               every object, one line per object
  boto3_tool.py du BUCKET                 total size and object count

Endpoint and keys come from ENDPOINT, ACCESS_KEY and SECRET_KEY (loopback server only).
"""
import os
import sys
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlparse

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError


def client(workers=10):
    endpoint = os.environ["ENDPOINT"]
    if urlparse(endpoint).hostname not in ("127.0.0.1", "localhost", "::1"):
        sys.exit("boto3_tool: ENDPOINT must be a loopback address")
    return boto3.client(
        "s3",
        endpoint_url=endpoint,
        aws_access_key_id=os.environ["ACCESS_KEY"],
        aws_secret_access_key=os.environ["SECRET_KEY"],
        region_name="us-east-1",
        config=Config(s3={"addressing_style": "path"}, max_pool_connections=workers,
                      retries={"max_attempts": 5, "mode": "standard"}),
    )


def key_of(i):
    # ten top-level folders, each with a few sub-folders, plus a handful of top-level objects
    if i % 100 == 0:
        return "top-%07d.txt" % i
    return "dir%02d/sub%d/object-%07d.bin" % (i % 10, (i // 10) % 4, i)


def count(s3, bucket, prefix=""):
    n = 0
    for page in s3.get_paginator("list_objects").paginate(Bucket=bucket, Prefix=prefix):
        n += len(page.get("Contents", []))
    return n


def make_bucket(s3, bucket):
    try:
        s3.create_bucket(Bucket=bucket)
    except s3.exceptions.BucketAlreadyOwnedByYou:
        pass


def remove(s3, bucket, prefix):
    for page in s3.get_paginator("list_objects").paginate(Bucket=bucket, Prefix=prefix):
        keys = [{"Key": o["Key"]} for o in page.get("Contents", [])]
        if keys:
            s3.delete_objects(Bucket=bucket, Delete={"Objects": keys, "Quiet": True})


def upload_dir(bucket, prefix, top, workers):
    s3 = client(workers)
    make_bucket(s3, bucket)
    names = sorted(os.listdir(top))

    def put(name):
        with open(os.path.join(top, name), "rb") as f:
            s3.put_object(Bucket=bucket, Key=prefix + name, Body=f.read())

    with ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(put, names))
    have = count(s3, bucket, prefix)
    if have != len(names):
        sys.exit("%s holds %d objects under %s, expected %d" % (bucket, have, prefix, len(names)))


def fill(bucket, n, workers):
    s3 = client(workers)
    make_bucket(s3, bucket)
    have = count(s3, bucket)
    if have == n:
        print("bucket %s already holds %d objects" % (bucket, n), file=sys.stderr)
        return
    if have > n:
        sys.exit("bucket %s holds %d objects, more than %d; use another bucket" % (bucket, have, n))

    def put(i):
        s3.put_object(Bucket=bucket, Key=key_of(i), Body=b"x" * (1 + i % 1024))

    with ThreadPoolExecutor(max_workers=workers) as pool:
        for done, _ in enumerate(pool.map(put, range(n)), 1):
            if done % 1000 == 0:
                print("  %d/%d objects" % (done, n), file=sys.stderr)
    have = count(s3, bucket)
    if have != n:
        sys.exit("bucket %s holds %d objects after filling, expected %d" % (bucket, have, n))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    cmd, bucket = sys.argv[1], sys.argv[2]
    if cmd == "fill":
        fill(bucket, int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 16)
        return
    if cmd == "upload-dir":
        upload_dir(bucket, sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 16)
        return
    s3 = client()
    pages = s3.get_paginator("list_objects")
    out = sys.stdout
    if cmd == "count":
        try:
            print(count(s3, bucket, sys.argv[3] if len(sys.argv) > 3 else ""))
        except ClientError as e:
            if e.response.get("Error", {}).get("Code") != "NoSuchBucket":
                raise
            print(0)
    elif cmd == "rm" and len(sys.argv) > 3 and sys.argv[3]:
        remove(s3, bucket, sys.argv[3])
    elif cmd == "mb":
        make_bucket(s3, bucket)
    elif cmd == "ls":
        for page in pages.paginate(Bucket=bucket, Delimiter="/"):
            for p in page.get("CommonPrefixes", []):
                out.write("DIR %s\n" % p["Prefix"])
            for o in page.get("Contents", []):
                out.write("%s %d %s\n" % (o["LastModified"].isoformat(), o["Size"], o["Key"]))
    elif cmd == "ls-r":
        for page in pages.paginate(Bucket=bucket):
            for o in page.get("Contents", []):
                out.write("%s %d %s\n" % (o["LastModified"].isoformat(), o["Size"], o["Key"]))
    elif cmd == "du":
        size = n = 0
        for page in pages.paginate(Bucket=bucket):
            for o in page.get("Contents", []):
                size += o["Size"]
                n += 1
        print("%d %d objects s3://%s/" % (size, n, bucket))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
