"""ASTRAL's branch statistics against the papers' formulas, each computed
here another way: posteriors and lengths over the branch length t (not
the quartet frequency the module integrates over), by mpmath's quadrature
and root finding; p-values from mpmath's incomplete gamma."""

import mpmath
import numpy as np
import pytest

from norvane.stats import branch_lengths, local_posteriors, quartet_support, star_test
from norvane.stats.branches import log_betainc

mpmath.mp.dps = 40

# Effective counts (x1, x2, x3): ordinary, all genes agree, all disagree,
# an EN of 1, fractions, a large n, none at all.
CASES = [
    (60.0, 25.0, 15.0),
    (100.0, 0.0, 0.0),
    (0.0, 50.0, 50.0),
    (0.0, 0.0, 40.0),
    (1.0, 0.0, 0.0),
    (0.4, 0.35, 0.25),
    (2.5, 1.25, 0.25),
    (1800.0, 400.0, 300.0),
    (0.0, 0.0, 0.0),
]


def posterior_by_length(counts, lam):
    """P(arrangement i | counts): the multinomial likelihood under the
    coalescent, q_i = 1 - 2/3 e^-t and the others e^-t / 3, integrated over
    the Yule prior t ~ Exp(2 lam), each arrangement a priori 1/3."""
    rate = 2 * mpmath.mpf(lam)
    n = sum(mpmath.mpf(x) for x in counts)

    def weight(x):
        x = mpmath.mpf(x)

        def density(t):
            agree = 1 - 2 * mpmath.exp(-t) / 3
            return agree**x * (mpmath.exp(-t) / 3) ** (n - x) * rate * mpmath.exp(-rate * t)

        return mpmath.quad(density, [0, 0.01, 0.1, 0.5, 1, 3, 10, 30, mpmath.inf])

    weights = [weight(x) for x in counts]
    return [float(w / sum(weights)) for w in weights]


def map_length(x1, n, lam):
    """The t that maximises x1 ln(1 - 2/3 e^-t) - (n - x1) t - 2 lam t, found
    as the root of its derivative; 0 when the maximum is at the boundary."""
    rate = 2 * mpmath.mpf(lam)

    def slope(t):
        return x1 * (2 * mpmath.exp(-t) / 3) / (1 - 2 * mpmath.exp(-t) / 3) - (n - x1) - rate

    if slope(mpmath.mpf(0)) <= 0:
        return 0.0
    return float(mpmath.findroot(slope, (mpmath.mpf("1e-12"), mpmath.mpf(60)), solver="bisect"))


@pytest.mark.parametrize("counts", CASES)
@pytest.mark.parametrize("lam", [0.5, 2.0])
def test_local_posteriors_equal_the_integral_over_branch_lengths(counts, lam):
    got = local_posteriors(np.array([counts]), lam=lam)[0]
    np.testing.assert_allclose(got, posterior_by_length(counts, lam), rtol=0, atol=1e-9)


def test_local_posteriors_of_the_extremes():
    agree, disagree, none = local_posteriors(np.array([(100.0, 0, 0), (0, 50.0, 50.0), (0, 0, 0)]))
    assert agree[0] > 0.999999 and agree[1] == pytest.approx(agree[2])
    assert disagree[0] < 1e-4 and disagree[1] == disagree[2]
    np.testing.assert_allclose(none, [1 / 3] * 3, atol=1e-12)


@pytest.mark.parametrize("counts", [c for c in CASES if sum(c) > 0])
@pytest.mark.parametrize("lam", [0.5, 2.0])
def test_branch_lengths_are_the_most_probable_lengths(counts, lam):
    n = sum(counts)
    got = branch_lengths(np.array([counts[0] / n]), np.array([n]), lam=lam)[0]
    assert got == pytest.approx(map_length(counts[0], n, lam), abs=1e-9)


def test_ml_branch_lengths_and_the_length_of_undisputed_branches():
    q1 = np.array([0.9, 1 / 3, 0.2, 1.0])
    got = branch_lengths(q1, np.full(4, 50.0), lam=0)
    np.testing.assert_allclose(got[:3], [-np.log(1.5 * 0.1), 0.0, 0.0], atol=1e-12)
    assert got[3] == 10.0


@pytest.mark.parametrize("counts", CASES)
def test_star_test_is_pearsons_chi_square_on_two_degrees_of_freedom(counts, recwarn):
    got = star_test(np.array([counts]))[0]
    n = sum(counts)
    if n == 0:
        assert np.isnan(got)
        return
    statistic = sum((mpmath.mpf(x) - mpmath.mpf(n) / 3) ** 2 / (mpmath.mpf(n) / 3) for x in counts)
    assert got == pytest.approx(float(mpmath.gammainc(1, statistic / 2, mpmath.inf, regularized=True)), abs=1e-12)
    assert not recwarn


def test_msc_quartets_example_of_quartet_star_test():
    # MSCquartets documents quartetStarTest(c(16, 72, 12)); its p-value is the
    # chi-square tail of 67.52 on two degrees of freedom.
    assert star_test([(16, 72, 12)])[0] == pytest.approx(np.exp(-67.52 / 2), rel=1e-12)


@pytest.mark.parametrize("a, b, x", [(1.0, 1000.5, 2 / 3), (30.0, 40.0, 0.4), (500.0, 2.0, 0.9), (0.5, 0.5, 0.01)])
def test_log_betainc_equals_mpmath(a, b, x):
    want = mpmath.log(mpmath.betainc(a, b, 0, x, regularized=True))
    assert log_betainc(a, b, x) == pytest.approx(float(want), rel=1e-12, abs=1e-12)


def test_quartet_support_shares_and_effective_genes():
    quartets = np.array([(30.0, 10.0, 0.0), (0.0, 0.0, 0.0)])
    q, en, f = quartet_support(quartets, np.array([8.0, 4.0]))
    np.testing.assert_allclose(q[0], [0.75, 0.25, 0.0])
    assert en[0] == 5.0 and en[1] == 0.0
    np.testing.assert_allclose(f[0], [3.75, 1.25, 0.0])
    assert np.isnan(q[1]).all()
