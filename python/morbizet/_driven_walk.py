"""The evolution under a driven H(t) = sum_j f_j(t) H_j from one time to the next: exact
solves where the coefficients are constant; where they vary, the Taylor series in time
of the exact solution under the coefficients' interpolating polynomials (method "auto"),
or a fourth-order commutator-free Magnus integrator with every step checked (a named
method)."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _arguments, _core
from ._distributed import Session
from ._driven import PiecewiseConstant, PiecewiseLinear, TimeDependentSum

# Commutator-free Magnus of order four with two exponentials (Blanes and Moan, Appl.
# Numer. Math. 56 (2006) 1519; Alvermann and Fehske, J. Comput. Phys. 230 (2011) 5930,
# "CF4:2"): with H_1, H_2 at the Gauss-Legendre nodes t + (1/2 -+ sqrt(3)/6) h,
# U(t + h, t) = exp(-i h (A2 H_1 + A1 H_2)) exp(-i h (A1 H_1 + A2 H_2)) + O(h^5).
_NODES = (0.5 - math.sqrt(3.0) / 6.0, 0.5 + math.sqrt(3.0) / 6.0)
_A1 = 0.25 + math.sqrt(3.0) / 6.0
_A2 = 0.25 - math.sqrt(3.0) / 6.0
# Step control by checks on every step: two or three steps of h_i kept, compared with one
# step over their whole length L. With local errors e(h) ~ C h^5 the kept steps' error is
# |kept - one| sum h_i^5 / (L^5 - sum h_i^5), 1/15 for two equal halves (step doubling:
# Hairer, Norsett and Wanner, Solving ODEs I, section II.4), 1/80 for three thirds;
# asymptotically exact on a smooth H(t).
_ORDER = 4
# Where a move needs many such steps, a check of one, two and four steps over its length
# L instead: CF4:2 is symmetric, so its error has only odd powers of h locally and the
# extrapolation R(h) = (16 S(h/2) - S(h)) / 15 removes the h^5 term and leaves one of h^7
# (Richardson; Hairer, Norsett and Wanner, section II.9). The states of four steps and of
# two give R over L/4 and L/2, those of two and of one R over L/2 and L; the first is
# kept, and |R_4 - R_2| / 63 estimates its error, asymptotically exactly, the way the
# difference of two steps and one estimates a CF4 step's. It costs 14 exponentials.
_EXTRAPOLATED_ORDER = 6
_EXTRAPOLATED_EXPONENTIALS = 14
# The shares of a check's tolerance for the exponentials of its one, two and four steps:
# the kept state takes 16/15 of the four steps' errors and 1/15 of the two steps', a
# twentieth of the tolerance together; the one step reaches only the estimate, by 1/945.
_EXTRAPOLATED_SHARES = (5.0, 0.375, 0.0234)
# The first extrapolated check is tried over this many CF4 steps: its error falls as h^7,
# so it is often this much longer; one that fails says how long to make the next.
_FIRST_LONG = 16.0
_SAFETY = 0.9
_MOST_GROWTH = 4.0
_LEAST_GROWTH = 0.2
# A step may end a little past where it was aimed so as to land on the next boundary.
_STRETCH = 1.05
# A check covers two or three steps, so that a move needs no more than it asks for.
_MOST_PARTS = 3
# The exponentials' share of a step's tolerance: those of the two kept steps add to the
# step's error, so they get a twentieth of it and the integrator the rest. The whole-length
# step only enters the estimate, divided by 15 or more (see above), so its exponentials
# may err by up to this multiple of the tolerance and still move the estimate by a tenth
# of it at most. None is asked for less than _LEAST_SOLVER_RTOL.
_SOLVER_SHARE = 0.05
_WHOLE_SHARE = 1.5
_LEAST_SOLVER_RTOL = 1e-15
# Rounding: a step is within tolerance when its estimate is below this many roundings
# of a unit state per radian of H(t) it turns (at least one), so that rtol near the
# double precision is met up to that floor instead of driving the step to nothing.
_ROUNDING = 32.0 * np.finfo(float).eps
# Each callable is sampled at the 33 Chebyshev points of a step, pulled inside it by a
# relative 2^-40 so that a value right at a boundary (where a schedule or a named
# breakpoint may jump) is never taken, and a jump closer than that to one costs at most
# 2^-40 of the step times the jump; its Chebyshev coefficients from the 17th on estimate
# how far it is from the polynomial the samples resolve, which must stay within
# _RESOLUTION_SHARE of the step's tolerance.
_SAMPLES = 32
_SAMPLED_AT = np.cos(np.pi * np.arange(_SAMPLES + 1) / _SAMPLES) * (1.0 - 2.0**-40)
_RESOLUTION_SHARE = 0.25
# Around a jump or a kink the steps shrink to this resolution relative to |t|; the
# unresolved piece is then crossed by one unchecked step.
_TINY = 2.0**-44
# A walk that would need more steps than this is refused rather than run for days.
_MOST_STEPS = 1e10
# The series integrator: over a step, each coefficient is replaced by the polynomial that
# interpolates it at the 33 sample points, truncated to the lowest degree whose dropped
# Chebyshev coefficients leave it within _FIT_SHARE of the step's tolerance (at most
# _MOST_DEGREE: beyond that the step is cut), and the evolution under those polynomials
# is summed as a Taylor series in time to within the rest. A step is lengthened while it
# takes fewer than _FEWEST_TERMS terms and shortened past _MOST_TERMS; one that does not
# converge in _LIMIT_TERMS is halved. The first is the length over which H(t) turns by
# _FIRST_TURN radians. A step turns by at most _MOST_TURN radians (by the parts' norm
# bounds and the coefficients' values): the series' terms peak near turn^turn / turn! times |psi|, and the rounding
# of their sum, about 4 eps times the terms times that peak, grows with it. A step whose
# rounding passes half its tolerance is halved unless its peak stays within _PEAK times
# |psi| per radian turned (the rounding floor, as for any solver).
_MOST_TURN = 16.0
# A step holds the states of the output times it covers: this many bytes of them at most.
_DENSE_OUTPUT_BYTES = 2**30
_PEAK = 8.0
_FIT_SHARE = 0.05
# The monomial coefficients of a step's polynomial may sum to at most this multiple of its
# Chebyshev ones (beyond, evaluating them would cancel away digits: the step is cut).
_MOST_CANCELLATION = 1e3
_MOST_DEGREE = 12
_FEWEST_TERMS = 32
_MOST_TERMS = 56
_LIMIT_TERMS = 100
_FIRST_TURN = 4.0
# Squared norms are summed in blocks of this many amplitudes, each block's sum
# identical on every cut of the state, then exactly over the blocks: the step sizes,
# and so the results, do not depend on the thread or process count.
_NORM_BLOCK = 64


class DrivenWalk:
    """Evolves a state under a TimeDependentSum from one time to the next, keeping the
    step size between calls. method: a name of the package's methods ("auto" included).
    share(span): the error allowed, relative to |psi|, for a move of span along the walk
    (used to let one checked step serve two moves); times: the grid walked, in order."""

    def __init__(self, H: TimeDependentSum, method: str, threads: int, session: Session | None, space: Any,
                 max_step: float | None, share: Callable[[float], float] | None = None,
                 times: NDArray[np.float64] | None = None) -> None:
        self.H = H
        self.method = method
        self.threads = threads
        self.session = session
        self.space = space
        self.max_step = max_step
        self.share = share
        self.times = times if times is not None else np.empty(0)
        self.visited = 0  # the next index of times to be reached
        # The parts' action on the sector or the processes' slices, planned once.
        self.kept: Any = None
        self.step: float | None = None
        self.long: float | None = None  # the length of an extrapolated check
        self.norm: float | None = None  # |psi| at the start of advance
        self.found: list[float] = []  # jumps and kinks located by sampling
        # States already reached for the next moves: (from state, start, end, state at end).
        self.ahead: list[tuple[Any, float, float, Any]] = []
        # The Taylor series in time where method is "auto".
        self.series = method == "auto" and not H._piecewise_constant
        self.drive: Any = None
        integrator = "exact" if H._piecewise_constant else "series" if self.series else "cf4"
        self.stats = {"integrator": integrator, "steps": 0, "checks": 0, "extrapolated": 0, "rejected": 0,
                      "singular_steps": 0, "exponentials": 0, "terms": 0, "applications": 0, "estimated_error": 0.0}

    def advance(self, psi: _core.State, start: float, end: float, tol: float) -> _core.State:
        """psi at start evolved to end, within tol * |psi| of the exact state."""
        following = self._following(end)
        if self.ahead:
            source, a, b, state = self.ahead.pop(0)
            if source is psi and a == start and b == end:
                return state
            self.ahead = []
        span = end - start
        if span == 0.0:
            return psi
        direction = 1.0 if span > 0 else -1.0
        edges = [start, *self._boundaries(start, end), end]
        scale = self.norm = self._norm(psi)
        rate = tol / abs(span)
        for a, b in zip(edges[:-1], edges[1:]):
            if self.H._piecewise_constant:
                psi = self._exponential(self.H.weights(0.5 * (a + b)), psi, b - a, tol * abs(b - a) / abs(span))
                continue
            ahead = None
            if b == end and following is not None and self.share is not None:
                c = following
                if (c - end) * direction > 0 and not self._boundaries(end, c, closed=True):
                    ahead = (c, self.share(abs(c - end)) / abs(c - end))
            if self.series:
                psi = self._series(psi, a, b, rate, scale, b == end and following is not None)
            else:
                psi = self._magnus(psi, a, b, rate, scale, ahead)
        return psi

    def constant_run(self, now: float, times: NDArray[np.float64], k: int) -> tuple[int, Any]:
        """For a sum constant between breakpoints: the end of the run of times from k on
        that stay inside the piece the walk is in at now, toward times[k] (no move of the
        run crosses a breakpoint), and that piece's H where it is Hermitian apart from its
        identity part; (k, None) where there is no such run."""
        first = k
        while first < times.size and times[first] == now:
            first += 1
        if first == times.size or not self.H._piecewise_constant:
            return k, None
        middle = 0.5 * (now + float(times[first]))
        points = np.concatenate([self.H._breakpoints, self.found]) if self.found else self.H._breakpoints
        below, above = points[points <= min(now, times[first])], points[points >= max(now, times[first])]
        lo = float(below.max()) if below.size else -math.inf
        hi = float(above.min()) if above.size else math.inf
        if ((points > min(now, times[first])) & (points < max(now, times[first]))).any():
            return k, None
        weights = self.H.weights(middle)
        if not (self.H._hermitian_parts and all(w.imag == 0 for w in weights)):
            return k, None
        end = first
        while end < times.size and lo <= times[end] <= hi:
            end += 1
        self.visited = end
        return end, self.H._compiled().combine(weights)

    def _following(self, end: float) -> float | None:
        """The time the walk goes to after end, where it moves on from end."""
        times, k = self.times, self.visited
        while k < times.size and times[k] != end:
            k += 1
        if k == times.size:
            return None
        self.visited = k + 1
        while k < times.size and times[k] == end:
            k += 1
        return float(times[k]) if k < times.size else None

    def _boundaries(self, start: float, end: float, closed: bool = False) -> list[float]:
        """The breakpoints strictly between start and end (from start on, with closed), in
        the order walked."""
        points = np.concatenate([self.H._breakpoints, self.found]) if self.found else self.H._breakpoints
        direction = 1.0 if end > start else -1.0
        after = (points - start) * direction
        inside = points[((after >= 0) if closed else (after > 0)) & ((points - end) * direction < 0)]
        return sorted(inside.tolist(), reverse=direction < 0)

    def _magnus(self, psi: _core.State, a: float, b: float, rate: float, scale: float,
                ahead: tuple[float, float] | None) -> _core.State:
        """From a to b by CF4:2 steps checked a few at a time, each check within
        rate * (time it covers) * scale (an error per unit time, so that the errors add
        up to the interval's share). ahead = (c, rate at c): the next move of the walk,
        from b to c, which one check may cover with a step ending at b; the state at c is
        then kept for that move."""
        direction = 1.0 if b > a else -1.0
        t = a
        h = self.step if self.step is not None else self._first_step(a)
        accepted = 0
        while (b - t) * direction > 0:
            if self.max_step is not None:
                h = min(h, self.max_step)
            remaining = abs(b - t)
            if accepted >= 16 and remaining > _MOST_STEPS * h:
                raise ValueError(f"the driven walk from t = {t!r} to {b!r} would take about {remaining / h:.2g} steps "
                                 f"of about {h:.3g} (the step that meets rtol there): too many to run")
            local_rate, points, middle = self._plan(t, b, h, rate, ahead)
            end = points[-1]
            span, singular = self._smooth_span(t, end - t, local_rate)
            if singular:
                # A jump or kink right at t: crossed by one step of the resolution, whose
                # error is within that length times |H(t)|.
                psi = self._step(psi, t, span, self._rounding(scale, span, t))
                self.stats["singular_steps"] += 1
                self.found.append(t)
                t = end if span == end - t else t + span
                continue
            if abs(span) < abs(end - t):
                span = math.copysign(min(abs(span), abs(b - t)), span)  # a cut check lands on b at most
                parts = 2 if abs(span) <= 2.0 * _STRETCH * h else _MOST_PARTS
                points = [t + span * k / parts for k in range(1, parts)] + [t + span]
                end, middle, local_rate = points[-1], None, rate
            if any(p == q for p, q in zip([t, *points[:-1]], points)):
                raise FloatingPointError(f"the driven step at t = {t!r} is below the resolution of t: the walk "
                                         "cannot go on in double precision (move the time origin closer)")
            extrapolated = self._extrapolated_span(t, b, h, points, rate, ahead)
            if extrapolated is not None:
                target, check_rate, pair = extrapolated
                state, reached, h, middle_state = self._extrapolated_check(psi, t, target, check_rate, scale, h, pair)
                if reached != t and middle_state is not None:
                    self.ahead = [(middle_state, b, reached, state)]
                    psi, t = middle_state, b
                else:
                    psi, t = state, reached
                accepted += 1
                continue
            tol = max(local_rate * abs(end - t) * scale, self._rounding(scale, end - t, t))
            solver = _SOLVER_SHARE * tol / len(points)
            states, at = [], t
            for p in points:
                states.append(self._step(states[-1] if states else psi, at, p - at, solver))
                at = p
            whole = self._step(psi, t, end - t, _WHOLE_SHARE * tol)
            tol -= _SOLVER_SHARE * tol
            lengths = np.abs(np.diff([t, *points]))
            parts_power = float((lengths ** (_ORDER + 1)).sum())
            error = math.sqrt(self._norm2(states[-1] - whole)) * parts_power / (
                abs(end - t) ** (_ORDER + 1) - parts_power)
            longest = float(lengths.max())
            factor = _SAFETY * (tol / error) ** (1.0 / _ORDER) if error > 0 else _MOST_GROWTH
            grown = longest * min(_MOST_GROWTH, max(_LEAST_GROWTH, factor))
            if error <= tol:
                self.stats["steps"] += len(points)
                self.stats["checks"] += 1
                self.stats["estimated_error"] += error / scale if scale > 0 else 0.0
                accepted += 1
                if middle is not None:
                    self.ahead = [(states[middle], b, end, states[-1])]
                    psi, t = states[middle], b
                else:
                    psi, t = states[-1], end
                # Steps cut short to land on a boundary only say that the next may be longer.
                h = max(h, grown) if longest < h else grown
            else:
                self.stats["rejected"] += 1
                h = grown
                if h < _TINY * max(1.0, abs(t)):
                    raise FloatingPointError(f"the driven step fell below {h:.3g} at t = {t!r}: H(t) varies too "
                                             "fast there for rtol (its coefficients are not smooth enough for the "
                                             "integrator's steps, or overflow)")
        self.step = h
        return psi

    def _series(self, psi: _core.State, a: float, b: float, rate: float, scale: float, extend: bool) -> _core.State:
        """From a to b in steps of the Taylor series in time, each within rate * (its
        length) * scale: the bound on the series' tail plus the coefficients' fit. With
        extend, the step that reaches b may go on over the walk's next moves (within
        their shares, up to the step length), their states kept for them in ahead."""
        if self.drive is None:
            parts = [h._hamiltonian() for h in self.H._series_parts()[0]]
            self.drive = (_core.distributed_drive(parts) if self.session is not None else
                          self.H._polynomial_drive() if self.space is None else
                          _core.polynomial_drive(parts, self.space))
        direction = 1.0 if b > a else -1.0
        upcoming = self._upcoming(b, direction, psi.size) if extend else []
        t = a
        h = self.step if self.step is not None else self._first_step(a) * 2.0 * _FIRST_TURN
        accepted = 0
        while (b - t) * direction > 0:
            if self.max_step is not None:
                h = min(h, self.max_step)
            remaining = abs(b - t)
            if accepted >= 16 and remaining > _MOST_STEPS * h:
                raise ValueError(f"the driven walk from t = {t!r} to {b!r} would take about {remaining / h:.2g} steps "
                                 f"of about {h:.3g} (the step that meets rtol there): too many to run")
            # The outputs of the step and the error each may carry: the moves' shares up to it.
            ends, budgets = [], []
            if remaining <= _STRETCH * h:
                ends, budgets = [b], [rate * remaining]
                for c, share in upcoming:
                    if abs(c - t) > _STRETCH * h:
                        break
                    ends.append(c)
                    budgets.append(budgets[-1] + share)
            else:
                ends, budgets = [t + direction * h], [rate * h]
            least = min(p / abs(e - t) for p, e in zip(budgets, ends))
            span, singular = self._smooth_span(t, ends[-1] - t, least)
            if singular:
                # A jump or kink right at t: crossed by one step of the resolution, whose
                # error is within that length times |H(t)|.
                span = direction * min(abs(span), remaining)
                psi = self._step(psi, t, span, self._rounding(scale, span, t))
                self.stats["singular_steps"] += 1
                self.found.append(t)
                t = b if abs(span) == remaining else t + span
                continue
            if span != ends[-1] - t:
                kept = [k for k, e in enumerate(ends) if abs(e - t) <= abs(span)]
                if kept:
                    ends, budgets = [ends[k] for k in kept], [budgets[k] for k in kept]
                else:
                    ends, budgets = [t + span], [rate * abs(span)]
            if ends[-1] == t:
                raise FloatingPointError(f"the driven step at t = {t!r} is below the resolution of t: the walk "
                                         "cannot go on in double precision (move the time origin closer)")
            span = ends[-1] - t
            least = min(p / abs(e - t) for p, e in zip(budgets, ends))
            coefficients, fit = self._polynomials(t, span, least)
            terms = None
            turn = self._turn(coefficients, span) if coefficients is not None else 0.0
            if turn > _MOST_TURN:
                coefficients = None
            if coefficients is not None:
                tols = [max(p * scale - fit * abs(e - t) * scale, 0.5 * p * scale, self._rounding(scale, e - t, t))
                        for p, e in zip(budgets, ends)]
                states, info = _core.drive_step(self.drive, coefficients, psi, span, [(e - t) / span for e in ends],
                                                tols, _LIMIT_TERMS, self.threads, self.session)
                self.stats["applications"] += info["applications"]
                self.stats["terms"] += info["terms"]
                rounding = 4.0 * np.finfo(float).eps * info["terms"] * info["largest_term"]
                floor = info["largest_term"] <= _PEAK * scale * max(1.0, turn)
                # The tail and the misfit together within every output's budget (or its
                # rounding floor): the misfit may have taken more than half of it.
                within = all(tail + fit * abs(e - t) * scale <= max(p * scale, self._rounding(scale, e - t, t))
                             for tail, p, e in zip(info["tail_bounds"], budgets, ends))
                if info["converged"] and within and (rounding <= 0.5 * tols[-1] or floor):
                    terms = info["terms"]
            if terms is None:
                self.stats["rejected"] += 1
                h = 0.5 * abs(span)
                if h < _TINY * max(1.0, abs(t)):
                    raise FloatingPointError(f"the driven step fell below {h:.3g} at t = {t!r}: H(t) varies too "
                                             "fast there for rtol")
                continue
            error = info["tail_bounds"][-1] + fit * abs(span) * scale + rounding
            self.stats["steps"] += 1
            self.stats["checks"] += 1
            self.stats["estimated_error"] += error / scale if scale > 0 else 0.0
            accepted += 1
            grown = abs(span) * (min(8.0, _MOST_TERMS / max(terms, 1)) if terms < _FEWEST_TERMS else
                                 0.75 if terms > _MOST_TERMS else 1.0)
            # A step cut short (to land on b, or by a callable's resolution) says only
            # that the next may be longer.
            h = max(h, grown) if abs(span) < h else grown
            if ends[0] == b and len(ends) > 1:
                self.ahead = [(states[k - 1], ends[k - 1], ends[k], states[k]) for k in range(1, len(ends))]
            psi, t = states[0], ends[0]
        self.step = h
        return psi

    def _turn(self, coefficients: list[list[complex]], span: float) -> float:
        """About the radians H(t) turns over the step: |span| sum_j |H_j| max |p_j(s)|, the
        maxima taken at 17 points of [0, 1]."""
        norms = self.H._series_parts()[2]
        grid = np.linspace(0.0, 1.0, 17)
        return abs(span) * sum(n * float(np.abs(np.polynomial.polynomial.polyval(grid, p)).max())
                               for n, p in zip(norms, coefficients))

    def _upcoming(self, b: float, direction: float, amplitudes: int) -> list[tuple[float, float]]:
        """The walk's next output times after b that carry on in the same direction
        without a breakpoint, each with the share of its move: as many as
        _DENSE_OUTPUT_BYTES of states of this many amplitudes hold, at most 64."""
        times, k = self.times, self.visited
        out: list[tuple[float, float]] = []
        last = b
        most = min(64, _DENSE_OUTPUT_BYTES // (16 * max(amplitudes, 1)))
        while k < times.size and len(out) < most:
            c = float(times[k])
            k += 1
            if c == last:
                continue
            if (c - last) * direction <= 0 or self._boundaries(last, c, closed=True):
                break
            out.append((c, self.share(abs(c - last))))
            last = c
        return out

    def _polynomials(self, t: float, span: float, rate: float) -> tuple[list[list[complex]] | None, float]:
        """The coefficients of the series integrator's parts over [t, t + span] as
        polynomials in s = (time - t) / span, lowest power first, and the rate (relative
        to |psi|, per unit time) at which their misfit may move the state: the sum over
        parts of |H_j| times the dropped Chebyshev coefficients and the interpolant's own
        error estimate. None where a coefficient needs a degree past _MOST_DEGREE, or
        where its monomials would cancel."""
        polynomials: list[list[complex]] = []
        fit = 0.0
        for k in self.H._series_parts()[1]:
            if k is None:
                polynomials.append([1.0])
                continue
            f = self.H._coefficients[k]
            if isinstance(f, PiecewiseConstant):
                polynomials.append([self.H._value(k, t + 0.5 * span)])
                continue
            if isinstance(f, PiecewiseLinear):
                # Linear inside the step (its breakpoints end steps): two inner points.
                first, third = self.H._value(k, t + 0.25 * span), self.H._value(k, t + 0.75 * span)
                slope = 2.0 * (third - first)
                polynomials.append([first - 0.25 * slope, slope])
                continue
            norm = max(self.H._part_norms[k], np.finfo(float).tiny)
            cheb, floor = self._chebyshev(k, t, span)
            dropped = np.cumsum(np.abs(cheb[::-1]))[::-1]  # dropped[d]: sum of |cheb[j]| for j >= d
            allowed = max(self._fit_allowed(rate, k), floor)
            degree = next((d for d in range(_SAMPLES + 1) if d == _SAMPLES or dropped[d + 1] <= allowed), _SAMPLES)
            if degree > _MOST_DEGREE:
                return None, 0.0
            # What the polynomial leaves out and the interpolant's own error (as _resolved
            # estimates it), each beyond the samples' rounding: that much is the rounding
            # floor's, as for any solver.
            fit += norm * max(0.0, (float(dropped[degree + 1]) if degree < _SAMPLES else 0.0) - floor)
            fit += norm * max(0.0, float(dropped[_SAMPLES // 2]) - floor)
            # In x = 2 s - 1, then in s.
            in_x = np.polynomial.chebyshev.cheb2poly(cheb[:degree + 1])
            in_s = np.polynomial.Polynomial(in_x)(np.polynomial.Polynomial([-1.0, 2.0])).coef
            if float(np.abs(in_s).sum()) > _MOST_CANCELLATION * float(np.abs(cheb[:degree + 1]).sum()):
                return None, 0.0  # monomials that would cancel to far past rounding: a shorter step
            polynomials.append([complex(c) for c in in_s])
        return polynomials, fit

    def _extrapolated_span(self, t: float, b: float, h: float, points: list[float], rate: float,
                           ahead: tuple[float, float] | None) -> tuple[float, float, bool] | None:
        """Where an extrapolated check from t toward b costs fewer exponentials per unit
        of time than the CF4 check planned over points: its end, its error rate and
        whether it covers the next move too; None otherwise. Its length is the one it
        last asked for (_FIRST_LONG CF4 steps at first), cut into equal parts of the way
        to b and where a callable is not resolved; where this move and the next (ahead)
        are of one length and both fit, it covers both, b its middle."""
        direction = 1.0 if b > t else -1.0
        remaining = abs(b - t)
        longest = self.long if self.long is not None else _FIRST_LONG * h
        if self.max_step is not None:
            longest = min(longest, 4.0 * self.max_step)
        cf4 = (2 * len(points) + 2) / abs(points[-1] - t)
        if ahead is not None and abs(abs(ahead[0] - b) - remaining) <= 1e-9 * remaining and \
                2.0 * remaining <= _STRETCH * longest and _EXTRAPOLATED_EXPONENTIALS / (2.0 * remaining) < cf4:
            cut, singular = self._smooth_span(t, ahead[0] - t, min(rate, ahead[1]))
            if not singular and cut == ahead[0] - t:
                return ahead[0], min(rate, ahead[1]), True
        count = math.ceil(min(remaining / (_STRETCH * longest), 2.0**60))
        span = remaining / count
        if _EXTRAPOLATED_EXPONENTIALS / span >= cf4:
            return None
        cut, singular = self._smooth_span(t, direction * span, rate)
        if singular or abs(cut) < 4.0 * _TINY * max(1.0, abs(t)):
            return None
        return (b if count == 1 and cut == direction * span else t + cut), rate, False

    def _extrapolated_check(self, psi: _core.State, t: float, end: float, rate: float, scale: float, h: float,
                            middle: bool = False) -> tuple[_core.State, float, float, _core.State | None]:
        """One extrapolated check from t to end (see _EXTRAPOLATED_ORDER): the state at
        end and the time reached when it passes (psi and t when not), the CF4 step the
        four steps' own check asks for, and with middle the extrapolated state halfway
        (from two of the four steps and one of the two). The exponentials' shares are
        _EXTRAPOLATED_SHARES."""
        span = end - t
        tol = max(rate * abs(span) * scale, self._rounding(scale, span, t))
        shares = _EXTRAPOLATED_SHARES
        one = self._step(psi, t, span, shares[0] * tol)
        half = self._step(psi, t, span / 2, shares[1] * tol / 2)
        two = self._step(half, t + span / 2, span / 2, shares[1] * tol / 2)
        four = psi
        for k in range(4):
            four = self._step(four, t + k * span / 4, span / 4, shares[2] * tol / 4)
            if k == 1 and middle:
                halfway = (16.0 * four - half) / 15.0
        del half
        tol -= (16.0 * shares[2] + shares[1]) / 15.0 * tol
        # The two steps' error (|four - two| / 15, as a CF4 check of two steps against
        # one) keeps the CF4 step in tune for when the walk goes back to CF4 checks;
        # kept - coarse = (16 (four - two) - (two - one)) / 15.
        difference = four - two
        own = math.sqrt(self._norm2(difference)) / 15.0
        difference *= 16.0
        difference -= two - one
        error = math.sqrt(self._norm2(difference)) / (15.0 * 63.0)
        del difference, one
        four *= 16.0
        four -= two
        four /= 15.0
        kept = four
        quarter = abs(span) / 4.0
        h_factor = _SAFETY * (tol / own) ** (1.0 / _ORDER) if own > 0 else _MOST_GROWTH
        h = quarter * min(_MOST_GROWTH, max(_LEAST_GROWTH, h_factor))
        factor = _SAFETY * (tol / error) ** (1.0 / _EXTRAPOLATED_ORDER) if error > 0 else _MOST_GROWTH
        self.long = abs(span) * min(_MOST_GROWTH, max(_LEAST_GROWTH, factor))
        if error > tol:
            self.stats["rejected"] += 1
            if self.long < _TINY * max(1.0, abs(t)):
                raise FloatingPointError(f"the driven step fell below {self.long:.3g} at t = {t!r}: H(t) varies too "
                                         "fast there for rtol")
            return psi, t, h, None
        self.stats["steps"] += 7
        self.stats["checks"] += 1
        self.stats["extrapolated"] += 1
        self.stats["estimated_error"] += error / scale if scale > 0 else 0.0
        return kept, end, h, (halfway if middle else None)

    def _plan(self, t: float, b: float, h: float, rate: float,
              ahead: tuple[float, float] | None) -> tuple[float, list[float], int | None]:
        """The next check from t toward b for steps of about h: (its error rate, the ends
        of its two or three steps, the index of the step that ends at b where the check
        also covers the next move, None otherwise). The rest of the way to b is cut into
        equal steps, no longer than _STRETCH * h; where that and the next move together
        take at most _MOST_PARTS steps, one check covers both."""
        direction = 1.0 if b > t else -1.0
        remaining = abs(b - t)
        count = max(1, math.ceil(min(remaining / (_STRETCH * h), 2.0**60)))
        if ahead is not None and count < _MOST_PARTS:
            c, rate_c = ahead
            more = max(1, math.ceil(abs(c - b) / (_STRETCH * h)))
            if count + more <= _MOST_PARTS:
                points = [t + (b - t) * k / count for k in range(1, count)] + [b]
                points += [b + (c - b) * k / more for k in range(1, more)] + [c]
                return min(rate, rate_c), points, count - 1
        parts = min(max(count, 2), _MOST_PARTS)
        length = remaining / max(count, 2)
        points = [t + direction * length * k for k in range(1, parts)]
        return rate, points + [b if parts == max(count, 2) else t + direction * length * parts], None

    def _smooth_span(self, t: float, span: float, rate: float) -> tuple[float, bool]:
        """The longest step from t, at most span (signed), over which every callable
        coefficient is resolved by its Chebyshev interpolant at 33 points within its
        share of the step's tolerance, and whether none is (a jump or a kink at t: the
        step returned is then one of the resolution). A step that does not resolve is
        halved until one does, and the edge between the two bisected to the resolution,
        so that a jump or a kink ahead ends a step right before it."""
        if not self.H._sampled or self._resolved(t, span, rate):
            return span, False
        tiny = math.copysign(_TINY * max(1.0, abs(t)), span)
        if abs(span) <= abs(tiny):
            return span, True
        good = span
        while True:
            good *= 0.5
            if abs(good) < abs(tiny):
                return tiny, True
            if self._resolved(t, good, rate):
                break
        bad = 2.0 * good
        while abs(bad - good) > abs(tiny):
            middle = 0.5 * (good + bad)
            if self._resolved(t, middle, rate):
                good = middle
            else:
                bad = middle
        return good, False

    def _resolved(self, t: float, span: float, rate: float) -> bool:
        """Whether every callable on [t, t + span] is within its share of the step's
        tolerance of its Chebyshev interpolant at the 33 points, as estimated by the
        interpolant's last 16 coefficients (a function whose coefficients have not
        decayed by then is not resolved); for the series integrator also whether a
        polynomial of degree _MOST_DEGREE fits it within its share (see _polynomials)."""
        share = _RESOLUTION_SHARE * rate / len(self.H._sampled)
        for k in self.H._sampled:
            cheb, floor = self._chebyshev(k, t, span)
            norm = max(self.H._part_norms[k], np.finfo(float).tiny)
            if float(np.abs(cheb[_SAMPLES // 2:]).sum()) > max(share / norm, floor):
                return False
            if self.series and float(np.abs(cheb[_MOST_DEGREE + 1:]).sum()) > max(self._fit_allowed(rate, k), floor):
                return False
        return True

    def _chebyshev(self, k: int, t: float, span: float) -> tuple[NDArray[np.complex128], float]:
        """The Chebyshev coefficients (on [t, t + span]) of the interpolant of callable k at
        the 33 points, from the even extension's transform (a DCT of type I), and the
        level below which rounding hides them."""
        values = np.array([self.H._value(k, float(p)) for p in t + 0.5 * span * (1.0 + _SAMPLED_AT)])
        extended = np.concatenate([values, values[-2:0:-1]])
        cheb = np.fft.fft(extended)[:_SAMPLES + 1] / _SAMPLES
        cheb[0] *= 0.5
        cheb[-1] *= 0.5
        return cheb, 1e3 * np.finfo(float).eps * float(np.abs(values).max())

    def _fit_allowed(self, rate: float, k: int) -> float:
        """How far callable k's polynomial may be from it, at an error rate of rate."""
        return _FIT_SHARE * rate / max(self.H._part_norms[k], np.finfo(float).tiny) / len(self.H._sampled)

    def _rounding(self, scale: float, span: float, t: float) -> float:
        """The rounding floor of a step: _ROUNDING * |psi| per radian of H turned."""
        turn = abs(span) * sum(abs(w) * n for w, n in zip(self.H.weights(t), self.H._part_norms))
        return _ROUNDING * scale * max(1.0, turn)

    def _first_step(self, t: float) -> float:
        """A first guess, refined by the control: a step over which H(t) turns by about
        half a radian, h |H(t)| = 1/2."""
        norm = sum(abs(w) * n for w, n in zip(self.H.weights(t), self.H._part_norms))
        return 0.5 / norm if norm > 0 else 0.5

    def _step(self, psi: _core.State, t: float, h: float, tol: float) -> _core.State:
        """One CF4:2 step of h from t, each exponential within tol / 2."""
        f1 = self.H.weights(t + _NODES[0] * h)
        f2 = self.H.weights(t + _NODES[1] * h)
        first = [_A1 * x + _A2 * y for x, y in zip(f1, f2)]
        second = [_A2 * x + _A1 * y for x, y in zip(f1, f2)]
        psi = self._exponential(first, psi, h, 0.5 * tol)
        return self._exponential(second, psi, h, 0.5 * tol)

    def _exponential(self, weights: list[complex], psi: _core.State, theta: float, tol: float) -> _core.State:
        """exp(-i theta sum_j weights[j] H_j) psi within tol * |psi|."""
        hermitian = self.H._hermitian_parts and all(w.imag == 0 for w in weights)
        method = self.method
        if method == "auto":
            method = "chebyshev" if hermitian else "taylor"
        elif not hermitian and _core.METHODS[method]["needs_hermitian"]:
            raise ValueError(f"method {method!r} needs a Hermitian H(t) (real weights on Hermitian terms); use "
                             "method='taylor' or 'auto' for complex coefficients")
        if self.H._unitary_parts and all(w.imag == 0 for w in weights) and self.norm is not None:
            scale = self.norm  # unitary steps keep it
        else:
            scale = math.sqrt(self._norm2(psi))
        rtol = min(0.5, max(tol / scale, _LEAST_SOLVER_RTOL)) if scale > 0 else 0.5
        if self.kept is None and (self.space is not None or self.session is not None):
            self.kept = (_core.sector_weighted(self.H._compiled(), self.space) if self.session is None
                         else _core.distributed_weighted(self.H._compiled()))
        out, info = _core.solve_weighted(self.H._compiled(), method, weights, psi, theta, rtol, self.threads,
                                         self.session, self.kept)
        self.stats["exponentials"] += 1
        self.stats["applications"] += info["applications"]
        return out

    def _norm(self, psi: _core.State) -> float:
        return math.sqrt(self._norm2(psi))

    def _norm2(self, v: _core.State) -> float:
        """|v|^2 over the whole state, the same bit for bit on every thread and process
        count: blocks of _NORM_BLOCK amplitudes, then an exactly rounded sum over them."""
        flat = v.view(np.float64)
        whole = flat.size - flat.size % (2 * _NORM_BLOCK)
        blocks = flat[:whole].reshape(-1, 2 * _NORM_BLOCK)
        parts = np.einsum("ij,ij->i", blocks, blocks)
        if whole < flat.size:
            parts = np.append(parts, np.dot(flat[whole:], flat[whole:]))
        if self.session is None:
            return math.fsum(parts.tolist())
        return self.session.exact_sum(parts.tolist())


def check_max_step(value: Any) -> float | None:
    if value is None:
        return None
    return _arguments.real("max_step", value, positive=True)
