#pragma once
// One step of a driven evolution whose coefficients are polynomials in time: the
// Taylor series in time of the exact solution.
//
// Over a step of length `span`, H(t0 + s span) = sum_j p_j(s) H_j for s in [0, 1], with
// p_j(s) = sum_m c_jm s^m. The solution psi(s) = sum_k phi_k s^k of
// d psi / ds = -i span H(s) psi has the coefficients
//
//     phi_0 = psi,   phi_{k+1} = -i span / (k + 1) sum_j H_j sum_m c_jm phi_{k-m},
//
// the recursion of the Taylor-series method for ordinary differential equations (Jorba
// and Zou, Exp. Math. 14 (2005) 99, section 2), and psi(1) = sum_k phi_k. No splitting
// or quadrature enters: for polynomial coefficients the only error is the series' tail,
// which the step bounds from the norms of its last terms and the norm bounds of the
// parts, |phi_i| <= (span / i) sum_j |H_j| sum_m |c_jm| |phi_{i-1-m}|, so that every step
// knows its own error. The same terms give the state at any s inside the step (dense
// output, psi(s) = sum_k phi_k s^k, its tail bounded the same way), so that one step
// serves every output time it covers. Each term costs one application of every part and
// a few passes over the state.

#include <cstdint>
#include <vector>

#include "morbizet/complex.hpp"
#include "morbizet/operator.hpp"
#include "morbizet/state_vector.hpp"

namespace morbizet {

struct PolynomialDriveStats {
  std::int32_t terms = 0;            // the series' terms summed after phi_0
  std::int64_t applications = 0;     // applications of a part's H'
  std::vector<double> tail_bounds;   // per output: bound on |the terms left out| there, absolute
  double largest_term = 0.0;         // max_k |phi_k|: the sum's rounding is about eps times this
  bool converged = false;            // every tail bound met its tolerance within max_terms
};

// psi(s) as above at each of the outputs s (increasing, in (0, 1]), summed until the
// tail bound at every output is at most its entry of tols (absolute, in the norm of the
// state), or max_terms terms (converged false: the caller shortens the step). parts and
// coefficients have one entry per part; every part has the same dimension and slicing.
// Each result holds op.local_dim() amplitudes of parts[0]. Each term's norm is a
// block-wise pairwise sum, so the terms taken, and with them the results, are the same
// bit for bit for every thread count (and every process count where the parts are
// distributed).
std::vector<StateBuffer> evolve_polynomial_drive(const std::vector<OperatorRef>& parts,
                                                 const std::vector<std::vector<cdouble>>& coefficients,
                                                 const cdouble* psi, double span, const std::vector<double>& outputs,
                                                 const std::vector<double>& tols, std::int32_t max_terms,
                                                 std::int32_t num_threads, PolynomialDriveStats* stats = nullptr);

}  // namespace morbizet
