"""Tests that need the whole machine run in a group of their own, one at a
time, after the rest has run in parallel (scripts/run-suite.sh): those that
allocate gigabytes (slow), run under an address-space limit (address_limit)
or time themselves (serial)."""

import pytest

SERIAL_MARKERS = ("slow", "address_limit")


def pytest_collection_modifyitems(items):
    for item in items:
        if any(item.get_closest_marker(name) for name in SERIAL_MARKERS):
            item.add_marker(pytest.mark.serial)
