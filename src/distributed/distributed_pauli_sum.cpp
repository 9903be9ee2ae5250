/*
 * Applies a Pauli sum to a state spread over the processes of an MPI communicator, each holding
 * 2^local_bits_ amplitudes whose top index bits are its rank. The constructor checks that all
 * processes hold the same terms. It splits the terms, or flip groups, into runs by the high part
 * of their X mask, which fixes the partner process, and sizes one exchange buffer for the largest
 * run. apply_nonidentity walks these runs, applying a local run directly and swapping slices with
 * rank ^ top for the others. The reductions and the free functions build on that walk. All of them
 * are collective, so every process must make the same calls in the same order.
 */
#include "morbizet/distributed_pauli_sum.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kernels/parallel.hpp"
#include "kernels/vector_ops.hpp"

namespace morbizet {

namespace {

// One tag for every send-receive of the exchange.
constexpr int kTag = 0x6d62;
// Slices per message at most, so that a count never nears the int range of MPI.
constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 24;

// FNV-1a over everything that defines a Hamiltonian, in order.
std::uint64_t fingerprint(const Hamiltonian& h) {
  // The 64-bit FNV-1a offset basis; 1099511628211 is its prime.
  std::uint64_t f = 14695981039346656037ULL;
  const auto mix = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) f = (f ^ b[i]) * 1099511628211ULL;
  };
  for (const PauliWord& w : h.get_pwords()) {
    const cdouble c = w.get_coeff();
    // Mixing the coefficient bits and the string's length before its bytes keeps a word X with YZ
    // apart from XY with Z. It also tells 0.0 from -0.0.
    const std::uint64_t bits[3] = {std::bit_cast<std::uint64_t>(c.real()), std::bit_cast<std::uint64_t>(c.imag()),
                                   w.get_string().size()};
    mix(bits, sizeof bits);
    mix(w.get_string().data(), w.get_string().size());
  }
  return f;
}

// The exchange buffer may hold an eighth of the local slice, or one kernel block.
std::uint64_t exchange_budget(std::uint64_t local_dim) {
  // For 2^20 local amplitudes this gives 131072; for 8192 it gives max(1024, 2048) = 2048; for
  // 1024 it gives max(128, 1024) = 1024.
  return std::max<std::uint64_t>(local_dim / 8, std::min<std::uint64_t>(local_dim, 2048));
}

}  // namespace

void DistributedPauliSum::reweight(const Hamiltonian& h) {
  // A collective comparison, so every process throws together instead of some waiting in a later
  // call.
  if (!comm_.all_equal(fingerprint(h))) {
    throw std::invalid_argument("the Hamiltonian differs between processes: every process must pass the same terms");
  }
  const bool same = h.dim() == dim_ && (order_ == ActionOrder::grouped || h.active_terms().size() == terms_.size());
  // The flag is compared across processes first, so a mismatch on one process makes all of them
  // throw.
  if (!comm_.all_equal(same ? 1 : 0) || !same) {
    throw std::invalid_argument("reweight: the Hamiltonian has other words than the distributed one");
  }
  if (order_ == ActionOrder::grouped) {
    grouped_ = grouped_.reweighted(h);
  } else {
    std::size_t k = 0;
    for (std::uint64_t t : h.active_terms()) {
      const PauliWord& w = h.get_pwords()[t];
      // Walks the active terms in the order the constructor stored them. The k-th must have the
      // same X and Z masks as stored term k.
      if (w.x_mask() != terms_[k].x || w.z_mask() != terms_[k].z) {
        throw std::invalid_argument("reweight: the Hamiltonian has other words than the distributed one");
      }
      terms_[k++].s = w.phased_coeff();
    }
  }
  identity_coeff_ = h.identity_coeff();
  norm_bound_ = h.norm_bound();
}

