#!/usr/bin/env python3
"""Cuts a one-process run's output data set into the parts that array-job tasks would write:
python3 cut_parts.py DATA.csv OUTSTEM SEED NIMPUTE SHARE... where each SHARE is a range of
imputations ("1-3"); part k goes to OUTSTEM_k.csv with the metadata's "part" object. Options
after the shares: --study DIGEST (default "test"), --groups N (the study's BY groups, for the
description's "ngroups"). The rows keep the one-process run's order (BY group by BY group)."""
import csv
import json
import sys


def main():
    args = sys.argv[1:]
    study, ngroups = "test", None
    if "--study" in args:
        i = args.index("--study")
        study = args[i + 1]
        del args[i:i + 2]
    if "--groups" in args:
        i = args.index("--groups")
        ngroups = int(args[i + 1])
        del args[i:i + 2]
    data, stem, seed, nimpute, shares = args[0], args[1], int(args[2]), int(args[3]), args[4:]
    meta = json.load(open(data[:-4] + ".meta.json"))
    with open(data, newline="") as f:
        lines = f.read().splitlines(keepends=True)
    header, rows = lines[0], lines[1:]
    column = next(csv.reader([header])).index("_Imputation_")
    for k, share in enumerate(shares, 1):
        first, last = (int(x) for x in share.split("-"))
        wanted = set(range(first, last + 1))
        with open(f"{stem}_{k}.csv", "w", newline="") as out:
            out.write(header)
            for line in rows:
                if int(next(csv.reader([line]))[column]) in wanted:
                    out.write(line)
        part = dict(meta)
        part["part"] = {"version": 1, "study": study, "seed": seed, "nimpute": nimpute,
                        "imputations": sorted(wanted), "groups": None, "ngroups": ngroups}
        with open(f"{stem}_{k}.meta.json", "w") as out:
            json.dump(part, out, indent=2)
            out.write("\n")


main()
