"""`--plot FILE`: a command's figure, drawn by norvane.plot and written to FILE."""

from __future__ import annotations

from norvane._cli.common import DataError


def draw_to(path: str, figure: str, *args, **kwargs) -> None:
    """Draws `figure` (a function of norvane.plot) of the data into `path`,
    whose suffix (.png, .pdf, .svg, ...) names the format."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import norvane.plot
    except ImportError as error:
        raise DataError(f"--plot: {error}") from None
    ax = getattr(norvane.plot, figure)(*args, **kwargs)
    try:
        ax.figure.savefig(path)
    except (OSError, ValueError) as error:
        raise DataError(f"--plot: cannot write {path}: {error}") from None
    finally:
        import matplotlib.pyplot as plt

        plt.close(ax.figure)
