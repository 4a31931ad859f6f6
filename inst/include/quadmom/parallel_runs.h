// The points of one large grid shared out over OpenMP threads by runs. A
// run is the same set of points whatever the number of threads, and each
// point's terms depend on its run alone (the vector routines work through a
// run's array in the same lanes), so the terms, and every sum formed from
// them after, are the same to the last bit on any number of threads.
#ifndef QUADMOM_PARALLEL_RUNS_H
#define QUADMOM_PARALLEL_RUNS_H

#include <algorithm>
#include <armadillo>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace quadmom {

// A parallel region costs a few microseconds: worth it from about this many
// coordinates times points.
const double parallel_terms_from = 32768.0;

// How many of `threads` workers the `points` points of `coordinates`
// coordinates each, in runs of `run` points, are worth.
inline int run_workers(arma::uword points, arma::uword coordinates, arma::uword run,
                       int threads) {
  if (threads <= 1 || double(points) * double(coordinates) < parallel_terms_from) return 1;
  const arma::uword runs = (points + run - 1) / run;
  return static_cast<int>(std::min<arma::uword>(runs, static_cast<arma::uword>(threads)));
}

// Calls body(worker, first, count) for the runs [first, first + count) of
// [0, points), each run `run` points long but the last, on `workers`
// threads; worker is the thread's number, below `workers`. `body` must not
// throw, nor touch anything another run writes.
template <class Body>
void for_each_run(arma::uword points, arma::uword run, int workers, Body body) {
  const long long runs = static_cast<long long>((points + run - 1) / run);
  const auto one_run = [&](long long r, int worker) {
    const arma::uword first = static_cast<arma::uword>(r) * run;
    body(worker, first, std::min(run, points - first));
  };
  // one worker never enters the OpenMP runtime
  if (workers <= 1) {
    for (long long r = 0; r < runs; ++r) one_run(r, 0);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel for num_threads(workers) schedule(static)
  for (long long r = 0; r < runs; ++r) one_run(r, omp_get_thread_num());
#else
  for (long long r = 0; r < runs; ++r) one_run(r, 0);
#endif
}

}  // namespace quadmom

#endif
