"""Records of simulated devices."""
