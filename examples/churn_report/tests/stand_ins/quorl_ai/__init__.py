"""Stand-in for the sibling package quorl_ai, which these tests run without."""
