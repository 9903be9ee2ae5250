"""Driven and imaginary-time evolution against their peers, in one run on 2 threads.

Two drives, 100 output times on (0, T], T = 10, with two observables (sum X_i and the
Ising energy sum Z_i Z_{i+1} + 0.5 sum Z_i), rtol 1e-6, from |+...+>:
  ramp:      H(t) = (1 - t/T) (-sum X_i) + (t/T) (sum Z_i Z_{i+1} + 0.5 sum Z_i)
  periodic:  H(t) = sum Z_i Z_{i+1} + 0.5 sum Z_i + cos(6 t) (-sum X_i)

- Against the constant H: the ramp's grid against the same grid under the constant
  H(T/2) (a windowed Lanczos walk), at --constant-n qubits.
- Against QuTiP: our TimeDependentSum against QuTiP's sesolve on the same CSR matrices
  and coefficient functions, with each of the integrators adams, vern7, vern9 and
  dop853. Each runs at the loosest of its tolerances 1e-5 ... 1e-12 whose values meet
  the accuracy asked of us (max error / n <= rtol), found at --check-n qubits against a
  tight reference (our walk at rtol 1e-11, checked against QuTiP's dop853 at 1e-12);
  the accuracy we reach there is printed beside it.

Imaginary time: the open Heisenberg chain to beta = 20 from a random state: the energy
against the ground-state energy from eigsh on our LinearOperator, the log norm against
expm_multiply's state, and the time against SciPy's expm_multiply of -beta H on the CSR
matrix.

    make bench-driven                     # QuTiP at 18 and 20 qubits (tens of minutes)
    tools/env python3 bench/driven.py --n 14 16 --constant-n 16
"""

import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import morbizet as mb  # noqa: E402
import pauli_models  # noqa: E402

THREADS = 2
T = 10.0
TIMES = np.linspace(0.0, T, 101)[1:]
RTOL = 1e-6
INTEGRATORS = ("adams", "vern7", "vern9", "dop853")
TOLERANCES = (1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10, 1e-11, 1e-12)


def ising_parts(n):
    """-sum X_i and sum Z_i Z_{i+1} + 0.5 sum Z_i on an open chain."""
    identity = "I" * n
    x = mb.PauliSum([(-1.0, identity[:k] + "X" + identity[k + 1:]) for k in range(n)])
    zz = mb.PauliSum([(1.0, identity[:k] + "ZZ" + identity[k + 2:]) for k in range(n - 1)]
                     + [(0.5, identity[:k] + "Z" + identity[k + 1:]) for k in range(n)])
    return x, zz


def drive(name, n):
    """The drive as (PauliSum, coefficient) pairs; coefficients are plain functions of t
    (or constants), handed alike to both libraries."""
    x, zz = ising_parts(n)
    if name == "ramp":
        return [(x, lambda t: 1.0 - t / T), (zz, lambda t: t / T)]
    return [(zz, 1.0), (x, lambda t: math.cos(6.0 * t))]


def observables(n):
    x, zz = ising_parts(n)
    return [-x, zz]


def plus_state(n):
    return np.full(2**n, 2 ** (-n / 2), dtype=complex)


def ours(name, n, rtol):
    H = mb.TimeDependentSum(drive(name, n))
    start = time.perf_counter()
    values = mb.evolve(H, plus_state(n), TIMES, observables=observables(n), rtol=rtol, threads=THREADS)
    return values, time.perf_counter() - start


def constant(n, rtol):
    H = mb.TimeDependentSum(drive("ramp", n)).at(T / 2)
    start = time.perf_counter()
    mb.evolve(H, plus_state(n), TIMES, observables=observables(n), rtol=rtol, threads=THREADS)
    return time.perf_counter() - start


def qutip_run(name, n, integrator, tol):
    import qutip
    import scipy.sparse

    def qobj(op):
        return qutip.Qobj(scipy.sparse.csr_matrix(op.to_sparse()), dims=[[2] * n, [2] * n])

    H = qutip.QobjEvo([qobj(h) if not callable(f) else [qobj(h), f] for h, f in drive(name, n)])
    psi = qutip.Qobj(plus_state(n).reshape(-1, 1), dims=[[2] * n, [1] * n])
    e_ops = [qobj(o) for o in observables(n)]
    start = time.perf_counter()
    result = qutip.sesolve(H, psi, np.concatenate([[0.0], TIMES]), e_ops=e_ops,
                           options={"method": integrator, "atol": tol * 1e-2, "rtol": tol, "nsteps": 10**8})
    elapsed = time.perf_counter() - start
    return np.array(result.expect).T[1:], elapsed


def accuracy(name, check_n, integrators):
    """At check_n qubits: our error and, per integrator, the loosest tolerance whose
    values meet RTOL (errors as max |value - reference| / n)."""
    tight, _ = ours(name, check_n, 1e-11)
    gap = float(np.abs(tight - qutip_run(name, check_n, "dop853", 1e-12)[0]).max() / check_n)
    mine, _ = ours(name, check_n, RTOL)
    rows = {"reference_gap": gap, "ours_error": float(np.abs(mine - tight).max() / check_n), "tolerance": {}}
    for integrator in integrators:
        for tol in TOLERANCES:
            error = float(np.abs(qutip_run(name, check_n, integrator, tol)[0] - tight).max() / check_n)
            if error <= RTOL or tol == TOLERANCES[-1]:
                rows["tolerance"][integrator] = (tol, error)
                break
    return rows


