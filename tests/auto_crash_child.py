"""A package writer whose passes run often: seeded puts and deletes, each
reported once it returned.

    auto_crash_child.py PATH SEED COUNT
"""
import random
import sys

import corvid

KEYS = 400


def make_ops(seed, count):
    rng = random.Random(seed)
    ops = []
    for i in range(count):
        key = f"k{rng.randrange(KEYS)}"
        if rng.random() < 0.2:
            ops.append((key, None))
        else:
            ops.append((key, bytes([i % 251]) * rng.choice([10, 300, 2000])))
    return ops


def main():
    path, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    policy = corvid.Autovacuum(share=0.3, min_bytes=64 << 10)
    db = corvid.open(path, autovacuum=policy, autopersist=96 << 10)
    for i, (key, value) in enumerate(make_ops(seed, count)):
        if value is None:
            db.pop(key, None)
        else:
            db[key] = value
        sys.stdout.write(f"{i}\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
