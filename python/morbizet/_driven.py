"""Driven Hamiltonians H(t) = sum_j f_j(t) H_j: their coefficients (constants, callables,
schedules on a grid of times), the times where those are not smooth, and the compiled
form that every exponential of the integrator (see _driven_walk) reweights."""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _arguments, _core
from ._pauli_sum import PauliSum

class _Schedule:
    """A coefficient given on a grid of times: strictly increasing finite times and as
    many finite values (real or complex)."""

    def __init__(self, times: ArrayLike, values: ArrayLike) -> None:
        t = np.asarray(times)
        v = np.asarray(values)
        if t.ndim != 1 or t.size == 0 or t.dtype.kind not in "iuf":
            raise TypeError(f"{type(self).__name__} times must be a non-empty one-dimensional sequence of real "
                            f"numbers, got {times!r}")
        if v.shape != t.shape or v.dtype.kind not in "iufc":
            raise ValueError(f"{type(self).__name__} needs one number per time: {t.size} times, values of shape "
                             f"{v.shape}")
        t = t.astype(np.float64)
        v = v.astype(np.complex128)
        if not (np.isfinite(t).all() and np.isfinite(v).all()):
            raise ValueError(f"{type(self).__name__} times and values must be finite")
        if (np.diff(t) <= 0).any():
            raise ValueError(f"{type(self).__name__} times must be strictly increasing, got {times!r}")
        self.times = t
        self.values = v if (v.imag != 0).any() else v.real.copy()

    def breakpoints(self) -> NDArray[np.float64]:
        return self.times

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.times.tolist()!r}, {self.values.tolist()!r})"


class PiecewiseConstant(_Schedule):
    """values[k] on [times[k], times[k+1]), values[-1] from times[-1] on and values[0]
    before times[0]. Evolution under it is exact: one solve per piece, no step error."""

    def __call__(self, t: float) -> complex:
        k = int(np.searchsorted(self.times, t, side="right")) - 1
        return self.values[max(k, 0)]


class PiecewiseLinear(_Schedule):
    """Linear between the points (times[k], values[k]), constant beyond the first and
    last."""

    def __call__(self, t: float) -> complex:
        return np.interp(t, self.times, self.values.real) + (
            1j * np.interp(t, self.times, self.values.imag) if self.values.dtype.kind == "c" else 0.0)


Coefficient = complex | Callable[[float], complex] | PiecewiseConstant | PiecewiseLinear


