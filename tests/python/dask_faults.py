"""A tally that kills its worker, for the fault tests of norvane.dask.

The tests send this file to the workers (Client.upload_file), so that workers,
restarted ones included, can unpickle it."""

import os


def tally_or_die(original, marker, shard, *args):
    """Kills the worker that tallies the first shard: once if `marker` is a path
    (the first call creates it), every time if it is None."""
    if shard.number == 0:
        if marker is None:
            os._exit(1)
        try:
            os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
            os._exit(1)
        except FileExistsError:
            pass
    return original(shard, *args)
