"""Driven Hamiltonians H(t) = sum_j f_j(t) H_j and imaginary time exp(-beta H) psi, against
dense references: solve_ivp at tight tolerance and products of exact exponentials."""

import math

import numpy as np
import pytest
import scipy.linalg as sl
from scipy.integrate import solve_ivp

import morbizet as mb
from conftest import heisenberg_terms, random_state, random_terms


def _matrix(H):
    return H.to_sparse().toarray()


def _reference(parts, coefficients, psi, times, breaks=()):
    """psi(t) for H(t) = sum_j f_j(t) H_j by DOP853 at 1e-13, restarted at every time and
    at every breakpoint (where a coefficient jumps, kinks or pulses), walked in order."""
    mats = [_matrix(h) for h in parts]
    coeff = [f if callable(f) else (lambda t, c=f: c) for f in coefficients]

    def rhs(t, y):
        return -1j * sum(c(t) * (m @ y) for c, m in zip(coeff, mats))

    out, y, now = [], np.asarray(psi, dtype=complex), 0.0
    for t in times:
        for edge in [*sorted(b for b in breaks if min(now, t) < b < max(now, t))[::1 if t > now else -1], t]:
            if edge != now:
                y = solve_ivp(rhs, (now, edge), y, rtol=1e-13, atol=1e-13, method="DOP853").y[:, -1]
            now = edge
        out.append(y)
    return np.array(out)


@pytest.fixture
def pair(rng):
    n = 3
    return n, mb.PauliSum(random_terms(rng, n, 6)), mb.PauliSum(random_terms(rng, n, 6, identity=0.3))


def test_smooth_drive_meets_rtol_at_every_time_and_converges_at_fourth_order(pair, rng, monkeypatch):
    n, H0, H1 = pair
    f = lambda t: math.sin(2.0 * t) + 0.3 * t  # noqa: E731
    H = mb.TimeDependentSum([(H0, 1.0), (H1, f)])
    psi = random_state(rng, n)
    times = np.array([0.5, 1.0, 2.5, 3.0])
    ref = _reference([H0, H1], [1.0, f], psi, times)
    for rtol in (1e-5, 1e-8, 1e-10):
        got = mb.evolve(H, psi, times, rtol=rtol)
        assert np.linalg.norm(got - ref, axis=1).max() <= rtol
        # The series' steps bound their errors: the sum of the bounds holds the true error.
        out, info = mb.evolve_with_info(H, psi, 3.0, rtol=rtol)
        assert info["integrator"] == "series" and info["rejected"] == 0
        assert np.linalg.norm(out - ref[-1]) <= info["estimated_error"] <= rtol
    # A grid far finer than the steps: each step serves the output times it covers (dense
    # output), every value within rtol, the bits the same however the grid is walked.
    fine = np.linspace(0.0, 3.0, 61)[1:]
    dense = _reference([H0, H1], [1.0, f], psi, fine)
    got = mb.evolve(H, psi, fine, rtol=1e-9)
    assert np.linalg.norm(got - dense, axis=1).max() <= 1e-9
    from morbizet import _core

    calls = []
    original = _core.drive_step
    monkeypatch.setattr(_core, "drive_step", lambda *a, **k: calls.append(len(a[4])) or original(*a, **k))
    assert np.array_equal(mb.evolve(H, psi, fine, rtol=1e-9), got)
    assert len(calls) < 20 and sum(calls) >= fine.size, calls
    monkeypatch.undo()
    # Fixed steps h of the integrator alone: the error falls 16-fold per halving.
    from morbizet._driven_walk import DrivenWalk

    errors = []
    for steps in (8, 16, 32):
        walk, state = DrivenWalk(H, "chebyshev", 1, None, None, None), psi
        for k in range(steps):
            state = walk._step(state, 3.0 * k / steps, 3.0 / steps, 1e-15)
        errors.append(np.linalg.norm(state - ref[-1]))
    assert 12 < errors[0] / errors[1] < 22 and 12 < errors[1] / errors[2] < 22, errors
    # One check of two halves against one whole step: its estimate is the halves' true
    # error ever more closely as the step shrinks (asymptotically exact, not a bound).
    # The exponentials are solved to rounding here, so that only the integrator errs.
    import morbizet._driven_walk as walk_module

    monkeypatch.setattr(walk_module, "_SOLVER_SHARE", 1e-12)
    monkeypatch.setattr(walk_module, "_WHOLE_SHARE", 1e-12)
    monkeypatch.setattr(walk_module, "_EXTRAPOLATED_SHARES", (1e-12, 1e-12, 1e-12))
    ratios = []
    for length in (0.4, 0.2, 0.1, 0.05):
        walk = DrivenWalk(H, "chebyshev", 1, None, None, None)
        walk.step = length
        out = walk.advance(psi, 0.0, length, 0.5)
        assert walk.stats["checks"] == 1 and walk.stats["steps"] == 2
        exact = _reference([H0, H1], [1.0, f], psi, [length])[0]
        ratios.append(walk.stats["estimated_error"] / np.linalg.norm(out - exact))
    assert all(0.5 < r < 2.5 for r in ratios) and abs(ratios[-1] - 1.0) < 0.1, ratios
    # The same for an extrapolated check, chosen where the CF4 steps are short against
    # the move: one, two and four steps, the last two extrapolated and kept, with an
    # error of h^7 that |R_4 - R_2| / 63 estimates.
    ratios, errors = [], []
    for length in (0.4, 0.2, 0.1):
        walk = DrivenWalk(H, "chebyshev", 1, None, None, None)
        walk.step, walk.long = length / 8, length
        out = walk.advance(psi, 0.0, length, 0.5)
        assert walk.stats["extrapolated"] == 1 and walk.stats["checks"] == 1 and walk.stats["exponentials"] == 14
        exact = _reference([H0, H1], [1.0, f], psi, [length])[0]
        errors.append(np.linalg.norm(out - exact))
        ratios.append(walk.stats["estimated_error"] / errors[-1])
    assert 70 < errors[0] / errors[1] < 180 and 70 < errors[1] / errors[2] < 180, (errors, ratios)  # h^7
    assert all(0.5 < r < 2.5 for r in ratios) and abs(ratios[-1] - 1.0) < 0.2, ratios


