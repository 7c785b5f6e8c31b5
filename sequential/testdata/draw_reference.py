# Independent reimplementation of the run's random stream and of the LOGISTIC and PROPENSITY
# draws, for the values quoted in sequential/logistic_test.cpp and propensity_test.cpp.
# Run: python3 draw_reference.py (numpy). Not run by the tests.
import csv
import math
import os

import numpy as np

M = 2147483647


class Stream:
    def __init__(self, seed):
        self.x = seed

    def uni(self):
        self.x = (397204094 * self.x) % M
        return self.x / M

    def nor(self):
        u1 = self.uni()
        u2 = self.uni()
        return math.sqrt(-2.0 * math.log(u1)) * math.cos(6.283185307179586 * u2)


def packed_to_full(packed, n):
    a = np.zeros((n, n))
    i = 0
    for r in range(n):
        for c in range(r + 1):
            a[r, c] = a[c, r] = packed[i]
            i += 1
    return a


def cholesky_rows(a, tol=1e-8):
    # Row-by-row lower factor; a pivot not above tol gives a zero column.
    n = a.shape[0]
    l = np.zeros((n, n))
    for k in range(n):
        for j in range(k):
            s = a[k, j] - sum(l[k, i] * l[j, i] for i in range(j))
            l[k, j] = s / l[j, j] if l[j, j] != 0 else 0.0
        d = a[k, k] - sum(l[k, i] ** 2 for i in range(k))
        l[k, k] = math.sqrt(d) if d > tol else 0.0
    return l


def logistic_case(name, est, cov_packed, K, k, glogit, seed, rows):
    P = K * (k - 1) if glogit else K + k - 2
    n = P + 1
    est = list(est) + [0.0] * (n - len(est))
    cov = packed_to_full(list(cov_packed) + [0.0] * (n * (n + 1) // 2 - len(cov_packed)), n)
    s = Stream(seed)
    z = [s.nor() for _ in range(n)]
    l = cholesky_rows(cov)
    draw = [est[i] + sum(l[i, j] * z[j] for j in range(i + 1)) for i in range(n)]
    if not glogit:
        for i in range(k - 2):
            draw[i] = min(draw[i], draw[i + 1])
    levels = []
    for x in rows:
        km1 = k - 1
        if not glogit:
            sl = sum(x[c] * draw[km1 - 1 + c] for c in range(1, K))
            cum = [1.0 / (1.0 + math.exp(-(draw[i] + sl))) for i in range(km1)] + [1.0]
        else:
            eta = [sum(draw[j + km1 * c] * x[c] for c in range(K)) for j in range(km1)] + [0.0]
            mu = max(eta)
            e = [math.exp(v - mu) for v in eta]
            t = sum(e)
            cum = list(np.cumsum([v / t for v in e]))
            cum[-1] = 1.0
        u = s.uni()
        lev = next((i for i in range(k - 1) if u <= cum[i]), k - 1)
        levels.append(lev)
    print(name, "draw", ", ".join(repr(v) for v in draw))
    print(name, "levels", levels, "state", s.x)


def propensity_case(path, groups, seed):
    rows = []
    with open(path) as f:
        for r in csv.DictReader(f):
            x = float("nan") if r["x"] == "NA" else float(r["x"])
            y = float("nan") if r["y"] == "NA" else float(r["y"])
            rows.append((x, y))
    # The logit of being missing on (1, x) by Newton's method, over the rows with x.
    fit = [(x, 1.0 if math.isnan(y) else 0.0) for x, y in rows if not math.isnan(x)]
    X = np.array([[1.0, x] for x, _ in fit])
    m = np.array([v for _, v in fit])
    b = np.zeros(2)
    for _ in range(100):
        p = 1 / (1 + np.exp(-X @ b))
        step = np.linalg.solve(X.T @ (X * (p * (1 - p))[:, None]), X.T @ (m - p))
        b += step
        if np.max(np.abs(step)) < 1e-15:
            break
    print("propensity fit", repr(b[0]), repr(b[1]))
    scored = [i for i, (x, _) in enumerate(rows) if not math.isnan(x)]
    scored.sort(key=lambda i: b[0] + b[1] * rows[i][0])
    C = len(scored)
    size = [C // groups + (1 if g < C % groups else 0) for g in range(groups)]
    s = Stream(seed)
    out = [y for _, y in rows]
    start = 0
    for g in range(groups):
        members = scored[start:start + size[g]]
        donors = [i for i in members if not math.isnan(rows[i][1])]
        nd = len(donors)
        pool = [donors[min(int(s.uni() * nd), nd - 1)] for _ in range(nd)]
        for i in members:
            if math.isnan(rows[i][1]):
                out[i] = rows[pool[min(int(s.uni() * nd), nd - 1)]][1]
        start += size[g]
    print("propensity values", ", ".join("NaN" if math.isnan(v) else repr(v) for v in out))
    print("propensity state", s.x)


here = os.path.dirname(os.path.abspath(__file__))
rows = [(1.0, 0.3, -0.2), (1.0, -1.1, 0.8), (1.0, 0.9, 0.4), (1.0, -2.5, 1.5), (1.0, 2.0, -2.0),
        (1.0, 0.0, 0.0)]
logistic_case("binary", [0.311722989673, 0.473404552956, -0.358205556798],
              [0.166150335952, 0.0659650657272, 0.495357421354, -0.0956005174382,
               -0.0852108711523, 0.492254159785], 3, 2, False, 20261213, rows)
logistic_case("ordinal", [-0.0829459726924, 1.38615362121, 0.682200332696, 0.614809341479],
              [0.117859549486, 0.0712962302341, 0.171272023554, 0.0372491862255,
               0.0653289359884, 0.225484725587, -0.0110991532197, 0.0150499690492,
               -3.89543726973e-05, 0.269534221179], 3, 3, False, 987654321, rows)
logistic_case("glogit", [0.668792714551, 0.0916395153639, 1.2197401606, 1.80656869311,
                         -1.10528187505, 0.110000408591],
              [0.169328839088, 0.115999787461, 0.219083343839, 0.0952688948706,
               0.105106408669, 0.575708147136, 0.106198925061, 0.0336213024198,
               0.416499144009, 0.745097379816, -0.0275616002629, -0.0599117449185,
               -0.074156516619, -0.0472876696054, 0.524745305442, -0.0591016708412,
               -0.116895538729, -0.0922486272895, -0.0545557266143, 0.344978804881,
               0.636289147501], 3, 3, True, 5, rows)
propensity_case(os.path.join(here, "propensity_rows.csv"), 5, 424242)
