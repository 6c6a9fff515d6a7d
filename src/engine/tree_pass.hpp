// The one pass over a gene tree's nodes that the group tallies and the branch
// scores share: member counts added up the tree, the non-empty sides of each
// node, and the quartet, quintet and species-quartet sums of one node.
//
// Root the tree anywhere (at node 0). A node v splits the counted taxa into
// sides: the subtree of each child, the node itself when it carries a taxon
// (a taxon on an inner node is a point there, which is where the LCA index
// puts it: its depth-wise meetings are those of a leaf hung from v; a taxon
// on the root is not counted, see counted_taxon), and the rest of the tree. For a set of taxa G, G_i is the
// number of its members on side i, and G = sum_i G_i the members present in the tree.
//
// Quartets. A resolved choice ab|cd (a from A, b from B, and so on) has
// exactly one node where c and d lie on two different sides and a and b
// together on a third: the paths a-b and c-d are disjoint, and the one
// shortest path between them ends on c-d at that node (and on a-b at the node
// of the other orientation, which has a and b apart, so it is not counted).
// Anywhere else c and d lie on one side, or a and b are apart, or a or b
// shares a side with c or d. An unresolved choice meets at one node w with all
// four on distinct sides, so a and b are together at no node that separates c
// and d. Hence
//   count(AB|CD) = sum_v sum_k A_k B_k [#pairs (c, d) on distinct sides != k]
//                = sum_v sum_k A_k B_k [(C - C_k)(D - D_k) - (S - C_k D_k)]
// with S = sum_i C_i D_i: every c and d off side k, less the pairs that share
// a side other than k.
//
// Quintets. A resolved choice ((x,y),z,(u,v)) has exactly one centre: the node
// that joins the cherry x,y, the cherry u,v and the path to z, with {x,y},
// {z} and {u,v} on three distinct sides. Anywhere else two of those sets share
// a side or a cherry is split. An unresolved choice has no node with both
// pairs whole on distinct sides and z on a third. With P_i = X_i Y_i and
// Q_i = U_i V_i, and the sums P, Z, Q over the sides, inclusion-exclusion over
// the triples of sides gives
//   sum_{i,j,k distinct} P_i Z_j Q_k
//     = PZQ - Q sum P_i Z_i - Z sum P_i Q_i - P sum Z_i Q_i + 2 sum P_i Z_i Q_i.
//
// Quartets agreeing with a species tree. Label each counted taxon by its
// direction from one species node u: for an end of a species branch, each
// clade on that end's side, and the other end's clades merged into one. A
// species quartet with z and z' in one direction l and x and y in two other
// distinct directions is resolved zz'|xy by the species tree. Over all the
// species tree's nodes, a quartet of four species leaves is met so at the two
// ends of its inner path, once for each pair, which is why the branch scores
// halve their sum. The gene resolves
// it as the species tree does exactly when, by the quartet argument above,
// one gene node has z and z' together on a side e and x and y on two other
// distinct sides. So with M_ei the members of side e in direction i, R_e and
// T_i the sums over a row and a column and N all of them,
//   score(u) = sum_v sum_e sum_l C(M_el, 2) [pairs {x, y} off e and off l,
//                                           in distinct directions, on distinct sides]
// and the pairs in brackets are those in distinct directions off e and l,
//   ((N - R_e - t)^2 - (sum_i (T_i - M_ei)^2 - t^2)) / 2,  t = T_l - M_el,
// less those of them that share a side a != e,
//   sum_{a != e} ((R_a^2 - sum_i M_ai^2) / 2 - M_al (R_a - M_al)).
// Each halved value is twice a number of pairs, so even.
//
// Each node costs O(sides) per shape, and the subtree counts one pass up the
// tree (a node's parent comes before it in every tree's numbering). A node
// with fewer than three non-empty sides holds no choice.
//
// Exactness. The sums are computed in unsigned arithmetic T of 64 or 128 bits,
// exact modulo 2^bits: every step is a sum, difference or product. A count
// lies between 0 and the number of choices present (the product of the G), so
// when that product fits in 64 bits the 64-bit result is the count
// (`fits_narrow`); otherwise the same sums run in 128 bits, exact while the
// product fits there, and a count above 2^64 - 1 is the caller's error. Sums
// that also halve (the branch scores) need every halved value to be exact,
// which `kNarrowTaxa` bounds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/tree_walk.hpp"
#include "treelib/tree.hpp"

