"""Result elements of the report: summary counters, result tallies and roll-up results."""
