// The Taylor series in time under polynomial coefficients, against exact solutions: parts
// that commute (diagonal words) evolve as exp(-i span sum_j P_j(s) H_j) with P_j the
// integral of the coefficient polynomial, whatever the polynomials.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "dense_reference.hpp"
#include "morbizet/dense_matrix.hpp"
#include "morbizet/evolve_polynomial_drive.hpp"
#include "morbizet/grouped_pauli_sum.hpp"

namespace morbizet {
namespace {

// Random words of one kind of letter besides I (Z: all diagonal, so they commute), with
// an identity word.
Hamiltonian commuting_part(std::size_t n, char letter, std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  std::vector<PauliWord> words;
  for (int k = 0; k < 6; ++k) {
    std::string s = testing::random_string(n, rng);
    for (char& c : s) c = c == 'I' ? 'I' : letter;
    words.emplace_back(cdouble{g(rng), 0.0}, s);
  }
  words.emplace_back(cdouble{0.4, 0.0}, std::string(n, 'I'));
  return Hamiltonian(std::move(words));
}

// exp(-i span sum_j P_j(s) H_j) psi, P_j(s) = sum_m c_jm s^(m+1) / (m+1).
std::vector<cdouble> exact(const std::vector<Hamiltonian>& parts, const std::vector<std::vector<cdouble>>& c,
                           double span, double s, const std::vector<cdouble>& psi) {
  const std::size_t dim = parts[0].dim();
  DenseMatrix a(dim * dim);
  for (std::size_t j = 0; j < parts.size(); ++j) {
    cdouble integral{0.0, 0.0};
    for (std::size_t m = 0; m < c[j].size(); ++m) integral += c[j][m] * std::pow(s, static_cast<double>(m + 1)) / double(m + 1);
    const testing::Dense h = testing::sum_of_words(parts[j].get_pwords(), dim);
    for (std::size_t e = 0; e < a.size(); ++e) a[e] += cdouble{0.0, -span} * integral * h[e];
  }
  return testing::matvec(expm(std::move(a), dim), psi);
}

TEST(PolynomialDrive, CommutingPartsMatchTheirExactSolutionAtEveryOutputWithinTheTailBound) {
  std::mt19937_64 rng(29);
  for (char letter : {'Z', 'X'}) {
    const std::size_t n = 5, dim = std::size_t{1} << n;
    const std::vector<Hamiltonian> parts{commuting_part(n, letter, rng), commuting_part(n, letter, rng)};
    const GroupedPauliSum a(parts[0]), b(parts[1]);
    const std::vector<OperatorRef> ops{a, b};
    // A constant, a cubic with a complex coefficient (a non-unitary evolution), and a
    // quadratic: the ring of kept terms is exercised to its depth.
    const std::vector<std::vector<cdouble>> c{{0.7, {0.0, 0.0}, {-1.3, 0.2}, 0.5}, {-0.4, 2.0, 0.9}};
    const auto psi = testing::random_state(dim, rng);
    const std::vector<double> outputs{0.1, 0.5, 1.0};
    for (double tol : {1e-3, 1e-12}) {
      PolynomialDriveStats stats;
      const auto got = evolve_polynomial_drive(ops, c, psi.data(), 0.8, outputs, {tol, tol, tol}, 80, 1, &stats);
      ASSERT_TRUE(stats.converged);
      EXPECT_EQ(stats.applications, 2 * stats.terms);
      for (std::size_t o = 0; o < outputs.size(); ++o) {
        const auto expected = exact(parts, c, 0.8, outputs[o], psi);
        double error = 0.0;
        for (std::size_t i = 0; i < dim; ++i) error += std::norm(got[o][i] - expected[i]);
        // The tail bound holds the truncation (and rounding, far below tol here).
        EXPECT_LE(std::sqrt(error), stats.tail_bounds[o] + 1e-13) << letter << " " << tol << " " << o;
        EXPECT_LE(stats.tail_bounds[o], tol);
      }
      // The same bits on any thread count, and one output alone is the same state.
      const auto threaded = evolve_polynomial_drive(ops, c, psi.data(), 0.8, outputs, {tol, tol, tol}, 80, 3);
      for (std::size_t o = 0; o < outputs.size(); ++o) {
        EXPECT_TRUE(testing::bitwise_equal(got[o].get(), threaded[o].get(), dim));
      }
    }
  }
}

TEST(PolynomialDrive, TooFewTermsSayNotConvergedAndBadArgumentsThrow) {
  std::mt19937_64 rng(31);
  const Hamiltonian h = commuting_part(3, 'Z', rng);
  const GroupedPauliSum g(h);
  const std::vector<OperatorRef> ops{g};
  const auto psi = testing::random_state(8, rng);
  PolynomialDriveStats stats;
  evolve_polynomial_drive(ops, {{1.0}}, psi.data(), 5.0, {1.0}, {1e-12}, 3, 1, &stats);
  EXPECT_FALSE(stats.converged);
  EXPECT_EQ(stats.terms, 3);
  EXPECT_GT(stats.tail_bounds[0], 1e-12);
  const auto call = [&](std::vector<std::vector<cdouble>> c, std::vector<double> outputs, std::vector<double> tols) {
    evolve_polynomial_drive(ops, c, psi.data(), 1.0, outputs, tols, 10, 1);
  };
  EXPECT_THROW(call({{1.0}, {1.0}}, {1.0}, {1e-8}), std::invalid_argument);  // a polynomial per part
  EXPECT_THROW(call({{}}, {1.0}, {1e-8}), std::invalid_argument);
  EXPECT_THROW(call({{1.0}}, {0.5, 0.5}, {1e-8, 1e-8}), std::invalid_argument);
  EXPECT_THROW(call({{1.0}}, {1.5}, {1e-8}), std::invalid_argument);
  EXPECT_THROW(call({{1.0}}, {1.0}, {0.0}), std::invalid_argument);
  EXPECT_THROW(call({{1.0}}, {1.0}, {}), std::invalid_argument);
}

}  // namespace
}  // namespace morbizet
