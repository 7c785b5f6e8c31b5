# Coverage of predictive mean matching in an established R implementation (mice) on the design
# of coverage_monotone_reg.cpp (not run in CI; needs Rscript with mice, for example from the
# r-cran-mice package, installed for this study only).
#
# Design, as in coverage_monotone_reg.cpp: n = 200 rows, x ~ N(0, 1), z = 0.6 x + N(0, 1),
# y = 1 + 0.5 x + 0.8 z + N(0, 1); z missing with probability logistic(-1.3 + 0.8 x), y missing
# wherever z is and besides with probability logistic(-1.2 + 0.8 x) (a monotone pattern). Each
# replication is imputed m = 20 times, monotone: z from x, then y from x and the completed z
# (mice with maxit = 1, the visit sequence z, y and that predictor matrix). The estimand is the
# coefficient of z (0.8) in the least-squares regression of y on x and z, pooled by Rubin's rules
# with Rubin's degrees of freedom (as in the C++ study).
#
# Methods: "norm" (the Bayesian linear regression draw) and "pmm" with 5 donors under two
# matching types: matchtype 2 computes the donors' and the recipients' predictions with the same
# drawn coefficients, matchtype 1 (the package's default) the donors' with the least-squares
# coefficients and the recipients' with the drawn ones.
#
# Usage: Rscript bench/coverage_monotone_pmm_mice.R [replications] [seed] [cores]

suppressPackageStartupMessages(library(mice))
suppressPackageStartupMessages(library(parallel))

args <- commandArgs(trailingOnly = TRUE)
n_rep <- if (length(args) >= 1) as.integer(args[1]) else 1000L
seed <- if (length(args) >= 2) as.integer(args[2]) else 20261213L
cores <- if (length(args) >= 3) as.integer(args[3]) else 3L
n <- 200L
m <- 20L
truth <- 0.8

variants <- list(
  norm = list(method = "norm", extra = list()),
  pmm_matchtype2 = list(method = "pmm", extra = list(donors = 5L, matchtype = 2L)),
  pmm_matchtype1 = list(method = "pmm", extra = list(donors = 5L, matchtype = 1L))
)

pool_z <- function(imp) {
  q <- numeric(m)
  u <- numeric(m)
  for (i in seq_len(m)) {
    d <- complete(imp, i)
    f <- summary(lm(y ~ x + z, data = d))$coefficients
    q[i] <- f["z", "Estimate"]
    u[i] <- f["z", "Std. Error"]^2
  }
  q_bar <- mean(q)
  u_bar <- mean(u)
  b <- var(q)
  t <- u_bar + (1 + 1 / m) * b
  r <- (1 + 1 / m) * b / u_bar
  df <- (m - 1) * (1 + 1 / r)^2
  half <- qt(0.975, df) * sqrt(t)
  c(estimate = q_bar, covered = abs(q_bar - truth) <= half, width = 2 * half)
}

one_replication <- function(rep) {
  set.seed(seed + rep)
  x <- rnorm(n)
  z <- 0.6 * x + rnorm(n)
  y <- 1 + 0.5 * x + truth * z + rnorm(n)
  miss_z <- runif(n) < plogis(-1.3 + 0.8 * x)
  miss_y <- miss_z | runif(n) < plogis(-1.2 + 0.8 * x)
  d <- data.frame(x = x, z = ifelse(miss_z, NA, z), y = ifelse(miss_y, NA, y))
  pred <- matrix(0L, 3, 3, dimnames = list(names(d), names(d)))
  pred["z", "x"] <- 1L
  pred["y", c("x", "z")] <- 1L
  out <- c(missing = mean(miss_y))
  for (v in names(variants)) {
    spec <- variants[[v]]
    imp <- do.call(mice, c(list(data = d, m = m, maxit = 1,
                                method = c(x = "", z = spec$method, y = spec$method),
                                predictorMatrix = pred, visitSequence = c("z", "y"),
                                seed = seed + 100000L + rep, printFlag = FALSE),
                           spec$extra))
    r <- pool_z(imp)
    names(r) <- paste(v, names(r), sep = ".")
    out <- c(out, r)
  }
  out
}

started <- Sys.time()
rows <- mclapply(seq_len(n_rep), one_replication, mc.cores = cores)
res <- do.call(rbind, rows)
seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
cat(sprintf("mice %s, R %s: rows %d, imputations %d, replications %d, seed %d, %.0f s\n",
            as.character(packageVersion("mice")), getRversion(), n, m, n_rep, seed, seconds))
cat(sprintf("mean share of y missing %.3f\n", mean(res[, "missing"])))
for (v in names(variants)) {
  cov <- mean(res[, paste(v, "covered", sep = ".")])
  cat(sprintf("%-15s coverage %.3f (Monte Carlo se %.3f)  mean width %.4f  mean bias %+.4f\n",
              v, cov, sqrt(cov * (1 - cov) / n_rep), mean(res[, paste(v, "width", sep = ".")]),
              mean(res[, paste(v, "estimate", sep = ".")]) - truth))
}
