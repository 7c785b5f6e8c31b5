# Whole runs of `vu` against the R packages a user would otherwise pick, same data, one sitting
# (run by hand, never in CI; needs Rscript with mice, jomo and Amelia, for example from Debian's
# r-cran-* packages):
#   pmm    MONOTONE REGPMM, 2 variables (y missing in 40 % of the rows), m = 5, at 5,000, 20,000
#          and 80,000 rows, against mice pmm (5 donors, one pass) on the same rows, and against
#          the whole job in R (the CSV read, mice, the completed copies written as CSV); a third
#          line times the `vu` run without OUT= (the data read and imputed, nothing written)
#          against the same mice() call, which writes nothing either;
#   mcmc   the default MCMC imputation (EM start, 200 burn-in, 5 imputations 100 iterations
#          apart, OUT=) of 10,000 x 10 against jomo1con with the same iteration counts;
#   em     EM to convergence on 100,000 x 20 (OUT=), with its tables and under NOPRINT, against
#          Amelia with m = 1 and no bootstrap.
# Each `vu` run is a process of its own, run as a user runs it (wall seconds around it, listing and
# log discarded, the session's own private work folder); the peer is timed in the same R session
# right after it. Each workload is repeated REPS times and the ratio of the medians printed.
#
# Usage: Rscript bench/peers_pmm_normal.R VU [pmm|mcmc|em|all] [REPS]
#   (VU: the release build's vu, for example build/release/bin/vu)

suppressPackageStartupMessages({
  library(mice)
  library(jomo)
  library(Amelia)
})

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/peers_pmm_normal.R VU [pmm|mcmc|em|all] [REPS]")
vu <- normalizePath(args[1])
what <- if (length(args) >= 2) args[2] else "all"
reps <- if (length(args) >= 3) as.integer(args[3]) else 3L
dir <- tempfile("vu-peers-")
dir.create(dir)

# The bytes that earlier steps left unwritten (the whole job's CSV, the last run's OUT=) are flushed
# before each timed step, so that no step pays for the writes of the one before it.
settle <- function() invisible(system2("sync"))

time_vu <- function(program) {
  file <- file.path(dir, "program.vu")
  writeLines(program, file)
  settle()
  t <- system.time(status <- system2(vu, c("--user", dir, file),
                                     stdout = FALSE, stderr = FALSE))[["elapsed"]]
  if (status != 0) stop("vu failed: ", program)
  t
}

report <- function(label, tv, tp, peer) {
  cat(sprintf("%-34s vu %s s (median %.3f)  %s %s s (median %.3f)  ratio %.1f\n", label,
              paste(sprintf("%.3f", tv), collapse = " "), median(tv), peer,
              paste(sprintf("%.3f", tp), collapse = " "), median(tp), median(tp) / median(tv)))
}

# Neighbours correlated 0.5; every column after the first missing at random given the first
# (10 % of its cells where the first is below 0, 30 % where it is above).
normal_data <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(0, n, p)
  x[, 1] <- rnorm(n)
  for (j in 2:p) x[, j] <- 0.5 * x[, j - 1] + sqrt(0.75) * rnorm(n)
  for (j in 2:p) x[runif(n) < ifelse(x[, 1] < 0, 0.1, 0.3), j] <- NA
  d <- as.data.frame(x)
  names(d) <- paste0("x", 1:p)
  d
}

# The job the `vu` run does, done in R: the data set read from its file, imputed, and the
# completed copies written to a file of their own (mice's long form, the same rows as OUT=).
whole_job <- function() {
  d <- read.csv(file.path(dir, "pmm.csv"))
  imputed <- mice(d, m = 5, maxit = 1, method = c("", "pmm"), donors = 5L, printFlag = FALSE,
                  seed = 11)
  write.csv(complete(imputed, "long"), file.path(dir, "pmmout-r.csv"), row.names = FALSE)
}

if (what %in% c("pmm", "all")) {
  for (n in c(5000L, 20000L, 80000L)) {
    set.seed(n)
    x <- rnorm(n)
    y <- x + rnorm(n)
    y[runif(n) < 0.4] <- NA
    d <- data.frame(x = x, y = y)
    write.csv(d, file.path(dir, "pmm.csv"), row.names = FALSE, na = "")
    program <- "proc vu data=pmm nimpute=5 seed=11 out=pmmout; var x y; monotone regpmm(y); run;"
    unwritten <- "proc vu data=pmm nimpute=5 seed=11; var x y; monotone regpmm(y); run;"
    tv <- tu <- tp <- tw <- numeric(reps)
    for (r in seq_len(reps)) {
      tv[r] <- time_vu(program)
      tu[r] <- time_vu(unwritten)
      settle()
      tp[r] <- system.time(mice(d, m = 5, maxit = 1, method = c("", "pmm"), donors = 5L,
                                printFlag = FALSE, seed = 11))[["elapsed"]]
      settle()
      tw[r] <- system.time(whole_job())[["elapsed"]]
    }
    report(sprintf("MONOTONE REGPMM %d x 2, m=5", n), tv, tp, "mice pmm")
    report("  the same job whole", tv, tw, "R")
    report("  imputed, nothing written", tu, tp, "mice pmm")
  }
}

if (what %in% c("mcmc", "all")) {
  d <- normal_data(10000L, 10L, 1)
  write.csv(d, file.path(dir, "normal.csv"), row.names = FALSE, na = "")
  program <- "proc vu data=normal nimpute=5 seed=1 out=normalout; run;"
  tv <- tp <- numeric(reps)
  for (r in seq_len(reps)) {
    tv[r] <- time_vu(program)
    set.seed(r)
    settle()
    tp[r] <- system.time(jomo1con(d, nburn = 200, nbetween = 100, nimp = 5,
                                  output = 0))[["elapsed"]]
  }
  report("MCMC 10,000 x 10, m=5", tv, tp, "jomo")
}

if (what %in% c("em", "all")) {
  d <- normal_data(100000L, 20L, 2)
  write.csv(d, file.path(dir, "normal.csv"), row.names = FALSE, na = "")
  printed <- "proc vu data=normal nimpute=0; em maxiter=200 out=emout; run;"
  quiet <- "proc vu data=normal nimpute=0 noprint; em maxiter=200 out=emout; run;"
  tv <- tq <- tp <- numeric(reps)
  for (r in seq_len(reps)) {
    tv[r] <- time_vu(printed)
    tq[r] <- time_vu(quiet)
    settle()
    tp[r] <- system.time(amelia(d, m = 1, boot.type = "none", p2s = 0))[["elapsed"]]
  }
  report("EM to convergence 100,000 x 20", tv, tp, "Amelia")
  report("the same, NOPRINT", tq, tp, "Amelia")
}

unlink(dir, recursive = TRUE)
