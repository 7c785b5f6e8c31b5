#!/usr/bin/env python3
"""FCS against an established chained-equations implementation (not run in CI).

The data set nhanes2 (25 rows; age complete, bmi, hyp and chl incomplete; age and hyp
classification variables) is imputed M times by `vu` (FCS, 20 burn-in cycles) and M times by the
R package mice (maxit = 20), with corresponding univariate methods:

  study      vu                                        mice
  reg        REG(bmi chl) LOGISTIC(hyp)                norm, logreg, norm
  regpmm     REGPMM(bmi chl) DISCRIM(hyp)              pmm, lda, pmm

Both sides' completed data sets are analysed the same way here (mean of bmi and chl, share of
hyp = "yes", least-squares slope of chl on bmi) and pooled by Rubin's rules. A pooled estimate
agrees when the difference is within 3 Monte Carlo standard errors, the Monte Carlo standard
error of each side's pooled estimate being sqrt(B / M) with B its between-imputation variance.
Needs Rscript with mice (apt-get install r-cran-mice; for this study only).

Usage: bench/fcs_mice_study.py VU DATA_CSV [M]
"""

import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

STUDIES = {
    "reg": ("reg(bmi chl) logistic(hyp)", 'c("", "norm", "logreg", "norm")'),
    "regpmm": ("regpmm(bmi chl) discrim(hyp)", 'c("", "pmm", "lda", "pmm")'),
}

R_SCRIPT = r"""
suppressMessages(library(mice))
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1], stringsAsFactors = TRUE, na.strings = "")
d$age <- factor(d$age)
d$hyp <- factor(d$hyp)
m <- as.integer(args[3])
imp <- mice(d, m = m, maxit = 20, method = eval(parse(text = args[4])), seed = 20261213,
            printFlag = FALSE)
long <- complete(imp, "long")
write.csv(long[, c(".imp", "age", "bmi", "hyp", "chl")], args[2], row.names = FALSE)
"""


def analyse(rows):
    """Estimates and their complete-data variances of one completed data set."""
    bmi = np.array([float(r["bmi"]) for r in rows])
    chl = np.array([float(r["chl"]) for r in rows])
    yes = np.array([1.0 if r["hyp"].strip().strip('"') in ("yes", "2") else 0.0 for r in rows])
    n = len(rows)
    out = {}
    for name, v in (("mean bmi", bmi), ("mean chl", chl), ("share hyp=yes", yes)):
        out[name] = (v.mean(), v.var(ddof=1) / n)
    x = np.column_stack([np.ones(n), bmi])
    beta, _, _, _ = np.linalg.lstsq(x, chl, rcond=None)
    resid = chl - x @ beta
    cov = resid @ resid / (n - 2) * np.linalg.inv(x.T @ x)
    out["slope chl~bmi"] = (beta[1], cov[1, 1])
    return out


def pool(per_imputation):
    """Rubin's rules for each estimate: pooled value, total variance, Monte Carlo error."""
    m = len(per_imputation)
    result = {}
    for name in per_imputation[0]:
        q = np.array([p[name][0] for p in per_imputation])
        u = np.array([p[name][1] for p in per_imputation])
        b = q.var(ddof=1)
        result[name] = (q.mean(), u.mean() + (1 + 1 / m) * b, np.sqrt(b / m))
    return result


def by_imputation(path, key):
    groups = {}
    with open(path) as f:
        for row in csv.DictReader(f):
            groups.setdefault(int(float(row[key])), []).append(row)
    return [groups[k] for k in sorted(groups)]


def main():
    vu, data = sys.argv[1], sys.argv[2]
    m = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    status = 0
    with tempfile.TemporaryDirectory() as folder:
        shutil.copy(data, os.path.join(folder, "nhanes2.csv"))
        r_file = os.path.join(folder, "mice.R")
        with open(r_file, "w") as f:
            f.write(R_SCRIPT)
        print(f"nhanes2, M = {m} imputations each, 20 burn-in cycles; pooled by Rubin's rules")
        print(f"{'study':7s} {'estimate':14s} {'vu':>10s} {'mice':>10s} {'diff':>9s} "
              f"{'MC se':>8s} {'z':>6s} {'SE vu':>8s} {'SE mice':>8s}")
        for study, (vu_methods, mice_methods) in STUDIES.items():
            program = (f"proc vu data=nhanes2 nimpute={m} seed=20261213 out=imp_{study}; "
                       f"class age hyp; var age bmi hyp chl; fcs nbiter=20 {vu_methods}; run;")
            done = subprocess.run([vu, "--user", folder, "-e", program], capture_output=True,
                                  text=True)
            if done.returncode != 0:
                print(done.stderr[-3000:])
                return 2
            mice_out = os.path.join(folder, f"mice_{study}.csv")
            subprocess.run(["Rscript", r_file, os.path.join(folder, "nhanes2.csv"), mice_out,
                            str(m), mice_methods], check=True)
            ours = pool([analyse(g) for g in
                         by_imputation(os.path.join(folder, f"imp_{study}.csv"), "_Imputation_")])
            theirs = pool([analyse(g) for g in by_imputation(mice_out, ".imp")])
            for name in ours:
                a, b = ours[name], theirs[name]
                mc = np.hypot(a[2], b[2])
                z = (a[0] - b[0]) / mc
                status |= 0 if abs(z) <= 3 else 1
                print(f"{study:7s} {name:14s} {a[0]:10.4f} {b[0]:10.4f} {a[0] - b[0]:+9.4f} "
                      f"{mc:8.4f} {z:+6.2f} {np.sqrt(a[1]):8.4f} {np.sqrt(b[1]):8.4f}")
    return status


if __name__ == "__main__":
    sys.exit(main())
