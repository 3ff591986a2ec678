// A stand-in recorder for the demo (being written).
int main() { return 0; }
