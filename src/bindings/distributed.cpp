// The internal entry points on a state spread over MPI processes: each process passes
// its slice and the communicator (as mpi4py's Comm.py2f() handle) and gets its slice of
// the result. Every check that can fail on one process only is agreed over all of them
// first, so that all raise the same exception and none waits forever in a collective.

#include <nanobind/stl/complex.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "frame.hpp"
#include "morbizet/communicator.hpp"
#include "morbizet/counting_operator.hpp"
#include "morbizet/distributed_pauli_sum.hpp"
#include "morbizet/evolve_chebyshev.hpp"
#include "morbizet/evolve_imaginary.hpp"
#include "morbizet/evolve_polynomial_drive.hpp"
#include "morbizet/weighted_sum.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace morbizet::bindings {

namespace {

// As SignalCheck, and every process learns at each checkpoint whether any of them
// caught a signal, so that all stop together: those that did not catch it raise
// KeyboardInterrupt too. The package defers SIGINT while it runs a collective call (its
// handler only records it, since raising in the Python code between two collectives
// would leave the other processes waiting); `interrupted`, when not None, says whether
// such a signal is pending.
class CollectiveSignalCheck {
 public:
  // The lock and communicator are held by reference, so both must outlive this check and every
  // Checkpoint it hands out; next_ starts at the present, so the first poll already looks for a
  // signal.
  CollectiveSignalCheck(ReleasedInterpreterLock& lock, const Communicator& comm, nb::object interrupted)
      : lock_(lock), comm_(comm), interrupted_(std::move(interrupted)), next_(std::chrono::steady_clock::now()) {}
  // The Checkpoint carries poll and this object's address, so it is only valid while this check
  // exists.
  Checkpoint checkpoint() { return {&CollectiveSignalCheck::poll, this}; }

 private:
  // Runs at each checkpoint on every process, and each run makes exactly one collective call
  // (comm_.any), so every process enters the same sequence of collectives whatever its own clock
  // says.
  static void poll(void* self) {
    auto& check = *static_cast<CollectiveSignalCheck*>(self);
    bool raised = false;
    const auto now = std::chrono::steady_clock::now();
    // Python is consulted at most once per 50 ms on this process's clock; between those times
    // raised stays false, but the process still takes part in the vote below.
    if (now >= check.next_) {
      check.next_ = now + std::chrono::milliseconds(50);
      // The interpreter lock is taken back only for this check: a non-zero PyErr_CheckSignals
      // means a handler raised and left a Python error set, and interrupted() reports a deferred
      // SIGINT, which sets no error.
      raised = check.lock_.with_lock([&] {
        if (PyErr_CheckSignals() != 0) return true;
        return !check.interrupted_.is_none() && nb::cast<bool>(check.interrupted_());
      });
    }
    // True when any process raised, so all processes leave together; when none did, the solve goes
    // on.
    if (!check.comm_.any(raised)) return;
    // A process whose handler already set an error keeps it; every other one gets
    // KeyboardInterrupt, so each has a pending Python error for nb::python_error to carry.
    check.lock_.with_lock([] {
      if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    });
    // Unwinds the solver; the entry points catch SignalRaised once the lock is reacquired and turn
    // the pending error into a Python exception.
    throw SignalRaised{};
  }

  ReleasedInterpreterLock& lock_;
  const Communicator& comm_;
  nb::object interrupted_;
  // The earliest time of this process's next look at Python.
  std::chrono::steady_clock::time_point next_;
};

// The local slice length every process must pass, or why it cannot.
std::optional<std::string> slice_error(std::size_t n_psi, const DistributedPauliSum& op) {
  // Returns an error on a mismatch without throwing, so that callers pass it to agree_or_throw and
  // every process raises the same message.
  if (n_psi == op.local_dim()) return std::nullopt;
  // The qubit count is bit_width(dim) - 1, e.g. dim 2^20 has bit_width 21 and gives 20.
  return "psi has " + std::to_string(n_psi) + " amplitudes, but this process's slice of the state of " +
         std::to_string(std::bit_width(op.dim()) - 1) + " qubits on " + std::to_string(op.communicator().size()) +
         " processes holds " + std::to_string(op.local_dim());
}

// One step of a fingerprint: XOR in a 64-bit value, then multiply by an odd constant modulo 2^64;
// the result is compared over processes with all_equal.
std::uint64_t mix(std::uint64_t f, std::uint64_t v) { return (f ^ v) * 1099511628211ULL; }

// f with the kept bounds mixed in (whether any are known, and which).
std::uint64_t mix_bounds(std::uint64_t f, const SpectrumBounds& b) {
  // The known flag goes in first, and the bound values only when it is set, so unknown bounds
  // compare equal whatever their fields hold.
  f = mix(f, b.known ? 1 : 0);
  if (!b.known) return f;
  // Values enter by their bits, so -0.0 and +0.0, or two NaNs with different bits, count as
  // different.
  for (double v : {b.lo, b.hi, b.safe_lo, b.safe_hi}) f = mix(f, std::bit_cast<std::uint64_t>(v));
  return mix(mix(f, b.estimated ? 1 : 0), static_cast<std::uint64_t>(b.source));
}

// The shortest text that reads back as x, as the solvers print it.
std::string format_rtol(double x) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

}  // namespace