def test_piecewise_schedules(pair, rng):
    n, H0, H1 = pair
    M0, M1 = _matrix(H0), _matrix(H1)
    psi = random_state(rng, n)
    # Constant pieces are exact: the product of the pieces' exponentials, to rtol.
    steps = mb.PiecewiseConstant([0.0, 0.7, 1.9], [1.0, -0.5, 2.0])
    got = mb.evolve(mb.TimeDependentSum([(H0, 1.0), (H1, steps)]), psi, [0.3, 2.3], rtol=1e-12)
    U1 = sl.expm(-0.3j * (M0 + M1))
    U2 = sl.expm(-0.4j * (M0 + 2 * M1)) @ sl.expm(-1.2j * (M0 - 0.5 * M1)) @ sl.expm(-0.7j * (M0 + M1))
    assert np.linalg.norm(got - np.stack([U1 @ psi, U2 @ psi]), axis=1).max() <= 1e-12
    assert steps(-1.0) == 1.0 and steps(0.7) == -0.5 and steps(5.0) == 2.0
    # A grid: runs of times inside one piece go in windows of that piece's H, the rest
    # by exact solves; states and values as the dense product, in any order of times.
    H = mb.TimeDependentSum([(H0, 1.0), (H1, steps)])

    def exact(t):
        edges = [0.0, *[b for b in (0.7, 1.9) if 0.0 < b < t], t]
        v = psi
        for a, b in zip(edges[:-1], edges[1:]):
            v = sl.expm(-1j * (b - a) * (M0 + steps(0.5 * (a + b)) * M1)) @ v
        return v

    times = np.concatenate([np.linspace(0.0, 2.5, 26), [1.0, 0.35, -0.2, -0.4, -0.1, -0.3]])
    ref = np.stack([exact(t) if t >= 0 else sl.expm(-1j * t * (M0 + M1)) @ psi for t in times])
    states, values = mb.evolve(H, psi, times, rtol=1e-10, observables=[H0, H1], return_states=True)
    assert np.linalg.norm(states - ref, axis=1).max() <= 1e-10
    assert np.abs(values[:, 1] - np.einsum("ki,ij,kj->k", ref.conj(), M1, ref).real).max() <= 1e-9
    walked = mb.evolve(H, psi, times, rtol=1e-10, grid_memory=0)
    assert np.linalg.norm(walked - ref, axis=1).max() <= 1e-10
    # A callback alone (no rows kept) sees every state, the windows' last one carried on.
    seen = []
    assert mb.evolve(H, psi, times, rtol=1e-10, callback=lambda t, v: seen.append(v.copy())) is None
    assert np.linalg.norm(np.stack(seen) - ref, axis=1).max() <= 1e-10
    # A complex piece is not Hermitian: its times are walked by exact (Taylor) solves.
    lossy = mb.TimeDependentSum([(H0, 1.0), (H1, mb.PiecewiseConstant([0.0, 0.7], [0.2j, 1.0]))])
    got = mb.evolve(lossy, psi, np.linspace(0.1, 0.6, 6), rtol=1e-10)
    expected = [sl.expm(-1j * t * (M0 + 0.2j * M1)) @ psi for t in np.linspace(0.1, 0.6, 6)]
    assert np.linalg.norm(got - np.stack(expected), axis=1).max() <= 1e-9
    # Linear pieces: kinks at the knots are integrated across exactly.
    ramp = mb.PiecewiseLinear([0.0, 1.0, 2.0], [0.0, 1.0, -1.0])
    ref = _reference([H0, H1], [1.0, ramp], psi, np.array([2.5]))
    got = mb.evolve(mb.TimeDependentSum([(H0, 1.0), (H1, ramp)]), psi, 2.5, rtol=1e-9)
    assert np.linalg.norm(got - ref[0]) <= 1e-9
    # A time-independent sum agrees with the constant evolution.
    same = mb.evolve(mb.TimeDependentSum([(H0, 2.0), (H1, -1.0)]), psi, 1.3, rtol=1e-12)
    assert np.linalg.norm(same - mb.evolve(2.0 * H0 - H1, psi, 1.3, rtol=1e-12)) <= 2e-12


