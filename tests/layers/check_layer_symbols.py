#!/usr/bin/env python3
"""Fails when a layer's objects need a symbol that only a layer it does not
build on defines: a call that climbs (or goes sideways), which the include
views cannot catch when the declaration sits lower than the definition.

usage: check_layer_symbols.py NM LAYER=BELOW1,BELOW2=OBJ1:OBJ2 ...
"""
import subprocess
import sys


def symbols(nm, objects):
    """The strongly defined and the undefined symbols of some objects."""
    defined, undefined = set(), set()
    out = subprocess.run([nm, "-P", *objects], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or fields[0].endswith(":"):
            continue  # an object's own name line, or a blank
        name, kind = fields[0], fields[1]
        if kind == "U":
            undefined.add(name)
        elif kind in "TDBR":
            defined.add(name)
    return defined, undefined


def main(argv):
    nm = argv[1]
    layers = []
    for spec in argv[2:]:
        name, below, objects = spec.split("=", 2)
        layers.append((name, [b for b in below.split(",") if b], [o for o in objects.split(":") if o]))
    if not layers:
        print("no layers given")
        return 1
    tables = {name: symbols(nm, objects) for name, _, objects in layers}
    owner = {}
    for name, (defined, _) in tables.items():
        for symbol in defined:
            owner.setdefault(symbol, []).append(name)
    failed = 0
    for name, below, _ in layers:
        allowed = {name, *below}
        defined, undefined = tables[name]
        for symbol in sorted(undefined - defined):
            owners = owner.get(symbol, [])
            if owners and not allowed.intersection(owners):
                demangled = subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip()
                print(f"layer {name} needs {demangled or symbol}, defined only in {', '.join(owners)}")
                failed = 1
    if not failed:
        print(f"{len(layers)} layers: every symbol a layer needs is its own or a lower layer's")
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv))