namespace {

// The distributed actions of one weighted sum kept between solves on one communicator,
// one per order of the action, built by the first solve that needs it and reweighted by
// the later ones.
struct KeptActions {
  std::int64_t comm_handle = 0;
  // ops[0] holds the word-order action and ops[1] the grouped one (see the slot choice in
  // solve_distributed); both belong to the communicator comm_handle.
  std::optional<DistributedPauliSum> ops[2];
};

// A weighted sum with its kept distributed actions.
struct DistributedWeightedSum {
  // Only a reference to parts is held; the binding's keep_alive keeps the Python object that owns
  // it alive.
  explicit DistributedWeightedSum(const WeightedSum& parts) : sum(parts) {}
  const WeightedSum& sum;
  KeptActions kept;
};

// _solve_distributed's work: on the action kept in kept (built or reweighted for ham)
// where given, on one built for the call otherwise.
nb::tuple solve_distributed(const std::string& method, const Hamiltonian& ham, PsiArray psi, double theta, double rtol,
                            std::int32_t num_threads, std::int64_t comm_handle, nb::object interrupted,
                            nb::object spectrum, KeptActions* kept) {
        const std::size_t n_psi = psi.shape(0);
        const bool keeps = !spectrum.is_none();
        // The spectrum object is read here, while the interpreter lock is still held, and written
        // back only after the lock is reacquired.
        SpectrumBounds bounds = keeps ? read_spectrum(spectrum) : SpectrumBounds{};
        SolveStats stats;
        StateBuffer result;
        const MethodRow* row = nullptr;
        std::uint64_t bytes = 0, per_application = 0;
        // Only SignalRaised is caught here; any other exception leaves with the lock reacquired,
        // as the guard is destroyed during unwinding.
        try {
          ReleasedInterpreterLock unlocked;
          const Communicator comm = Communicator::from_fortran(comm_handle);
          // Bad arguments first, reported as themselves, then arguments that differ.
          std::optional<std::string> bad;
          // The first parse_method only validates; its failure, like a bad rtol (!(x > 0) also
          // rejects NaN), is agreed over all processes so that all raise it.
          try {
            parse_method(method);
            if (!(rtol > 0.0)) throw std::invalid_argument("rtol must be a positive number, got " + format_rtol(rtol));
          } catch (const std::exception& e) {
            bad = e.what();
          }
          comm.agree_or_throw(bad);
          // Fingerprint of method, theta, rtol, the keep flag and the kept bounds, compared before
          // the collective build so that differing arguments raise everywhere rather than diverge.
          std::uint64_t f = 14695981039346656037ULL;
          for (char c : method) f = mix(f, static_cast<unsigned char>(c));
          f = mix(mix(f, std::bit_cast<std::uint64_t>(theta)), std::bit_cast<std::uint64_t>(rtol));
          f = mix_bounds(mix(f, keeps ? 1 : 0), bounds);
          if (!comm.all_equal(f)) {
            throw std::invalid_argument(
                "method, theta, rtol and kept spectral bounds differ between processes: pass the same on each");
          }
          const MethodRow& which = parse_method(method);
          if (which.needs_hermitian) require_hermitian(ham, which.name);
          // Grouped-form methods use the grouped action, every other form the word order.
          const ActionOrder order = which.form == ActionForm::grouped ? ActionOrder::grouped : ActionOrder::words;
          std::optional<DistributedPauliSum> own;
          std::optional<DistributedPauliSum>* slot = &own;
          // With kept actions, a new communicator handle drops both, since they were built on the
          // old one.
          if (kept != nullptr) {
            if (kept->comm_handle != comm_handle) {
              for (auto& op : kept->ops) op.reset();
              kept->comm_handle = comm_handle;
            }
            slot = &kept->ops[order == ActionOrder::grouped ? 1 : 0];
          }
          // A kept action is reweighted (collective, and throws when the words differ), keeping
          // its runs, plans and exchange buffer; otherwise one is built here.
          if (slot->has_value()) {
            (*slot)->reweight(ham);
          } else {
            slot->emplace(ham, comm, order);
          }
          const DistributedPauliSum& op = **slot;
          // The slice length is checked only now, since local_dim comes from the built action.
          comm.agree_or_throw(slice_error(n_psi, op));
          // The signal check starts after every check has passed, so it covers only the solve.
          CollectiveSignalCheck signals(unlocked, comm, std::move(interrupted));
          const CountingOperator counted(op, stats, signals.checkpoint());
          StateBuffer copy;
          // aligned_data may copy psi into copy, which therefore lives until the solve ends.
          const cdouble* data = aligned_data(psi, n_psi, copy);
          result = which.solve(counted, data, theta, rtol, num_threads, &stats, keeps ? &bounds : nullptr);
          row = &which;
          // bytes_sent counts from the action's construction, so for a kept action it includes
          // earlier solves.
          bytes = op.bytes_sent();
          per_application = op.bytes_per_application();
        } catch (const SignalRaised&) {
          throw nb::python_error();
        }
        // The interpreter lock is held again here, so the spectrum object can be updated.
        if (keeps) write_spectrum(spectrum, bounds);
        nb::dict info = stats_dict(*row, stats);
        info["bytes_sent"] = bytes;
        info["bytes_per_application"] = per_application;
        return nb::make_tuple(to_numpy(std::move(result), n_psi), info);
      }

}  // namespace

