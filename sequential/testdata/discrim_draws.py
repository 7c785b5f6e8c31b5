# Reference values of the discriminant model's draws (discrim_test.cpp): an independent
# reimplementation of the run's random stream (multiplicative congruential, modulus 2^31 - 1,
# multiplier 397204094; Box-Muller cosine normals; Cheng's GB gamma for shape > 1 and the
# two-piece rejection for the fractional part) and of the draw formulas: Jeffreys Dirichlet
# priors, the Bartlett inverse-Wishart covariance, the group means, then the posterior and pick
# of one observation. Run: /usr/bin/python3 discrim_draws.py
import math
import numpy as np

M = 2147483647
A = 397204094


class Stream:
    def __init__(self, seed):
        self.x = seed

    def uni(self):
        self.x = (A * self.x) % M
        return self.x / 2147483647.0

    def nor(self):
        u1 = self.uni()
        u2 = self.uni()
        return math.sqrt(-2.0 * math.log(u1)) * math.cos(6.283185307179586 * u2)

    def gam(self, a):
        if a > 1.0:
            c = 1.0 / math.sqrt(2.0 * a - 1.0)
            shift = a - 1.3862943611198906
            slope = a + 1.0 / c
            while True:
                u1 = self.uni()
                u2 = self.uni()
                v = c * math.log(u1 / (1.0 - u1))
                x = a * math.exp(v)
                if math.log(u1 * u1 * u2) <= (shift - x) + v * slope:
                    return x
        whole = math.floor(a)
        f = a - whole
        g = 0.0
        if f != 0.0:
            low = 0.5 / (0.606530659712633 * f + 0.5)
            while True:
                u1 = self.uni()
                u2 = self.uni()
                if u1 > low:
                    u3 = self.uni()
                    x = 0.5 - math.log(u2)
                    if u3 <= (2.0 * x) ** (f - 1.0):
                        g = x
                        break
                else:
                    u3 = self.uni()
                    x = 0.5 * u2 ** (1.0 / f)
                    if u3 <= math.exp(-x):
                        g = x
                        break
        prod = 1.0
        for _ in range(int(whole)):
            prod *= self.uni()
        return g - math.log(prod)


x = np.array([[1.0, 2.0], [2.0, 1.0], [1.5, 3.0], [3.0, 4.0], [4.0, 3.5], [3.5, 5.0],
              [5.0, 1.0], [6.5, 2.5], [6.0, 0.5], [2.5, 2.0], [4.5, 4.5], [5.5, 1.5]])
grp = np.array([0, 0, 0, 1, 1, 1, 2, 2, 2, 0, 1, 2])
k, e = 3, 2
w = np.array([float(np.sum(grp == g)) for g in range(k)])
mean = np.array([x[grp == g].mean(axis=0) for g in range(k)])
cross = sum(np.outer(r - mean[g], r - mean[g]) for r, g in zip(x, grp))
nu = w.sum() - k
S = cross / nu

s = Stream(20231213)
# Step 7, JEFFREYS with c = 0.5: a Dirichlet draw.
gam = np.array([s.gam(wg + 0.5) for wg in w])
q = gam / gam.sum()
# Step 8, POSTERIOR: Bartlett factor of Wishart(nu, I), Sigma* = L (B B')^-1 L'.
L = np.linalg.cholesky(nu * S)
B = np.zeros((e, e))
for i in range(e):
    if i < nu:
        for j in range(i):
            B[i, j] = s.nor()
        B[i, i] = math.sqrt(2.0 * s.gam((nu - i) / 2.0))
sigma = L @ np.linalg.inv(B @ B.T) @ L.T
# Step 9: group means.
Ls = np.linalg.cholesky(sigma)
mu = np.array([mean[g] + Ls @ np.array([s.nor() for _ in range(e)]) / math.sqrt(w[g])
               for g in range(k)])
# Steps 12 and 13 for the observation (4, 3).
obs = np.array([4.0, 3.0])
inv = np.linalg.inv(sigma)
Q = np.array([(obs - mu[g]) @ inv @ (obs - mu[g]) for g in range(k)])
p = q * np.exp(-(Q - Q.min()) / 2)
p = p / p.sum()
u = s.uni()
pick = next((g for g in range(k) if p[:g + 1].sum() >= u), k - 1)

np.set_printoptions(precision=17)
print("q", repr(q))
print("sigma", repr(np.array([sigma[0, 0], sigma[1, 0], sigma[1, 1]])))
print("mu", repr(mu.ravel()))
print("p", repr(p), "u", repr(u), "pick", pick, "state", s.x)
# The fractional Bartlett edge: nu = 0.5 draws only row 0, one gamma of shape 0.25.
s2 = Stream(777)
print("gamma0.25", repr(s2.gam(0.25)), "state", s2.x)
