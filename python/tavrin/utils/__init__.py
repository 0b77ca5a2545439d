"""Shared helpers of the product family."""
