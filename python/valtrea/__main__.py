"""``python -m valtrea``: the ``valtrea`` command."""

import sys

from .cli import main

sys.exit(main())
