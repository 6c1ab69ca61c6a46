/* A command that does nothing, linked statically so that a run's peak
 * memory is the launcher's own rather than the command's. */
int main(void) { return 0; }
