# The README's speed table: whole `vu` runs against the R package a user would otherwise pick, on
# the same data, in one sitting (run by hand, never in CI; needs Rscript with mice, jomo and
# Amelia, for example from Debian's r-cran-* packages):
#
#   Rscript bench/speed_table.R VU BOYS_CSV [REPS] [WORK ...]
#
# VU is the release build's vu (build/release/bin/vu); BOYS_CSV the 748-row boys growth data set
# (age, hgt, wgt, bmi, hc, gen, phb, tv, reg). REPS (default 5) pairs are run for each work, the
# two sides alternating (vu, peer, vu, peer, ...), so that a busy moment of the machine falls on
# both; each figure is the median of its side. The ratio is peer median / vu median of the CPU
# seconds (user + system: on a shared machine the wall time mostly measures the other work); the
# wall medians are printed beside them. The load average is read before and after each work and
# printed beside it. WORK names a subset of fcs-reg, fcs-pmm, boys, boys-glogit, fcs-big,
# monotone-pmm, mcmc, em (all by default).
#
# Each `vu` run is a process of its own, run as a user runs it (start, the CSV read, the step,
# listing and log discarded). Where a row has a peer, neither side writes its completed data sets:
# `vu` runs without OUT=, and the peer is timed inside R with its data already in memory. The row
# without a peer (FCS REG 100,000 x 20) writes OUT= and flushes it, as its goal is set. The boys
# rows compare like with like: `vu`'s cumulative logit with mice's `polr` (gen, phb and reg as
# ordered factors), and LINK=GLOGIT, the generalized logit, with mice's `polyreg`. For MCMC the
# cost per iteration is printed too (the difference between runs of 600 and 60 iterations, divided
# by 540), since a whole run's ratio also holds each side's fixed cost. Both sides run NBITER=
# (nburn) iterations before the first imputation and NITER= (nbetween) before each later one, so
# a run has nbiter + (m - 1) niter iterations; `vu` writes one more OUTITER= row per imputation
# (tests/bench_labels_test.sh checks the count against `vu`). The output is the README's
# table in Markdown, one row per work.
#
# Run R at its fastest BLAS setting on the machine: with Debian's threaded OpenBLAS that is one
# thread (OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 in the environment of Rscript; the threads'
# spinning costs mice many times its CPU time and more wall time than it saves). The script
# prints the setting it ran with.
#
# VU_CORES in the environment (say "1 8") runs `vu`'s side on each number of cores listed, under
# `--option CPUCOUNT=N`, the most threads the run uses. On 1 core the program runs as it stands
# (one random stream); on more it runs with STREAMS (each imputation draws from a random stream of
# its own, so that the FCS and MONOTONE imputations whose models allow it run at once on worker
# threads), as a user who wants the cores runs it. "1s" is 1 core with STREAMS: the streams' own
# cost, the same draws as on more cores (a run under STREAMS gives the same bytes at every
# CPUCOUNT). Within each pair the settings run one after another before the peer (vu on 1, vu on
# 8, peer, ...), and each row is printed once per setting beside the same peer medians. Without
# VU_CORES `vu` runs as a user runs it by default: one random stream, its default THREADS and
# CPUCOUNT.

suppressPackageStartupMessages({
  library(mice)
  library(jomo)
  library(Amelia)
})

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: Rscript bench/speed_table.R VU BOYS_CSV [REPS] [WORK ...]")
vu <- normalizePath(args[1])
boys_csv <- normalizePath(args[2])
reps <- if (length(args) >= 3) as.integer(args[3]) else 5L
works <- if (length(args) >= 4) args[-(1:3)] else
  c("fcs-reg", "fcs-pmm", "boys", "boys-glogit", "fcs-big", "monotone-pmm", "mcmc", "em")
cores <- strsplit(trimws(Sys.getenv("VU_CORES", "")), "[ ,]+")[[1]]
settings <- if (length(cores) == 0) {
  list(list(label = "", options = character(), streams = FALSE))
} else {
  lapply(cores, function(word) {
    n <- suppressWarnings(as.integer(sub("s$", "", word)))
    if (is.na(n) || n < 1) stop("VU_CORES lists whole numbers of cores from 1 (or 1s)")
    streams <- n > 1 || word == "1s"
    list(label = sprintf(", %d core%s%s", n, if (n == 1) "" else "s",
                         if (n == 1 && streams) ", STREAMS" else ""),
         options = c("--option", sprintf("CPUCOUNT=%d", n)), streams = streams)
  })
}
dir <- tempfile("vu-speed-")
dir.create(dir)

load_now <- function() scan("/proc/loadavg", what = numeric(), n = 1, quiet = TRUE)

# The bytes that earlier runs left unwritten are flushed before each timed run, so that no run
# pays for the writes of the one before it.
settle <- function() invisible(system2("sync"))