def against_qutip(name, sizes, check_n, integrators):
    check = accuracy(name, check_n, integrators)
    print(f"{name}: 100 times, 2 observables, rtol {RTOL:g}, {THREADS} threads; accuracy at {check_n} qubits "
          f"(max error / n): ours {check['ours_error']:.1e}, tight references agree to {check['reference_gap']:.1e}")
    for integrator, (tol, error) in check["tolerance"].items():
        print(f"  QuTiP {integrator}: loosest tolerance meeting {RTOL:g}: {tol:.0e} (error {error:.1e})")
    for n in sizes:
        values, mine = ours(name, n, RTOL)
        line = [f"  n = {n}: ours {mine:.2f} s"]
        fastest = math.inf
        for integrator, (tol, _) in check["tolerance"].items():
            theirs, elapsed = qutip_run(name, n, integrator, tol)
            fastest = min(fastest, elapsed)
            agreement = float(np.abs(values - theirs).max() / n)
            line.append(f"{integrator} {elapsed:.2f} s ({elapsed / mine:.1f}x, values agree to {agreement:.0e})")
        print("; ".join(line) + f"; against the fastest: {fastest / mine:.1f}x", flush=True)


def log_norm_of(v):
    """ln |v| without squaring entries that overflow."""
    largest = float(np.abs(v).max())
    if not (largest > 0 and math.isfinite(largest)):
        return None
    return math.log(largest) + math.log(np.linalg.norm(v / largest))


def imaginary(n, beta):
    import scipy.sparse.linalg as sla

    H = mb.PauliSum(pauli_models.heisenberg_terms(n))
    rng = np.random.default_rng(11)
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    psi /= np.linalg.norm(psi)
    start = time.perf_counter()
    state, log_norm = mb.evolve_imaginary(H, psi, beta, rtol=1e-8, threads=THREADS)
    ours_s = time.perf_counter() - start
    energy = H.expectation(state).real
    e0 = sla.eigsh(H.as_linear_operator(), k=1, which="SA", tol=1e-12)[0][0]
    matrix = H.to_sparse().tocsr()
    start = time.perf_counter()
    theirs = sla.expm_multiply(-beta * matrix, psi)
    scipy_s = time.perf_counter() - start
    theirs_log = log_norm_of(theirs)
    gap = None
    if theirs_log is not None:
        unit = theirs / np.abs(theirs).max()
        gap = float(np.linalg.norm(unit / np.linalg.norm(unit) - state))
    return {"energy": energy, "e0": e0, "energy_error": abs(energy - e0), "log_norm": log_norm,
            "scipy_log_norm": theirs_log, "scipy_state_gap": gap,
            "ours_s": ours_s, "scipy_s": scipy_s, "speedup": scipy_s / ours_s}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, nargs="+", default=[18, 20], help="sizes timed against QuTiP")
    parser.add_argument("--constant-n", type=int, default=16)
    parser.add_argument("--check-n", type=int, default=12)
    parser.add_argument("--integrators", nargs="+", default=list(INTEGRATORS), choices=INTEGRATORS)
    parser.add_argument("--beta", type=float, default=20.0)
    parser.add_argument("--imaginary-n", type=int, default=20)
    args = parser.parse_args()

    n = args.constant_n
    # Fresh operators each time (the constant H's first solve finds its spectral interval,
    # the driven sum builds its parts' actions), the best of three of each, interleaved.
    driven_s, constant_s = [], []
    for _ in range(3):
        driven_s.append(ours("ramp", n, RTOL)[1])
        constant_s.append(constant(n, RTOL))
    driven_s, constant_s = min(driven_s), min(constant_s)
    H = mb.TimeDependentSum(drive("ramp", n))
    _, info = mb.evolve_with_info(H, plus_state(n), T, rtol=RTOL / 2.5, threads=THREADS)
    print(f"ramp against the constant H(T/2), {n} qubits, the same grid (best of 3): driven {driven_s:.3f} s, "
          f"constant {constant_s:.3f} s: {driven_s / constant_s:.1f}x (one walk to T: {info['integrator']}, "
          f"{info['steps']} steps, {info['terms']} terms, {info['applications']} applications of a part)", flush=True)
    for name in ("ramp", "periodic"):
        against_qutip(name, args.n, args.check_n, args.integrators)

    im = imaginary(args.imaginary_n, args.beta)
    print(f"imaginary time, Heisenberg chain, {args.imaginary_n} qubits, beta = {args.beta:g}")
    print(f"  energy {im['energy']:.10f} against eigsh {im['e0']:.10f} (gap {im['energy_error']:.1e}); "
          f"log norm {im['log_norm']:.10f}, from expm_multiply's state {im['scipy_log_norm']}")
    print(f"  ours {im['ours_s']:.2f} s, expm_multiply {im['scipy_s']:.2f} s: {im['speedup']:.1f}x "
          f"(normalised states differ by {im['scipy_state_gap']})")


if __name__ == "__main__":
    main()