namespace norvane {

// The taxon counted at `node`: none at the root, which the LCA index holds at
// tour position 0, its mark of a taxon the tree lacks. A taxon on another
// inner node is a point there.
inline std::int32_t counted_taxon(const Tree& tree, std::size_t node) {
  return node == 0 ? NO_TAXON : tree.taxa[node];
}

// Adds every node's `width` member counts (`Width` when known at compile
// time) to its parent's, so that each node holds the counts of its subtree.
// `for_each_edge_up(visit)` calls `visit(node, parent)` once for every node
// but the roots, each node after its children. Any tree that keeps counts
// by node can use it: a gene tree (add_counts_up below) or the forest of a
// tree sequence.
template <std::size_t Width = 0, class C, class ForEachEdgeUp>
void add_subtree_counts(ForEachEdgeUp&& for_each_edge_up, std::size_t width, C* counts) {
  const std::size_t cells = Width != 0 ? Width : width;
  for_each_edge_up([&](std::size_t node, std::size_t parent) {
    for (std::size_t g = 0; g < cells; ++g) counts[parent * cells + g] += counts[node * cells + g];
  });
}

// The same over a gene tree, whose parents come before their children, so
// that node 0 holds the tree's totals.
template <class C>
void add_counts_up(const Tree& tree, std::size_t width, C* counts) {
  auto edges_up = [&](auto&& visit) {
    for (std::size_t v = tree.node_count(); v-- > 1;) visit(v, static_cast<std::size_t>(tree.parents[v]));
  };
  add_subtree_counts(edges_up, width, counts);
}

// Puts the non-empty sides of one node into `sides`, `side_cells` each
// (`Width` when known at compile time): each child's subtree, the node
// itself, then the rest of the tree. `for_each_child(visit)` calls `visit`
// with the subtree counts of each child, `here` holds the node's and `totals`
// the tree's; `own` says whether the node may hold members of its own (its
// subtree less its children's). Returns how many sides there are. Any tree
// that keeps subtree counts can use it: a gene tree (collect_sides below) or
// the forest of a tree sequence.
template <std::size_t Width = 0, class T, class C, class D, class ForEachChild>
std::size_t collect_node_sides(ForEachChild&& for_each_child, const C* here, const D* totals, bool own,
                               std::size_t side_cells, Vec<T>& sides) {
  const std::size_t width = Width != 0 ? Width : side_cells;
  sides.clear();
  std::size_t count = 0;
  for_each_child([&](const C* cells) {
    for (std::size_t g = 0; g < width; ++g) {
      if (cells[g] == 0) continue;
      for (std::size_t h = 0; h < width; ++h) sides.push_back(static_cast<T>(cells[h]));
      ++count;
      return;
    }
  });
  if (own) {
    const std::size_t at = sides.size();
    bool filled = false;
    for (std::size_t g = 0; g < width; ++g) {
      C cell = here[g];
      for (std::size_t i = 0; i < count; ++i) cell -= static_cast<C>(sides[i * width + g]);
      sides.push_back(static_cast<T>(cell));
      filled |= cell != 0;
    }
    if (filled) {
      ++count;
    } else {
      sides.resize(at);
    }
  }
  bool outside = false;
  for (std::size_t g = 0; g < width; ++g) outside |= totals[g] != here[g];
  if (outside) {
    for (std::size_t g = 0; g < width; ++g) sides.push_back(static_cast<T>(totals[g] - here[g]));
    ++count;
  }
  return count;
}

// The sides of node `v` of a gene tree, from the subtree counts `counts`
// (add_counts_up, so node 0 holds the totals): only a node that carries a
// counted taxon has members of its own.
template <std::size_t Width = 0, class T, class C>
std::size_t collect_sides(const Tree& tree, std::size_t v, std::size_t side_cells, const C* counts,
                          Vec<T>& sides) {
  const std::size_t width = Width != 0 ? Width : side_cells;
  auto children = [&](auto&& visit) {
    for (NodeId child = tree.first_child[v]; child != NO_NODE;
         child = tree.next_sibling[static_cast<std::size_t>(child)])
      visit(counts + static_cast<std::size_t>(child) * width);
  };
  return collect_node_sides<Width>(children, counts + v * width, counts, counted_taxon(tree, v) >= 0,
                                   side_cells, sides);
}

// Quartet choices p q | r t met at one node with `count` sides of `width`
// cells (collect_sides), given the tree's totals of r and t.
template <class T, std::size_t width, class S>
T quartets_at_node(const S* sides, std::size_t count, std::size_t p, std::size_t q, std::size_t r,
                   std::size_t t, T total_r, T total_t) {
  T shared = 0;
  for (std::size_t i = 0; i < count; ++i) shared += T(sides[i * width + r]) * T(sides[i * width + t]);
  T sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const S* side = sides + i * width;
    const T together = T(side[p]) * T(side[q]);
    if (together == 0) continue;
    const T r_k = T(side[r]);
    const T t_k = T(side[t]);
    sum += together * ((total_r - r_k) * (total_t - t_k) - shared + r_k * t_k);
  }
  return sum;
}

