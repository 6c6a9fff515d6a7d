"""Species trees with branch lengths in coalescent units and gene trees
simulated under them by msprime, for the rooting tests and the study.

A node is (children, length) or a leaf name; the root's length is None.
"""

import random


def random_species_tree(count, rng, low=0.05, high=1.0):
    """A rooted binary tree on t0..t{count-1}, joined in random order, each
    inner branch of length uniform in [low, high]."""
    items = [f"t{i}" for i in range(count)]
    while len(items) > 1:
        i, j = sorted(rng.sample(range(len(items)), 2))
        b, a = items.pop(j), items.pop(i)
        items.append(((a, b), rng.uniform(low, high)))
    children, _ = items[0]
    return children, None


def newick(node, lengths=True):
    """Newick text of the rooted tree (inner lengths only)."""

    def text(v):
        if isinstance(v, str):
            return v
        children, length = v
        inner = "(" + ",".join(text(c) for c in children) + ")"
        return inner + (f":{length!r}" if lengths and length is not None else "")

    return text(node) + ";"


def leaves(node):
    if isinstance(node, str):
        return [node]
    return [leaf for child in node[0] for leaf in leaves(child)]


def root_split(node):
    """The leaves on either side of the root."""
    return [frozenset(leaves(child)) for child in node[0]]


def simulate_genes(node, count, seed, alleles=1):
    """`count` gene trees as nested lists, `alleles` lineages per
    species named SPECIES_k when more than one. Each population lives one
    time unit or more, with the size that makes its branch as long, in
    coalescent units, as the tree says."""
    import msprime

    demography = msprime.Demography()
    names = leaves(node)
    splits = []

    def build(v):
        if isinstance(v, str):
            demography.add_population(name=v, initial_size=1)
            return v, 0.0
        children = [build(c) for c in v[0]]
        height = 1.0 + max(h for _, h in children)
        name = f"anc{len(splits)}"
        splits.append((name, height, children, v))
        return name, height

    build(node)
    height_of = {name: height for name, height, _, _ in splits}
    parent_of = {}
    for name, _, children, _ in splits:
        for child, _ in children:
            parent_of[child] = name
    for name, height, _, v in splits:
        length = v[1]
        size = 1.0 if length is None else (height_of[parent_of[name]] - height) / max(length, 1e-9)
        demography.add_population(name=name, initial_size=size)
    for name, height, children, _ in splits:
        demography.add_population_split(time=height, derived=[c for c, _ in children], ancestral=name)
    demography.sort_events()
    samples = [msprime.SampleSet(alleles, population=name, ploidy=1) for name in names]
    labels = {}
    for k, name in enumerate(names):
        for a in range(alleles):
            labels[k * alleles + a] = name if alleles == 1 else f"{name}_{a}"
    out = []
    for ts in msprime.sim_ancestry(
        samples=samples, demography=demography, ploidy=1, num_replicates=count, random_seed=seed
    ):
        tree = ts.first()

        def nested(u, tree=tree):
            kids = tree.children(u)
            return labels[u] if not kids else [nested(k) for k in kids]

        out.append(nested(tree.root))
    return out


def gene_text(genes):
    """Newick lines (bytes) of nested gene trees."""

    def text(v):
        return v if isinstance(v, str) else "(" + ",".join(text(c) for c in v) + ")"

    return "\n".join(text(g) + ";" for g in genes).encode()


def perturb(genes, share, seed):
    """Copies of the nested gene trees, each with random NNI moves on
    `share` of its inner edges (at least one), as estimation error: a child
    of an inner node trades places with that node's sibling."""
    rng = random.Random(seed)
    out = []
    for gene in genes:
        tree = _copy(gene)
        inner = []

        def collect(v, parent, inner=inner):
            if isinstance(v, list):
                if parent is not None:
                    inner.append((v, parent))
                for c in v:
                    collect(c, v)

        collect(tree, None)
        for _ in range(max(1, round(share * max(len(inner) - 1, 0))) if inner else 0):
            node, parent = rng.choice(inner)
            sibling = rng.choice([k for k in range(len(parent)) if parent[k] is not node])
            nephew = rng.randrange(len(node))
            node[nephew], parent[sibling] = parent[sibling], node[nephew]
            inner.clear()
            collect(tree, None)
        out.append(tree)
    return out


def _copy(v):
    return v if isinstance(v, str) else [_copy(c) for c in v]
