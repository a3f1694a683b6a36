"""python -m gaspall: the gaspall command."""
import sys

from ._cli import main

sys.exit(main())