write_data <- function(d, name) {
  write.csv(d, file.path(dir, paste0(name, ".csv")), row.names = FALSE, na = "")
}

# Wall and CPU seconds of one `vu` process (CPU: the child's user and system time) under one of
# the settings: STREAMS goes at the end of the PROC VU statement, the program's first.
time_vu <- function(program, setting) {
  if (setting$streams) program <- sub(";", " streams;", program, fixed = TRUE)
  file <- file.path(dir, "program.vu")
  writeLines(program, file)
  settle()
  t <- system.time(status <- system2(vu, c(setting$options, "--user", dir, file), stdout = FALSE,
                                     stderr = FALSE))
  if (status != 0) stop("vu failed: ", program)
  c(wall = t[["elapsed"]], cpu = t[["user.child"]] + t[["sys.child"]])
}

time_peer <- function(expr_fn) {
  settle()
  t <- system.time(expr_fn())
  c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}

rows <- character()
# One row per setting; v is the list of the settings' matrices of seconds.
add_row <- function(work, v, p, peer, load0) {
  load <- sprintf("%.1f-%.1f", min(load0, load_now()), max(load0, load_now()))
  cp <- if (is.null(p)) NA else median(p[, "cpu"])
  for (k in seq_along(settings)) {
    cv <- median(v[[k]][, "cpu"])
    row <- sprintf("| %s%s | CPU %.3f s (wall %.3f s) | %s | %s | %s |", work, settings[[k]]$label,
                   cv, median(v[[k]][, "wall"]),
                   if (is.null(p)) "-" else
                     sprintf("%s CPU %.3f s (wall %.3f s)", peer, cp, median(p[, "wall"])),
                   if (is.null(p)) "-" else sprintf("%.1fx", cp / cv), load)
    cat(row, "\n", sep = "")
    rows <<- c(rows, row)
  }
}

# Alternates REPS pairs of a `vu` program (once per setting) and a peer; returns the settings'
# matrices of seconds (a list) and the peer's.
pairs <- function(program, peer_fn) {
  v <- vector("list", length(settings))
  p <- NULL
  for (r in seq_len(reps)) {
    for (k in seq_along(settings)) v[[k]] <- rbind(v[[k]], time_vu(program, settings[[k]]))
    if (!is.null(peer_fn)) p <- rbind(p, time_peer(peer_fn))
  }
  list(v = v, p = p)
}

# n x p correlated normal values; every column after the first missing at random given the first.
normal_data <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  for (j in 2:p) x[, j] <- 0.5 * x[, j - 1] + sqrt(0.75) * x[, j]
  for (j in 2:p) x[runif(n) < ifelse(x[, 1] < 0, 0.1, 0.3), j] <- NA
  d <- as.data.frame(x)
  names(d) <- paste0("x", 1:p)
  d
}

fcs_work <- function(label, n, p, nbiter, method, peer) {
  d <- normal_data(n, p, n + p)
  write_data(d, "fcs")
  out <- if (is.null(peer)) " out=fcsout" else ""
  program <- sprintf("proc vu data=fcs nimpute=5 seed=1%s; var %s; fcs nbiter=%d %s; run;",
                     out, paste(names(d), collapse = " "), nbiter, method)
  load0 <- load_now()
  r <- pairs(program, if (is.null(peer)) NULL else function()
    mice(d, m = 5, maxit = nbiter, method = peer, seed = 1, printFlag = FALSE))
  add_row(label, r$v, r$p, paste("mice", peer), load0)
}

cat(sprintf("R: %s; OPENBLAS_NUM_THREADS=%s OMP_NUM_THREADS=%s; VU_CORES=%s\n", La_library(),
            Sys.getenv("OPENBLAS_NUM_THREADS", "unset"), Sys.getenv("OMP_NUM_THREADS", "unset"),
            Sys.getenv("VU_CORES", "unset")))
cat("| work | vu (median CPU, wall) | peer (median CPU, wall) | CPU ratio | load |\n")
cat("|---|---|---|---|---|\n")

if ("fcs-reg" %in% works) fcs_work("FCS REG 10,000 x 10, m=5, 20 cycles", 10000L, 10L, 20L,
                                   "reg", "norm")
if ("fcs-pmm" %in% works) fcs_work("FCS REGPMM 20,000 x 5, m=5, 10 cycles", 20000L, 5L, 10L,
                                   "regpmm", "pmm")
if ("fcs-big" %in% works) fcs_work("FCS REG 100,000 x 20, m=5, 20 cycles", 100000L, 20L, 20L,
                                   "reg", NULL)