DistributedPauliSum::DistributedPauliSum(const Hamiltonian& h, Communicator comm, ActionOrder order)
    : comm_(comm), order_(order), grouped_(h) {
  if (!comm_.all_equal(fingerprint(h))) {
    throw std::invalid_argument("the Hamiltonian differs between processes: every process must pass the same terms");
  }
  const auto size = static_cast<std::uint64_t>(comm_.size());
  const std::uint64_t n = h.num_qubits();
  // The rank supplies the top index bits, so only a power of two of processes can split the index
  // space.
  if (!std::has_single_bit(size)) {
    throw std::invalid_argument("a distributed state needs a power of two of processes, got " +
                                std::to_string(size));
  }
  const auto proc_bits = static_cast<std::uint64_t>(std::countr_zero(size));
  dim_ = h.dim();
  const std::uint64_t leaf = sum_block_size(dim_);
  // Example: with 12 qubits and a leaf of 1024, dim_ is 4096, so 8 processes would hold 512 each
  // and are refused; at most 4 are allowed.
  if (proc_bits > n || (dim_ >> proc_bits) < leaf) {
    throw std::invalid_argument(std::to_string(size) + " processes cannot share a state of " + std::to_string(n) +
                                " qubits: each must hold at least " + std::to_string(leaf) +
                                " amplitudes, so use at most " + std::to_string(dim_ / leaf) + " processes");
  }
  local_bits_ = static_cast<unsigned>(n - proc_bits);
  local_dim_ = std::uint64_t{1} << local_bits_;
  identity_coeff_ = h.identity_coeff();
  norm_bound_ = h.norm_bound();

  // The X masks in the order the action meets them.
  std::vector<std::uint64_t> xs;
  // In word order each active term is kept with its phased coefficient. In grouped order only each
  // flip group's X mask is needed here.
  if (order_ == ActionOrder::words) {
    for (std::uint64_t k : h.active_terms()) {
      const PauliWord& w = h.get_pwords()[k];
      terms_.push_back({w.x_mask(), w.z_mask(), w.phased_coeff()});
      xs.push_back(w.x_mask());
    }
  } else {
    for (const FlipGroup& g : grouped_.groups()) xs.push_back(g.x);
  }
  const std::uint64_t local_mask = local_dim_ - 1;
  const std::uint64_t budget = exchange_budget(local_dim_);
  std::uint64_t buffer = 0;
  // A run is a stretch of consecutive entries with the same top part of their X mask, that is the
  // same partner rank ^ top. Entries with equal tops that are not adjacent form separate runs.
  for (std::size_t k = 0; k < xs.size();) {
    Run run{xs[k] >> local_bits_, k, k, local_dim_, {}, {}};
    while (run.end < xs.size() && (xs[run.end] >> local_bits_) == run.top) ++run.end;
    // top 0 means the run reads only this process's own amplitudes, so it needs no exchange and no
    // slicing.
    if (run.top != 0) {
      // Halve the slices until one per distinct high part fits the budget.
      for (;;) {
        run.highs.clear();
        run.high_of.clear();
        for (std::size_t i = run.begin; i < run.end; ++i) {
          // The local X bits at or above the slice size. With a slice of 4 and a local mask 0xF,
          // the X mask 0b1011 gives 0b1000; entries sharing it share one received slice.
          const std::uint64_t high = xs[i] & local_mask & ~(run.slice - 1);
          const auto at = std::find(run.highs.begin(), run.highs.end(), high);
          run.high_of.push_back(static_cast<std::size_t>(at - run.highs.begin()));
          if (at == run.highs.end()) run.highs.push_back(high);
        }
        // Stops once one slice per distinct high part fits the budget and a message stays within
        // kMaxMessage, or when slices are down to one amplitude.
        if ((run.highs.size() * run.slice <= budget && run.slice <= kMaxMessage) || run.slice == 1) break;
        run.slice /= 2;
      }
      // The single exchange buffer is sized for the most demanding run.
      buffer = std::max<std::uint64_t>(buffer, run.highs.size() * run.slice);
      // Each distinct high part moves a whole local slice's worth of amplitudes per application.
      bytes_per_application_ += run.highs.size() * local_dim_ * sizeof(cdouble);
    }
    runs_.push_back(std::move(run));
    k = runs_.back().end;
  }
  // Whether the buffer could be allocated is agreed across processes, so every process throws
  // bad_alloc when any one failed.
  bool ok = true;
  try {
    if (buffer > 0) exchange_ = allocate_state(buffer);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!all_succeeded(ok)) throw std::bad_alloc();
}