namespace {

// The parts of a driven H with their distributed actions, built by the first step on a
// communicator (collective) and kept for the later ones.
struct DistributedPolynomialDrive {
  // The drive is neither copyable nor assignable; it owns its parts and their actions.
  explicit DistributedPolynomialDrive(std::vector<Hamiltonian> h) : parts(std::move(h)) {}
  DistributedPolynomialDrive(const DistributedPolynomialDrive&) = delete;
  DistributedPolynomialDrive& operator=(const DistributedPolynomialDrive&) = delete;
  std::vector<Hamiltonian> parts;
  std::int64_t comm_handle = 0;
  // One grouped action per part, in the order of parts.
  std::vector<std::unique_ptr<DistributedPauliSum>> ops;
};

nb::tuple distributed_drive_step(DistributedPolynomialDrive& self, const std::vector<std::vector<cdouble>>& coefficients,
                                 PsiArray psi, double span, const std::vector<double>& outputs,
                                 const std::vector<double>& tols, std::int32_t max_terms, std::int32_t num_threads,
                                 std::int64_t comm_handle, nb::object interrupted) {
  const std::size_t n_psi = psi.shape(0);
  PolynomialDriveStats stats;
  std::vector<StateBuffer> results;
  try {
    ReleasedInterpreterLock unlocked;
    const Communicator comm = Communicator::from_fortran(comm_handle);
    // Fingerprint of the step's inputs; psi and num_threads are left out, the parts are compared
    // by the DistributedPauliSum constructor when the actions are built.
    std::uint64_t f = 14695981039346656037ULL;
    for (const auto& c : coefficients) {
      // Each part's coefficient count is mixed in, so [[a, b], [c]] and [[a], [b, c]] give
      // different fingerprints.
      f = mix(f, c.size());
      for (cdouble v : c) f = mix(mix(f, std::bit_cast<std::uint64_t>(v.real())), std::bit_cast<std::uint64_t>(v.imag()));
    }
    for (double v : outputs) f = mix(f, std::bit_cast<std::uint64_t>(v));
    for (double v : tols) f = mix(f, std::bit_cast<std::uint64_t>(v));
    f = mix(mix(f, std::bit_cast<std::uint64_t>(span)), static_cast<std::uint64_t>(max_terms));
    if (!comm.all_equal(f)) {
      throw std::invalid_argument("the driven step differs between processes: pass the same H(t) and times on each");
    }
    // Actions are built on the first step or on a new communicator, and reused otherwise, with no
    // reweight: the parts never change and the coefficients go to evolve_polynomial_drive.
    if (self.comm_handle != comm_handle || self.ops.empty()) {
      self.ops.clear();
      self.comm_handle = comm_handle;
      for (const Hamiltonian& h : self.parts) {
        self.ops.push_back(std::make_unique<DistributedPauliSum>(h, comm, ActionOrder::grouped));
      }
    }
    // Checked against the first part's slicing; every part shares the dimension and slicing.
    comm.agree_or_throw(slice_error(n_psi, *self.ops.front()));
    CollectiveSignalCheck signals(unlocked, comm, std::move(interrupted));
    SolveStats counted;
    // Every wrapped part shares one SolveStats and the same checkpoint; ops must stay alive while
    // evolve_polynomial_drive holds its OperatorRefs.
    std::vector<CountingOperator<DistributedPauliSum>> ops;
    for (const auto& op : self.ops) ops.emplace_back(*op, counted, signals.checkpoint());
    StateBuffer copy;
    results = evolve_polynomial_drive(std::vector<OperatorRef>(ops.begin(), ops.end()), coefficients,
                                      aligned_data(psi, n_psi, copy), span, outputs, tols, max_terms, num_threads,
                                      &stats);
  } catch (const SignalRaised&) {
    throw nb::python_error();
  }
  return drive_result(results, n_psi, stats);
}

}  // namespace

