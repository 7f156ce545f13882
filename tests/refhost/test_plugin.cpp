// A library for the reference host's loading tests.
extern "C" __attribute__((visibility("default"))) int qvhostTestPluginAnswer() { return 42; }
