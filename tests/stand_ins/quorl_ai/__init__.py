"""Test stand-in for the sibling analysis package (not installed here)."""
