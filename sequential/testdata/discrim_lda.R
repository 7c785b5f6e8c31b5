# Reference values of the discriminant model tests (discrim_test.cpp): group means, pooled
# within-group covariance and posterior probabilities by MASS::lda. Run: Rscript discrim_lda.R
library(MASS)
x1 <- c(1.0, 2.0, 1.5, 3.0, 4.0, 3.5, 5.0, 6.5, 6.0, 2.5, 4.5, 5.5)
x2 <- c(2.0, 1.0, 3.0, 4.0, 3.5, 5.0, 1.0, 2.5, 0.5, 2.0, 4.5, 1.5)
g  <- factor(c(0,0,0,1,1,1,2,2,2,0,1,2))
d <- data.frame(x1, x2, g)
fit <- lda(g ~ x1 + x2, data = d)
options(digits = 17)
print(fit$means)
X <- cbind(x1, x2)
W <- matrix(0, 2, 2)
for (lev in levels(g)) { Xg <- X[g == lev, , drop = FALSE]; C <- sweep(Xg, 2, colMeans(Xg)); W <- W + t(C) %*% C }
S <- W / (nrow(X) - nlevels(g))
print(S)
new <- data.frame(x1 = c(2.0, 4.0, 6.0), x2 = c(2.5, 3.0, 1.0))
print(predict(fit, new)$posterior)
print(fit$prior)
