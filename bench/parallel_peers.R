# The R side of bench/parallel_peers.sh (run by hand, never in CI): makes the benchmark's data,
# runs one peer imputation per process, and summarises the timed runs.
#
#   Rscript bench/parallel_peers.R data FOLDER
#     writes FOLDER/reg.csv (100,000 x 20), FOLDER/pmm.csv (20,000 x 5) and FOLDER/normal.csv
#     (10,000 x 10) with the speed table's generator (bench/speed_table.R): correlated normal
#     columns, every column after the first missing at random given the first, seeds as there.
#   Rscript bench/parallel_peers.R run FOLDER DATA PEER M NBITER NCORES PLAN
#     reads FOLDER/DATA.csv, then imputes it M times with PEER:
#       futuremice  mice::futuremice(n.core = NCORES, future.plan = PLAN), maxit = NBITER
#       mice        mice::mice(), one imputation after another (the reference row)
#       amelia-mc   Amelia::amelia(parallel = "multicore", ncpus = NCORES)
#       amelia      Amelia::amelia() on one core (the reference row)
#     with method "norm" for DATA reg and "pmm" for DATA pmm. Prints "call WALL CPU_BEFORE": the
#     wall seconds of the imputation call alone (data in memory, as bench/speed_table.R times
#     the peers) and the process's CPU seconds spent before it (R's start, the packages, the
#     CSV), which the shell script takes from the CPU of the whole process tree.
#   Rscript bench/parallel_peers.R summary RUNS_FILE...
#     prints the table of medians from the runs files the shell script writes (several files are
#     read as one: a `vu`-only rerun, PEERS=0, beside an earlier sitting's peer runs).

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: see the head of bench/parallel_peers.R")

# n x p correlated normal values; every column after the first missing at random given the first
# (bench/speed_table.R's generator, same seeds).
normal_data <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  for (j in 2:p) x[, j] <- 0.5 * x[, j - 1] + sqrt(0.75) * x[, j]
  for (j in 2:p) x[runif(n) < ifelse(x[, 1] < 0, 0.1, 0.3), j] <- NA
  d <- as.data.frame(x)
  names(d) <- paste0("x", 1:p)
  d
}

make_data <- function(folder) {
  write_data <- function(d, name) {
    write.csv(d, file.path(folder, paste0(name, ".csv")), row.names = FALSE, na = "")
  }
  write_data(normal_data(100000L, 20L, 100000L + 20L), "reg")
  write_data(normal_data(20000L, 5L, 20000L + 5L), "pmm")
  write_data(normal_data(10000L, 10L, 1L), "normal")
}

run_peer <- function(folder, data, peer, m, nbiter, ncores, plan) {
  if (peer %in% c("futuremice", "mice")) {
    suppressPackageStartupMessages(library(mice))
  } else {
    suppressPackageStartupMessages(library(Amelia))
  }
  d <- read.csv(file.path(folder, paste0(data, ".csv")), na.strings = c("", "NA"))
  method <- c(reg = "norm", pmm = "pmm", normal = "norm")[[data]]
  before <- proc.time()
  cpu_before <- before[["user.self"]] + before[["sys.self"]]
  started <- Sys.time()
  imputed <- switch(peer,
    futuremice = futuremice(d, m = m, n.core = ncores, parallelseed = 1, future.plan = plan,
                            method = method, maxit = nbiter),
    mice = mice(d, m = m, maxit = nbiter, method = method, seed = 1, printFlag = FALSE),
    `amelia-mc` = amelia(d, m = m, parallel = "multicore", ncpus = ncores, p2s = 0),
    amelia = amelia(d, m = m, p2s = 0),
    stop("unknown peer ", peer))
  wall <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  if (peer %in% c("futuremice", "mice")) {
    stopifnot(imputed$m == m, !anyNA(mice::complete(imputed, m)))
  } else {
    stopifnot(length(imputed$imputations) == m, !anyNA(imputed$imputations[[m]]))
  }
  cat(sprintf("call %.3f %.3f\n", wall, cpu_before))
}