# Boys x 10: REGPMM for the continuous variables, and for gen, phb and reg the cumulative logit
# against mice's polr (ordered factors: make.method gives polr) or, with LINK=GLOGIT, the
# generalized logit against mice's polyreg (unordered factors).
boys_work <- function(label, link, ordered, peer) {
  b <- read.csv(boys_csv, na.strings = c("", "NA"))  # an empty cell of gen, phb or reg is missing
  d <- b[rep(seq_len(nrow(b)), 10), ]
  write_data(d, "boys")
  for (v in c("gen", "phb", "reg")) d[[v]] <- factor(d[[v]], ordered = ordered)
  method <- make.method(d)
  stopifnot(all(method[c("gen", "phb", "reg")] == peer))
  program <- paste("proc vu data=boys nimpute=5 seed=1; class gen phb reg;",
                   "var age hgt wgt bmi hc gen phb tv reg;",
                   sprintf("fcs nbiter=10 regpmm(hgt wgt bmi hc tv) logistic(gen phb reg%s); run;",
                           link))
  fallbacks <- 0L
  load0 <- load_now()
  r <- pairs(program, function() {
    imp <- mice(d, m = 5, maxit = 10, method = method, seed = 1, printFlag = FALSE)
    fallbacks <<- nrow(imp$loggedEvents) %||% 0L
  })
  add_row(label, r$v, r$p, paste("mice", peer), load0)
  if (fallbacks > 0) cat("  (mice logged", fallbacks, "events in its last run)\n")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

if ("boys" %in% works) {
  boys_work("FCS REGPMM and LOGISTIC (cumulative logit), boys x 10 (7,480 rows), m=5, 10 cycles",
            "", TRUE, "polr")
}
if ("boys-glogit" %in% works) {
  boys_work("FCS REGPMM and LOGISTIC LINK=GLOGIT, boys x 10 (7,480 rows), m=5, 10 cycles",
            " / link=glogit", FALSE, "polyreg")
}

if ("monotone-pmm" %in% works) {
  set.seed(80000)
  n <- 80000L
  x <- rnorm(n)
  y <- x + rnorm(n)
  y[runif(n) < 0.4] <- NA
  d <- data.frame(x = x, y = y)
  write_data(d, "pmm")
  program <- "proc vu data=pmm nimpute=5 seed=11; var x y; monotone regpmm(y); run;"
  load0 <- load_now()
  r <- pairs(program, function() mice(d, m = 5, maxit = 1, method = c("", "pmm"), donors = 5L,
                                      printFlag = FALSE, seed = 11))
  add_row("MONOTONE REGPMM 80,000 x 2, m=5", r$v, r$p, "mice pmm", load0)
}

if ("mcmc" %in% works) {
  d <- normal_data(10000L, 10L, 1)
  write_data(d, "normal")
  mcmc <- function(burn, between) {
    sprintf("proc vu data=normal nimpute=5 seed=1; mcmc nbiter=%d niter=%d; run;",
            burn, between)
  }
  jomo_fn <- function(burn, between) function() {
    jomo1con(d, nburn = burn, nbetween = between, nimp = 5, output = 0)
  }
  iterations <- function(burn, between) burn + (5 - 1) * between
  load0 <- load_now()
  long <- pairs(mcmc(200, 100), jomo_fn(200, 100))
  add_row(sprintf("MCMC 10,000 x 10, m=5 (%d iterations)", iterations(200, 100)), long$v, long$p,
          "jomo", load0)
  load0 <- load_now()
  short <- pairs(mcmc(20, 10), jomo_fn(20, 10))
  add_row(sprintf("MCMC 10,000 x 10, m=5 (%d iterations)", iterations(20, 10)), short$v, short$p,
          "jomo", load0)
  apart <- iterations(200, 100) - iterations(20, 10)
  per_p <- (median(long$p[, "cpu"]) - median(short$p[, "cpu"])) / apart
  for (k in seq_along(settings)) {
    per_v <- (median(long$v[[k]][, "cpu"]) - median(short$v[[k]][, "cpu"])) / apart
    row <- sprintf(paste("| MCMC 10,000 x 10, one iteration%s | CPU %.2f ms | jomo CPU %.2f ms |",
                         "%.1fx | %.1f |"),
                   settings[[k]]$label, 1000 * per_v, 1000 * per_p, per_p / per_v, load_now())
    cat(row, "\n", sep = "")
    rows <- c(rows, row)
  }
}

if ("em" %in% works) {
  d <- normal_data(100000L, 20L, 2)
  write_data(d, "normal")
  amelia_fn <- function() amelia(d, m = 1, boot.type = "none", p2s = 0)
  load0 <- load_now()
  r <- pairs("proc vu data=normal nimpute=0; em maxiter=200; run;", amelia_fn)
  add_row("EM to convergence 100,000 x 20, with its tables", r$v, r$p, "Amelia", load0)
  load0 <- load_now()
  r <- pairs("proc vu data=normal nimpute=0 noprint; em maxiter=200; run;", amelia_fn)
  add_row("EM to convergence 100,000 x 20, NOPRINT", r$v, r$p, "Amelia", load0)
}

unlink(dir, recursive = TRUE)
