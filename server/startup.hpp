// Start-up: the log, the configuration, the listener, and the threads that serve.
#pragma once

namespace server {

// Runs the server in the working directory: opens "logfile.txt", reads "./config.json",
// listens and serves until the process is killed. Returns the exit status when start-up
// fails: 1 when the log cannot be opened or the port cannot be listened on.
int runServer();

}  // namespace server
