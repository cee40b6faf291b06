// A shared library that is not a game module: it has no zq6game_open.
extern "C" __attribute__((visibility("default"))) int zq6notgame_answer() { return 42; }
