// A program that does nothing, linked with the shared libraries the agent
// needs: the start-up cost that loading them and running their
// initialisers puts under every command, `version` included.
int main() { return 0; }
