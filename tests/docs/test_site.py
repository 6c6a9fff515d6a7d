"""The built site (make docs) as a browser shows it: headless Chromium loads
the front page, a tutorial and the API reference, saves a screenshot of each
into build/docs/screenshots, and each page has its title and a figure."""

import html.parser
import pathlib
import shutil
import subprocess
import urllib.parse

import matplotlib.image
import numpy as np
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SITE = REPO / "build" / "docs"
SHOTS = SITE / "screenshots"
WIDTH, HEIGHT = 1280, 1800

PAGES = [
    ("index.html", "norvane"),
    ("generated/tutorials/plot_3_weights.html", "Topology weights of groups along gene trees"),
    ("api.html", "API reference"),
]


def _browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    pytest.fail("no Chromium on PATH: make docs-tools installs Debian's chromium")


def _chromium(tmp_path, *args):
    command = [
        _browser(),
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--hide-scrollbars",
        f"--user-data-dir={tmp_path / 'profile'}",
        f"--window-size={WIDTH},{HEIGHT}",
        *args,
    ]
    return subprocess.run(command, capture_output=True, text=True, timeout=120, check=True)


class _Page(html.parser.HTMLParser):
    """The <title>, the text of the first <h1> and the src of every <img>."""

    def __init__(self):
        super().__init__()
        self.title = self.h1 = ""
        self.images = []
        self._in = None

    def handle_starttag(self, tag, attrs):
        if tag == "img":
            self.images.append(dict(attrs).get("src", ""))
        elif tag in ("title", "h1") and not (tag == "h1" and self.h1):
            self._in = tag

    def handle_endtag(self, tag):
        if tag == self._in:
            self._in = None

    def handle_data(self, data):
        if self._in == "title":
            self.title += data
        elif self._in == "h1":
            self.h1 += data


@pytest.mark.parametrize("page, title", PAGES, ids=[p for p, _ in PAGES])
def test_page_shows_its_title_and_a_figure(page, title, tmp_path):
    path = SITE / page
    assert path.is_file(), f"{path} is missing: run make docs"
    url = path.as_uri()
    dom = _chromium(tmp_path, "--dump-dom", url).stdout
    parsed = _Page()
    parsed.feed(dom)
    assert parsed.h1.strip().rstrip("#¶").strip() == title
    assert parsed.title.strip().startswith(title)

    figures = [
        (path.parent / urllib.parse.unquote(src)).resolve()
        for src in parsed.images
        if src.endswith(".png") and "_static" not in src
    ]
    assert figures, f"{page} shows no figure"
    for figure in figures:
        image = matplotlib.image.imread(figure)
        assert image.shape[0] > 100 and image.shape[1] > 100
        assert image[..., :3].std() > 0.05, f"{figure} is blank"

    SHOTS.mkdir(exist_ok=True)
    shot = SHOTS / (page.replace("/", "_").removesuffix(".html") + ".png")
    shot.unlink(missing_ok=True)
    _chromium(tmp_path, f"--screenshot={shot}", url)
    pixels = matplotlib.image.imread(shot)[..., :3]
    assert pixels.shape[:2] == (HEIGHT, WIDTH)
    ink = np.any(pixels < 0.9, axis=2)  # anything darker than the page's white
    assert 0.02 < ink.mean() < 0.9, f"{shot}: {ink.mean():.1%} of the screenshot is drawn"
    assert len(np.unique((pixels * 255).astype(np.uint8).reshape(-1, 3), axis=0)) > 50


def test_command_line_page_holds_every_command_and_option():
    import argparse
    import html as markup

    from norvane._cli import COMMANDS, build_parser

    page = markup.unescape((SITE / "cli.html").read_text(encoding="utf-8"))
    parser = build_parser()
    (commands,) = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    assert set(commands.choices) == set(COMMANDS)
    for name, sub in commands.choices.items():
        assert f'id="norvane-{name}"' in page
        for action in sub._actions:
            for option in action.option_strings:
                assert option in page, f"norvane {name} {option} is not on the page"


def test_api_page_holds_every_public_name():
    import importlib

    page = (SITE / "api.html").read_text(encoding="utf-8")
    for module in ("norvane", "norvane.stats", "norvane.plot"):
        for name in importlib.import_module(module).__all__:
            assert f'id="{module}.{name}"' in page, f"{module}.{name} is not in the reference"
    for name in ("open_sharded", "ShardedTreeSet", "StaleShardError"):
        assert f'id="norvane.dask.{name}"' in page
