#include "morbizet/evolve_polynomial_drive.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "allocation.hpp"
#include "kernels/parallel.hpp"
#include "kernels/vector_ops.hpp"
#include "state_sums.hpp"

namespace morbizet {

namespace {

// What a part's application adds to the next term, unit by unit:
// next (+)= f * (H' u + identity * u); after the last part also outputs[i] += powers[i] *
// next for every output and the leaves' sums of |next|^2.
struct TermUpdate {
  const cdouble* u;
  cdouble* next;
  cdouble* const* outputs;
  const double* powers;
  std::size_t num_outputs;
  cdouble f, f_identity;
  bool first, last;
  double* leaf_sums;
  std::uint64_t leaf;
};

// The update on [begin, begin + len), whole leaves (or the end of the state), one pass
// per flavour so that each loop is a plain one the compiler vectorises.
template <bool kFirst, bool kLast, bool kIdentity>
double update_leaf(const TermUpdate& t, const cdouble* values, std::uint64_t begin, std::uint64_t end) {
  const double fr = t.f.real(), fi = t.f.imag(), gr = t.f_identity.real(), gi = t.f_identity.imag();
  const double* v = reinterpret_cast<const double*>(values);
  const double* u = reinterpret_cast<const double*>(t.u + begin);
  double* next = reinterpret_cast<double*>(t.next + begin);
  double sum = 0.0;
  for (std::uint64_t i = 0; i < end - begin; ++i) {
    const double vr = v[2 * i], vi = v[2 * i + 1];
    double re = fr * vr - fi * vi, im = fr * vi + fi * vr;
    if constexpr (kIdentity) {
      const double ur = u[2 * i], ui = u[2 * i + 1];
      re += gr * ur - gi * ui;
      im += gr * ui + gi * ur;
    }
    if constexpr (!kFirst) {
      re = next[2 * i] + re;
      im = next[2 * i + 1] + im;
    }
    next[2 * i] = re;
    next[2 * i + 1] = im;
    if constexpr (kLast) sum += re * re + im * im;
  }
  if constexpr (kLast) {
    for (std::size_t o = 0; o < t.num_outputs; ++o) {
      double* out = reinterpret_cast<double*>(t.outputs[o] + begin);
      const double p = t.powers[o];
      for (std::uint64_t i = 0; i < 2 * (end - begin); ++i) out[i] += p * next[i];
    }
  }
  return sum;
}

template <bool kIdentity>
double update_leaf(const TermUpdate& t, const cdouble* values, std::uint64_t begin, std::uint64_t end) {
  if (t.last) {
    return t.first ? update_leaf<true, true, kIdentity>(t, values, begin, end)
                   : update_leaf<false, true, kIdentity>(t, values, begin, end);
  }
  return t.first ? update_leaf<true, false, kIdentity>(t, values, begin, end)
                 : update_leaf<false, false, kIdentity>(t, values, begin, end);
}

void update_range(const TermUpdate& t, const cdouble* values, std::uint64_t begin, std::uint64_t len) {
  // A part without an identity word adds no multiple of its input: u is not read again.
  const bool identity = t.f_identity != cdouble{0.0, 0.0};
  for (std::uint64_t leaf_begin = begin; leaf_begin < begin + len; leaf_begin += t.leaf) {
    const std::uint64_t end = std::min(begin + len, leaf_begin + t.leaf);
    const cdouble* v = values + (leaf_begin - begin);
    const double sum = identity ? update_leaf<true>(t, v, leaf_begin, end) : update_leaf<false>(t, v, leaf_begin, end);
    if (t.last) t.leaf_sums[leaf_begin / t.leaf] = sum;
  }
}

void update_units(void* t, const cdouble* values, std::uint64_t begin, std::uint64_t len) {
  update_range(*static_cast<const TermUpdate*>(t), values, begin, len);
}

// One part's input to a term: u = sum_m c[m] phis[m], m up to reach.
struct Combination {
  cdouble* u;
  const cdouble* c;
  std::size_t reach;
};

// Every combination in one pass over ranges of 2^12 amplitudes, the terms' pieces read
// once for all parts while they are in cache (the pass reads several vectors per one it
// writes, so it pays to share it among threads sooner than a plain copy).
void combine_terms(const std::vector<const cdouble*>& phis, const std::vector<Combination>& combinations,
                   std::uint64_t n, std::int32_t threads) {
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 12;
  parallel_for(static_cast<std::int64_t>((n + kChunk - 1) / kChunk), threads, [&](std::int64_t r) {
    const std::uint64_t begin = static_cast<std::uint64_t>(r) * kChunk, end = std::min(n, begin + kChunk);
    for (const Combination& comb : combinations) {
      double* out = reinterpret_cast<double*>(comb.u + begin);
      for (std::size_t m = 0; m <= comb.reach; ++m) {
        const double* p = reinterpret_cast<const double*>(phis[m] + begin);
        const double cr = comb.c[m].real(), ci = comb.c[m].imag();
        for (std::uint64_t i = 0; i < end - begin; ++i) {
          const double re = cr * p[2 * i] - ci * p[2 * i + 1], im = cr * p[2 * i + 1] + ci * p[2 * i];
          out[2 * i] = m == 0 ? re : out[2 * i] + re;
          out[2 * i + 1] = m == 0 ? im : out[2 * i + 1] + im;
        }
      }
    }
  });
}

// Bounds on sum_{i > K} |phi_i| s^i at each output s, from the norms |phi_0..phi_K|
// (norms) and |phi_i| <= (1 / i) sum_m g[m] |phi_{i-1-m}|, g[m] = span sum_j |H_j| |c_jm|,
// carried on past the terms' peak until what it adds is negligible.
std::vector<double> tail_bounds(const std::vector<double>& norms, const std::vector<double>& g,
                                const std::vector<double>& outputs) {
  std::vector<double> b = norms, tails(outputs.size(), 0.0);
  std::vector<double> powers(outputs.size());
  for (std::size_t o = 0; o < outputs.size(); ++o) powers[o] = std::pow(outputs[o], static_cast<double>(norms.size() - 1));
  double total = 0.0;
  const double peak = g.empty() ? 0.0 : g[0];
  for (std::size_t i = norms.size(); i < norms.size() + 400; ++i) {
    double next = 0.0;
    for (std::size_t m = 0; m < g.size() && m + 1 <= i; ++m) next += g[m] * b[i - 1 - m];
    next /= static_cast<double>(i);
    b.push_back(next);
    total += next;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      powers[o] *= outputs[o];
      tails[o] += next * powers[o];
    }
    if (!(total < std::numeric_limits<double>::infinity())) break;
    if (static_cast<double>(i) > peak + static_cast<double>(g.size()) + 1.0 && next <= 1e-4 * total) return tails;
  }
  std::fill(tails.begin(), tails.end(), std::numeric_limits<double>::infinity());
  return tails;
}

}  // namespace

