// _WeightedSum: the parts of a driven Hamiltonian H(t) = sum_j f_j(t) H_j with their
// words merged and grouped once; each solve at new weights only rescales coefficients.

#include <nanobind/stl/complex.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "frame.hpp"
#include "morbizet/sector_pauli_sum.hpp"
#include "morbizet/weighted_sum.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace morbizet::bindings {

namespace {

// A weighted sum's action on the states of a sector, planned once for the words of every
// part and reweighted for each solve.
struct SectorWeightedSum {
  // Plans the action with weight 1 for every part, so every part's words are in the plan: three
  // parts are combined with weights (1, 1, 1). Each solve then only reweights.
  SectorWeightedSum(const WeightedSum& parts, const SectorSpace& space)
      : sum(parts), op(parts.combine(std::vector<cdouble>(parts.num_parts(), cdouble{1.0, 0.0})), space, true) {}
  // A reference to the parts; keep_alive<1, 2> keeps them alive as long as this object.
  const WeightedSum& sum;
  // Changed in place by every solve, which is why one instance must not serve several threads at
  // once.
  SectorPauliSum op;
};

}  // namespace

void init_weighted_sum(nb::module_& m) {
  nb::class_<WeightedSum>(m, "_WeightedSum")
      .def(nb::init<const std::vector<Hamiltonian>&>(), "parts"_a,
           "The parts H_j, their words merged and grouped once.")
      .def_prop_ro("num_parts", &WeightedSum::num_parts)
      .def_prop_ro("num_qubits", &WeightedSum::num_qubits)
      .def("combine", &WeightedSum::combine, "weights"_a, "sum_j weights[j] H_j as a Hamiltonian.")
      .def(
          "solve",
          [](const WeightedSum& self, const std::string& method, const std::vector<cdouble>& weights, PsiArray psi,
             double theta, double rtol, std::int32_t num_threads, nb::object progress) {
            // The combined Hamiltonian and its grouping live on this frame until solve_state
            // returns, which reads both through references and pointers.
            const Hamiltonian combined = self.combine(weights);
            const GroupedPauliSum grouped = self.grouped(combined);
            return solve_state(method, combined, &grouped, psi, theta, rtol, num_threads, std::move(progress),
                               nullptr);
          },
          "method"_a, "weights"_a, "psi"_a, "theta"_a, "rtol"_a, "num_threads"_a, "progress"_a = nb::none(),
          "As _solve for H = sum_j weights[j] H_j, on the grouping made once.");
  // keep_alive<1, 2> and <1, 3> keep the parts and the sector alive, because SectorWeightedSum
  // borrows the parts and op refers to the sector.
  nb::class_<SectorWeightedSum>(m, "_SectorWeightedSum")
      .def(nb::init<const WeightedSum&, const SectorSpace&>(), "parts"_a, "sector"_a, nb::keep_alive<1, 2>(),
           nb::keep_alive<1, 3>(),
           "The parts' action on the sector's states, planned once. Not for use by several threads at once: "
           "each solve reweights it.")
      .def(
          "solve",
          [](SectorWeightedSum& self, const std::string& method, const std::vector<cdouble>& weights, PsiArray psi,
             double theta, double rtol, std::int32_t num_threads) {
            // Rescales op to the new weights before the solve. solve_state then gets op's own
            // space as the sector, so the state is checked against it and no spectrum bounds are
            // kept. No progress callable is passed.
            const Hamiltonian combined = self.sum.combine(weights);
            self.op.reweight(combined);
            return solve_state(method, combined, nullptr, psi, theta, rtol, num_threads, nb::none(), &self.op.space(),
                               nb::none(), &self.op);
          },
          "method"_a, "weights"_a, "psi"_a, "theta"_a, "rtol"_a, "num_threads"_a,
          "As _solve for H = sum_j weights[j] H_j on the sector's states, on the plan made once.");
}

}  // namespace morbizet::bindings
