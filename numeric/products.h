#pragma once
// Products of packed symmetric matrices (S, A, B) and packed lower-triangular factors (L) with
// each other and with full row-major matrices (W, C, X, Y). Orders are 32-bit except that of
// zmprss. No routine allocates: work arrays are the caller's. Where a routine adds, the result is
// added to what the destination holds, otherwise it replaces it; destinations do not overlap the
// inputs unless a routine works "in place". An order below 1 does nothing (a returned value is 0).
//
// The `zmx` family: `zmxlsu` (L S L'), `zmxllt` (L L'), `zmprss` (A B full), traces, quadratic and
// bilinear forms, congruences, rank-k updates and `zmxun`.

#include <cstdint>

namespace numeric {

// S <- L S L' in place in S; L only read; work holds n x n doubles.
void zmxlsu(const double* l, double* s, int32_t n, double* work);
// L <- L L' in place: the packed factor becomes the packed symmetric product.
void zmxllt(double* l, int32_t n);
// C <- A B, C a full row-major n x n matrix (every element written).
void zmprss(double* c, const double* a, const double* b, int64_t n);

// The rest of the family (no caller in the procedure yet).

// Trace of A.
double zmxtr(const double* a, int32_t n);
// Sum over all i, j of A(i,j) B(i,j), that is trace(A B).
double zmxins(const double* a, const double* b, int32_t n);
// S <- L S L' for an L whose row k is non-zero only in its last p_k places up to the diagonal
// (columns k - p_k + 1 .. k; p holds n counts); work n x n.
void zmxls1(const double* l, double* s, int32_t n, double* work, const int32_t* p);
// S <- L' S L in place; work n x n.
void zmxusl(const double* l, double* s, int32_t n, double* work);
// As zmxusl for an L with the row profile p (as zmxls1).
void zmxus1(const double* l, double* s, int32_t n, double* work, const int32_t* p);
// S <- A S A in place; work n x n.
void zmxsss(const double* a, double* s, int32_t n, double* work);
// C <- A B, full row-major n x n.
void zmxss(const double* a, const double* b, double* c, int32_t n);
// L <- L' L in place (packed symmetric result).
void zmxltl(double* l, int32_t n);
// C (m x n) <- X (m x n) L.
void zmxrl(const double* x, const double* l, double* c, int32_t m, int32_t n);
// a' X a for a full row-major n x n X and a at stride incA.
double zmxq2(const double* a, const double* x, int32_t n, int32_t incA);
// trace(A' S A) for a row-major n x m A.
double zmxtq(const double* a, const double* s, int32_t n, int32_t m);
// a' S a with a at stride incA.
double zmxq1(const double* a, const double* s, int32_t n, int32_t incA);
// C (packed m x m) <- X S X' for a row-major m x n X; with c != 0 adds c X S X' instead.
void zmxrsr(const double* x, const double* s, double* cOut, int32_t m, int32_t n, int32_t c);
// x' S y, skipping the rows with x_i = 0.
double zmxbi(const double* x, const double* y, const double* s, int32_t n);
// C (packed m x m) <- X' S X for a row-major n x m X; work n doubles; with c != 0 adds c X' S X.
void zmxrts(const double* x, const double* s, double* cOut, int32_t n, int32_t m, double* work,
            int32_t c);
// w <- S x, x at stride incX, w contiguous.
void zmxvs(const double* x, const double* s, double* w, int32_t incX, int32_t n);
// Dot product of x (stride incX) and y (stride incY).
double zmxin2(const double* x, const double* y, int32_t n, int32_t incX, int32_t incY);
// Adds X' X to the packed m x m C; X is row-major n x m.
void zmxrtr(const double* x, int32_t n, int32_t m, double* c);
// Dot product of two vectors with a common stride.
double zmxin1(const double* x, const double* y, int32_t n, int32_t inc);
// Adds X X' to the packed m x m C; X is row-major m x n.
void zmxrrt(const double* x, int32_t m, int32_t n, double* c);
// Splits a packed position into its row r and column position - r(r+1)/2 (the inverse of
// zisub); stores both and returns r. A negative position gives row and column -1.
int32_t zmxun(int64_t position, int32_t* piColumn, int32_t* piRow);
// C (m x n) <- X (m x k) Y (k x n) with plain loops.
void zmxrr(const double* x, const double* y, double* c, int32_t m, int32_t k, int32_t n);
// C <- A A, packed.
void zmxs2(const double* a, double* c, int32_t n);
// C <- A B + B A, packed.
void zmxss1(const double* a, const double* b, double* c, int32_t n);
// Adds w x x' to S, rows with x_i = 0 skipped; returns 0 without change when w = 0, else 1. No
// missing-value test (zscp has one).
int32_t zmxscp(const double* x, int32_t n, double* s, double w);
// Adds x x' to S; returns 1.
int32_t zmxsc1(const double* x, int32_t n, double* s);
// Adds x y' to the row-major m x n A, rows with x_i = 0 skipped.
void zmxout(const double* x, const double* y, double* a, int32_t m, int32_t n);
// C <- S L, full row-major n x n.
void zmxsl(const double* s, const double* l, double* c, int32_t n);

}  // namespace numeric
