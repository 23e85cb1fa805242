// p2p-server: one server of the file-search network. Takes no arguments; runs in the
// working directory that holds its config.json.
#include "server/startup.hpp"

int main() { return server::runServer(); }
