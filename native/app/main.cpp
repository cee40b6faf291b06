// Process entry of zq6.
int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
