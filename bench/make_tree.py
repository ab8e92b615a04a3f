#!/usr/bin/python3
"""Writes or removes the local tree that matches listing_server.py's bucket.

  make_tree.py create DIR N [SEED]   DIR/d0000/f0000000.bin ... : N files, each the listed object's
                                     contents at version 0 (listing_server.content); DIR must not exist
  make_tree.py remove DIR            removes the files and folders named that way, then DIR; anything
                                     else in DIR stays and makes the removal fail

One million files take about a minute on a local disk (a few bytes each, 1000 per folder).
"""
import os
import re
import sys

from listing_server import content, name

MAX_FILES = 2_000_000  # about 8 GiB of disk blocks

FILE = re.compile(r"f\d{7}\.bin")
FOLDER = re.compile(r"d\d{4}")


def create(root, count, seed):
    os.mkdir(root)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    for i in range(count):
        if i % 1000 == 0:
            os.mkdir(os.path.join(root, name(i).split("/")[0]))
        fd = os.open(os.path.join(root, name(i)), flags, 0o644)
        try:
            os.write(fd, content(seed, i))
        finally:
            os.close(fd)


def remove(root):
    left = 0
    with os.scandir(root) as top:
        folders = [e.path for e in top if FOLDER.fullmatch(e.name) and e.is_dir(follow_symlinks=False)]
    for folder in folders:
        with os.scandir(folder) as files:
            entries = list(files)
        # in inode order: the order of the folder's entries is a hash order, which sends each unlink to
        # another block of the inode table (several times slower once the tree is no longer cached)
        entries.sort(key=lambda e: e.inode())
        for e in entries:
            if FILE.fullmatch(e.name) and e.is_file(follow_symlinks=False):
                os.unlink(e.path)
            else:
                left += 1
        if not left:
            os.rmdir(folder)
    if left:
        sys.exit("make_tree: %d entries of other names left in %s" % (left, root))
    os.rmdir(root)


def main():
    a = sys.argv[1:]
    if len(a) in (3, 4) and a[0] == "create" and a[2].isdigit() and int(a[2]) <= MAX_FILES:
        create(a[1], int(a[2]), int(a[3]) if len(a) == 4 else 1)
    elif len(a) == 2 and a[0] == "remove":
        remove(a[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
