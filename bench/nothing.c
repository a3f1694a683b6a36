/* A program that does nothing, linked statically: what starting and ending
 * a process costs at the least, for the benchmark's start-up comparison. */
int main(void) { return 0; }
