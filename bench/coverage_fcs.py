#!/usr/bin/python3
"""Coverage study of FCS imputation (not run in CI).

Replications of n = 200 draws from a trivariate normal with known mean; the second and third
variables are missing at random given the first (logistic in it, about 30 % and 20 % missing).
Each data set is imputed m = 20 times by `vu` with FCS REG and again with FCS REGPMM (20 burn-in
cycles), and the mean of the second variable is combined by the procedure's own ParameterEstimates
table (Rubin's rules). The analysis (a mean) is congenial with the normal linear imputation
models. Prints, per method, the share of nominal 95 % intervals that cover the true mean; the goal
is [0.936, 0.964] at 1,000 replications.

Usage: bench/coverage_fcs.py VU [replications] [seed] [workers]
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

N_ROWS = 200
N_IMPUTE = 20
MEAN = np.array([0.0, 1.0, 2.0])
SIGMA = np.array([[1, 0.5, 0.3], [0.5, 1, 0.4], [0.3, 0.4, 1]])
METHODS = ("reg", "regpmm")


def make_data(rng):
    x = rng.multivariate_normal(MEAN, SIGMA, size=N_ROWS)
    p2 = 1 / (1 + np.exp(-(-1.0 + 1.0 * x[:, 0])))
    p3 = 1 / (1 + np.exp(-(-1.6 - 0.8 * x[:, 0])))
    x[rng.uniform(size=N_ROWS) < p2, 1] = np.nan
    x[rng.uniform(size=N_ROWS) < p3, 2] = np.nan
    return x


def write_csv(path, x):
    with open(path, "w") as f:
        f.write("x1,x2,x3\n")
        for row in x:
            f.write(",".join("" if np.isnan(v) else repr(float(v)) for v in row) + "\n")


def one_replication(vu, rep, seed):
    rng = np.random.default_rng([seed, rep])
    x = make_data(rng)
    with tempfile.TemporaryDirectory() as folder:
        write_csv(os.path.join(folder, "d.csv"), x)
        steps = "".join(
            f"proc vu data=d nimpute={N_IMPUTE} seed={1000 + rep}; var x1 x2 x3; fcs {m}; run;\n"
            for m in METHODS)
        out = os.path.join(folder, "o.json")
        done = subprocess.run([vu, "--user", folder, "--json", out, "-e", steps],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(done.stderr[-2000:])
        with open(out) as f:
            tables = json.load(f)["tables"]
    result = []
    for table in (t for t in tables if t["name"] == "ParameterEstimates"):
        names = [c["name"] for c in table["columns"]]
        row = next(r for r in table["rows"] if r[names.index("Variable")].strip() == "x2")
        lcl, ucl = row[names.index("LCLMean")], row[names.index("UCLMean")]
        result.append((lcl <= MEAN[1] <= ucl, ucl - lcl, row[names.index("Mean")]))
    return float(np.isnan(x[:, 1]).mean()), result


def main():
    vu = sys.argv[1]
    n_rep = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261213
    workers = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda r: one_replication(vu, r, seed), range(n_rep)))
    print(f"replications {n_rep}, n {N_ROWS}, m {N_IMPUTE}, nbiter 20 (default), seed {seed}")
    print(f"mean share of the second variable missing {np.mean([r[0] for r in results]):.3f}")
    status = 0
    for i, method in enumerate(METHODS):
        covered = np.mean([r[1][i][0] for r in results])
        width = np.mean([r[1][i][1] for r in results])
        bias = np.mean([r[1][i][2] for r in results]) - MEAN[1]
        ok = 0.936 <= covered <= 0.964
        status |= 0 if ok else 1
        print(f"FCS {method.upper():7s} coverage of the nominal 95% interval for the mean of x2 "
              f"{covered:.4f} (goal 0.936 to 0.964), mean width {width:.4f}, bias {bias:+.4f}")
    return status


if __name__ == "__main__":
    sys.exit(main())
