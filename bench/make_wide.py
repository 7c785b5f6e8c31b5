"""Writes FOLDER/wide.csv: N rows of x1-x20, each a first-order autoregression across the row
(50 + 10 x, x_j = x_{j-1} / 2 + a standard normal), every value missing 10 % of the time at random,
so that the rows have many missing-data patterns. Seeded: the same file for the same N.

    python3 bench/make_wide.py N FOLDER
"""
import random
import sys


def main():
    n, folder = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(37)
    p = 20
    with open(f"{folder}/wide.csv", "w") as f:
        f.write(",".join(f"x{j + 1}" for j in range(p)) + "\n")
        for _ in range(n):
            row, prev = [], 0.0
            for _ in range(p):
                prev = 0.5 * prev + rng.gauss(0, 1)
                row.append("" if rng.random() < 0.1 else f"{50 + 10 * prev:.4f}")
            f.write(",".join(row) + "\n")


if __name__ == "__main__":
    main()
