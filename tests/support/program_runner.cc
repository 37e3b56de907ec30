// Runs the built executable in a temporary directory.
