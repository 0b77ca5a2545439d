"""Records of the variant of simulated devices."""