class TimeDependentSum:
    """H(t) = sum_j f_j(t) H_j, from pairs ``(H_j, f_j)``:

        ramp = mb.TimeDependentSum([(H0, lambda t: 1 - t / T), (H1, lambda t: t / T)])
        psi_t = mb.evolve(ramp, psi0, [0.5, 1.0, 2.0], observables=[M])

    Each f_j is a constant, a callable f(t) returning a real or complex number, or a
    schedule given on a grid: ``PiecewiseConstant(times, values)`` or
    ``PiecewiseLinear(times, values)``. psi is the state at t = 0; ``evolve`` takes this
    in place of a PauliSum with the same keywords, and ``max_step``.

    ``breakpoints``: times where a callable is not smooth (a jump, a kink, the edges of
    a pulse); a callable may also carry them itself as a ``breakpoints`` attribute (a
    sequence of times, or a function returning one). Steps end there, as they do at the
    schedules' own times, so nothing is integrated across them.

    Where every coefficient is constant (constants and piecewise-constant schedules
    between their switching times) the evolution is exact: one solve per piece.
    Elsewhere each step (method "auto") sums the Taylor series in time of the exact
    solution under the polynomials that interpolate the coefficients over the step: no
    splitting or quadrature error, each step's error bounded from its last terms and the
    polynomials' misfit, and one step serves every output time it covers. A named
    method runs a fourth-order commutator-free Magnus integrator instead (two
    exponentials of combinations of the H_j per step by that solver, every step checked
    against one over two or three steps' length, or extrapolated to sixth order). Every
    returned value meets rtol, or for rtol near the double precision comes within the
    rounding floor of about 32 eps per radian of H(t) that each step turns.

    What a sampler cannot see: each step samples every callable at 33 points across it,
    and a step over which a callable is not resolved by that polynomial to within the
    step's share of rtol is cut, down to the double resolution around a jump or a kink,
    which then costs one tiny step. A feature narrower than about a thirtieth of a step
    that falls between the samples (a pulse much shorter than the time scales of the
    rest of H(t)) is never seen: give its times as ``breakpoints``, or cap the step
    with ``max_step`` below its width.

    The parts' actions are built once; complex coefficients and non-Hermitian H_j are
    allowed (the series needs no Hermitian H).
    """

    def __init__(self, terms: Sequence[tuple[PauliSum, Coefficient]], *,
                 breakpoints: ArrayLike | None = None) -> None:
        if isinstance(terms, (str, bytes, PauliSum)) or not isinstance(terms, Sequence):
            raise TypeError(f"TimeDependentSum takes a sequence of (PauliSum, coefficient) pairs, got {terms!r}")
        if not terms:
            raise ValueError("TimeDependentSum needs at least one (PauliSum, coefficient) pair")
        parts: list[PauliSum] = []
        coefficients: list[Any] = []
        for k, item in enumerate(terms):
            if not isinstance(item, tuple) or len(item) != 2:
                raise TypeError(f"terms[{k}] must be a (PauliSum, coefficient) pair, got {item!r}")
            h, f = item
            if not isinstance(h, PauliSum):
                raise TypeError(f"terms[{k}][0] must be a PauliSum, got {type(h).__name__}")
            if parts and h.num_qubits != parts[0].num_qubits:
                raise ValueError(f"terms[{k}] acts on {h.num_qubits} qubits, but terms[0] on {parts[0].num_qubits}")
            if isinstance(f, bool) or not (isinstance(f, (numbers.Number, _Schedule)) or callable(f)):
                raise TypeError(f"terms[{k}][1] must be a number, a callable f(t) or a PiecewiseConstant or "
                                f"PiecewiseLinear schedule, got {f!r}")
            if isinstance(f, numbers.Number) and not math.isfinite(abs(complex(f))):
                raise ValueError(f"terms[{k}][1] must be finite, got {f!r}")
            parts.append(h)
            coefficients.append(f)
        self._parts = tuple(parts)
        self._coefficients = tuple(coefficients)
        self._hermitian_parts = all(h._hermitian_but_identity for h in parts)
        self._unitary_parts = all(h.is_hermitian for h in parts)
        self._weighted: Any = None
        self._drive: Any = None
        self._series: tuple[list[PauliSum], list[int | None], list[float]] | None = None
        breaks = [_times("breakpoints", breakpoints)] if breakpoints is not None else []
        for k, f in enumerate(coefficients):
            if isinstance(f, _Schedule):
                breaks.append(f.breakpoints())
            elif callable(f) and getattr(f, "breakpoints", None) is not None:
                carried = f.breakpoints
                breaks.append(_times(f"the breakpoints of terms[{k}][1]", carried() if callable(carried) else carried))
        self._breakpoints = np.unique(np.concatenate(breaks)) if breaks else np.empty(0)
        # Whether the sum is constant between breakpoints: no callable, no linear piece.
        self._piecewise_constant = all(isinstance(f, (numbers.Number, PiecewiseConstant)) for f in coefficients)
        # The callables, which the walk samples for smoothness, and each part's size
        # (the sum of its coefficients' moduli, which bounds |H_j|).
        self._sampled = tuple(k for k, f in enumerate(coefficients)
                              if callable(f) and not isinstance(f, _Schedule))
        self._part_norms = tuple(sum(abs(c) for c, _ in h.simplify().terms) for h in parts)

    @property
    def num_qubits(self) -> int:
        return self._parts[0].num_qubits

    @property
    def terms(self) -> tuple[tuple[PauliSum, Coefficient], ...]:
        return tuple(zip(self._parts, self._coefficients))

    @property
    def breakpoints(self) -> NDArray[np.float64]:
        """The times where steps end: the schedules' times, those given and those the
        callables carry, sorted."""
        return self._breakpoints.copy()

    def weights(self, t: float) -> list[complex]:
        """The coefficients f_j(t), checked: each a finite number."""
        return [self._value(k, t) for k in range(len(self._coefficients))]

    def _value(self, k: int, t: float) -> complex:
        """f_k(t), checked to be a finite number."""
        f = self._coefficients[k]
        value = f if isinstance(f, numbers.Number) else f(t)
        if isinstance(value, np.ndarray) and value.ndim == 0:
            value = value.item()
        if isinstance(value, bool) or not isinstance(value, numbers.Number):
            raise TypeError(f"the coefficient of terms[{k}] must return a number, returned {value!r} at t = {t!r}")
        value = complex(value)
        if not (math.isfinite(value.real) and math.isfinite(value.imag)):
            raise ValueError(f"the coefficient of terms[{k}] returned {value!r} at t = {t!r}: it must be finite")
        return value

    def at(self, t: float) -> PauliSum:
        """H(t) as a PauliSum."""
        t = _arguments.real("t", t)
        total = PauliSum([], num_qubits=self.num_qubits)
        for w, h in zip(self.weights(t), self._parts):
            total = total + w * h
        return total

    def _fingerprint(self) -> str:
        """What every process must pass alike (callables compared by name only)."""
        return repr([(h._fingerprint(), f if isinstance(f, (numbers.Number, _Schedule))
                      else getattr(f, "__qualname__", type(f).__name__)) for h, f in self.terms]
                    + [self._breakpoints.tolist()])

    def _compiled(self) -> Any:
        """The parts merged and grouped once."""
        if self._weighted is None:
            self._weighted = _core.weighted_sum([h._hamiltonian() for h in self._parts])
        return self._weighted

    def _series_parts(self) -> tuple[list[PauliSum], list[int | None], list[float]]:
        """The parts of the series integrator, made once: every part with a constant
        coefficient merged into one (applied once per term), then each other part; for
        each, the index of its coefficient (None for the merged constant part) and the sum
        of its coefficients' moduli (a bound on its norm)."""
        if self._series is None:
            constant = [k for k, f in enumerate(self._coefficients) if isinstance(f, numbers.Number)]
            parts: list[PauliSum] = []
            which: list[int | None] = []
            if constant:
                total = PauliSum([], num_qubits=self.num_qubits)
                for k in constant:
                    total = total + complex(self._coefficients[k]) * self._parts[k]
                parts.append(total.simplify())
                which.append(None)
            for k, f in enumerate(self._coefficients):
                if not isinstance(f, numbers.Number):
                    parts.append(self._parts[k])
                    which.append(k)
            norms = [sum(abs(c) for c, _ in h.simplify().terms) for h in parts]
            self._series = (parts, which, norms)
        return self._series

    def _polynomial_drive(self) -> Any:
        """The series integrator's parts with their actions on the whole space, built once."""
        if self._drive is None:
            self._drive = _core.polynomial_drive([h._hamiltonian() for h in self._series_parts()[0]])
        return self._drive

    def __repr__(self) -> str:
        extra = f", breakpoints={self._breakpoints.tolist()!r}" if self._breakpoints.size else ""
        return f"TimeDependentSum({list(self.terms)!r}{extra})"


def _times(name: str, value: Any) -> NDArray[np.float64]:
    """A sequence of finite real times as a float array."""
    array = np.asarray(value)
    if array.ndim != 1 or array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be a one-dimensional sequence of real times, got {value!r}")
    array = array.astype(np.float64)
    if not np.isfinite(array).all():
        raise ValueError(f"{name} must be finite, got {value!r}")
    return array
