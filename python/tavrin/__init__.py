"""The product family's namespace."""
