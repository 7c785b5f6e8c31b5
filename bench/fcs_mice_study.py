#!/usr/bin/python3
"""FCS against an established chained-equations implementation (not run in CI).

The data sets nhanes (25 rows, all numeric) and nhanes2 (the same with age and hyp as
classification variables; age complete, bmi, hyp and chl incomplete) are imputed M times by `vu`
(FCS, 20 burn-in cycles) and M times by the R package mice (maxit = 20), with corresponding
univariate methods:

  study      data     vu                                  mice
  reg        nhanes   REG(bmi hyp chl)                    norm, norm, norm
  regpmm     nhanes   REGPMM(bmi hyp chl)                 pmm, pmm, pmm
  logistic   nhanes2  REG(bmi chl) LOGISTIC(hyp)          norm, logreg, norm
  logaug     nhanes2  the same, LIKELIHOOD=AUGMENT        norm, logreg, norm
  discrim    nhanes2  REGPMM(bmi chl) DISCRIM(hyp)        pmm, lda, pmm

In nhanes2 every observed hyp of age "20-39" is "no": the logistic fit of hyp separates there.
mice's logreg augments the likelihood with pseudo-observations by default, so the logaug study
is the like-for-like one; logistic shows the plain maximum likelihood fit.

Both sides' completed data sets are analysed the same way here (mean of bmi and chl, share of
hyp = "yes" (nhanes2) or mean of hyp (nhanes), least-squares slope of chl on bmi) and pooled by Rubin's rules. A pooled estimate
agrees when the difference is within 3 Monte Carlo standard errors, the Monte Carlo standard
error of each side's pooled estimate being sqrt(B / M) with B its between-imputation variance.
Needs Rscript with mice (apt-get install r-cran-mice; for this study only).

Usage: bench/fcs_mice_study.py VU DATA_FOLDER [M] [study ...]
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
    "reg": ("nhanes", "", "reg(bmi hyp chl)", 'c("", "norm", "norm", "norm")'),
    "regpmm": ("nhanes", "", "regpmm(bmi hyp chl)", 'c("", "pmm", "pmm", "pmm")'),
    "logistic": ("nhanes2", "class age hyp;", "reg(bmi chl) logistic(hyp)",
                 'c("", "norm", "logreg", "norm")'),
    "logaug": ("nhanes2", "class age hyp;", "reg(bmi chl) logistic(hyp / likelihood=augment)",
               'c("", "norm", "logreg", "norm")'),
    "discrim": ("nhanes2", "class age hyp;", "regpmm(bmi chl) discrim(hyp)",
                'c("", "pmm", "lda", "pmm")'),
}

R_SCRIPT = r"""
suppressMessages(library(mice))
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1], stringsAsFactors = TRUE, na.strings = "")
if (args[5] == "nhanes2") {
  d$age <- factor(d$age)
  d$hyp <- factor(d$hyp)
}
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
    def hyp_value(text):
        text = text.strip().strip('"')
        return {"yes": 1.0, "no": 0.0}.get(text, None) if text in ("yes", "no") else float(text)
    yes = np.array([hyp_value(r["hyp"]) for r in rows])
    n = len(rows)
    out = {}
    for name, v in (("mean bmi", bmi), ("mean chl", chl), ("hyp yes/mean", yes)):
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
    chosen = sys.argv[4:] or list(STUDIES)
    status = 0
    with tempfile.TemporaryDirectory() as folder:
        for name in ("nhanes", "nhanes2"):
            shutil.copy(os.path.join(data, name + ".csv"), folder)
        r_file = os.path.join(folder, "mice.R")
        with open(r_file, "w") as f:
            f.write(R_SCRIPT)
        print(f"nhanes and nhanes2, M = {m} imputations each, 20 burn-in cycles; pooled by Rubin's rules")
        print(f"{'study':7s} {'estimate':14s} {'vu':>10s} {'mice':>10s} {'diff':>9s} "
              f"{'MC se':>8s} {'z':>6s} {'SE vu':>8s} {'SE mice':>8s}")
        for study in chosen:
            name, classes, vu_methods, mice_methods = STUDIES[study]
            program = (f"proc vu data={name} nimpute={m} seed=20261213 out=imp_{study}; "
                       f"{classes} var age bmi hyp chl; fcs nbiter=20 {vu_methods}; run;")
            done = subprocess.run([vu, "--user", folder, "-e", program], capture_output=True,
                                  text=True)
            if done.returncode != 0:
                print(done.stderr[-3000:])
                return 2
            mice_out = os.path.join(folder, f"mice_{study}.csv")
            subprocess.run(["Rscript", r_file, os.path.join(folder, name + ".csv"), mice_out,
                            str(m), mice_methods, name], check=True)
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
