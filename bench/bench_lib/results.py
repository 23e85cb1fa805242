"""The results folder: every run is kept once, under its date (DATE-NAME.md, and .png for
its chart), and latest*.md and latest*.png are symbolic links to the newest run's files."""

from pathlib import Path


def point_latest(results: Path, latest: str, run: Path):
    """Points results/LATEST (a symbolic link, replaced if there) at `run`, a file in
    `results`."""
    link = results / latest
    link.unlink(missing_ok=True)
    link.symlink_to(run.name)
