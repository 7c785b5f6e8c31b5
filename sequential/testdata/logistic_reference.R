# Reference fits of the logistic fitter's tests (sequential/logistic_fit_test.cpp), computed once
# with R 4 (stats::glm, MASS::polr, nnet::multinom) and quoted in the tests:
#   Rscript logistic_reference.R
# Packed matrices are printed as the lower triangle row by row. Our parameterisation: P(Y <= j) = F(alpha_j + x'beta) (cumulative logit; for two levels glm's
# model of P(Y = level 0)), and the generalized logit with the LAST level as reference.
suppressMessages({library(MASS); library(nnet)})
options(digits = 15)
show <- function(label, v) cat(label, ":", sprintf("%.12g", v), "\n")

# Augmented data: per level and column two rows at the column's weighted mean -/+ its weighted
# standard deviation (divisor: weight sum - 1), the other columns at their means, weight W / Np.
augment <- function(d, cols, levels, W) {
  sw <- sum(d$w)
  m <- sapply(cols, function(c) sum(d$w * d[[c]]) / sw)
  s <- sapply(cols, function(c) sqrt((sum(d$w * d[[c]]^2) - sw * m[c]^2) / (sw - 1)))
  names(m) <- names(s) <- cols
  np <- 2 * length(cols) * length(levels)
  rows <- list()
  for (lv in levels) for (c in cols) for (sg in c(-1, 1)) {
    r <- as.list(m); r[[c]] <- m[[c]] + sg * s[[c]]
    r$y <- lv; r$w <- W / np
    rows[[length(rows) + 1]] <- as.data.frame(r)
  }
  rbind(d[, c(cols, "y", "w")], do.call(rbind, rows))
}

b <- read.csv("logistic_binary.csv")
fb <- glm(I(y == 0) ~ x1 + x2, family = binomial, weights = w, data = b,
          control = glm.control(epsilon = 1e-14, maxit = 100))
show("binary coef", coef(fb)); show("binary vcov", vcov(fb)[upper.tri(vcov(fb), diag = TRUE)])
ba <- augment(b, c("x1", "x2"), 0:1, 3)   # AUGMENT: W = P x 1 = 3
fba <- suppressWarnings(glm(I(y == 0) ~ x1 + x2, family = binomial, weights = w, data = ba,
                            control = glm.control(epsilon = 1e-14, maxit = 100)))
show("binary augmented coef", coef(fba))
fb1 <- glm(I(y == 0) ~ x1, family = binomial, weights = w, data = b,
           control = glm.control(epsilon = 1e-14, maxit = 100))
show("binary x1 only coef", coef(fb1))

o <- read.csv("logistic_ordinal.csv")
fo <- polr(factor(y) ~ x1 + x2, weights = w, data = o, Hess = TRUE,
           control = list(reltol = 1e-15, maxit = 10000))
show("ordinal zeta", fo$zeta); show("ordinal -coef", -coef(fo))
show("ordinal vcov (zeta1, zeta2, -b1, -b2 order)", {
  V <- vcov(fo)[c(3, 4, 1, 2), c(3, 4, 1, 2)]; S <- diag(c(1, 1, -1, -1))
  V <- S %*% V %*% S; V[upper.tri(V, diag = TRUE)] })
oa <- augment(o, c("x1", "x2"), 0:2, 6)   # AUGMENT WEIGHT=6
foa <- polr(factor(y) ~ x1 + x2, weights = w, data = oa,
            control = list(reltol = 1e-15, maxit = 10000))
show("ordinal augmented zeta", foa$zeta); show("ordinal augmented -coef", -coef(foa))

g <- read.csv("logistic_glogit.csv")
g$f <- factor(g$y, levels = c(2, 0, 1))   # the last level (2) is the reference
fg <- multinom(f ~ x1 + x2, weights = w, data = g, Hess = TRUE, trace = FALSE,
               reltol = 1e-15, abstol = 1e-300, maxit = 10000)
show("glogit coef (our order: level j of column c at j + 2c)", as.vector(coef(fg)))
V <- solve(fg$Hessian)
idx <- c("0:(Intercept)", "1:(Intercept)", "0:x1", "1:x1", "0:x2", "1:x2")
V <- V[idx, idx]
show("glogit vcov", V[upper.tri(V, diag = TRUE)])
ga <- augment(g[, c("x1", "x2", "y", "w")], c("x1", "x2"), 0:2, 6 * 2)  # AUGMENT MULT=2: W = 12
ga$f <- factor(ga$y, levels = c(2, 0, 1))
fga <- multinom(f ~ x1 + x2, weights = w, data = ga, trace = FALSE,
                reltol = 1e-15, abstol = 1e-300, maxit = 10000)
show("glogit augmented coef", as.vector(coef(fga)))
