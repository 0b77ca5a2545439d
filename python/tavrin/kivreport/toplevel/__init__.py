"""Report element base, report root, plain list and call tracing."""
