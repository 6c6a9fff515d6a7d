"""`--plot FILE`: a command's figure, drawn by norvane.plot and written to FILE."""

from __future__ import annotations

from norvane._cli.common import DataError


def draw_to(path: str, figure: str, *args, **kwargs) -> None:
    """Draws `figure` (a function of norvane.plot) of the data into `path`,
    whose suffix (.png, .pdf, .svg, ...) names the format."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        from norvane import plot
    except ImportError:
        raise DataError("--plot needs matplotlib, which is not installed: pip install 'norvane[plot]'") from None
    ax = getattr(plot, figure)(*args, **kwargs)
    try:
        ax.figure.savefig(path)
    except (OSError, ValueError) as error:
        raise DataError(f"--plot: cannot write {path}: {error}") from None
    finally:
        import matplotlib.pyplot as plt

        plt.close(ax.figure)


def joined(tables):
    """One TableCF of the chunks' tables, in order."""
    import numpy as np

    from norvane.stats import TableCF

    if not tables:
        return TableCF(np.zeros((0, 3)), np.zeros(0, np.int64))
    p_star = None if tables[0].p_star is None else np.concatenate([t.p_star for t in tables])
    quartets = None if tables[0].quartets is None else np.concatenate([t.quartets for t in tables])
    return TableCF(
        np.concatenate([t.cfs for t in tables]), np.concatenate([t.ngenes for t in tables]), p_star, quartets
    )
