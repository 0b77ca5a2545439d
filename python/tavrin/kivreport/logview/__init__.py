"""The HTML log view of a run; its page template lives in `templates/`."""
