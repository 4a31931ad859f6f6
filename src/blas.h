// The symmetric rank-k update of the BLAS, for the scatter of the point means.
#ifndef QUADMOM_BLAS_H
#define QUADMOM_BLAS_H

namespace quadmom {

// c := alpha a a' + beta c on the upper triangle of the n x n matrix c, with
// a an n x k matrix (column-major, leading dimension n).
void symmetric_rank_update(int n, int k, double alpha, const double* a, double beta,
                           double* c);

}  // namespace quadmom

#endif
