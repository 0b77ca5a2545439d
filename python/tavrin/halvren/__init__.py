"""The product family's test-management tools (stand-in)."""
