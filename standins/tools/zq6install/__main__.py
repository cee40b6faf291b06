"""python3 -m zq6install <sub-command> ...: the stand-in installer."""
import sys

from zq6install.cli import main

sys.exit(main(sys.argv[1:]))