# The runs file: one line per run, "work nbiter m side workers wall cpu load" (side vu or a
# peer's name, workers vu's CPUCOUNT= or the peer's cores, load the one-minute load average).
# Of several files, a later one's runs of a side (work, NBITER=, m and side alike) replace the
# earlier ones': a `vu`-only rerun given after a whole sitting's file replaces its `vu` rows.
summarise <- function(files) {
  runs <- do.call(rbind, lapply(seq_along(files), function(i) {
    cbind(read.table(files[i], header = TRUE, stringsAsFactors = FALSE), file = i)
  }))
  side_key <- paste(runs$work, runs$nbiter, runs$m, runs$side)
  runs <- runs[runs$file == ave(runs$file, side_key, FUN = max), ]
  med <- function(x) if (length(x)) median(x) else NA
  names <- c(`fcs-reg` = "FCS REG 100,000 x 20", `fcs-pmm` = "FCS REGPMM 20,000 x 5",
             mcmc = "MCMC CHAIN=MULTIPLE 10,000 x 10",
             emb = "MCMC CHAIN=MULTIPLE INITIAL=EM(BOOTSTRAP=10000) 10,000 x 10")
  label <- function(work, nbiter) sprintf("%s, NBITER=%d", names[[work]], nbiter)
  runs <- runs[order(match(runs$work, unique(runs$work)), runs$nbiter, runs$m), ]
  runs$work <- mapply(label, runs$work, runs$nbiter)
  key <- unique(runs[, c("work", "m")])
  cat("| data | m | workers | vu wall | vu CPU | peer | peer wall | peer CPU |",
      "wall ratio (peer / vu) | load |\n")
  cat("|---|---|---|---|---|---|---|---|---|---|\n")
  goals <- character()
  for (i in seq_len(nrow(key))) {
    rows <- runs[runs$work == key$work[i] & runs$m == key$m[i], ]
    vu <- rows[rows$side == "vu", ]
    peers <- setdiff(unique(rows$side), "vu")
    parallel <- peers[peers %in% c("futuremice", "amelia-mc")]
    p <- rows[rows$side %in% parallel[1], ]
    pw <- med(p$wall)
    pname <- if (nrow(p)) sprintf("%s (%d cores)", parallel[1], p$workers[1]) else "-"
    walls <- numeric()
    for (k in sort(unique(vu$workers))) {
      v <- vu[vu$workers == k, ]
      load <- c(v$load, p$load)
      walls[as.character(k)] <- med(v$wall)
      cat(sprintf("| %s | %d | %d | %.2f s | %.2f s | %s | %.2f s | %.2f s | %.1fx | %.1f-%.1f |\n",
                  key$work[i], key$m[i], k, med(v$wall), med(v$cpu), pname, pw, med(p$cpu),
                  pw / med(v$wall), min(load), max(load)))
    }
    for (ref in setdiff(peers, parallel)) {
      r <- rows[rows$side == ref, ]
      cat(sprintf(paste("| %s | %d | - | | | %s (1 core, reference; ratio to 1 vu worker) |",
                        "%.2f s | %.2f s | %.1fx | %.1f-%.1f |\n"),
                  key$work[i], key$m[i], ref, med(r$wall), med(r$cpu),
                  med(r$wall) / walls["1"], min(r$load), max(r$load)))
    }
    if (!length(walls)) next
    most <- as.character(max(vu$workers))
    if (nrow(p)) {
      goals <- c(goals, sprintf(
        "%s, m = %d: %s workers %.1fx ahead of %s in wall time (goal 50x): %s", key$work[i],
        key$m[i], most, pw / walls[[most]], pname,
        if (pw / walls[[most]] >= 50) "met" else "NOT met"))
    }
    if (key$m[i] == 8 && "1" %in% names(walls)) {
      goals <- c(goals, sprintf(
        "%s, m = 8: wall time of 1 worker over %s workers %.2fx (goal 6x): %s", key$work[i], most,
        walls[["1"]] / walls[[most]], if (walls[["1"]] / walls[[most]] >= 6) "met" else "NOT met"))
    }
  }
  cat("\n", paste0(goals, "\n"), sep = "")
}

switch(args[1],
  data = make_data(args[2]),
  run = run_peer(args[2], args[3], args[4], as.integer(args[5]), as.integer(args[6]),
                 as.integer(args[7]), args[8]),
  summary = summarise(args[-1]),
  stop("unknown command ", args[1]))
