"""The report service of the test harness: report elements, the report server and its clients."""
