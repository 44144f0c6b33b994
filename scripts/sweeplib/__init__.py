"""The benchmark runner behind ./scripts/sweep."""