def test_landau_zener_sweep_and_periodic_drive():
    # H = v t Z / 2 + g X / 2 from t = -T to T: the diabatic state survives with
    # probability exp(-pi g^2 / (2 v)), up to corrections of order g / (v T).
    v, g, T = 4.0, 1.0, 20.0
    Z, X = mb.PauliSum([(0.5, "Z")]), mb.PauliSum([(0.5 * g, "X")])
    sweep = lambda t: v * (t - T)  # noqa: E731
    start = np.array([1, 0], dtype=complex)
    out = mb.evolve(mb.TimeDependentSum([(Z, sweep), (X, 1.0)]), start, 2 * T, rtol=1e-6)
    assert np.linalg.norm(out - _reference([Z, X], [sweep, 1.0], start, np.array([2 * T]))[0]) <= 1e-6
    assert abs(abs(out[0]) ** 2 - math.exp(-math.pi * g**2 / (2 * v))) < 0.02
    # A resonant drive on a qubit: Rabi oscillation over 20 periods.
    w, a = 2.0, 0.1
    H = mb.TimeDependentSum([(mb.PauliSum([(0.5 * w, "Z")]), 1.0), (mb.PauliSum([(a, "X")]), lambda t: math.cos(w * t))])
    period = 2 * math.pi / w
    times = np.arange(1, 21) * period
    ref = _reference([mb.PauliSum([(0.5 * w, "Z")]), mb.PauliSum([(a, "X")])], [1.0, lambda t: math.cos(w * t)],
                     np.array([1, 0], dtype=complex), times)
    got = mb.evolve(H, np.array([1, 0], dtype=complex), times, rtol=1e-8)
    assert np.linalg.norm(got - ref, axis=1).max() <= 1e-8


