"""Products and commutators of Pauli sums in symplectic form, vectorised over every pair
of words: a string is a pair of bit masks (x, z), character k of an n-qubit string at
bit n-1-k as everywhere in the package, I = (0, 0), X = (1, 0), Z = (0, 1), Y = (1, 1)."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from ._pauli_sum import PauliSum

_MASKS = {"I": (0, 0), "X": (1, 0), "Y": (1, 1), "Z": (0, 1)}
_LETTERS = np.array(["I", "X", "Z", "Y"])  # by x + 2 z


class Words(NamedTuple):
    """A Pauli sum as arrays: x and z masks (uint64) and coefficients (complex128), each
    string at most once, sorted by (x, z)."""
    x: NDArray[np.uint64]
    z: NDArray[np.uint64]
    c: NDArray[np.complex128]
    num_qubits: int


def words(h: PauliSum) -> Words:
    """h in symplectic form, equal strings merged."""
    n = h.num_qubits
    if n > 64:
        raise ValueError(f"commutators of Pauli sums are formed on at most 64 qubits, got {n}")
    terms = h.simplify().terms
    x = np.zeros(len(terms), dtype=np.uint64)
    z = np.zeros(len(terms), dtype=np.uint64)
    for k, (_, s) in enumerate(terms):
        xs = zs = 0
        for ch in s:
            bx, bz = _MASKS[ch]
            xs, zs = (xs << 1) | bx, (zs << 1) | bz
        x[k], z[k] = xs, zs
    return _merged(x, z, np.array([c for c, _ in terms], dtype=np.complex128), n)


def to_pauli_sum(w: Words) -> PauliSum:
    """The arrays back as a PauliSum (in their (x, z) order)."""
    n = w.num_qubits
    shifts = np.arange(n - 1, -1, -1, dtype=np.uint64)
    xb = (w.x[:, None] >> shifts) & np.uint64(1)
    zb = (w.z[:, None] >> shifts) & np.uint64(1)
    letters = _LETTERS[(xb + 2 * zb).astype(np.intp)]
    return PauliSum([(complex(c), "".join(row)) for c, row in zip(w.c, letters)], num_qubits=n)


def _merged(x: NDArray[np.uint64], z: NDArray[np.uint64], c: NDArray[np.complex128], n: int) -> Words:
    """Equal strings merged (their coefficients summed in the order given), zeros dropped."""
    if x.size == 0:
        return Words(x, z, c, n)
    order = np.lexsort((z, x))
    x, z, c = x[order], z[order], c[order]
    first = np.ones(x.size, dtype=bool)
    first[1:] = (x[1:] != x[:-1]) | (z[1:] != z[:-1])
    starts = np.flatnonzero(first)
    summed = np.add.reduceat(c, starts)
    keep = summed != 0
    return Words(x[starts][keep], z[starts][keep], summed[keep], n)


def commutator(a: Words, b: Words) -> Words:
    """[a, b] = ab - ba: twice the product of every anticommuting pair of strings.
    P(x1, z1) P(x2, z2) = i^g P(x1 ^ x2, z1 ^ z2) with g the number of qubits where the
    pair is (X, Y), (Y, Z) or (Z, X) less those where it is (X, Z), (Y, X) or (Z, Y)
    (Aaronson and Gottesman, Phys. Rev. A 70 (2004) 052328, the function g)."""
    x1, z1, c1 = a.x[:, None], a.z[:, None], a.c[:, None]
    x2, z2, c2 = b.x[None, :], b.z[None, :], b.c[None, :]
    odd = (np.bitwise_count((x1 & z2) ^ (z1 & x2)) & 1).astype(bool)
    if not odd.any():
        return Words(np.zeros(0, np.uint64), np.zeros(0, np.uint64), np.zeros(0, np.complex128), a.num_qubits)
    X1, Y1, Z1 = x1 & ~z1, x1 & z1, z1 & ~x1
    X2, Y2, Z2 = x2 & ~z2, x2 & z2, z2 & ~x2
    plus = np.bitwise_count((X1 & Y2) | (Y1 & Z2) | (Z1 & X2)).astype(np.int64)
    minus = np.bitwise_count((X1 & Z2) | (Y1 & X2) | (Z1 & Y2)).astype(np.int64)
    phase = np.array([1, 1j, -1, -1j])[(plus - minus) % 4]
    rows, cols = np.nonzero(odd)
    coefficient = 2.0 * phase[rows, cols] * (c1[:, 0][rows] * c2[0, :][cols])
    return _merged(a.x[rows] ^ b.x[cols], a.z[rows] ^ b.z[cols], coefficient, a.num_qubits)
