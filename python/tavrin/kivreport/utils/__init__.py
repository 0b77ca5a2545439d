"""Utilities of the report service."""
