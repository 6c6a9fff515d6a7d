"""
Sharding over Dask
==================

A tally is a sum over trees, so it shards exactly: :mod:`norvane.dask` keeps
parts of the tree files on the workers of a Dask cluster, each as a
:class:`~norvane.TreeSet`, and adds up their counts. Here the cluster is a
``LocalCluster`` of threads in this process; on a real cluster the workers
need the files at the same path and norvane installed.
"""

# %%
import itertools

import numpy as np
from distributed import Client, LocalCluster

import norvane
import norvane.dask

# The bundled gene trees, seen from the folder the tutorials run in.
MAMMALS = "../../examples/data/mammals-37taxa-424genes.tre"

paths = [MAMMALS]
cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None)
client = Client(cluster)
trees = norvane.dask.open_sharded(client, paths)
print(len(trees), "trees on", len(client.scheduler_info()["workers"]), "workers")

# %%
# The same calls as on one TreeSet, and the same counts.
quartets = list(itertools.combinations(["Human", "Chimpanzee", "Gorilla", "Mouse", "Rat", "Cow"], 4))
sharded = trees.tally_quartets(quartets)
local = norvane.TreeSet.read(paths).tally_quartets(quartets)
print(sharded[:3])
assert np.array_equal(sharded, local)

# %%
# Bootstrap replicates select trees by index, as on one machine.
rng = np.random.default_rng(7)
replicate = rng.integers(0, len(trees), len(trees))
print(trees.tally_quartets(quartets[:2], trees=replicate))

# %%
client.close()
cluster.close()
