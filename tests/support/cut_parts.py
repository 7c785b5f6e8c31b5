#!/usr/bin/env python3
"""Cuts a one-process run's output data set into the parts that array-job tasks would write:
python3 cut_parts.py DATA.csv OUTSTEM SEED NIMPUTE SHARE... where each SHARE is a range of
imputations ("1-3") or, with --by VAR, imputations and BY groups ("1-3/2-4": imputations 1 to 3
of groups 2 to 4); part k goes to OUTSTEM_k.csv with the metadata's "part" object. Options after
the shares: --study DIGEST (default "test"), --groups N (the study's BY groups, the description's
"ngroups"), --by VAR (the BY variable whose changes number the groups). The rows keep the
one-process run's order (BY group by BY group)."""
import csv
import json
import sys


def option(args, name, default):
    if name not in args:
        return default
    i = args.index(name)
    value = args[i + 1]
    del args[i:i + 2]
    return value


def span(text):
    first, last = (int(x) for x in text.split("-"))
    return set(range(first, last + 1))


def main():
    args = sys.argv[1:]
    study = option(args, "--study", "test")
    ngroups = option(args, "--groups", None)
    ngroups = None if ngroups is None else int(ngroups)
    by = option(args, "--by", None)
    data, stem, seed, nimpute, shares = args[0], args[1], int(args[2]), int(args[3]), args[4:]
    meta = json.load(open(data[:-4] + ".meta.json"))
    with open(data, newline="") as f:
        lines = f.read().splitlines(keepends=True)
    header, rows = lines[0], lines[1:]
    names = next(csv.reader([header]))
    imputation = names.index("_Imputation_")
    group, last, numbered = 0, None, []
    for line in rows:
        cells = next(csv.reader([line]))
        key = cells[names.index(by)] if by else None
        if not numbered or key != last:
            group += 1 if by else (0 if numbered else 1)
        last = key
        numbered.append((group, int(cells[imputation]), line))
    for k, share in enumerate(shares, 1):
        imps, _, groups = share.partition("/")
        wanted, wanted_groups = span(imps), span(groups) if groups else None
        with open(f"{stem}_{k}.csv", "w", newline="") as out:
            out.write(header)
            for g, i, line in numbered:
                if i in wanted and (wanted_groups is None or g in wanted_groups):
                    out.write(line)
        part = dict(meta)
        part["part"] = {"version": 1, "study": study, "seed": seed, "nimpute": nimpute,
                        "imputations": sorted(wanted),
                        "groups": sorted(wanted_groups) if wanted_groups else None,
                        "ngroups": ngroups}
        with open(f"{stem}_{k}.meta.json", "w") as out:
            json.dump(part, out, indent=2)
            out.write("\n")


main()
