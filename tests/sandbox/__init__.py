"""The sandbox: every peer of the bridge played on this machine (see world.py), and the
narrated walk-through that shows the bridge at work in it (python3 -m sandbox)."""
