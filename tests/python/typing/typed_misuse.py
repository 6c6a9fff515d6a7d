"""Misuse that the stubs must reject."""
import norvane

ts = norvane.TreeSet(b"/tmp/trees.tre")
ts.tally_single_quintet(["A", "B", "C", "D", "E"])
ts.tally_single_quintet(("A", "B", "C", "D"))
total: str = ts.tally_single_quintet(("A", "B", "C", "D", "E"))