def _rough_cases(rng):
    """Coefficients that are not smooth everywhere, each as (name, H, parts, coefficients,
    psi, times, breakpoints of the reference, rtols); none tells the walk where."""
    A, B = mb.PauliSum(random_terms(rng, 5, 8)), mb.PauliSum(random_terms(rng, 5, 8))
    A3, B3 = mb.PauliSum(random_terms(rng, 3, 6)), mb.PauliSum(random_terms(rng, 3, 6))
    Z, X = mb.PauliSum([(1.0, "Z")]), mb.PauliSum([(1.0, "X")])
    up = np.array([1, 0], dtype=complex)
    stairs = lambda t: 0.5 * math.floor(t)  # noqa: E731
    flat_then_steep = mb.PiecewiseLinear([0.0, 5.0, 5.2], [0.0, 0.0, 20.0])
    s1 = mb.PiecewiseLinear([0.0, 0.3, 1.1, 2.0], [1.0, -2.0, 0.5, 3.0])
    s2 = mb.PiecewiseLinear([0.5, 1.5], [0.0, 2.0])
    kink = lambda t: abs(math.sin(3.0 * t))  # noqa: E731
    vee = lambda t: 3.0 * abs(t - 0.7)  # noqa: E731
    pulse = lambda t: 30.0 * math.exp(-0.5 * ((t - 1.234) / 0.01) ** 2)  # noqa: E731
    return [
        ("jumps of a callable", [(A, 1.0), (B, stairs)], random_state(rng, 5), [2.5, 5.5], [1, 2, 3, 4, 5]),
        ("flat, then steep", [(X, 1.0), (Z, flat_then_steep)], up, [6.0], [5.0, 5.2]),
        ("linear schedules", [(A3, s1), (B3, s2)], random_state(rng, 3), [0.7, 1.6, 2.5], [0.3, 0.5, 1.1, 1.5, 2]),
        ("|sin 3t|", [(A, 1.0), (B, kink)], random_state(rng, 5), [1.0, 2.5], [math.pi / 3, 2 * math.pi / 3]),
        ("a kink of a callable", [(X, 1.0), (Z, vee)], up, [1.5, 0.2], [0.7]),
        ("a pulse of width 0.01", [(Z, 1.0), (X, pulse)], up, [3.0], [1.19, 1.28]),
    ]


@pytest.mark.parametrize("case", range(6))
def test_jumps_kinks_pulses_and_schedules_meet_rtol_unannounced(case, rng):
    name, terms, psi, times, breaks = _rough_cases(rng)[case]
    H = mb.TimeDependentSum(terms)
    ref = _reference([h for h, _ in terms], [f for _, f in terms], psi, times, breaks)
    for rtol in (1e-4, 1e-7, 1e-10):
        got = mb.evolve(H, psi, times, rtol=rtol)
        assert np.linalg.norm(got - ref, axis=-1).max() <= rtol * np.linalg.norm(psi), (name, rtol)
    # Named breakpoints end steps there: the same accuracy without the search.
    named = mb.TimeDependentSum(terms, breakpoints=breaks)
    out, info = mb.evolve_with_info(named, psi, times[0], rtol=1e-9)
    assert np.linalg.norm(out - ref[0]) <= 1e-9 and info["singular_steps"] == 0, name
    assert info["estimated_error"] <= 1e-9 and info["terms"] >= info["steps"] > 0


def test_long_sweeps_at_tight_rtol_and_times_past_any_walk():
    # A smooth Landau-Zener sweep over [0, 2T]: rtol near the double precision is met up
    # to the rounding floor, not refused.
    T = 100.0
    Z, X = mb.PauliSum([(1.0, "Z")]), mb.PauliSum([(0.5, "X")])
    sweep = lambda t: 4.0 * (t - T) / T  # noqa: E731
    H = mb.TimeDependentSum([(Z, sweep), (X, 1.0)])
    up = np.array([1, 0], dtype=complex)
    ref = _reference([Z, X], [sweep, 1.0], up, [2 * T])[0]
    assert np.linalg.norm(mb.evolve(H, up, 2 * T, rtol=1e-10) - ref) <= 1e-10
    tight = mb.evolve(H, up, 2 * T, rtol=1e-12)
    assert np.linalg.norm(tight - ref) <= 3e-11  # the reference's own error at 1e-13
    # A walk of 1e17 steps is refused with the reason, not overflowed or run for days.
    with pytest.raises(ValueError, match="too many to run"):
        mb.evolve(mb.TimeDependentSum([(Z, math.cos), (X, 1.0)]), up, 1e15)


