#!/usr/bin/python3
"""Propensity-score imputation written independently in numpy (not run in CI).

The design of `coverage_monotone propensity`: n = 200 rows, x ~ N(0, 1), y = 1 + x + N(0, 1),
y missing with probability logistic(-1 + 0.8 x) (about 30 %, missing at random given x). The
analysis is the mean of y (estimand 1), the analysis the method is congenial with: the groups
balance x between donors and recipients, and the mean needs nothing else.

Each imputation: the logistic regression of the missingness on (1, x) by Newton's method to a
relative change below 1e-10, the rows sorted by the fitted linear predictor and cut into G groups
of nearly equal size (the first C mod G groups one row larger), and per group an approximate
Bayesian bootstrap: a pool of n_d donors drawn with replacement from the group's n_d observed
values, each recipient taking a value drawn from the pool. m = 20 imputations, the per-imputation
mean and its variance s^2 / n pooled by Rubin's rules with Rubin's degrees of freedom.

With --paired VU the procedure (the `vu` command at VU) imputes the same data sets as well
(MONOTONE PROPENSITY, 5 groups, m = 20), and both are pooled on each: the paired differences of
the estimates and of the between-imputation variances show whether the two implementations
agree data set by data set.

Usage: bench/coverage_propensity_reference.py [replications] [seed] [groups ...]
       bench/coverage_propensity_reference.py --paired VU [replications] [seed]
"""

import csv
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import stats

N = 200
M = 20


def logistic_fit(x, r):
    """Coefficients of P(r = 1) = logistic(a + b x) by Newton's method."""
    X = np.column_stack([np.ones_like(x), x])
    beta = np.zeros(2)
    for _ in range(50):
        p = 1 / (1 + np.exp(-X @ beta))
        step = np.linalg.solve(X.T @ (X * (p * (1 - p))[:, None]), X.T @ (r - p))
        beta += step
        if np.max(np.abs(step) / np.maximum(np.abs(beta), 1e-150)) < 1e-10:
            break
    return beta


def impute(x, y, miss, groups, rng):
    beta = logistic_fit(x, miss.astype(float))
    order = np.argsort(beta[0] + beta[1] * x, kind="stable")
    sizes = [N // groups + (1 if g < N % groups else 0) for g in range(groups)]
    out = y.copy()
    start = 0
    for size in sizes:
        rows = order[start:start + size]
        start += size
        donors = rows[~miss[rows]]
        recipients = rows[miss[rows]]
        pool = y[donors][rng.integers(0, len(donors), len(donors))]
        out[recipients] = pool[rng.integers(0, len(pool), len(recipients))]
    return out


def pool(q, u):
    """Rubin's rules: the estimate, the half width of the 95 % interval, B and U."""
    q_bar, u_bar, b = q.mean(), u.mean(), q.var(ddof=1)
    t = u_bar + (1 + 1 / M) * b
    r = (1 + 1 / M) * b / u_bar
    df = (M - 1) * (1 + 1 / r) ** 2
    return q_bar, stats.t.ppf(0.975, df) * np.sqrt(t), b, u_bar


def draw_data(rng):
    x = rng.standard_normal(N)
    y = 1 + x + rng.standard_normal(N)
    miss = rng.random(N) < 1 / (1 + np.exp(-(-1 + 0.8 * x)))
    return x, y, miss


def ours(vu, folder, x, y, miss, seed):
    """The procedure's M imputations of the data set: per imputation the mean and its variance."""
    with open(os.path.join(folder, "d.csv"), "w") as f:
        f.write("x,y\n")
        for i in range(N):
            f.write(f"{x[i]!r},{'' if miss[i] else repr(y[i])}\n")
    program = (f"proc vu data=d out=o noprint nimpute={M} seed={seed}; var x y; "
               "monotone propensity(y); run;")
    subprocess.run([vu, "--user", folder, "-e", program], check=True, capture_output=True)
    values = [[] for _ in range(M)]
    with open(os.path.join(folder, "o.csv")) as f:
        rows = csv.reader(f)
        next(rows)
        for row in rows:
            values[int(row[0]) - 1].append(float(row[2]))
    q = np.array([np.mean(v) for v in values])
    u = np.array([np.var(v, ddof=1) / len(v) for v in values])
    return q, u


def paired(vu, n_rep, seed):
    rng = np.random.default_rng(seed)
    results = []
    with tempfile.TemporaryDirectory() as folder:
        for rep in range(n_rep):
            x, y, miss = draw_data(rng)
            a = pool(*ours(vu, folder, x, y, miss, rep + 1))
            completed = [impute(x, y, miss, 5, rng) for _ in range(M)]
            b = pool(np.array([c.mean() for c in completed]),
                     np.array([c.var(ddof=1) / N for c in completed]))
            results.append([a[0], abs(a[0] - 1) <= a[1], a[1], a[2], a[3],
                            b[0], abs(b[0] - 1) <= b[1], b[1], b[2], b[3]])
    r = np.array(results, dtype=float)
    print(f"paired: the same {n_rep} data sets (seed {seed}), 5 groups, m = {M}")
    for name, k in (("vu", 0), ("numpy", 5)):
        print(f"{name:6s} coverage {r[:, k + 1].mean():.3f}  mean bias {r[:, k].mean() - 1:+.4f}"
              f"  mean half width {r[:, k + 2].mean():.4f}  mean B {r[:, k + 3].mean():.5f}"
              f"  mean U {r[:, k + 4].mean():.5f}")
    for name, k in (("estimates", 0), ("B", 3)):
        d = r[:, k] - r[:, k + 5]
        print(f"paired difference of the {name}: {d.mean():+.6f} (se {d.std(ddof=1) / np.sqrt(n_rep):.6f})")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--paired":
        paired(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 500,
               int(sys.argv[4]) if len(sys.argv) > 4 else 101)
        return
    n_rep = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20261213
    group_counts = [int(a) for a in sys.argv[3:]] or [5, 10]
    rng = np.random.default_rng(seed)
    results = {g: [] for g in group_counts}
    for _ in range(n_rep):
        x, y, miss = draw_data(rng)
        for g in group_counts:
            completed = [impute(x, y, miss, g, rng) for _ in range(M)]
            q_bar, half, _, _ = pool(np.array([c.mean() for c in completed]),
                                     np.array([c.var(ddof=1) / N for c in completed]))
            results[g].append((q_bar, abs(q_bar - 1) <= half, 2 * half))
    print(f"numpy {np.__version__}: rows {N}, imputations {M}, replications {n_rep}, seed {seed}")
    for g in group_counts:
        a = np.array(results[g], dtype=float)
        cov = a[:, 1].mean()
        print(f"groups {g:2d}: coverage {cov:.3f} (Monte Carlo se {np.sqrt(cov * (1 - cov) / n_rep):.3f})"
              f"  mean width {a[:, 2].mean():.4f}  mean bias {a[:, 0].mean() - 1:+.4f}"
              f" (se {a[:, 0].std(ddof=1) / np.sqrt(n_rep):.4f}),"
              f" standard deviation of the estimates {a[:, 0].std(ddof=1):.4f}")


if __name__ == "__main__":
    main()
