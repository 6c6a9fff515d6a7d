"""`python -m norvane`: the command line of the `norvane` script."""

import sys

from norvane._cli import main

sys.exit(main())
