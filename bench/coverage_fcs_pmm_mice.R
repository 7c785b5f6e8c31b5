# Coverage of FCS predictive mean matching in an established R implementation (mice) on the
# design of coverage_fcs.py (not run in CI; needs Rscript with mice, for example from the
# r-cran-mice package, installed for this study only).
#
# Design, as in coverage_fcs.py: n = 200 rows of a trivariate normal with mean (0, 1, 2), unit
# variances and correlations 0.5 (x1, x2), 0.3 (x1, x3), 0.4 (x2, x3); x2 missing with
# probability logistic(-1 + x1), x3 with probability logistic(-1.6 - 0.8 x1). Each replication
# is imputed m = 20 times by chained equations with 20 iterations (x2 and x3 each from the other
# two), and the mean of x2 is pooled by Rubin's rules with Rubin's degrees of freedom.
#
# Methods: "pmm" with 5 donors under two matching types: matchtype 2 computes the donors' and the
# recipients' predictions with the same drawn coefficients (as this procedure's REGPMM does),
# matchtype 1 (the package's default) the donors' with the least-squares coefficients and the
# recipients' with the drawn ones.
#
# Usage: Rscript bench/coverage_fcs_pmm_mice.R [replications] [seed] [cores]

suppressPackageStartupMessages(library(mice))
suppressPackageStartupMessages(library(parallel))

args <- commandArgs(trailingOnly = TRUE)
n_rep <- if (length(args) >= 1) as.integer(args[1]) else 1000L
seed <- if (length(args) >= 2) as.integer(args[2]) else 20261213L
cores <- if (length(args) >= 3) as.integer(args[3]) else 3L
n <- 200L
m <- 20L
mu <- c(0, 1, 2)
sigma <- matrix(c(1, 0.5, 0.3, 0.5, 1, 0.4, 0.3, 0.4, 1), 3, 3)
root <- chol(sigma)

variants <- list(
  pmm_matchtype2 = list(donors = 5L, matchtype = 2L),
  pmm_matchtype1 = list(donors = 5L, matchtype = 1L)
)

pool_mean <- function(imp) {
  q <- numeric(m)
  u <- numeric(m)
  for (i in seq_len(m)) {
    x2 <- complete(imp, i)$x2
    q[i] <- mean(x2)
    u[i] <- var(x2) / n
  }
  u_bar <- mean(u)
  b <- var(q)
  t <- u_bar + (1 + 1 / m) * b
  r <- (1 + 1 / m) * b / u_bar
  df <- (m - 1) * (1 + 1 / r)^2
  half <- qt(0.975, df) * sqrt(t)
  c(estimate = mean(q), covered = abs(mean(q) - mu[2]) <= half, width = 2 * half)
}

one_replication <- function(rep) {
  set.seed(seed + rep)
  x <- sweep(matrix(rnorm(3 * n), n, 3) %*% root, 2, mu, "+")
  miss2 <- runif(n) < plogis(-1 + x[, 1])
  miss3 <- runif(n) < plogis(-1.6 - 0.8 * x[, 1])
  d <- data.frame(x1 = x[, 1], x2 = ifelse(miss2, NA, x[, 2]), x3 = ifelse(miss3, NA, x[, 3]))
  out <- c(missing = mean(miss2))
  for (v in names(variants)) {
    imp <- do.call(mice, c(list(data = d, m = m, maxit = 20, method = c("", "pmm", "pmm"),
                                seed = seed + 100000L + rep, printFlag = FALSE),
                           variants[[v]]))
    r <- pool_mean(imp)
    names(r) <- paste(v, names(r), sep = ".")
    out <- c(out, r)
  }
  out
}

started <- Sys.time()
rows <- mclapply(seq_len(n_rep), one_replication, mc.cores = cores)
res <- do.call(rbind, rows)
seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
cat(sprintf("mice %s, R %s: rows %d, imputations %d, iterations 20, replications %d, seed %d, %.0f s\n",
            as.character(packageVersion("mice")), getRversion(), n, m, n_rep, seed, seconds))
cat(sprintf("mean share of x2 missing %.3f\n", mean(res[, "missing"])))
for (v in names(variants)) {
  cov <- mean(res[, paste(v, "covered", sep = ".")])
  cat(sprintf("%-15s coverage %.3f (Monte Carlo se %.3f)  mean width %.4f  mean bias %+.4f\n",
              v, cov, sqrt(cov * (1 - cov) / n_rep), mean(res[, paste(v, "width", sep = ".")]),
              mean(res[, paste(v, "estimate", sep = ".")]) - mu[2]))
}
