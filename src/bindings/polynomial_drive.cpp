// _PolynomialDrive: the parts H_j of a driven Hamiltonian, each with its own action built
// once (on the whole space, or on a sector's states), for steps whose coefficients are
// polynomials in time (evolve_polynomial_drive).

#include <nanobind/stl/complex.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "bindings.hpp"
#include "frame.hpp"
#include "morbizet/counting_operator.hpp"
#include "morbizet/evolve_polynomial_drive.hpp"
#include "morbizet/grouped_pauli_sum.hpp"
#include "morbizet/sector_pauli_sum.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace morbizet::bindings {

namespace {

// Holds one action per part, built once: GroupedPauliSum objects when no sector is given,
// SectorPauliSum objects on the sector's states otherwise. Only one of the two vectors is ever
// filled, and sector_ being null or not says which, so every later branch tests sector_.
class PolynomialDrive {
 public:
  // An empty list is refused first because num_qubits_ is read from the first part. A part that
  // fails a check throws after earlier parts were built; their unique_ptrs free them.
  PolynomialDrive(const std::vector<Hamiltonian>& parts, const SectorSpace* sector) : sector_(sector) {
    if (parts.empty()) throw nb::value_error("a polynomial drive needs at least one part");
    for (const Hamiltonian& h : parts) {
      // The first part is compared with itself and always passes. For parts of 3, 3 and 4 qubits,
      // the third one throws.
      if (h.num_qubits() != parts.front().num_qubits()) {
        throw nb::value_error("every part of a polynomial drive must act on the same qubits");
      }
      if (sector != nullptr) {
        // Throws ValueError naming a word that leaves the sector, before that part's
        // SectorPauliSum is built.
        check_sector(h, *sector);
        sectors_.push_back(std::make_unique<SectorPauliSum>(h, *sector));
      } else {
        grouped_.push_back(std::make_unique<GroupedPauliSum>(h));
      }
    }
    num_qubits_ = parts.front().num_qubits();
  }
  // Copying is deleted: each part's action is built once and only borrowed, through counting
  // operators, for each step.
  PolynomialDrive(const PolynomialDrive&) = delete;
  PolynomialDrive& operator=(const PolynomialDrive&) = delete;

  // Checks the state's length and the count of coefficient polynomials under the lock. It then
  // runs the drive with the lock released and hands one NumPy array per output back under the lock
  // again.
  nb::tuple step(const std::vector<std::vector<cdouble>>& coefficients, PsiArray psi, double span,
                 const std::vector<double>& outputs, const std::vector<double>& tols, std::int32_t max_terms,
                 std::int32_t num_threads) const {
    const std::size_t n_psi = psi.shape(0);
    if (sector_ != nullptr) {
      check_sector_length(n_psi, *sector_);
    } else {
      // The whole space has 2^num_qubits_ amplitudes, for example 3 qubits give 8.
      check_length(n_psi, num_qubits_, std::uint64_t{1} << num_qubits_);
    }
    // Compared with whichever vector was filled, so there must be exactly one polynomial per part.
    if (coefficients.size() != (sector_ != nullptr ? sectors_.size() : grouped_.size())) {
      throw nb::value_error("a polynomial drive step needs one coefficient polynomial per part");
    }
    // counted is shared by every part's CountingOperator, so applications of all parts add up in
    // one place. The statistics returned come from stats, which evolve_polynomial_drive fills.
    SolveStats counted;
    PolynomialDriveStats stats;
    std::vector<StateBuffer> results;
    // No progress callable and no SolveStats are given, so nothing is reported. Signals are still
    // checked through the checkpoint each counting operator carries.
    run_released(psi, n_psi, nb::none(), nullptr, [&](const cdouble* data, Checkpoint checkpoint) {
      if (sector_ != nullptr) {
        // ops stays alive and unresized inside the lambda while the OperatorRef copies made from
        // it are in use.
        std::vector<CountingOperator<SectorPauliSum>> ops;
        for (const auto& p : sectors_) ops.emplace_back(*p, counted, checkpoint);
        results = evolve_polynomial_drive(std::vector<OperatorRef>(ops.begin(), ops.end()), coefficients, data, span,
                                          outputs, tols, max_terms, num_threads, &stats);
      } else {
        std::vector<CountingOperator<GroupedPauliSum>> ops;
        for (const auto& p : grouped_) ops.emplace_back(*p, counted, checkpoint);
        results = evolve_polynomial_drive(std::vector<OperatorRef>(ops.begin(), ops.end()), coefficients, data, span,
                                          outputs, tols, max_terms, num_threads, &stats);
      }
    });
    // Runs after run_released, with the lock held again, as drive_result requires.
    return drive_result(results, n_psi, stats);
  }

 private:
  // Borrowed; the binding's keep_alive keeps the sector alive as long as this object.
  const SectorSpace* sector_;
  std::uint64_t num_qubits_ = 0;
  std::vector<std::unique_ptr<GroupedPauliSum>> grouped_;
  std::vector<std::unique_ptr<SectorPauliSum>> sectors_;
};

}  // namespace

// Moves each buffer into a NumPy array, leaving the entries of states moved-from, and pairs the
// list with a dict of the drive statistics.
nb::tuple drive_result(std::vector<StateBuffer>& states, std::size_t n, const PolynomialDriveStats& stats) {
  nb::dict info;
  info["terms"] = stats.terms;
  info["applications"] = stats.applications;
  info["tail_bounds"] = stats.tail_bounds;
  info["largest_term"] = stats.largest_term;
  info["converged"] = stats.converged;
  nb::list out;
  for (StateBuffer& r : states) out.append(to_numpy(std::move(r), n));
  return nb::make_tuple(out, info);
}

// keep_alive<1, 3> ties the sector argument to the new object, because PolynomialDrive keeps only
// a raw pointer to it.
void init_polynomial_drive(nb::module_& m) {
  nb::class_<PolynomialDrive>(m, "_PolynomialDrive")
      .def(nb::init<const std::vector<Hamiltonian>&, const SectorSpace*>(), "parts"_a, "sector"_a.none() = nb::none(),
           nb::keep_alive<1, 3>(),
           "The parts H_j, each with its action on the whole space (or on the sector's states) built once.")
      .def("step", &PolynomialDrive::step, "coefficients"_a, "psi"_a, "span"_a, "outputs"_a, "tols"_a,
           "max_terms"_a, "num_threads"_a,
           "psi evolved under H(t0 + s span) = sum_j sum_m coefficients[j][m] s^m H_j to each of the outputs s "
           "(increasing, in (0, 1]) by its Taylor series in time, summed until the bound on the terms left out is "
           "at most tols[i] (absolute) at every output; returns (list of states, dict of terms, applications, "
           "tail_bounds, largest_term, converged).");
}

}  // namespace morbizet::bindings