// Quintet choices ((x,y),z,(u,v)) centred at one node with `count` sides of
// `width` cells, given the tree's total of z.
template <class T, std::size_t width, class S>
T quintets_at_node(const S* sides, std::size_t count, std::size_t x, std::size_t y, std::size_t z,
                   std::size_t u, std::size_t v, T total_z) {
  T p_sum = 0, q_sum = 0, pz = 0, pq = 0, zq = 0, pzq = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const S* side = sides + i * width;
    const T p = T(side[x]) * T(side[y]);
    const T q = T(side[u]) * T(side[v]);
    const T zi = T(side[z]);
    p_sum += p;
    q_sum += q;
    pz += p * zi;
    pq += p * q;
    zq += zi * q;
    pzq += p * zi * q;
  }
  return p_sum * total_z * q_sum - pz * q_sum - pq * total_z - zq * p_sum + 2 * pzq;
}

// Gene quartets zz'|xy that agree with one species node (see above), met at
// one gene node with `count` sides of `clades` cells (collect_sides): `of`
// gives each clade's direction from the species node, below
// `species_dirs`; `scratch` holds count * (species_dirs + 2) + 2 *
// species_dirs cells. The sum halves: exact for a tree of at most
// kNarrowTaxa counted taxa in 64 bits, of any size in 128.
template <class T>
T species_quartets_at_node(const T* sides, std::size_t count, std::size_t clades, const std::int32_t* of,
                           std::size_t species_dirs, T* scratch) {
  // merged[e * species_dirs + i]: M_ei.
  T* merged = scratch;
  T* rows = merged + count * species_dirs;  // R_e
  T* row_squares = rows + count;            // sum_i M_ei^2
  T* columns = row_squares + count;         // T_i
  T* split_off = columns + species_dirs;    // sum_a M_ai (R_a - M_ai)
  std::fill(merged, merged + count * (species_dirs + 2) + 2 * species_dirs, T(0));
  for (std::size_t e = 0; e < count; ++e)
    for (std::size_t c = 0; c < clades; ++c)
      merged[e * species_dirs + static_cast<std::size_t>(of[c])] += sides[e * clades + c];
  T all = 0, apart_within = 0;  // apart_within: sum_a (R_a^2 - sum_i M_ai^2)
  for (std::size_t e = 0; e < count; ++e) {
    for (std::size_t i = 0; i < species_dirs; ++i) {
      const T m = merged[e * species_dirs + i];
      rows[e] += m;
      row_squares[e] += m * m;
      columns[i] += m;
    }
    all += rows[e];
    apart_within += rows[e] * rows[e] - row_squares[e];
  }
  for (std::size_t e = 0; e < count; ++e)
    for (std::size_t i = 0; i < species_dirs; ++i) {
      const T m = merged[e * species_dirs + i];
      split_off[i] += m * (rows[e] - m);
    }
  T score = 0;
  for (std::size_t e = 0; e < count; ++e) {
    const T* own = merged + e * species_dirs;
    const T off_e = all - rows[e];
    T off_e_squares = 0;  // sum_i (T_i - M_ei)^2
    for (std::size_t i = 0; i < species_dirs; ++i) {
      const T t = columns[i] - own[i];
      off_e_squares += t * t;
    }
    const T apart_off_e = apart_within - (rows[e] * rows[e] - row_squares[e]);
    for (std::size_t l = 0; l < species_dirs; ++l) {
      if (own[l] < 2) continue;
      const T t = columns[l] - own[l];
      const T rest = off_e - t;
      const T apart = (rest * rest - (off_e_squares - t * t)) / 2;
      const T one_side = apart_off_e / 2 - (split_off[l] - own[l] * (rows[e] - own[l]));
      score += own[l] * (own[l] - 1) / 2 * (apart - one_side);
    }
  }
  return score;
}

// The number of choices of one member from each of `width` totals, false
// when it passes 128 bits.
template <class C>
bool choices_of(const C* totals, std::size_t width, Wide& choices) {
  choices = 1;
  for (std::size_t g = 0; g < width; ++g)
    if (__builtin_mul_overflow(choices, static_cast<Wide>(totals[g]), &choices)) return false;
  return true;
}

// Whether counts bounded by `choices` are exact in 64-bit arithmetic.
inline bool fits_narrow(Wide choices) { return choices <= std::numeric_limits<std::uint64_t>::max(); }

// A tree holding at most this many counted taxa may run sums that halve in
// 64 bits: every quartet count is below C(n, 4) < 2^64 and every value
// halved below n^2, so the modular results are exact. Above it such sums run
// in 128 bits.
inline constexpr std::uint64_t kNarrowTaxa = 100'000;

}  // namespace norvane