def test_sampling_closes_in_on_jumps_and_kinks_and_lets_smooth_steps_be():
    from morbizet._driven_walk import DrivenWalk

    Z, X = mb.PauliSum([(1.0, "Z")]), mb.PauliSum([(1.0, "X")])

    def walk_of(f):
        return DrivenWalk(mb.TimeDependentSum([(X, 1.0), (Z, f)]), "auto", 1, None, None, None)

    # Smooth over the whole span at 33 points: nothing is cut.
    assert walk_of(math.sin)._smooth_span(0.0, 1.0, 1e-10) == (1.0, False)
    # A jump and a kink at 0.3: the step ends at it, to far below rtol, and the next one
    # from there is smooth again.
    for f in (lambda t: 1.0 if t > 0.3 else -1.0, lambda t: abs(t - 0.3)):
        walk = walk_of(f)
        span, singular = walk._smooth_span(0.0, 1.0, 1e-10)
        assert not singular and abs(span - 0.3) < 1e-10, span
        assert walk._smooth_span(span, 1.0 - span, 1e-10) == (1.0 - span, False)
    # Unresolved at every scale (an essential singularity at 0.3): one tiny step.
    walk = walk_of(lambda t: math.sin(1.0 / (t - 0.3)) if t > 0.3 else 0.0)
    assert walk._smooth_span(0.3, 0.5, 1e-10) == (2.0**-44, True)
    # The plan of a check: equal steps to the next time, two moves in one check where
    # both fit in three steps, never more than three steps.
    walk = DrivenWalk(mb.TimeDependentSum([(X, 1.0), (Z, math.cos)]), "auto", 1, None, None, None)
    assert walk._plan(0.0, 1.0, 0.6, 1e-6, None) == (1e-6, [0.5, 1.0], None)
    assert walk._plan(0.0, 1.0, 0.3, 1e-6, None)[1] == [0.25, 0.5, 0.75]
    assert walk._plan(0.0, 0.1, 0.1, 1e-6, (0.3, 1e-7)) == (1e-7, [0.1, 0.2, 0.3], 0)
    assert walk._plan(1.0, 0.0, 0.6, 1e-6, None)[1] == [0.5, 0.0]


def test_driven_statistics_breakpoints_and_bad_breakpoints(rng):
    n = 3
    H0, H1 = mb.PauliSum(random_terms(rng, n, 5)), mb.PauliSum(random_terms(rng, n, 5))
    psi = random_state(rng, n)

    def pulse(t):
        return math.exp(-0.5 * ((t - 0.5) / 0.003) ** 2)

    pulse.breakpoints = lambda: [0.47, 0.53]  # a callable may carry its own
    H = mb.TimeDependentSum([(H0, 1.0), (H1, pulse)], breakpoints=[0.25])
    assert H.breakpoints.tolist() == [0.25, 0.47, 0.53] and "breakpoints=" in repr(H)
    out, info = mb.evolve_with_info(H, psi, 1.0, rtol=1e-9, max_step=0.2)
    ref = _reference([H0, H1], [1.0, pulse], psi, [1.0], [0.47, 0.53])[0]
    assert np.linalg.norm(out - ref) <= 1e-9
    assert info["integrator"] == "series" and info["method"] == "auto" and info["rejected"] >= 0
    assert info["checks"] == info["steps"] > 0 and info["applications"] == 2 * info["terms"] > 0
    assert 0 < info["estimated_error"] <= 1e-9
    # A named method runs its solver on the CF4 steps' exponentials.
    out, info = mb.evolve_with_info(H, psi, 1.0, rtol=1e-9, max_step=0.2, method="chebyshev")
    assert np.linalg.norm(out - ref) <= 1e-9 and info["integrator"] == "cf4" and info["terms"] == 0
    assert info["exponentials"] >= 2 * (info["steps"] + info["checks"]) and info["applications"] > info["exponentials"]
    assert 0 < info["estimated_error"] <= 1e-9
    # Piecewise constant: exact pieces, no steps; t = 0 returns psi.
    pieces = mb.TimeDependentSum([(H0, 1.0), (H1, mb.PiecewiseConstant([0.0, 0.4], [1.0, 2.0]))])
    _, info = mb.evolve_with_info(pieces, psi, 1.0)
    assert info["integrator"] == "exact" and info["steps"] == 0 and info["exponentials"] == 2
    assert np.array_equal(mb.evolve_with_info(pieces, psi, 0.0)[0], psi)
    for bad, error in (([math.nan], ValueError), ([[0.1]], TypeError), ("0.1", TypeError)):
        with pytest.raises(error, match="breakpoints"):
            mb.TimeDependentSum([(H0, 1.0)], breakpoints=bad)
    with pytest.raises(TypeError, match="max_step"):
        mb.evolve_with_info(H0, psi, 1.0, max_step=0.1)


