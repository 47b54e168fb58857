"""Simulators of the peers the bridge talks to, and the pieces they are built from."""
