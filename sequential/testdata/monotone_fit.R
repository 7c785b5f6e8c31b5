# The reference values of MonotoneReg.FitEqualsWeightedLeastSquaresOfR (sequential/monotone_test.cpp),
# run once with Rscript.
d <- read.csv(text = "x,g,f,y
0.5,a,1,2.1
1.2,b,2,2.9
-0.3,c,1,0.4
2.0,a,1,4.8
0.8,b,3,2.2
-1.1,c,1,-0.9
1.5,a,2,3.9
0.1,b,1,1.0
-0.6,c,2,-0.2
1.9,b,1,3.7
0.7,a,1,
-0.4,c,2,
1.1,b,1,")
e <- d[rep(seq_len(nrow(d)), d$f), ]
xs <- (d$x - mean(e$x)) / sd(e$x)
yo <- e$y[!is.na(e$y)]
ys <- (d$y - mean(yo)) / sd(yo)
g <- factor(d$g, levels = c("a", "b", "c"))
contrasts(g) <- contr.sum(3)
obs <- !is.na(d$y)
fit <- lm(ys ~ xs + g, weights = d$f, subset = obs)
options(digits = 17)
print(coef(fit))
X <- model.matrix(~ xs + g)[obs, ]
w <- d$f[obs]
rss <- sum(w * residuals(fit)^2)
df <- sum(w) - ncol(X)
print(c(rss = rss, df = df, s2 = rss / df))
print(solve(t(X) %*% (w * X)))
print(xs); print(ys)

# The wide case (wide_fit_data in the test): 330 records, 300 fitting rows.
i <- 1:330
kx <- (i * 37) %% 101 - 50
ky <- 20 + kx + 10 * c(10, 0, -10)[i %% 3 + 1] + (i * 53) %% 41 - 20
d <- data.frame(x = as.numeric(sprintf("%.1f", kx / 10)), g = c("a", "b", "c")[i %% 3 + 1],
                f = 1 + i %% 2, y = ifelse(i %% 11 == 0, NA, as.numeric(sprintf("%.1f", ky / 10))))
e <- d[rep(seq_len(nrow(d)), d$f), ]
xs <- (d$x - mean(e$x)) / sd(e$x)
yo <- e$y[!is.na(e$y)]
ys <- (d$y - mean(yo)) / sd(yo)
g <- factor(d$g, levels = c("a", "b", "c"))
contrasts(g) <- contr.sum(3)
obs <- !is.na(d$y)
fit <- lm(ys ~ xs + g, weights = d$f, subset = obs)
print(coef(fit))
X <- model.matrix(~ xs + g)[obs, ]
w <- d$f[obs]
rss <- sum(w * residuals(fit)^2)
df <- sum(w) - ncol(X)
print(c(rss = rss, df = df, s2 = rss / df))
print(solve(t(X) %*% (w * X)))