def test_driven_keywords_methods_threads_and_sectors(rng):
    n = 6
    hop = mb.PauliSum(heisenberg_terms(n))
    field = mb.PauliSum([(1.0, "I" * k + "Z" + "I" * (n - k - 1)) for k in range(n)])
    H = mb.TimeDependentSum([(hop, 1.0), (field, lambda t: 0.5 * math.cos(t))])
    psi = random_state(rng, n)
    times = [0.4, 1.2]
    ref = _reference([hop, field], [1.0, lambda t: 0.5 * math.cos(t)], psi, np.array(times))
    for method in ("auto", "chebyshev", "taylor", "krylov"):
        got = mb.evolve(H, psi, times, method=method, rtol=1e-8)
        assert np.linalg.norm(got - ref, axis=1).max() <= 1e-8, method
    one = mb.evolve(H, psi, times, threads=1, max_step=0.05)
    assert one.tobytes() == mb.evolve(H, psi, times, threads=2, max_step=0.05).tobytes()
    values = mb.evolve(H, psi, times, observables=field, rtol=1e-8)
    assert np.allclose(values, [np.vdot(r, _matrix(field) @ r).real for r in ref], atol=1e-8)
    seen = []
    mb.evolve(H, psi, times, callback=lambda t, s: seen.append((t, s.copy())))
    assert [t for t, _ in seen] == times
    # Heisenberg hopping and a Z field keep the number of up spins: a sector of 3 of 6.
    sector = mb.Sector(n, weight=3)
    start = psi[sector.basis] / np.linalg.norm(psi[sector.basis])
    inside = mb.evolve(H, start, times, sector=sector, rtol=1e-9)
    whole = mb.evolve(H, sector.embed(start), times, rtol=1e-9)
    assert np.linalg.norm(np.stack([sector.embed(r) for r in inside]) - whole) <= 3e-9
    # A driven Ising term keeps the weight and the global flip as well: the sector plan,
    # made once and reweighted per exponential, gives the same bits on any thread count.
    bonds = mb.PauliSum([(1.0, "I" * k + "ZZ" + "I" * (n - k - 2)) for k in range(n - 1)])
    flipped = mb.TimeDependentSum([(hop, 1.0), (bonds, lambda t: math.sin(2.0 * t))])
    sector = mb.Sector(n, weight=3, spin_flip=1)
    start = rng.normal(size=sector.dim) + 1j * rng.normal(size=sector.dim)
    start /= np.linalg.norm(start)
    one = mb.evolve(flipped, start, times, sector=sector, rtol=1e-9, threads=1)
    assert one.tobytes() == mb.evolve(flipped, start, times, sector=sector, rtol=1e-9, threads=2).tobytes()
    whole = mb.evolve(flipped, sector.embed(start), times, rtol=1e-9)
    assert np.linalg.norm(np.stack([sector.embed(r) for r in one]) - whole) <= 3e-9
    # A complex weight makes the combination non-Hermitian: auto runs Taylor, a
    # Hermitian-only method refuses it.
    damped = mb.TimeDependentSum([(hop, 1.0), (field, lambda t: 0.1j)])
    expected = mb.evolve(hop + 0.1j * field, psi, 0.5, rtol=1e-12)
    assert np.linalg.norm(mb.evolve(damped, psi, 0.5, rtol=1e-10) - expected) <= 1e-9
    with pytest.raises(ValueError, match="Hermitian"):
        mb.evolve(damped, psi, 0.5, method="chebyshev")