// Registers the distributed entry points and the classes that keep actions between calls.
void init_distributed(nb::module_& m) {
  m.def(
      "_solve_distributed",
      [](const std::string& method, const Hamiltonian& ham, PsiArray psi, double theta, double rtol,
         std::int32_t num_threads, std::int64_t comm_handle, nb::object interrupted, nb::object spectrum) {
        // No kept actions: the call builds its own action, freed on return.
        return solve_distributed(method, ham, psi, theta, rtol, num_threads, comm_handle, std::move(interrupted),
                                 std::move(spectrum), nullptr);
      },
      "method"_a, "ham"_a, "psi"_a, "theta"_a, "rtol"_a, "num_threads"_a, "comm"_a, "interrupted"_a = nb::none(),
      "spectrum"_a = nb::none(),
      "As _solve, on this process's slice of a state spread over the processes of comm (a Fortran "
      "communicator handle); collective. interrupted(), when given, says whether a deferred Ctrl-C is "
      "pending here, which stops every process. spectrum as for _solve, the same on every process.");
  m.def(
      "_solve_imaginary_distributed",
      [](const Hamiltonian& ham, PsiArray psi, double beta, double rtol, std::int32_t num_threads,
         std::int64_t comm_handle, nb::object interrupted, BoundsTuple bounds) {
        const std::size_t n_psi = psi.shape(0);
        SolveStats stats;
        ImaginaryResult result;
        SpectrumBounds known = to_bounds(bounds);
        try {
          ReleasedInterpreterLock unlocked;
          const Communicator comm = Communicator::from_fortran(comm_handle);
          std::optional<std::string> bad;
          try {
            if (!(rtol > 0.0)) throw std::invalid_argument("rtol must be a positive number, got " + format_rtol(rtol));
            // Rejects negative, NaN and infinite beta, e.g. beta = inf fails through isinf; a bad
            // rtol fails before it.
            if (!(beta >= 0.0) || std::isinf(beta)) {
              throw std::invalid_argument("beta must be a finite number >= 0, got " + format_rtol(beta));
            }
          } catch (const std::exception& e) {
            bad = e.what();
          }
          comm.agree_or_throw(bad);
          // Fingerprint of beta, rtol and the given bounds; the Hamiltonian is compared by the
          // constructor below.
          std::uint64_t f = mix(14695981039346656037ULL, std::bit_cast<std::uint64_t>(beta));
          f = mix_bounds(mix(f, std::bit_cast<std::uint64_t>(rtol)), known);
          if (!comm.all_equal(f)) {
            throw std::invalid_argument("beta, rtol and bounds differ between processes: pass the same on each");
          }
          require_hermitian(ham, "imaginary-time");
          // A fresh grouped action each call; evolve_imaginary may update known, which is returned
          // as a tuple.
          const DistributedPauliSum op(ham, comm, ActionOrder::grouped);
          comm.agree_or_throw(slice_error(n_psi, op));
          CollectiveSignalCheck signals(unlocked, comm, std::move(interrupted));
          const CountingOperator counted(op, stats, signals.checkpoint());
          StateBuffer copy;
          result = evolve_imaginary(counted, aligned_data(psi, n_psi, copy), beta, rtol, num_threads, &stats, &known);
        } catch (const SignalRaised&) {
          throw nb::python_error();
        }
        return nb::make_tuple(to_numpy(std::move(result.state), n_psi), result.log_norm,
                              stats_dict(*find_method("chebyshev"), stats), to_tuple(known));
      },
      "ham"_a, "psi"_a, "beta"_a, "rtol"_a, "num_threads"_a, "comm"_a, "interrupted"_a = nb::none(),
      "bounds"_a.none() = nb::none(), "As _solve_imaginary, on this process's slice; collective.");
  m.def(
      "_apply_distributed",
      [](const Hamiltonian& ham, PsiArray psi, std::int32_t num_threads, std::int64_t comm_handle) {
        const std::size_t n_psi = psi.shape(0);
        StateBuffer out;
        {
          ReleasedInterpreterLock unlocked;
          // No fingerprint or signal check: the constructor compares the Hamiltonians, and the
          // block scope reacquires the lock before to_numpy.
          const DistributedPauliSum op(ham, Communicator::from_fortran(comm_handle), ActionOrder::grouped);
          op.communicator().agree_or_throw(slice_error(n_psi, op));
          StateBuffer copy;
          out = apply_hamiltonian(op, aligned_data(psi, n_psi, copy), num_threads);
        }
        return to_numpy(std::move(out), n_psi);
      },
      "ham"_a, "psi"_a, "num_threads"_a, "comm"_a, "As _apply, on this process's slice; collective.");
  m.def(
      "_expectation_distributed",
      [](const Hamiltonian& ham, PsiArray psi, std::int32_t num_threads, std::int64_t comm_handle) {
        const std::size_t n_psi = psi.shape(0);
        // The lock stays released for the whole lambda; its guard is destroyed before the returned
        // cdouble is converted to Python.
        ReleasedInterpreterLock unlocked;
        const DistributedPauliSum op(ham, Communicator::from_fortran(comm_handle), ActionOrder::grouped);
        op.communicator().agree_or_throw(slice_error(n_psi, op));
        StateBuffer copy;
        return expectation_value(op, aligned_data(psi, n_psi, copy), num_threads);
      },
      "ham"_a, "psi"_a, "num_threads"_a, "comm"_a,
      "<psi|H|psi> over the whole state, the same on every process; collective.");
  // keep_alive ties the WeightedSum to this object, since it is held by reference.
  nb::class_<DistributedWeightedSum>(m, "_DistributedWeightedSum")
      .def(nb::init<const WeightedSum&>(), "parts"_a, nb::keep_alive<1, 2>(),
           "The parts' distributed action, planned on the first solve and reweighted by the later ones (one "
           "walk's: not for several threads at once).")
      .def(
          "solve",
          [](DistributedWeightedSum& self, const std::string& method, const std::vector<cdouble>& weights,
             PsiArray psi, double theta, double rtol, std::int32_t num_threads, std::int64_t comm_handle,
             nb::object interrupted) {
            // Each solve combines the weights into one Hamiltonian with the same words, so the
            // kept action can be reweighted; no spectrum is kept.
            return solve_distributed(method, self.sum.combine(weights), psi, theta, rtol, num_threads, comm_handle,
                                     std::move(interrupted), nb::none(), &self.kept);
          },
          "method"_a, "weights"_a, "psi"_a, "theta"_a, "rtol"_a, "num_threads"_a, "comm"_a,
          "interrupted"_a = nb::none(), "As _solve_distributed for H = sum_j weights[j] H_j; collective.");
  // Non-copyable, so each Python object owns its parts and kept actions.
  nb::class_<DistributedPolynomialDrive>(m, "_DistributedPolynomialDrive")
      .def(nb::init<std::vector<Hamiltonian>>(), "parts"_a,
           "The parts H_j of a driven H, their distributed actions built by the first step and kept (one walk's: "
           "not for several threads at once).")
      .def("step", &distributed_drive_step, "coefficients"_a, "psi"_a, "span"_a, "outputs"_a, "tols"_a,
           "max_terms"_a, "num_threads"_a, "comm"_a, "interrupted"_a = nb::none(),
           "As _PolynomialDrive.step on this process's slice; collective.");
}

}  // namespace morbizet::bindings
