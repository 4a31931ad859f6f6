// dsyrk through R's BLAS declarations, with the hidden lengths of the
// character arguments that gfortran-built BLAS libraries expect.
#define USE_FC_LEN_T
#include <Rconfig.h>
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

#include "blas.h"

namespace quadmom {

void symmetric_rank_update(int n, int k, double alpha, const double* a, double beta,
                           double* c) {
  if (n == 0) return;
  const char upper = 'U', no_transpose = 'N';
  F77_CALL(dsyrk)(&upper, &no_transpose, &n, &k, &alpha, a, &n, &beta, c, &n FCONE FCONE);
}

}  // namespace quadmom