@pytest.mark.parametrize("call, error, fragment", [
    (lambda h: mb.TimeDependentSum([]), ValueError, "at least one"),
    (lambda h: mb.TimeDependentSum([(h, "x")]), TypeError, "callable"),
    (lambda h: mb.TimeDependentSum([(h, 1.0), (mb.PauliSum([(1.0, "X")]), 1.0)]), ValueError, "qubits"),
    (lambda h: mb.PiecewiseConstant([0.0, 0.0], [1.0, 2.0]), ValueError, "strictly increasing"),
    (lambda h: mb.PiecewiseLinear([0.0, 1.0], [1.0]), ValueError, "one number per time"),
    (lambda h: mb.evolve(mb.TimeDependentSum([(h, lambda t: "a")]), [1, 0, 0, 0], 1.0), TypeError, "return a number"),
    (lambda h: mb.evolve(mb.TimeDependentSum([(h, lambda t: math.inf)]), [1, 0, 0, 0], 1.0), ValueError, "finite"),
    (lambda h: mb.evolve(mb.TimeDependentSum([(h, 1.0)]), [1, 0, 0, 0], 1.0, max_step=0), ValueError, "max_step"),
    (lambda h: mb.evolve(h, [1, 0, 0, 0], 1.0, max_step=0.1), TypeError, "TimeDependentSum"),
    (lambda h: mb.evolve_imaginary(h, [1, 0, 0, 0], -1.0), ValueError, ">= 0"),
    (lambda h: mb.evolve_imaginary(h, [1, 0, 0, 0], [2.0, 1.0]), ValueError, "non-decreasing"),
])
def test_bad_driven_and_imaginary_input(call, error, fragment):
    with pytest.raises(error, match=fragment):
        call(mb.PauliSum([(1.0, "XX"), (0.5, "ZI")]))


def _ground_truth(M, psi, beta):
    """exp(-beta M) psi normalised and ln of its norm, by the eigendecomposition."""
    w, V = np.linalg.eigh(M)
    c = V.conj().T @ psi
    v = V @ (np.exp(-beta * (w - w[0])) * c)
    return v / np.linalg.norm(v), -beta * w[0] + math.log(np.linalg.norm(v))


@pytest.mark.parametrize("beta", [0.0, 0.05, 1.0, 30.0, 1e4 / 30])
def test_imaginary_time_against_the_eigendecomposition(beta, rng):
    n = 6
    H = mb.PauliSum(heisenberg_terms(n) + [(0.3, "ZIIIII"), (1.5, "IIIIII")])
    M = _matrix(H)
    psi = 3.0 * random_state(rng, n)
    state, log_norm = mb.evolve_imaginary(H, psi, beta, rtol=1e-9)
    ref, ref_log = _ground_truth(M, psi, beta)
    assert np.linalg.norm(state - ref) <= 1e-8
    assert abs(log_norm - ref_log) <= 1e-9 * max(1.0, abs(ref_log))
    # A grid, observables on the normalised state, the spectral interval found once.
    betas = [0.0, beta / 3, beta]
    values, logs = mb.evolve_imaginary(H, psi, betas, observables=[H, mb.PauliSum([(1.0, "ZZIIII")])])
    for b, row, log in zip(betas, values, logs):
        r, rl = _ground_truth(M, psi, b)
        assert abs(row[0] - np.vdot(r, M @ r).real) <= 1e-7 * np.abs(M).max()
        assert abs(log - rl) <= 1e-8 * max(1.0, abs(rl))


