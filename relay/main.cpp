/*
 * Process entry: returns the exit code that relayMain chooses.
 */
#include "relay/Relay.h"

int main(int argc, char** argv) { return orvanta::relay::relayMain(argc, argv); }
