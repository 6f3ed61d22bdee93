"""What the end-to-end tests share: running the built programs under the
test run's Wine prefix (wine), the installation and service of one test
(service), and the event identifiers of the message file (events). CTest
puts tests/ on PYTHONPATH."""