def test_imaginary_time_of_any_h_threads_and_sectors(rng):
    n = 5
    # Non-Hermitian: Taylor on -iH in chunks, against the dense exponential.
    G = mb.PauliSum(random_terms(rng, n, 8, hermitian=False, identity=0.2 + 0.5j))
    psi = random_state(rng, n)
    for beta in (0.4, 3.0):
        state, log_norm = mb.evolve_imaginary(G, psi, beta, rtol=1e-10)
        v = sl.expm(-beta * _matrix(G)) @ psi
        assert np.linalg.norm(state - v / np.linalg.norm(v)) <= 1e-9
        assert abs(log_norm - math.log(np.linalg.norm(v))) <= 1e-9
    # Far beyond the double range of exp(-beta H) itself: against the shifted exponential.
    beta = 1e3 / sum(abs(c) for c, s in G.terms if s != "I" * n)
    lowest = min(np.linalg.eigvals(_matrix(G)).real)
    v = sl.expm(-beta * (_matrix(G) - lowest * np.eye(2**n))) @ psi
    state, log_norm = mb.evolve_imaginary(G, psi, beta, rtol=1e-10, progress=True)
    assert np.linalg.norm(state - v / np.linalg.norm(v)) <= 1e-8
    assert abs(log_norm - (math.log(np.linalg.norm(v)) - beta * lowest)) <= 1e-9 * abs(beta * lowest)
    # Huge beta |H| without overflow; the ground state of a chain with a gap.
    H = mb.PauliSum(heisenberg_terms(8))
    state, log_norm = mb.evolve_imaginary(H, random_state(rng, 8), 2e3)
    e0 = np.linalg.eigvalsh(_matrix(H))[0]
    assert abs(H.expectation(state).real - e0) <= 1e-8 * abs(e0)
    assert abs(log_norm / 2e3 + e0) <= 0.01
    # Bits do not depend on the thread count; a sector gives the embedded result.
    psi = random_state(rng, 8)
    one = mb.evolve_imaginary(H, psi, 5.0, threads=1)
    two = mb.evolve_imaginary(H, psi, 5.0, threads=2)
    assert one[0].tobytes() == two[0].tobytes() and one[1] == two[1]
    sector = mb.Sector(8, weight=4)
    start = psi[sector.basis]
    inside, log_inside = mb.evolve_imaginary(H, start, 5.0, rtol=1e-10, sector=sector)
    whole, log_whole = mb.evolve_imaginary(H, sector.embed(start), 5.0, rtol=1e-10)
    assert np.linalg.norm(sector.embed(inside) - whole) <= 1e-9 and abs(log_inside - log_whole) <= 1e-9
    zero, log_zero = mb.evolve_imaginary(H, np.zeros(256), 1.0)
    assert not zero.any() and log_zero == -math.inf


def test_driven_walks_any_order_of_times_and_stops_with_what_it_finished(pair, rng):
    n, H0, H1 = pair
    f = lambda t: 1.0 + 0.5 * math.sin(3.0 * t)  # noqa: E731
    H = mb.TimeDependentSum([(H0, f), (H1, mb.PiecewiseLinear([-1.0, 1.0], [0.0, 2.0]))])
    psi = random_state(rng, n)
    M0, M1 = _matrix(H0), _matrix(H1)
    ramp = H.terms[1][1]

    def exact(t):
        sol = solve_ivp(lambda s, y: -1j * (f(s) * (M0 @ y) + ramp(s) * (M1 @ y)), (0.0, t), psi, rtol=1e-13,
                        atol=1e-13, method="DOP853")
        return sol.y[:, -1]

    times = [0.6, -0.8, -0.8, 0.2]
    got = mb.evolve(H, psi, times, rtol=1e-9)
    assert np.linalg.norm(got - np.stack([exact(t) for t in times]), axis=1).max() <= 1e-9
    assert got[1].tobytes() == got[2].tobytes()  # a repeated time costs nothing
    np.testing.assert_allclose(H.at(0.5).to_sparse().toarray(), f(0.5) * M0 + 1.5 * M1, atol=1e-15)

    def stop(t, state):
        if t < 0:
            raise KeyboardInterrupt

    with pytest.raises(mb.EvolutionInterrupted) as info:
        mb.evolve(H, psi, times, rtol=1e-9, callback=stop, return_states=True)
    assert info.value.completed == 1
    assert np.allclose(info.value.states[0], got[0]) and np.isnan(info.value.states[1:]).all()


def test_one_table_of_methods_serves_the_module_and_the_package():
    import _morbizet as mz

    rows = mz._methods()
    names = [row["name"] for row in rows]
    assert names == ["chebyshev", "taylor", "krylov"] and list(mb._evolve.METHODS) == ["auto", *names]
    G = mb.PauliSum([(1.0, "XY"), (0.5j, "ZI")])
    for row in rows:
        run = lambda: mz._solve(row["name"], G._hamiltonian(), np.array([1, 0, 0, 0], dtype=complex), 0.3, 1e-8, 1)  # noqa: E731
        if row["needs_hermitian"]:
            with pytest.raises(ValueError, match=f"the {row['name']} solver needs a Hermitian H"):
                run()
        else:
            assert "interval" in run()[1] if row["reports_interval"] else "interval" not in run()[1]