void DistributedPauliSum::accumulate(const Run& run, const SliceSource* sources, cdouble* out,
                                     std::uint64_t out_begin, std::uint64_t len, bool clear,
                                     std::int32_t threads) const {
  // A local run reads one source for all its entries (stride 0); an exchanged run gives each entry
  // its own source (stride 1).
  const std::size_t stride = run.top == 0 ? 0 : 1;
  if (order_ == ActionOrder::words) {
    accumulate_pauli_terms(terms_.data() + run.begin, run.end - run.begin, sources, stride, local_dim_ - 1, out,
                           out_begin, len, clear, threads);
  } else {
    grouped_.accumulate(run.begin, run.end, sources, stride, local_dim_ - 1, out, out_begin, len, clear, threads);
  }
}

void DistributedPauliSum::apply_nonidentity(const cdouble* in, cdouble* out, std::int32_t num_threads) const {
  // With no non-identity words there are no runs, and the output is zero.
  if (runs_.empty()) {
    std::fill(out, out + local_dim_, cdouble{0.0, 0.0});
    return;
  }
  const auto rank = static_cast<std::uint64_t>(comm_.rank());
  std::vector<SliceSource> sources;
  bool first = true;
  for (const Run& run : runs_) {
    // Only the first run clears the output; each later run adds into it.
    if (run.top == 0) {
      const SliceSource own{in, 0, rank << local_bits_};
      accumulate(run, &own, out, 0, local_dim_, first, num_threads);
      first = false;
      continue;
    }
    // Both partners walk the same output slices in the same order and need each
    // other's slices a ^ h for the same h, so every exchange is one send-receive pair.
    const std::uint64_t partner = rank ^ run.top;
    const std::uint64_t s = run.slice;
    // For each output slice a, the partner's slices a ^ high arrive in exchange_ at offset i * s.
    // Each entry then reads the slice of its own high part.
    for (std::uint64_t a = 0; a < local_dim_; a += s) {
      for (std::size_t i = 0; i < run.highs.size(); ++i) {
        MPI_Sendrecv(in + (a ^ run.highs[i]), static_cast<int>(s), MPI_C_DOUBLE_COMPLEX, static_cast<int>(partner),
                     kTag, exchange_.get() + i * s, static_cast<int>(s), MPI_C_DOUBLE_COMPLEX,
                     static_cast<int>(partner), kTag, comm_.get(), MPI_STATUS_IGNORE);
      }
      bytes_sent_ += run.highs.size() * s * sizeof(cdouble);
      sources.clear();
      for (std::size_t k = 0; k < run.end - run.begin; ++k) {
        const std::size_t i = run.high_of[k];
        sources.push_back({exchange_.get() + i * s, a ^ run.highs[i], partner << local_bits_});
      }
      // first stays true through every slice of the first run, so each slice is cleared exactly
      // once.
      accumulate(run, sources.data(), out + a, a, s, first, num_threads);
    }
    first = false;
  }
}

std::pair<double, double> DistributedPauliSum::spectral_bounds(std::int32_t num_threads) const {
  const auto top = static_cast<std::uint64_t>(comm_.rank()) << local_bits_;
  // Both bounds come from one collective maximum: negating lo turns the global minimum into a
  // maximum.
  const auto [lo, hi] = grouped_.gershgorin_bounds(local_dim_ - 1, top, 0, local_dim_, num_threads);
  double extremes[2] = {-lo, hi};
  max_across(extremes, 2);
  return {-extremes[0], extremes[1]};
}

