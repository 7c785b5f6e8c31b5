# The peer of bench_fcs: R's mice on the same CSV file, timed in the same sitting as the vu run
# (bench/fcs_peer.sh runs both). Not run in CI.
#
# Usage: Rscript bench/fcs_peer_mice.R FILE.csv METHOD M MAXIT
#   METHOD: norm, pmm, or "boys" (pmm for continuous, logreg for two levels, polyreg for more)
# Prints the elapsed and CPU seconds of mice() alone.

suppressPackageStartupMessages(library(mice))
args <- commandArgs(trailingOnly = TRUE)
data <- read.csv(args[1], na.strings = c("", "NA"))  # an empty text cell is missing, as vu reads it
method <- args[2]
m <- as.integer(args[3])
maxit <- as.integer(args[4])
if (method == "boys") {
  for (v in c("gen", "phb", "reg")) if (v %in% names(data)) data[[v]] <- factor(data[[v]])
  method <- make.method(data)
}
started <- proc.time()
imputed <- mice(data, m = m, maxit = maxit, method = method, seed = 1, printFlag = FALSE)
used <- proc.time() - started
cat(sprintf("mice wall %.3f cpu %.3f\n", used[["elapsed"]], used[["user.self"]] + used[["sys.self"]]))
