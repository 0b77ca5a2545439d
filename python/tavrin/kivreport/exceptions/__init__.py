"""Error classes of the report service."""