std::vector<double> DistributedPauliSum::gather(const double* values, int count) const {
  std::vector<double> all(static_cast<std::size_t>(count) * static_cast<std::size_t>(comm_.size()));
  MPI_Allgather(values, count, MPI_DOUBLE, all.data(), count, MPI_DOUBLE, comm_.get());
  return all;
}

void DistributedPauliSum::max_across(double* values, int count) const {
  MPI_Allreduce(MPI_IN_PLACE, values, count, MPI_DOUBLE, MPI_MAX, comm_.get());
}

// Every process adds the gathered values in rank order, so all of them get the same bits whatever
// order MPI would reduce in.
void DistributedPauliSum::sum_across_in_rank_order(double* values, int count) const {
  const std::vector<double> all = gather(values, count);
  for (int k = 0; k < count; ++k) {
    double s = all[static_cast<std::size_t>(k)];
    for (int r = 1; r < comm_.size(); ++r) s += all[static_cast<std::size_t>(r * count + k)];
    values[k] = s;
  }
}

// Each value's column across ranks is summed pairwise, the same way the local block sums are
// combined.
void DistributedPauliSum::sum_across_pairwise(double* values, int count) const {
  const std::vector<double> all = gather(values, count);
  std::vector<double> column(static_cast<std::size_t>(comm_.size()));
  for (int k = 0; k < count; ++k) {
    for (int r = 0; r < comm_.size(); ++r) column[static_cast<std::size_t>(r)] = all[static_cast<std::size_t>(r * count + k)];
    values[k] = pairwise_sum(column.data(), column.size());
  }
}

namespace {

// A slice-sized buffer, or std::bad_alloc on every process when any one cannot have it.
StateBuffer allocate_on_all(const DistributedPauliSum& h) {
  // A failed allocation on any one process makes every process throw, so none is left waiting in
  // the next collective.
  StateBuffer out;
  bool ok = true;
  try {
    out = allocate_state(h.local_dim());
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!h.all_succeeded(ok)) throw std::bad_alloc();
  return out;
}

}  // namespace

StateBuffer apply_hamiltonian(const DistributedPauliSum& h, const cdouble* psi, std::int32_t num_threads) {
  const std::uint64_t n = h.local_dim();
  StateBuffer out = allocate_on_all(h);
  h.apply_nonidentity(psi, out.get(), num_threads);
  // The identity term is added after the non-identity action, as identity_coeff * psi.
  add_scaled(psi, out.get(), n, h.identity_coeff(), num_threads);
  return out;
}

cdouble expectation_value(const DistributedPauliSum& h, const cdouble* psi, std::int32_t num_threads) {
  const std::uint64_t n = h.local_dim();
  const std::uint64_t leaf = sum_block_size(h.dim());
  StateBuffer part = allocate_on_all(h);
  h.apply_nonidentity(psi, part.get(), num_threads);
  // Per-block sums of the real and imaginary parts of the local overlap with H psi and of the
  // local norm. They are reduced pairwise here and then pairwise across ranks.
  std::vector<double> re = block_dots(psi, part.get(), n, leaf, false, num_threads);
  std::vector<double> im = block_dots(psi, part.get(), n, leaf, true, num_threads);
  std::vector<double> norm = block_sums_abs2(psi, n, leaf, num_threads);
  double sums[3] = {pairwise_sum(re.data(), re.size()), pairwise_sum(im.data(), im.size()),
                    pairwise_sum(norm.data(), norm.size())};
  h.sum_across_pairwise(sums, 3);
  const cdouble s = h.identity_coeff();
  // The identity term adds s times the norm. For s = 2 and a norm of 1, 2 is added to the real
  // part.
  return {sums[0] + s.real() * sums[2], sums[1] + s.imag() * sums[2]};
}

}  // namespace morbizet