std::vector<StateBuffer> evolve_polynomial_drive(const std::vector<OperatorRef>& parts,
                                                 const std::vector<std::vector<cdouble>>& coefficients,
                                                 const cdouble* psi, double span, const std::vector<double>& outputs,
                                                 const std::vector<double>& tols, std::int32_t max_terms,
                                                 std::int32_t num_threads, PolynomialDriveStats* stats) {
  if (parts.empty() || parts.size() != coefficients.size()) {
    throw std::invalid_argument("a polynomial drive needs one coefficient polynomial per part");
  }
  std::size_t degree = 0;
  for (std::size_t j = 0; j < parts.size(); ++j) {
    if (coefficients[j].empty()) throw std::invalid_argument("every part needs at least one coefficient");
    if (parts[j].local_dim() != parts[0].local_dim() || parts[j].dim() != parts[0].dim()) {
      throw std::invalid_argument("every part of a polynomial drive must act on the same states");
    }
    degree = std::max(degree, coefficients[j].size() - 1);
  }
  if (outputs.empty() || outputs.size() != tols.size()) {
    throw std::invalid_argument("a polynomial drive step needs one tolerance per output");
  }
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    if (!(outputs[o] > 0.0 && outputs[o] <= 1.0) || (o > 0 && !(outputs[o] > outputs[o - 1]))) {
      throw std::invalid_argument("the outputs of a polynomial drive step must increase within (0, 1]");
    }
    if (!(tols[o] > 0.0)) throw std::invalid_argument("the tolerances of a polynomial drive step must be positive");
  }
  const OperatorRef& op = parts[0];
  const std::uint64_t n = op.local_dim();
  const std::uint64_t leaf = sum_block_size(op.dim());

  // The ring of the last degree + 2 terms (the next one is written while the oldest the
  // recursion reads is still needed), the input of each part whose coefficient is not
  // constant and, for parts that cannot hand over their action, its image.
  std::size_t varying = 0;
  for (const auto& c : coefficients) varying += c.size() > 1 ? 1 : 0;
  std::vector<StateBuffer> results(outputs.size());
  std::vector<StateBlock> ring(degree + 2), inputs(varying);
  StateBlock w;
  bool hands_over = true;
  for (const OperatorRef& p : parts) hands_over = hands_over && p.hands_over();
  allocate_collectively(op, [&] {
    for (StateBuffer& r : results) r = allocate_state(n);
    for (StateBlock& r : ring) r = allocate_block(n);
    for (StateBlock& r : inputs) r = allocate_block(n);
    if (!hands_over) w = allocate_block(n);
  });
  PolynomialDriveStats local;
  PolynomialDriveStats& s = stats != nullptr ? *stats : local;
  s = PolynomialDriveStats{};

  copy_all(psi, ring[0].get(), n, num_threads);
  for (StateBuffer& r : results) copy_all(psi, r.get(), n, num_threads);
  std::vector<double> norms{std::sqrt(pairwise_total(op, block_sums_abs2(psi, n, leaf, num_threads)))};
  s.largest_term = norms[0];
  s.tail_bounds.assign(outputs.size(), 0.0);
  if (norms[0] == 0.0) {
    s.converged = true;
    return results;
  }
  std::vector<double> g(degree + 1, 0.0);
  for (std::size_t j = 0; j < parts.size(); ++j) {
    const double size = parts[j].norm_bound() + std::abs(parts[j].identity_coeff());
    for (std::size_t m = 0; m < coefficients[j].size(); ++m) g[m] += std::abs(span) * size * std::abs(coefficients[j][m]);
  }

  std::vector<cdouble*> targets(outputs.size());
  for (std::size_t o = 0; o < outputs.size(); ++o) targets[o] = results[o].get();
  std::vector<double> powers(outputs.size(), 1.0);
  std::vector<double> sums(leaf_count(n, leaf));
  for (std::int32_t k = 0; k < max_terms; ++k) {
    // phi_k sits in ring[k % size]; phi_{k+1} goes to ring[(k + 1) % size].
    const std::size_t size = ring.size();
    cdouble* next = ring[static_cast<std::size_t>(k + 1) % size].get();
    const cdouble f{0.0, -span / static_cast<double>(k + 1)};
    for (std::size_t o = 0; o < outputs.size(); ++o) powers[o] *= outputs[o];
    // The inputs of the parts whose coefficients vary, u_j = sum_m c_jm phi_{k-m}; a part
    // with a constant one (and every part at k = 0) reads phi_k, its factor on the image.
    std::vector<const cdouble*> phis(std::min<std::size_t>(static_cast<std::size_t>(k), degree) + 1);
    for (std::size_t m = 0; m < phis.size(); ++m) phis[m] = ring[(static_cast<std::size_t>(k) - m) % size].get();
    std::vector<Combination> combinations;
    for (std::size_t j = 0, v = 0; j < parts.size(); ++j) {
      if (coefficients[j].size() == 1) continue;
      if (k > 0) {
        combinations.push_back({inputs[v].get(), coefficients[j].data(),
                                std::min<std::size_t>(static_cast<std::size_t>(k), coefficients[j].size() - 1)});
      }
      ++v;
    }
    if (!combinations.empty()) combine_terms(phis, combinations, n, num_threads);
    for (std::size_t j = 0, v = 0; j < parts.size(); ++j) {
      const std::vector<cdouble>& c = coefficients[j];
      const bool plain = c.size() == 1 || k == 0;
      const cdouble* input = plain ? phis[0] : inputs[v].get();
      const cdouble factor = plain ? cmul(f, c[0]) : f;
      if (c.size() > 1) ++v;
      TermUpdate t{input, next, targets.data(), powers.data(), outputs.size(), factor,
                   cmul(factor, parts[j].identity_coeff()), j == 0, j + 1 == parts.size(), sums.data(), leaf};
      if (parts[j].hands_over()) {
        parts[j].apply_nonidentity_then(input, BlockEpilogue{&update_units, &t, leaf}, num_threads);
      } else {
        parts[j].apply_nonidentity(input, w.get(), num_threads);
        parallel_for(
            static_cast<std::int64_t>(leaf_count(n, leaf)), num_threads,
            [&](std::int64_t b) {
              const std::uint64_t begin = static_cast<std::uint64_t>(b) * leaf;
              update_range(t, w.get() + begin, begin, std::min(n, begin + leaf) - begin);
            },
            1);
      }
      ++s.applications;
    }
    norms.push_back(std::sqrt(pairwise_total(op, sums)));
    s.terms = k + 1;
    s.largest_term = std::max(s.largest_term, norms.back());
    s.tail_bounds = tail_bounds(norms, g, outputs);
    bool met = true;
    for (std::size_t o = 0; o < outputs.size(); ++o) met = met && s.tail_bounds[o] <= tols[o];
    if (met) {
      s.converged = true;
      break;
    }
  }
  return results;
}

}  // namespace morbizet
