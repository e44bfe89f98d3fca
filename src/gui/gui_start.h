#pragma once
// The GUI program after its environment is set up: one instance per user, the main window and
// its controller, the event loop.

namespace ikm {

// Creates the application object. When another instance of this user runs, sends it each
// argument after the program name as one message, then "ARISE", and returns 0. Otherwise builds
// the main window and its controller, hands each argument to the controller as a source, runs
// the event loop and returns its status.
int runGui(int& argc, char** argv);

}  // namespace ikm
