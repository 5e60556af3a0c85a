# Services the tests need, started once per test run and stopped by PID.
# Sourced by scripts/test.

start_test_services() {
  :
}

stop_test_services() {
  :
}
